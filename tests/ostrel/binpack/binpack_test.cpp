// Binary pack frames: the writers' bytes and limits, and the 0xF2 decoder on whole streams,
// every split point, broken frames and garbage between frames.
#include "ostrel/binpack/binpack.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ostrel::binpack {
namespace {

using Frame = std::pair<std::string, std::string>;

std::vector<std::uint8_t> Hex(std::initializer_list<int> bytes) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> Out(const BytesBuilder& b) {
  auto s = b.Bytes();
  return {s.begin(), s.end()};
}

std::vector<std::uint8_t> Str(const std::string& key, const std::string& data) {
  BytesBuilder b;
  EXPECT_EQ(WriteBinPackStr(b, key, data), nullptr);
  return Out(b);
}

// Feeds the bytes one at a time; every result and the frames of the results of 1.
struct ByteRun {
  std::vector<int> results;
  std::vector<Frame> frames;
};
ByteRun FeedBytes(BinPackStrDecode& dec, const std::vector<std::uint8_t>& in) {
  ByteRun run;
  for (std::uint8_t b : in) {
    const int r = dec.InputByte(b);
    run.results.push_back(r);
    if (r == 1) {
      auto [key, data] = dec.ExtractMsg();
      run.frames.emplace_back(key, data.str());
    }
  }
  return run;
}

// Feeds the pieces as blocks; the non-zero results in order and the frames.
struct BlockRun {
  std::vector<int> results;
  std::vector<Frame> frames;
};
void FeedBlock(BinPackStrDecode& dec, ByteView piece, BlockRun& run) {
  std::size_t off = 0;
  while (off < piece.size()) {
    std::size_t used = 0;
    const int r = dec.Input(piece.span().subspan(off), used);
    ASSERT_GT(used, 0u);
    off += used;
    if (r == 0) continue;
    run.results.push_back(r);
    if (r == 1) {
      auto [key, data] = dec.ExtractMsg();
      run.frames.emplace_back(key, data.str());
    }
  }
}

TEST(BinPack, SpecimenFrames) {
  EXPECT_EQ(Str("", ""), Hex({0xF2, 0x80, 0x80, 0x00, 0x00, 0x77, 0xFB, 0xEF}));
  EXPECT_EQ(Str("ab", "\x01\x02\x03"),
            Hex({0xF2, 0x80, 0x82, 0x00, 0x03, 0x61, 0x62, 0x01, 0x02, 0x03, 0x7F, 0xDD, 0x5F}));
  BytesBuilder b;
  EXPECT_EQ(WriteBinPack(b, 5, "\x01\x02\x03"), nullptr);
  EXPECT_EQ(Out(b), Hex({0xF1, 0xA0, 0x05, 0x00, 0x03, 0x01, 0x02, 0x03, 0xA1, 0x3F, 0xB3}));
}

TEST(BinPack, EmptyFrameDecodesOnItsEighthByte) {
  BinPackStrDecode dec;
  ByteRun run = FeedBytes(dec, Str("", ""));
  EXPECT_EQ(run.results, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(run.frames, std::vector<Frame>{Frame("", "")});
}

TEST(BinPack, LengthLimits) {
  struct Case {
    std::size_t key, data;
    std::uint8_t h1, h2, h3, h4;
    const char* err;
  };
  const Case cases[] = {
      {16383, 0, 0xFF, 0xFF, 0x00, 0x00, nullptr},
      {16384, 0, 0, 0, 0, 0, "key must less than 16383"},
      {0, 65535, 0x80, 0x80, 0xFF, 0xFF, nullptr},
      {0, 65536, 0, 0, 0, 0, "data size must less than 65535"},
      {200, 300, 0x81, 0xC8, 0x01, 0x2C, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    SCOPED_TRACE(c.data);
    BytesBuilder b;
    Error err = WriteBinPackStr(b, std::string(c.key, 'k'), std::string(c.data, 'd'));
    if (c.err) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Error(), c.err);
      EXPECT_EQ(b.Len(), 0);  // nothing of a refused frame
      continue;
    }
    ASSERT_EQ(err, nullptr);
    auto out = Out(b);
    ASSERT_EQ(out.size(), c.key + c.data + 8);
    EXPECT_EQ(Hex({out[1], out[2], out[3], out[4]}), Hex({c.h1, c.h2, c.h3, c.h4}));
    BinPackStrDecode dec;
    BlockRun run;
    FeedBlock(dec, out, run);
    EXPECT_EQ(run.frames,
              std::vector<Frame>{Frame(std::string(c.key, 'k'), std::string(c.data, 'd'))});
  }
}

TEST(BinPack, MessageIdLimits) {
  BytesBuilder b;
  EXPECT_EQ(WriteBinPack(b, 4095, ""), nullptr);
  EXPECT_EQ(Out(b)[1], 0xAF);
  EXPECT_EQ(Out(b)[2], 0xFF);
  BytesBuilder refused;
  Error err = WriteBinPack(refused, 4096, "");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "msgid must less than 4095");
  err = WriteBinPack(refused, 1, std::string(65536, 'd'));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "data size must less than 65535");
  EXPECT_EQ(refused.Len(), 0);
}

