// MqttV5Client's broker subscriptions: local sessions counted per filter by the router, the
// table of broker filters with their pending states, and the worker that settles them.
#include "ostrel/format.h"
#include "ostrel/io.h"
#include "ostrel/panic_record.h"
#include "sp/mqttv5/mqttv5_state.h"

namespace sp::mqttv5 {
namespace {

using ostrel::Value;

// Topics of the object's own events never reach the broker ("evt" alone does).
bool IsEventTopic(std::string_view topic) {
  return topic.size() > 3 && topic.starts_with(sputils::kLocalEventPrefix);
}

}  // namespace

void SubTable::LocalSub(const std::string& topic) {
  entries_.insert_or_assign(topic, SubOption{topic, 1, SubState::kToSubscribe});
}

void SubTable::LocalUnsub(const std::string& topic) {
  entries_.insert_or_assign(topic, SubOption{topic, 0, SubState::kToUnsubscribe});
}

std::vector<std::string> SubTable::Subscribed(std::span<const MqttTopicQos> subs) {
  std::vector<std::string> done;
  for (const MqttTopicQos& s : subs) {
    auto it = entries_.find(s.topic);
    if (it == entries_.end()) {
      entries_.emplace(s.topic, SubOption{s.topic, 0, SubState::kToUnsubscribe});
    } else if (it->second.state == SubState::kToSubscribe) {
      it->second.state = SubState::kSubscribed;
      done.push_back(s.topic);
    }
  }
  return done;
}

std::vector<std::string> SubTable::Unsubscribed(std::span<const std::string> unsubs) {
  std::vector<std::string> done;
  for (const std::string& topic : unsubs) {
    auto it = entries_.find(topic);
    if (it == entries_.end()) continue;
    if (it->second.state == SubState::kToUnsubscribe) {
      entries_.erase(it);
      done.push_back(topic);
    } else if (it->second.state == SubState::kSubscribed) {
      it->second.state = SubState::kToSubscribe;
    }
  }
  return done;
}

void SubTable::ConnectionUp() {
  std::erase_if(entries_, [](const auto& e) { return e.second.state == SubState::kToUnsubscribe; });
  for (auto& [topic, item] : entries_)
    item.state = SubState::kToSubscribe;
}

void SubTable::Pending(std::vector<MqttTopicQos>& subs, std::vector<std::string>& unsubs) const {
  for (const auto& [topic, item] : entries_) {
    if (item.state == SubState::kToSubscribe) subs.push_back({topic, item.qos});
    if (item.state == SubState::kToUnsubscribe) unsubs.push_back(topic);
  }
}

std::optional<SubOption> SubTable::Find(const std::string& topic) const {
  auto it = entries_.find(topic);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MqttV5Client::State::Sub(std::string_view id, std::string_view topic,
                              ostrel::subpub::SubFunc fn) {
  if (ex_.Sub(id, topic, std::move(fn)) != 1 || IsEventTopic(topic)) return;
  {
    ostrel::WriterLock lock(sublk_);
    sublst_.LocalSub(std::string(topic));
  }
  // Queued after the table changed; the command reads the entry as it is when it runs.
  PushCmd(MqttCmd::CheckTopic(std::string(topic)));
}

bool MqttV5Client::State::Unsub(std::string_view id, std::string_view topic) {
  if (ex_.Unsub(id, topic).first != 0 || IsEventTopic(topic)) return true;
  {
    ostrel::WriterLock lock(sublk_);
    sublst_.LocalUnsub(std::string(topic));
  }
  PushCmd(MqttCmd::CheckTopic(std::string(topic)));
  return true;
}

int MqttV5Client::State::TopicL() {
  ostrel::ReaderLock lock(sublk_);
  return static_cast<int>(sublst_.Size());
}

std::uint64_t MqttV5Client::State::OpenQueue() {
  ostrel::MutexLock lock(qmu_);
  cmdlst_.clear();
  accepting_ = true;
  return ++epoch_;
}

void MqttV5Client::State::CloseQueue() {
  {
    ostrel::MutexLock lock(qmu_);
    accepting_ = false;
    cmdlst_.clear();
    ++epoch_;
  }
  qcmd_.notify_all();
  qroom_.notify_all();
}

void MqttV5Client::State::PushCmd(MqttCmd cmd) {
  ostrel::MutexLock lock(qmu_);
  // Before the start and after a close nothing is queued: the table keeps the pending
  // states, which the look-over at the next connection picks up.
  const bool room = qroom_.wait_for(
      lock.Native(), std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.push_wait), [&] {
        qmu_.AssertHeld();
        return !accepting_ || cmdlst_.size() < kMqttCmdQueueCap;
      });
  if (!room || !accepting_) return;
  cmdlst_.push_back(std::move(cmd));
  qcmd_.notify_one();
}

void MqttV5Client::State::Work(std::uint64_t epoch) {
  while (true) {
    std::optional<MqttCmd> cmd;
    {
      ostrel::MutexLock lock(qmu_);
      const bool woke = opts_.clock->WaitFor(qcmd_, lock.Native(), opts_.idle, [&] {
        qmu_.AssertHeld();
        return epoch_ != epoch || !cmdlst_.empty();
      });
      if (epoch_ != epoch) break;
      if (woke) {
        cmd = std::move(cmdlst_.front());
        cmdlst_.pop_front();
        qroom_.notify_one();
      }
    }
    const MqttCmd next = cmd ? std::move(*cmd) : MqttCmd::CheckAll();
    // A fault costs this command only; the look-overs repair the table.
    (void)ostrel::CatchPanic([&] { ProcessCmd(next); });
  }
  SetStatus("终止工作");
  closewg.Done();
}

void MqttV5Client::State::ProcessCmd(const MqttCmd& cmd) {
  {
    ostrel::ReaderLock lock(startlk_);
    if (startedflag_ == 0) return;
  }
  switch (cmd.action) {
    case CmdAction::kCheckTopic:
      CheckTopic(cmd.topic);
      break;
    case CmdAction::kCheckAll:
      CheckSublst();
      break;
  }
}

void MqttV5Client::State::CheckSublst() {
  std::vector<MqttTopicQos> subs;
  std::vector<std::string> unsubs;
  {
    ostrel::ReaderLock lock(sublk_);
    sublst_.Pending(subs, unsubs);
  }
  // Run here rather than queued behind other commands: the worker is the queue's only
  // reader, so a full queue would drop its own request.
  if (!subs.empty()) ProcessSubCmd(subs);
  if (!unsubs.empty()) ProcessUnsubCmd(unsubs);
}

void MqttV5Client::State::ProcessSubCmd(const std::vector<MqttTopicQos>& subs) {
  std::shared_ptr<MqttConn> conn = Conn();
  ostrel::Error err = conn ? conn->Subscribe(subs, opts_.sub_deadline) : ostrel::ErrClosedPipe();
  if (err) {
    SetStatus(ostrel::ErrText(err));
    Notify({Value(sputils::kEvtSendError), Value(err)});
    return;
  }
  std::vector<std::string> done;
  {
    ostrel::WriterLock lock(sublk_);
    done = sublst_.Subscribed(subs);
  }
  // Events go out with no table lock held: a session may subscribe from its callback.
  for (const std::string& topic : done) {
    SetStatus(ostrel::Sprintf("%s订阅主题成功", topic));
    Notify({Value(sputils::kEvtInfo), Value(ostrel::Sprintf("%s sub succ", topic))});
  }
}

void MqttV5Client::State::ProcessUnsubCmd(const std::vector<std::string>& unsubs) {
  std::shared_ptr<MqttConn> conn = Conn();
  ostrel::Error err =
      conn ? conn->Unsubscribe(unsubs, opts_.sub_deadline) : ostrel::ErrClosedPipe();
  if (err) {
    Notify({Value(sputils::kEvtSendError), Value(err)});
    return;
  }
  std::vector<std::string> done;
  {
    ostrel::WriterLock lock(sublk_);
    done = sublst_.Unsubscribed(unsubs);
  }
  for (const std::string& topic : done)
    Notify({Value(sputils::kEvtInfo), Value(ostrel::Sprintf("%s unsub succ", topic))});
}

void MqttV5Client::State::CheckTopic(const std::string& topic) {
  std::optional<SubOption> item;
  {
    ostrel::ReaderLock lock(sublk_);
    item = sublst_.Find(topic);
  }
  if (!item) return;
  if (item->state == SubState::kToSubscribe) ProcessSubCmd({{topic, item->qos}});
  if (item->state == SubState::kToUnsubscribe) ProcessUnsubCmd({topic});
}

}  // namespace sp::mqttv5
