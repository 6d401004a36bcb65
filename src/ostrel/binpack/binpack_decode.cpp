// The 0xF2 frame decoder: five header bytes decide the frame length, then the rest is
// gathered into a buffer of that length and checked against its CRC.
#include <algorithm>
#include <cstring>

#include "ostrel/binpack/binpack.h"
#include "ostrel/crc24q.h"

namespace ostrel::binpack {

void BinPackStrDecode::Reset() {
  // The previous frame's buffer may still be held by the data it handed out.
  cache_.reset();
  keyl_ = 0;
  datal_ = 0;
  cachel_ = 0;
  msgl_ = kFrameOverhead;
  decodestep_ = 1;
}

int BinPackStrDecode::HeaderByte(std::uint8_t b) {
  const std::uint32_t p = cachel_++;
  head_[p] = b;
  switch (p) {
    case 0:
      if (b == 0xF2) return 0;
      break;
    case 1:
      if (b & 0x80) {
        keyl_ = static_cast<std::uint32_t>(b & 0x7F) << 7;
        return 0;
      }
      break;
    case 2:
      if (b & 0x80) {
        keyl_ += b & 0x7F;
        return 0;
      }
      break;
    case 3:
      return 0;
    default:  // 4: the frame's length is known
      datal_ = static_cast<std::uint32_t>(head_[3]) << 8 | b;
      msgl_ = keyl_ + datal_ + static_cast<std::uint32_t>(kFrameOverhead);
      cache_ = std::make_shared_for_overwrite<std::uint8_t[]>(msgl_);
      std::memcpy(cache_.get(), head_, sizeof(head_));
      return 0;
  }
  decodestep_ = 0xFF;
  return kBadByte;
}

int BinPackStrDecode::Finish() {
  const std::uint8_t* frame = cache_.get();
  const std::uint32_t crc = CRC24QContinue(0, std::span<const std::uint8_t>(frame + 1, msgl_ - 4));
  const std::uint32_t sent = static_cast<std::uint32_t>(frame[msgl_ - 3]) << 16 |
                             static_cast<std::uint32_t>(frame[msgl_ - 2]) << 8 | frame[msgl_ - 1];
  decodestep_ = 0xFF;
  return crc == sent ? kFrame : kBadCrc;
}

int BinPackStrDecode::InputByte(std::uint8_t b) {
  if ((decodestep_ & 0x80) != 0 || decodestep_ == 0) Reset();
  if (cachel_ < sizeof(head_)) return HeaderByte(b);
  cache_[cachel_++] = b;
  return cachel_ < msgl_ ? 0 : Finish();
}

int BinPackStrDecode::Input(ByteView data, std::size_t& used) {
  std::size_t i = 0;
  while (i < data.size()) {
    if ((decodestep_ & 0x80) != 0 || decodestep_ == 0) Reset();
    if (cachel_ < sizeof(head_)) {
      if (const int r = HeaderByte(data[i++]); r != 0) {
        used = i;
        return r;
      }
      continue;
    }
    const std::size_t take = std::min<std::size_t>(msgl_ - cachel_, data.size() - i);
    std::memcpy(cache_.get() + cachel_, data.data() + i, take);
    cachel_ += static_cast<std::uint32_t>(take);
    i += take;
    if (cachel_ == msgl_) {
      used = i;
      return Finish();
    }
  }
  used = i;
  return 0;
}

std::pair<std::string, Bytes> BinPackStrDecode::ExtractMsg() const {
  if (!cache_ || cachel_ < msgl_) return {};
  const std::uint8_t* key = cache_.get() + sizeof(head_);
  return {std::string(reinterpret_cast<const char*>(key), keyl_),
          Bytes::Shared(cache_, std::span<const std::uint8_t>(key + keyl_, datal_))};
}

}  // namespace ostrel::binpack
