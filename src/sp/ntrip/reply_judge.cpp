// Judging a caster's first reply.
#include "sp/ntrip/reply_judge.h"

#include <array>

#include "ostrel/strings.h"

namespace sp::ntrip {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool ReplyJudge::Feed(ostrel::ByteView bytes) {
  if (done_) return true;
  buffer_.Write(bytes);
  if (!collecting_) Judge();
  if (!done_ && buffer_.Len() > kReplyMaxBytes) Conclude(std::string(buffer_.String()));
  return done_;
}

void ReplyJudge::Judge() {
  const std::int64_t p = buffer_.Index(0, "\r\n");
  if (p < 0) {
    if (buffer_.Len() > kReplyLineLimit) Conclude(std::string(buffer_.String()));
    return;
  }
  const std::string_view all = buffer_.String();
  const std::string line = Upper(ostrel::Trim(p == 0 ? all : all.substr(0, p)));
  if (line.find("ICY 200 OK") != std::string::npos) {
    verdict_.state = 1;
    std::string text(all.substr(0, static_cast<std::size_t>(p) + 2));
    buffer_.Delete(0, p + 2);
    std::int64_t lead = 0;
    while (lead < buffer_.Len() && (buffer_.Byte(lead) == '\r' || buffer_.Byte(lead) == '\n'))
      ++lead;
    buffer_.Delete(0, lead);
    Conclude(std::move(text));
    return;
  }
  if (line.find("UNAUTHORIZED") != std::string::npos) {
    verdict_.state = -1;
    collecting_ = true;
  } else if (line.find("SOURCETABLE") != std::string::npos) {
    verdict_.state = 0;
    collecting_ = true;
  } else if (line.starts_with("ERROR ")) {
    verdict_.state = -1;
    collecting_ = true;
  }
}

void ReplyJudge::Finish(End how, ostrel::Error err) {
  if (done_) return;
  std::string text(buffer_.String());
  if (text.empty() && how == End::kDeadline) text = kReplyTimeoutText;
  if (text.empty() && how == End::kClosed) text = kReplyClosedText;
  if (how == End::kError) verdict_.err = std::move(err);
  Conclude(std::move(text));
}

void ReplyJudge::Conclude(std::string text) {
  verdict_.text = std::move(text);
  done_ = true;
}

std::tuple<std::int8_t, std::string, ostrel::Error> NtripCliReadFirst(
    ostrel::Reader& reader, ostrel::BytesBuilder& buffer) {
  ReplyJudge judge(buffer);
  std::array<std::uint8_t, kReplyReadSize> piece{};
  while (!judge.Done()) {
    auto [n, err] = reader.Read(piece);
    if (n > 0 && judge.Feed(std::span<const std::uint8_t>(piece.data(), n))) break;
    if (err == ostrel::ErrEOF()) {
      judge.Finish(ReplyJudge::End::kClosed);
    } else if (err) {
      judge.Finish(ReplyJudge::End::kError, err);
    }
  }
  const ReplyVerdict& v = judge.Verdict();
  return {v.state, v.text, v.err};
}

}  // namespace sp::ntrip
