// Fuzz target of the cell packet unpacker: a packet is taken only when its length byte fits
// and its RTCM part is whole frames with matching checksums; what is taken decodes without
// reading past it, and the published buffer scans back as message 10 with the info text
// followed by exactly the packet's frames. The first input byte picks raw bytes or a packet
// built from the input with valid frames, then damaged at one place.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/gnss/rtcm_frame.h"
#include "ostrel/crc24q.h"
#include "ostrel/log_shim.h"
#include "pkg/cellpull/cell_unpack_packet.h"
// build.sh compiles the RTCM, GIS and base folders and the packet unpacker with the target.

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Frames made of chunks of the input: a length byte then that many message bytes.
std::vector<std::uint8_t> BuildPacket(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> p;
  if (in.empty()) return p;
  const std::size_t info = std::min<std::size_t>(in[0], in.size() - 1);
  p.push_back(static_cast<std::uint8_t>(info));
  p.insert(p.end(), in.begin() + 1, in.begin() + 1 + static_cast<std::ptrdiff_t>(info));
  std::size_t i = 1 + info;
  while (i < in.size()) {
    const std::size_t n = std::min<std::size_t>(in[i], in.size() - i - 1);
    const std::size_t head = p.size();
    p.push_back(0xD3);
    p.push_back(static_cast<std::uint8_t>(n >> 8));
    p.push_back(static_cast<std::uint8_t>(n));
    p.insert(p.end(), in.begin() + static_cast<std::ptrdiff_t>(i + 1),
             in.begin() + static_cast<std::ptrdiff_t>(i + 1 + n));
    const std::uint32_t crc = ostrel::CRC24Q(std::span<const std::uint8_t>(p).subspan(head), n + 3);
    p.push_back(static_cast<std::uint8_t>(crc >> 16));
    p.push_back(static_cast<std::uint8_t>(crc >> 8));
    p.push_back(static_cast<std::uint8_t>(crc));
    i += 1 + n;
  }
  return p;
}

// Counts the frames and checks they cover the bytes back to back.
std::size_t WholeFrames(ostrel::ByteView b) {
  std::size_t n = 0;
  const std::uint8_t* next = b.data();
  goutils::gnss::RangeRtcmBuf(b, 1, [&](std::span<const std::uint8_t> f) {
    Check(f.data() == next);
    next = f.data() + f.size();
    ++n;
    return true;
  });
  Check(next == b.data() + b.size());
  return n;
}

void CheckPacket(std::span<const std::uint8_t> buf, bool built) {
  const pkg::cellpull::CellPacketSplit split = pkg::cellpull::SplitCellPacket(buf);
  using pkg::cellpull::CellPacketFault;
  if (buf.empty()) {
    Check(split.fault == CellPacketFault::kEmpty);
    return;
  }
  if (buf.size() < std::size_t{buf[0]} + 1) {
    Check(split.fault == CellPacketFault::kShort);
    return;
  }
  if (built) Check(split.fault == CellPacketFault::kNone);
  if (split.fault != CellPacketFault::kNone) {
    Check(split.fault == CellPacketFault::kFrames);
    return;
  }
  const pkg::cellpull::CellPacket& p = split.packet;
  Check(p.info.size() == buf[0]);
  Check(p.info.data() == reinterpret_cast<const char*>(buf.data()) + 1);
  Check(p.rtcm.data() == buf.data() + 1 + buf[0] && p.rtcm.size() == buf.size() - 1 - buf[0]);
  const std::size_t frames = WholeFrames(p.rtcm);

  const pkg::cellpull::CellInfo info = pkg::cellpull::DecodeCellInfo(p.info);
  Check(info.Publishable() == (info.d1 <= 3000 && info.f == 1));
  (void)info.form.Encode("=", "&");
  (void)pkg::cellpull::ScanCellFrames(p.rtcm);

  const ostrel::Bytes out = pkg::cellpull::MakeCellOutput(p.info, p.rtcm);
  Check(out.size() == p.info.size() + 8 + p.rtcm.size());
  Check(out.view().substr(p.info.size() + 8) == p.rtcm.view());
  Check(out.view().substr(5, p.info.size()) == p.info);
  Check(goutils::gnss::ExtractInfoFromRtcmBuf(out, 24).MsgID == pkg::cellpull::kCellInfoMsgID);
  Check(WholeFrames(out) == frames + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The position decoder logs each short message; the fuzzer needs no such lines.
  ostrel::SetLogOutputFunc([](int, ostrel::LogLevel, std::string_view, std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    CheckPacket(in, false);
    return 0;
  }
  std::vector<std::uint8_t> p = BuildPacket(in);
  CheckPacket(p, true);
  // One damaged byte at a place the input picks.
  if (p.size() > 1) {
    p[1 + data[0] % (p.size() - 1)] ^= static_cast<std::uint8_t>(data[0] | 1);
    CheckPacket(p, false);
  }
  return 0;
}
