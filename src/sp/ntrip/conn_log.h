// ConnEventLog: what an NTRIP connection tells the process log at INFO, under its type and
// its address without secrets: an accepted login, a lost stream and a refused answer, once
// per outage however often the connection redials meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"

namespace sp::ntrip {

// The first line of a caster's reply (leading CR and LF skipped), at most 256 bytes cut at a
// character boundary, secrets masked: what a log line may carry of it.
std::string ReplyForLog(std::string_view reply);

class ConnEventLog {
 public:
  // `type`: the log type; `addr`: shown in brackets, holding no password.
  ConnEventLog(std::string type, std::string addr);

  // A dial succeeded; the login's outcome follows.
  void Dialled();
  // "[<addr>]连接成功, 连接次数:<n>", with ", 失败次数:<k>" when k attempts failed since the
  // last success.
  void Up();
  // The socket went: after Up, "[<addr>]断开连接:<reason>"; after Dialled with no answer
  // judged, a failed attempt; otherwise (the end of a refused login) nothing.
  void Down(std::string_view reason);
  // A dial or login that failed: "[<addr>]断开连接:<why>" when nothing was logged since the
  // last success, else only counted.
  void Failed(std::string_view why);
  // An answer not accepted: "[<addr>]<label>:<the reply's first line>" for the first one
  // since the last success, else only counted.
  void Refused(std::string_view label, std::string_view reply);

 private:
  void Write(const std::string& text);

  const std::string type_;
  const std::string addr_;
  ostrel::Mutex mu_;
  bool up_ PEX_GUARDED_BY(mu_) = false;
  bool dialled_ PEX_GUARDED_BY(mu_) = false;
  bool outage_logged_ PEX_GUARDED_BY(mu_) = false;
  bool refusal_logged_ PEX_GUARDED_BY(mu_) = false;
  std::int64_t ups_ PEX_GUARDED_BY(mu_) = 0;
  std::int64_t failures_ PEX_GUARDED_BY(mu_) = 0;
};

}  // namespace sp::ntrip
