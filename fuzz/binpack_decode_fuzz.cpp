// Fuzz target of the 0xF2 frame decoder: any byte stream, fed byte by byte and in blocks
// split where the input says, gives the same results and frames, and every good frame is
// exactly what the writer makes of its key and data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel/binpack/binpack.h"
// build.sh compiles only the base library's top folder; the frame code comes with the target.

namespace {

struct Outcome {
  int result;
  std::string key;
  std::string data;
  std::size_t end;  // input offset just past the byte that gave the result
  bool operator==(const Outcome&) const = default;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the block sizes; the rest is the stream.
  std::uint32_t seed = data[0] | 1u;
  const ostrel::ByteView stream(std::span<const std::uint8_t>(data + 1, size - 1));

  std::vector<Outcome> by_byte;
  ostrel::binpack::BinPackStrDecode one;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const int r = one.InputByte(stream[i]);
    Check(r >= -2 && r <= 1);
    if (r == 0) continue;
    Outcome o{r, {}, {}, i + 1};
    if (r == 1) {
      auto [key, body] = one.ExtractMsg();
      o.key = key;
      o.data = body.str();
    }
    by_byte.push_back(std::move(o));
  }

  std::vector<Outcome> by_block;
  ostrel::binpack::BinPackStrDecode blocks;
  std::size_t off = 0;
  while (off < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % 300, stream.size() - off);
    const ostrel::ByteView piece(stream.span().subspan(off, n));
    for (std::size_t at = 0; at < piece.size();) {
      std::size_t used = 0;
      const int r = blocks.Input(piece.span().subspan(at), used);
      Check(used > 0 && at + used <= piece.size());
      at += used;
      if (r == 0) continue;
      Outcome o{r, {}, {}, off + at};
      if (r == 1) {
        auto [key, body] = blocks.ExtractMsg();
        o.key = key;
        o.data = body.str();
      }
      by_block.push_back(std::move(o));
    }
    off += n;
  }
  Check(by_byte == by_block);

  // A good frame is the writer's frame of its key and data, ending where it ended.
  for (const Outcome& o : by_byte) {
    if (o.result != 1) continue;
    ostrel::BytesBuilder frame;
    Check(ostrel::binpack::WriteBinPackStr(frame, o.key, o.data) == nullptr);
    const auto bytes = frame.Bytes();
    Check(bytes.size() <= o.end);
    Check(std::equal(bytes.begin(), bytes.end(), stream.begin() + (o.end - bytes.size())));
  }
  return 0;
}
