// Frame throughput: decoding a stream of 0xF2 frames in blocks and byte by byte, writing
// them, and the CRC-24Q they all run.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ostrel/binpack/binpack.h"
#include "ostrel/crc24q.h"

namespace {

// Frames of `data_len` bytes under a short key, back to back, about 1 MB in all.
std::vector<std::uint8_t> FrameStream(std::size_t data_len) {
  std::mt19937 rng(6);
  std::vector<std::uint8_t> data(data_len);
  for (auto& b : data)
    b = static_cast<std::uint8_t>(rng());
  ostrel::BytesBuilder out;
  while (out.Len() < (1 << 20))
    (void)ostrel::binpack::WriteBinPackStr(out, "RTCM/1005", data);  // within the limits
  auto s = out.Bytes();
  return {s.begin(), s.end()};
}

void BM_DecodeBlocks(benchmark::State& state) {
  const auto stream = FrameStream(static_cast<std::size_t>(state.range(0)));
  const std::size_t block = 4096;  // a socket read
  std::int64_t frames = 0;
  for (auto _ : state) {
    ostrel::binpack::BinPackStrDecode dec;
    for (std::size_t off = 0; off < stream.size(); off += block) {
      ostrel::ByteView piece(
          std::span<const std::uint8_t>(stream).subspan(off, std::min(block, stream.size() - off)));
      for (std::size_t at = 0; at < piece.size();) {
        std::size_t used = 0;
        const int r = dec.Input(piece.span().subspan(at), used);
        at += used;
        if (r == 1) {
          benchmark::DoNotOptimize(dec.ExtractMsg());
          ++frames;
        }
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
}

void BM_DecodeBytes(benchmark::State& state) {
  const auto stream = FrameStream(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    ostrel::binpack::BinPackStrDecode dec;
    for (std::uint8_t b : stream) {
      if (dec.InputByte(b) == 1) benchmark::DoNotOptimize(dec.ExtractMsg());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

void BM_WriteBinPackStr(benchmark::State& state) {
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5a);
  ostrel::BytesBuilder out;
  for (auto _ : state) {
    out.Cleanup();
    benchmark::DoNotOptimize(ostrel::binpack::WriteBinPackStr(out, "RTCM/1005", data));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CRC24Q(benchmark::State& state) {
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0xa5);
  for (auto _ : state)
    benchmark::DoNotOptimize(ostrel::CRC24QBuf(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_DecodeBlocks)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_DecodeBytes)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_WriteBinPackStr)->Arg(1024);
BENCHMARK(BM_CRC24Q)->Arg(1024)->Arg(65536);

}  // namespace
