// The subscribe centre: subscriber lists rebuilt on change, dispatch by mode on the
// publishing thread or as tasks per subscriber id, configuration and the default centre.
#include "goutils/utils/subscribe_center.h"

#include <limits>
#include <utility>

#include "goutils/utils/textfilter.h"
#include "ostrel/format.h"
#include "ostrel/go.h"
#include "ostrel/panic.h"
#include "ostrel/print_stderr.h"
#include "ostrel/strings.h"
#include "ostrel/timeutil.h"

namespace goutils::utils {
namespace {

constexpr std::int64_t kNeverDispatched = std::numeric_limits<std::int64_t>::min();

// The channels this thread is dispatching on, innermost first: a callback that dispatches on
// its own channel again is refused in mode 0 instead of recursing.
struct SubscribeDispatchFrame {
  const SubscribeCenterChannel* channel;
  SubscribeDispatchFrame* prev;
};
thread_local SubscribeDispatchFrame* subscribe_dispatch_top = nullptr;

// Bytes lent by the publisher are copied once before they go to other threads.
ostrel::Value KeptData(const ostrel::Value& data) {
  if (data.kind() == ostrel::Kind::Bytes && !data.AsBytes().owned()) {
    return ostrel::Value(data.AsBytes().Detach());
  }
  return data;
}

struct DispatchBusy {
  std::atomic<std::int32_t>& flag;
  explicit DispatchBusy(std::atomic<std::int32_t>& f) : flag(f) { flag++; }
  ~DispatchBusy() { flag--; }
};

}  // namespace

// What every asynchronous delivery of one dispatch shares: made once, by the first post.
struct SubscribeCenter::DispatchPayload {
  ostrel::Value sender;
  std::string topic;
  ostrel::Value data;
  ostrel::Value tag;
};

struct SubscribeCenter::AsyncRec : ostrel::Object {
  std::shared_ptr<const SubscribeCallBack> cb;
  std::shared_ptr<const DispatchPayload> payload;
  ostrel::Value subscribeid;
  SubscribeCenterChannelRef channel;
  SubscribeCenter* center = nullptr;
  std::shared_ptr<SubscribeCenter> keep;  // the centre, when it is shared
};

struct SubscribeCenter::DispatchArgs {
  const ostrel::Value& sender;
  std::string_view topic;
  const ostrel::Value& data;
  const ostrel::Value& tag;
  ostrel::Time now;
  bool async;
  MultiGroupTaskRef task;
  std::shared_ptr<const DispatchPayload> payload;
  std::shared_ptr<SubscribeCenter> keep;
};

SubscribeCenterChannel::SubscribeCenterChannel(std::string id)
    : popMonitor(NewMonitorSpeedNTimeRec()),
      pushMonitor(NewMonitorSpeedNTimeRec()),
      id_(std::move(id)),
      subs_(std::make_shared<const SubList>()),
      lastdisp_ns_(kNeverDispatched) {}

int SubscribeCenterChannel::Set(const ostrel::Value& id, SubscribeCallBack cb) {
  auto callback = std::make_shared<const SubscribeCallBack>(std::move(cb));
  ostrel::MutexLock lock(write_mu_);
  auto next = std::make_shared<SubList>(*subs_.Load());
  bool replaced = false;
  for (Sub& sub : *next) {
    if (sub.id == id) {
      sub.cb = callback;
      replaced = true;
      break;
    }
  }
  if (!replaced) next->push_back({id, std::move(callback)});
  int n = static_cast<int>(next->size());
  subs_.Store(std::move(next));
  return n;
}

std::pair<bool, int> SubscribeCenterChannel::Remove(const ostrel::Value& id) {
  ostrel::MutexLock lock(write_mu_);
  std::shared_ptr<const SubList> old = subs_.Load();
  auto next = std::make_shared<SubList>();
  next->reserve(old->size());
  for (const Sub& sub : *old) {
    if (!(sub.id == id)) next->push_back(sub);
  }
  int n = static_cast<int>(next->size());
  if (next->size() == old->size()) return {false, n};
  subs_.Store(std::move(next));
  return {true, n};
}

void SubscribeCenterChannel::MarkDispatch(ostrel::Time now) {
  lastdisp_ns_.store(now.UnixNano(), std::memory_order_relaxed);
  lastdisp_goid_.store(ostrel::GetCurrentGoRoutineID(), std::memory_order_relaxed);
}

void SubscribeCenterChannel::CheckBlocked(ostrel::Time now) {
  std::int64_t last = lastdisp_ns_.load();
  if (last == kNeverDispatched || now.UnixNano() - last <= 10'000'000'000) return;
  std::string warn = ostrel::Sprintf("[%s][警告]通道[%s]逻辑执行堵塞, lastdispinfo:%s\r\n",
                                     ostrel::DateTimeString(now.Local()), id_, LastDispStr());
  std::string line = ostrel::Sprintf("[SubscribeCenter]%s", warn);
  {
    ostrel::MutexLock lock(text_mu_);
    lastdispwarn_ = std::move(warn);
  }
  ostrel::PrintStderr(line);
}

ostrel::Time SubscribeCenterChannel::LastDispTime() const {
  std::int64_t ns = lastdisp_ns_.load();
  return ns == kNeverDispatched ? ostrel::Time() : ostrel::Time::UnixNano(ns);
}

std::string SubscribeCenterChannel::LastDispStr() const {
  ostrel::Time t = LastDispTime();
  if (t.IsZero()) return "";
  return ostrel::Sprintf("[%s] goid:%d, channelid:%s", ostrel::DateTimeString(t),
                         lastdisp_goid_.load(), id_);
}

std::string SubscribeCenterChannel::LastDispWarn() const {
  ostrel::MutexLock lock(text_mu_);
  return lastdispwarn_;
}

std::string SubscribeCenterChannel::TaskPushFailMsg() const {
  ostrel::MutexLock lock(text_mu_);
  return task_push_fail_msg_;
}

SubscribeCenter::SubscribeCenter(ostrel::Clock& clock)
    : Monitor_Exec(NewMonitorSpeedNTimeRec()),
      Monitor_Push(NewMonitorSpeedNTimeRec()),
      clock_(clock),
      task_(DefaultWorkersRef()),
      all_topic_(std::make_shared<SubscribeCenterChannel>("allTopic")) {}

SubscribeCenterRef NewSubscribeCenter(ostrel::Clock& clock) {
  return std::make_shared<SubscribeCenter>(clock);
}

SubscribeCenterRef NewSubscribeCenterASync(ostrel::Clock& clock) {
  SubscribeCenterRef sc = NewSubscribeCenter(clock);
  sc->ConfigASyncDispatch(true).ConfigDispMode(1);
  return sc;
}

MultiGroupTaskRef SubscribeCenter::InnerTask() const {
  return task_.Load();
}

SubscribeCenter& SubscribeCenter::CreateSingleTask() {
  task_.Store(NewMultiGroupTask(clock_));
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigInnerTask(std::int32_t min_work, std::int32_t max_work,
                                                  std::int32_t max_queue) {
  MultiGroupTaskRef task = InnerTask();
  task->ConfigMinWork(min_work).ConfigMaxWork(max_work).ConfigChannelMaxQueueSize(max_queue);
  task->Start();
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigASyncDispatch(bool on) {
  asyn_exec_.store(on);
  MultiGroupTaskRef task = InnerTask();
  if (on) {
    task->Start();
  } else if (task != DefaultWorkersRef()) {
    task->Stop();
  }
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigASyncTaskMaxWorkNum(std::int32_t n) {
  MultiGroupTaskRef task = InnerTask();
  if (task != DefaultWorkersRef()) task->ConfigMaxWork(n);
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigASyncTaskDefaultMaxQueue(std::int32_t n) {
  MultiGroupTaskRef task = InnerTask();
  if (task != DefaultWorkersRef()) task->ConfigChannelMaxQueueSize(n);
  return *this;
}

SubscribeCenter& SubscribeCenter::ConfigDispMode(std::uint8_t mode) {
  disp_mode_.store(mode);
  return *this;
}

SubscribeCenterChannelRef SubscribeCenter::LookupChannel(std::string_view topic) const {
  ostrel::ReaderLock lock(list_mu_);
  auto it = list_map_.find(topic);
  return it == list_map_.end() ? nullptr : it->second;
}

SubscribeCenterChannelRef SubscribeCenter::CheckGetChannel(std::string_view topic) {
  if (SubscribeCenterChannelRef ch = LookupChannel(topic)) return ch;
  ostrel::WriterLock lock(list_mu_);
  auto it = list_map_.find(topic);
  if (it == list_map_.end()) {
    it = list_map_
             .emplace(std::string(topic),
                      std::make_shared<SubscribeCenterChannel>(std::string(topic)))
             .first;
  }
  return it->second;
}

void SubscribeCenter::SubscribeChannel(std::string_view topic, const ostrel::Value& id,
                                       SubscribeCallBack cb) {
  int n = 0;
  while (true) {
    SubscribeCenterChannelRef ch = CheckGetChannel(topic);
    n = ch->Set(id, cb);
    // A channel removed as empty between the lookup and the Set is gone from the map: the
    // subscription goes to the channel that is there now.
    if (LookupChannel(topic) == ch) break;
  }
  if (OnSubChannel) OnSubChannel(topic, n);
}

bool SubscribeCenter::RemoveChannelIfEmpty(std::string_view topic) {
  ostrel::WriterLock lock(list_mu_);
  auto it = list_map_.find(topic);
  if (it == list_map_.end() || it->second->SubscribeCount() != 0) return false;
  list_map_.erase(it);
  return true;
}

void SubscribeCenter::SubscribeAllChannel(const ostrel::Value& id, SubscribeCallBack cb) {
  int n = all_topic_->Set(id, std::move(cb));
  if (OnSubChannel) OnSubChannel("*", n);
}

bool SubscribeCenter::UnsubscribeChannel(std::string_view topic, const ostrel::Value& id) {
  SubscribeCenterChannelRef ch = LookupChannel(topic);
  if (!ch) return false;
  auto [removed, n] = ch->Remove(id);
  if (removed && OnUnSubChannel) OnUnSubChannel(topic, n);
  return removed;
}

int SubscribeCenter::UnsubscribeChannelV0(std::string_view topic, const ostrel::Value& id) {
  SubscribeCenterChannelRef ch = LookupChannel(topic);
  if (!ch) return -1;
  auto [removed, n] = ch->Remove(id);
  if (removed && OnUnSubChannel) OnUnSubChannel(topic, n);
  return n;
}

bool SubscribeCenter::UnSubscribeAllChannel(const ostrel::Value& id) {
  auto [removed, n] = all_topic_->Remove(id);
  if (removed && OnUnSubChannel) OnUnSubChannel("*", n);
  return removed;
}

int SubscribeCenter::ChannelSubscribeCount(std::string_view topic) const {
  SubscribeCenterChannelRef ch = LookupChannel(topic);
  return ch ? ch->SubscribeCount() : 0;
}

std::int64_t SubscribeCenter::DispatchData(std::string_view topic, const ostrel::Value& sender,
                                           const ostrel::Value& data, const ostrel::Value& tag) {
  Monitor_Push->Delta(1);
  const bool async = asyn_exec_.load();
  DispatchArgs args{sender,  topic,  data, tag, clock_.Now(), async, async ? InnerTask() : nullptr,
                    nullptr, nullptr};
  std::int64_t n = 0;
  if (all_topic_disp_flag_.load() == 1) n = DispatchOn(all_topic_, args);
  SubscribeCenterChannelRef ch = LookupChannel(topic);
  if (!ch) return n;
  return n + DispatchOn(ch, args);
}

std::int64_t SubscribeCenter::DispatchOn(const SubscribeCenterChannelRef& ch, DispatchArgs& args) {
  switch (disp_mode_.load()) {
    case 1:
      ch->MarkDispatch(args.now);
      return Visit(ch, args);
    case 2: {
      DispatchBusy busy(ch->dispflag_);
      ch->MarkDispatch(args.now);
      return Visit(ch, args);
    }
    default: {
      // Concurrent dispatches all deliver; only a callback dispatching on the channel it is
      // being called from is refused.
      if (ch->dispflag_.load() > 0) ch->CheckBlocked(args.now);
      for (SubscribeDispatchFrame* f = subscribe_dispatch_top; f != nullptr; f = f->prev) {
        if (f->channel == ch.get()) return -1;
      }
      DispatchBusy busy(ch->dispflag_);
      SubscribeDispatchFrame frame{ch.get(), subscribe_dispatch_top};
      subscribe_dispatch_top = &frame;
      struct PopFrame {
        SubscribeDispatchFrame& frame;
        ~PopFrame() { subscribe_dispatch_top = frame.prev; }
      } pop{frame};
      ch->MarkDispatch(args.now);
      return Visit(ch, args);
    }
  }
}

std::int64_t SubscribeCenter::Visit(const SubscribeCenterChannelRef& ch, DispatchArgs& args) {
  std::shared_ptr<const SubscribeCenterChannel::SubList> subs = ch->subs_.Load();
  bool stop = false;
  std::int64_t n = 0;
  for (const SubscribeCenterChannel::Sub& sub : *subs) {
    if (!sub.cb) continue;
    bool delivered;
    if (args.async) {
      delivered = PostAsync(ch, sub, args);
    } else {
      Monitor_Exec->Delta(1);
      delivered =
          (!OnFilter || OnFilter(args.sender, args.topic, sub.id, args.data, args.tag, stop)) &&
          (*sub.cb)(args.sender, args.topic, sub.id, args.data, args.tag, stop);
    }
    if (delivered) n++;
    if (stop) break;
  }
  return n;
}

bool SubscribeCenter::PostAsync(const SubscribeCenterChannelRef& ch,
                                const SubscribeCenterChannel::Sub& sub, DispatchArgs& args) {
  if (!args.payload) {
    args.payload = std::make_shared<const DispatchPayload>(
        DispatchPayload{args.sender, std::string(args.topic), KeptData(args.data), args.tag});
    args.keep = weak_from_this().lock();
  }
  auto rec = std::make_shared<AsyncRec>();
  rec->cb = sub.cb;
  rec->payload = args.payload;
  rec->subscribeid = sub.id;
  rec->channel = ch;
  rec->center = this;
  rec->keep = args.keep;
  MultiGroupTaskRec task_rec;
  task_rec.arg = ostrel::Value(std::move(rec));
  task_rec.Cb = &SubscribeCenter::OnAsyncTask;
  ostrel::Error err = args.task->PostTask(sub.id, std::move(task_rec));
  if (!err) {
    ch->pushMonitor->Delta(1);
    return true;
  }
  ch->fail_cnt_++;
  if (OnPushFail) {
    OnPushFail(args.sender, args.topic, sub.id, args.data, args.tag);
    return false;
  }
  std::string data_text = args.data.kind() == ostrel::Kind::Bytes
                              ? ostrel::BufToHexStr(args.data.AsBytes().view(), 128, "")
                              : ostrel::Sprintf("%v", args.data);
  std::string msg =
      ostrel::Sprintf("[%s][%s]压入订阅者[%s](channelid:%s, data:%v), 处理任务队列时异常:%s\n",
                      ostrel::NowString(), Id, TrimUtf8Str(ostrel::Sprintf("%v", sub.id), 80),
                      args.topic, data_text, ostrel::ErrText(err));
  {
    ostrel::MutexLock lock(ch->text_mu_);
    ch->task_push_fail_msg_ = msg;
  }
  ostrel::MutexLock lock(warn_mu_);
  last_warn_task_push_ = std::move(msg);
  return false;
}

void SubscribeCenter::OnAsyncTask(MultiGroupTaskRec& rec) {
  if (rec.arg.kind() != ostrel::Kind::Object) return;
  auto r = std::static_pointer_cast<AsyncRec>(rec.arg.AsObject());
  const DispatchPayload& p = *r->payload;
  bool stop = false;  // nothing reads it: each asynchronous call is a task of its own
  r->channel->popMonitor->Delta(1);
  r->center->Monitor_Exec->Delta(1);
  const SubscribeCallBack& filter = r->center->OnFilter;
  if (!filter || filter(p.sender, p.topic, r->subscribeid, p.data, p.tag, stop)) {
    (*r->cb)(p.sender, p.topic, r->subscribeid, p.data, p.tag, stop);
  }
}

std::string SubscribeCenter::LastWarnTaskPush() const {
  ostrel::MutexLock lock(warn_mu_);
  return last_warn_task_push_;
}

namespace {

struct DefaultSubscribeCenterState {
  ostrel::Mutex mu;
  bool tried PEX_GUARDED_BY(mu) = false;
  std::atomic<SubscribeCenter*> ready{nullptr};
  SubscribeCenterRef centre PEX_GUARDED_BY(mu);
};

DefaultSubscribeCenterState& TheDefaultSubscribeCenter() {
  static auto* state = new DefaultSubscribeCenterState();
  return *state;
}

}  // namespace

bool CheckDefaultSubscribeCenter() {
  DefaultSubscribeCenterState& state = TheDefaultSubscribeCenter();
  if (state.ready.load() != nullptr) return true;
  ostrel::MutexLock lock(state.mu);
  if (!state.tried) {
    state.tried = true;
    try {
      state.centre = NewSubscribeCenter();
      state.ready.store(state.centre.get());
    } catch (...) {
      // DefaultSubscribeCenter reports it.
    }
  }
  return state.ready.load() != nullptr;
}

SubscribeCenter& DefaultSubscribeCenter() {
  if (!CheckDefaultSubscribeCenter()) throw ostrel::Panic("DefaultSubscribeCenter创建失败!!!");
  return *TheDefaultSubscribeCenter().ready.load();
}

}  // namespace goutils::utils
