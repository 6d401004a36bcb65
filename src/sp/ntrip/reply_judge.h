// The judgement of a caster's first reply to an NTRIP 1.0 request: accepted on a first line
// holding "ICY 200 OK", refused on UNAUTHORIZED or ERROR, not accepted on a source table or
// anything else; fed as the bytes arrive, so the same rules serve sockets and readers.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "ostrel/byte_view.h"
#include "ostrel/bytes_builder.h"
#include "ostrel/error.h"
#include "ostrel/io.h"

namespace sp::ntrip {

// Bytes read per read while judging.
inline constexpr std::size_t kReplyReadSize = 256;
// Without a CR LF beyond this many bytes the reply is judged at once (state 0).
inline constexpr std::int64_t kReplyLineLimit = 512;
// A reply that keeps coming after its first line is judged once it grows past this.
inline constexpr std::int64_t kReplyMaxBytes = 64 * 1024;

inline constexpr std::string_view kReplyTimeoutText = "等待认证结果响应超时";
inline constexpr std::string_view kReplyClosedText = "服务端直接断开了连接";

struct ReplyVerdict {
  // 1 accepted, 0 not accepted, -1 refused.
  std::int8_t state = 0;
  std::string text;
  ostrel::Error err;
};

class ReplyJudge {
 public:
  // Collects every byte read into `buffer`; on acceptance the buffer keeps what followed
  // the reply line (leading CR and LF bytes dropped).
  explicit ReplyJudge(ostrel::BytesBuilder& buffer) : buffer_(buffer) {}

  // Takes the bytes of one read; true once judged (see Verdict).
  bool Feed(ostrel::ByteView bytes);
  // Ends the judgement when the reads end: the deadline passed, the caster closed, or
  // another read error (returned with the verdict).
  enum class End { kDeadline, kClosed, kError };
  void Finish(End how, ostrel::Error err = nullptr);

  bool Done() const { return done_; }
  const ReplyVerdict& Verdict() const { return verdict_; }

 private:
  void Judge();
  void Conclude(std::string text);

  ostrel::BytesBuilder& buffer_;
  ReplyVerdict verdict_;
  // After UNAUTHORIZED, SOURCETABLE or ERROR the reads only collect until they end.
  bool collecting_ = false;
  bool done_ = false;
};

// Judges the reply read from `reader` in 256-byte reads into `buffer`: (state, text, error).
// The end of the input counts as the caster closing.
std::tuple<std::int8_t, std::string, ostrel::Error> NtripCliReadFirst(ostrel::Reader& reader,
                                                                      ostrel::BytesBuilder& buffer);

}  // namespace sp::ntrip
