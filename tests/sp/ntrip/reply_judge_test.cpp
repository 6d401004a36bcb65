// The judgement of a caster's first reply, read whole and split at every byte.
#include "sp/ntrip/reply_judge.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace sp::ntrip {
namespace {

// Hands out its text `piece` bytes per read, then the end of input or `end_err`.
class PieceReader final : public ostrel::Reader {
 public:
  PieceReader(std::string text, std::size_t piece, ostrel::Error end_err = nullptr)
      : text_(std::move(text)), piece_(piece), end_err_(std::move(end_err)) {}
  ostrel::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ >= text_.size()) return {0, end_err_ ? end_err_ : ostrel::ErrEOF()};
    const std::size_t n = std::min({piece_, buf.size(), text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    ++reads_;
    return {n, nullptr};
  }
  std::size_t Consumed() const { return pos_; }

 private:
  std::string text_;
  std::size_t piece_;
  ostrel::Error end_err_;
  std::size_t pos_ = 0;
  int reads_ = 0;
};

TEST(NtripReplyJudge, JudgesTheFirstLine) {
  const std::string table = "SOURCETABLE 200 OK\r\nSTR;MP;\r\nENDSOURCETABLE\r\n";
  struct Case {
    const char* name;
    std::string reply;
    int state;
    std::string text;
    std::string rest;  // what the buffer keeps after an acceptance
  };
  const Case cases[] = {
      {"accepted", "ICY 200 OK\r\n", 1, "ICY 200 OK\r\n", ""},
      {"lower case", "icy 200 ok\r\n", 1, "icy 200 ok\r\n", ""},
      {"inside other words", "HELLO ICY 200 OK THERE\r\nD", 1, "HELLO ICY 200 OK THERE\r\n", "D"},
      {"empty line and data", "ICY 200 OK\r\n\r\n\r\xD3\x01", 1, "ICY 200 OK\r\n", "\xD3\x01"},
      {"leading CR LF", "\r\nICY 200 OK\r\nDATA", 1, "\r\n", "ICY 200 OK\r\nDATA"},
      {"unauthorized", "HTTP/1.0 401 Unauthorized\r\n\r\nbye", -1,
       "HTTP/1.0 401 Unauthorized\r\n\r\nbye", ""},
      {"error line", "ERROR - Bad Password\r\n", -1, "ERROR - Bad Password\r\n", ""},
      {"source table", table, 0, table, ""},
      {"other line", "HTTP/1.1 200 OK\r\nServer: x\r\n", 0, "HTTP/1.1 200 OK\r\nServer: x\r\n", ""},
      {"closed at once", "", 0, std::string(kReplyClosedText), ""},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{256}}) {
      PieceReader reader(c.reply, piece);
      ostrel::BytesBuilder buffer;
      auto [state, text, err] = NtripCliReadFirst(reader, buffer);
      EXPECT_EQ(state, c.state) << c.name << " piece " << piece;
      EXPECT_EQ(text, c.text) << c.name << " piece " << piece;
      EXPECT_EQ(err, nullptr) << c.name;
      // Read whole, the buffer keeps what followed the line (read byte by byte, nothing did).
      if (c.state == 1 && piece > 1) {
        EXPECT_EQ(buffer.String(), c.rest) << c.name;
      }
    }
  }
}

TEST(NtripReplyJudge, AcceptsAsSoonAsTheLineIsComplete) {
  PieceReader reader("ICY 200 OK\r\n" + std::string(10000, 'x'), 256);
  ostrel::BytesBuilder buffer;
  auto [state, text, err] = NtripCliReadFirst(reader, buffer);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(reader.Consumed(), 256u);  // one read
  EXPECT_EQ(buffer.Len(), 256 - 12);
}

TEST(NtripReplyJudge, BoundsWhatItReads) {
  // 600 bytes without CR LF: judged after the read that passes 512.
  PieceReader reader(std::string(600, 'a'), 256);
  ostrel::BytesBuilder buffer;
  auto [state, text, err] = NtripCliReadFirst(reader, buffer);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(text.size(), 600u);
  EXPECT_EQ(reader.Consumed(), 600u);

  // A reply that goes on after its first line is cut at the bound.
  PieceReader endless("SOURCETABLE 200 OK\r\n" + std::string(200000, 's'), 256);
  ostrel::BytesBuilder big;
  auto [s2, t2, e2] = NtripCliReadFirst(endless, big);
  EXPECT_EQ(s2, 0);
  EXPECT_LE(t2.size(), static_cast<std::size_t>(kReplyMaxBytes + kReplyReadSize));
}

TEST(NtripReplyJudge, ReadErrorsAndDeadline) {
  PieceReader reader("ICY", 1, ostrel::NewError("connection reset by peer"));
  ostrel::BytesBuilder buffer;
  auto [state, text, err] = NtripCliReadFirst(reader, buffer);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(text, "ICY");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "connection reset by peer");

  ostrel::BytesBuilder silent;
  ReplyJudge judge(silent);
  judge.Finish(ReplyJudge::End::kDeadline);
  EXPECT_EQ(judge.Verdict().text, kReplyTimeoutText);
  EXPECT_EQ(judge.Verdict().state, 0);

  ostrel::BytesBuilder refused;
  ReplyJudge after(refused);
  EXPECT_FALSE(after.Feed("HTTP/1.0 401 Unauthorized\r\n"));
  after.Finish(ReplyJudge::End::kDeadline);
  EXPECT_EQ(after.Verdict().state, -1);
  EXPECT_EQ(after.Verdict().text, "HTTP/1.0 401 Unauthorized\r\n");
}

}  // namespace
}  // namespace sp::ntrip
