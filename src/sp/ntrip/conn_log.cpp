// Connection events of the NTRIP connections in the process log, one line per outage.
#include "sp/ntrip/conn_log.h"

#include "goutils/utils/logger.h"
#include "ostrel/format.h"
#include "ostrel/mask.h"
#include "ostrel/unicode.h"

namespace sp::ntrip {

namespace {

constexpr std::size_t kMaxReplyInLog = 256;

}  // namespace

std::string ReplyForLog(std::string_view reply) {
  const std::size_t from = reply.find_first_not_of("\r\n");
  if (from == std::string_view::npos) return {};
  reply.remove_prefix(from);
  reply = reply.substr(0, reply.find_first_of("\r\n"));
  reply = reply.substr(0, ostrel::Utf8CutBefore(reply, kMaxReplyInLog));
  return ostrel::MaskSecrets(reply);
}

ConnEventLog::ConnEventLog(std::string type, std::string addr)
    : type_(std::move(type)), addr_(std::move(addr)) {}

void ConnEventLog::Write(const std::string& text) {
  goutils::utils::GlobalLogger().InfoTypef(type_, "[%s]%s", addr_, text);
}

void ConnEventLog::Dialled() {
  ostrel::MutexLock lock(mu_);
  dialled_ = true;
}

void ConnEventLog::Up() {
  std::string text;
  {
    ostrel::MutexLock lock(mu_);
    text = ostrel::Sprintf("连接成功, 连接次数:%d", ++ups_);
    if (failures_ > 0) text += ostrel::Sprintf(", 失败次数:%d", failures_);
    up_ = true;
    dialled_ = false;
    outage_logged_ = false;
    refusal_logged_ = false;
    failures_ = 0;
  }
  Write(text);
}

void ConnEventLog::Down(std::string_view reason) {
  bool lost = false, failed = false;
  {
    ostrel::MutexLock lock(mu_);
    lost = up_;
    failed = !up_ && dialled_;
    up_ = false;
    dialled_ = false;
    if (lost) outage_logged_ = true;
  }
  if (lost) Write(ostrel::Sprintf("断开连接:%s", ostrel::MaskSecrets(reason)));
  if (failed) Failed(reason);
}

void ConnEventLog::Failed(std::string_view why) {
  {
    ostrel::MutexLock lock(mu_);
    ++failures_;
    dialled_ = false;
    if (outage_logged_) return;
    outage_logged_ = true;
  }
  Write(ostrel::Sprintf("断开连接:%s", ostrel::MaskSecrets(why)));
}

void ConnEventLog::Refused(std::string_view label, std::string_view reply) {
  {
    ostrel::MutexLock lock(mu_);
    ++failures_;
    dialled_ = false;
    if (refusal_logged_) return;
    refusal_logged_ = true;
    outage_logged_ = true;
  }
  Write(ostrel::Sprintf("%s:%s", label, ReplyForLog(reply)));
}

}  // namespace sp::ntrip
