// Binary pack frames: 0xF2 carries a text key with a data block, 0xF1 a 12-bit message id
// with a data block; both end in a CRC-24Q over everything after the start byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "ostrel/byte_view.h"
#include "ostrel/bytes.h"
#include "ostrel/bytes_builder.h"
#include "ostrel/error.h"

namespace ostrel::binpack {

inline constexpr std::size_t kMaxKeyLen = 0x3FFF;
inline constexpr std::size_t kMaxDataLen = 0xFFFF;
inline constexpr std::uint16_t kMaxMsgId = 0xFFF;
// Start byte, four header bytes and three CRC bytes.
inline constexpr std::size_t kFrameOverhead = 8;

// Appends one 0xF2 frame. A key over 16383 bytes fails with "key must less than 16383", data
// over 65535 bytes with "data size must less than 65535"; a refused frame writes nothing.
Error WriteBinPackStr(BytesBuilder& sink, ByteView key, ByteView data);

// Appends one 0xF1 frame. An id over 4095 fails with "msgid must less than 4095", data over
// 65535 bytes as above; a refused frame writes nothing.
Error WriteBinPack(BytesBuilder& sink, std::uint16_t msgid, ByteView data);

// Decodes a stream of 0xF2 frames, one byte at a time or in blocks split anywhere. Each
// result ends the frame it belongs to, and the next byte starts a new one; there is no
// search for a start byte. One decoder serves one stream from one thread at a time.
class BinPackStrDecode {
 public:
  // A frame is complete: its CRC matches.
  static constexpr int kFrame = 1;
  // A frame is complete but its CRC does not match.
  static constexpr int kBadCrc = -1;
  // The byte cannot stand where it came (no 0xF2 start, or a key length byte without its
  // top bit); it is dropped.
  static constexpr int kBadByte = -2;

  // 0 when more bytes are needed, else one of the results above.
  int InputByte(std::uint8_t b);
  // Feeds bytes in order until one gives a result, which it returns (0 when all were
  // taken without one); `used` tells how many were taken. The same results, byte for byte,
  // as InputByte.
  int Input(ByteView data, std::size_t& used);

  // The key and data of the frame just completed. The data shares the frame's own buffer,
  // which the decoder gives up at the next byte, so it stays valid and unchanged for as long
  // as the caller keeps it.
  std::pair<std::string, Bytes> ExtractMsg() const;

 private:
  void Reset();
  int HeaderByte(std::uint8_t b);
  int Finish();

  // 0x80 set: a result was returned and the next byte starts a frame; 0: never fed.
  std::uint8_t decodestep_ = 0;
  std::uint32_t keyl_ = 0;
  std::uint32_t datal_ = 0;
  std::uint32_t cachel_ = 0;
  std::uint32_t msgl_ = kFrameOverhead;
  std::uint8_t head_[5] = {};
  // The current frame, start byte included; made once its length is known.
  std::shared_ptr<std::uint8_t[]> cache_;
};

}  // namespace ostrel::binpack