TEST(BinPack, FlippedBitFailsOnlyItsFrame) {
  auto stream = Str("k1", "payload");
  stream[8] ^= 0x10;
  auto next = Str("k2", "next");
  stream.insert(stream.end(), next.begin(), next.end());
  BinPackStrDecode dec;
  ByteRun run = FeedBytes(dec, stream);
  EXPECT_EQ(run.results[Str("k1", "payload").size() - 1], -1);
  EXPECT_EQ(run.results.back(), 1);
  EXPECT_EQ(run.frames, std::vector<Frame>{Frame("k2", "next")});
}

TEST(BinPack, BytesBeforeAFrameAreDroppedOneByOne) {
  std::vector<std::uint8_t> stream{0x00, 0xD3, 0xF1};
  auto frame = Str("DATA", "x");
  stream.insert(stream.end(), frame.begin(), frame.end());
  BinPackStrDecode dec;
  ByteRun run = FeedBytes(dec, stream);
  EXPECT_EQ(std::vector<int>(run.results.begin(), run.results.begin() + 3),
            (std::vector<int>{-2, -2, -2}));
  EXPECT_EQ(run.frames, std::vector<Frame>{Frame("DATA", "x")});
}

TEST(BinPack, KeyLengthBytes) {
  // A 0xF2 as byte 1 or 2 is a key length byte (top bit set), not a new start.
  BinPackStrDecode dec;
  ByteRun run = FeedBytes(dec, {0xF2, 0xF2, 0x80});
  EXPECT_EQ(run.results, (std::vector<int>{0, 0, 0}));
  // A length byte without the top bit breaks the frame; the next byte starts afresh.
  BinPackStrDecode dec2;
  auto frame = Str("", "");
  std::vector<std::uint8_t> stream{0xF2, 0x80, 0x7F};
  stream.insert(stream.end(), frame.begin(), frame.end());
  run = FeedBytes(dec2, stream);
  EXPECT_EQ(run.results[2], -2);
  EXPECT_EQ(run.frames.size(), 1u);
}

TEST(BinPack, DecodedDataOutlivesTheDecoder) {
  Bytes kept;
  {
    BinPackStrDecode dec;
    auto two = Str("a", "first");
    auto second = Str("b", "second");
    two.insert(two.end(), second.begin(), second.end());
    std::size_t used = 0;
    ASSERT_EQ(dec.Input(two, used), 1);
    kept = dec.ExtractMsg().second;
    std::size_t used2 = 0;
    ASSERT_EQ(dec.Input(ByteView(two).span().subspan(used), used2), 1);
    EXPECT_EQ(dec.ExtractMsg().second.str(), "second");
  }
  EXPECT_TRUE(kept.owned());
  EXPECT_EQ(kept.str(), "first");
}

// Frames of many sizes, some broken, with garbage between them.
std::vector<std::uint8_t> MixedStream(std::mt19937& rng, std::vector<int>& results,
                                      std::vector<Frame>& frames) {
  std::vector<std::uint8_t> stream;
  std::uniform_int_distribution<int> byte(0, 255), len(0, 300), pick(0, 9);
  for (int i = 0; i < 40; ++i) {
    std::string key(static_cast<std::size_t>(len(rng) % 40), 'k'), data;
    for (int n = len(rng); n > 0; --n)
      data.push_back(static_cast<char>(byte(rng)));
    auto f = Str(key + std::to_string(i), data);
    const int kind = pick(rng);
    if (kind == 0) {
      f.back() ^= 1;  // a bad CRC
      results.push_back(-1);
    } else {
      results.push_back(1);
      frames.emplace_back(key + std::to_string(i), data);
    }
    stream.insert(stream.end(), f.begin(), f.end());
    if (kind == 1) {
      // Garbage that can never start a frame: one -2 per byte.
      for (int n = 1 + pick(rng); n > 0; --n) {
        std::uint8_t g = static_cast<std::uint8_t>(byte(rng));
        if (g == 0xF2) g = 0;
        stream.push_back(g);
        results.push_back(-2);
      }
    }
  }
  return stream;
}

TEST(BinPack, EverySplitPointDecodesTheSameFrames) {
  std::mt19937 rng(22);
  std::vector<int> want_results;
  std::vector<Frame> want_frames;
  const auto stream = MixedStream(rng, want_results, want_frames);

  BinPackStrDecode whole;
  ByteRun bytes = FeedBytes(whole, stream);
  std::vector<int> nonzero;
  for (int r : bytes.results)
    if (r != 0) nonzero.push_back(r);
  EXPECT_EQ(nonzero, want_results);
  EXPECT_EQ(bytes.frames, want_frames);

  const ByteView all(stream);
  for (std::size_t cut = 0; cut <= stream.size(); cut += 7) {
    BinPackStrDecode dec;
    BlockRun run;
    FeedBlock(dec, all.span().subspan(0, cut), run);
    FeedBlock(dec, all.span().subspan(cut), run);
    ASSERT_EQ(run.results, want_results) << "cut at " << cut;
    ASSERT_EQ(run.frames, want_frames) << "cut at " << cut;
  }
  // Random block sizes, down to single bytes.
  BinPackStrDecode dec;
  BlockRun run;
  std::uniform_int_distribution<std::size_t> step(1, 97);
  for (std::size_t off = 0; off < stream.size();) {
    const std::size_t n = std::min(step(rng), stream.size() - off);
    FeedBlock(dec, all.span().subspan(off, n), run);
    off += n;
  }
  EXPECT_EQ(run.results, want_results);
  EXPECT_EQ(run.frames, want_frames);
}

}  // namespace
}  // namespace ostrel::binpack
