// Fuzz target of the RTCM 3 readers: the frame scan finds only whole frames with matching
// checksums, the header reader and the 1005 decoder never read past a frame and fail exactly
// when it is too short, and every payload the writer takes scans back as its one frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "goutils/gnss/rtcm_frame.h"
#include "goutils/gnss/rtcm_msg.h"
#include "ostrel/crc24q.h"
#include "ostrel/log_shim.h"
// build.sh compiles the RTCM and GIS folders and the rounding helper with the target.

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The decoder needs 152 bits from startBit.
void CheckDecoders(std::span<const std::uint8_t> buf, std::int64_t start) {
  goutils::gnss::GnssStation st;
  const std::int64_t r = goutils::gnss::DecodeRtcm1005V1(st, buf, start);
  const bool fits = static_cast<std::int64_t>(buf.size()) * 8 >= start + 152;
  Check(fits ? r == start + 152 : r == -1);
  const goutils::gnss::RtcmHeaderInfo h = goutils::gnss::ExtractInfoFromRtcmBuf(buf, start);
  Check(h.MsgID < 4096 && h.StaID < 4096 && h.Multiple <= 1);
  if (!goutils::gnss::RtcmIsObsMsm(h.MsgID)) Check(h.StaID == 0 && h.Epoch == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder logs each short message; the fuzzer needs no such lines.
  ostrel::SetLogOutputFunc([](int, ostrel::LogLevel, std::string_view, std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::int64_t start = data[0] % 64;
  const std::uint16_t msgid = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::span<const std::uint8_t> in(data + 2, size - 2);

  for (int check : {0, 1}) {
    const std::uint8_t* last_end = in.data();
    goutils::gnss::RangeRtcmBuf(in, check, [&](std::span<const std::uint8_t> f) {
      Check(f.data() >= last_end && f.data() + f.size() <= in.data() + in.size());
      last_end = f.data() + f.size();
      Check(f.size() >= 6 && f[0] == 0xD3);
      Check(f.size() == ((std::size_t{f[1]} << 8 | f[2]) & 0x3FF) + 6);
      if (check == 1) {
        const std::uint32_t crc = ostrel::CRC24Q(f, static_cast<std::int64_t>(f.size()) - 3);
        const std::size_t n = f.size();
        Check(crc == (std::uint32_t{f[n - 3]} << 16 | std::uint32_t{f[n - 2]} << 8 | f[n - 1]));
      }
      CheckDecoders(f, 24);
      return true;
    });
  }
  CheckDecoders(in, start);

  const std::size_t n = std::min<std::size_t>(in.size(), 1022);
  goutils::gnss::GnssRtcmAny msg{msgid, 0,
                                 std::string(reinterpret_cast<const char*>(in.data()), n)};
  ostrel::BytesBuilder b;
  const std::int64_t len = goutils::gnss::EncodeGnssRtcmAny(msg, b, 0);
  if (n > 1021) {
    Check(len == 0 && b.Len() == 0);
    return 0;
  }
  Check(len == static_cast<std::int64_t>(n) + 8 && b.Len() == len);
  int frames = 0;
  goutils::gnss::RangeRtcmBuf(b.Bytes(), 1, [&](std::span<const std::uint8_t> f) {
    Check(f.data() == b.Bytes().data() && f.size() == b.Bytes().size());
    Check(goutils::gnss::ExtractInfoFromRtcmBuf(f, 24).MsgID == (msgid & 0xFFF));
    ++frames;
    return true;
  });
  Check(frames == 1);
  return 0;
}
