// The VRS request client: start and close, cells made and dropped by subscriptions, the
// request posts and their repeat, and the status texts.
#include "pkg/sp/zavvrs/vrs_client.h"

#include <random>
#include <utility>
#include <vector>

#include "goutils/utils/default_time_wheel.h"
#include "goutils/utils/time_wheel.h"
#include "ostrel/format.h"
#include "ostrel/gotask/chantask/chan_task.h"
#include "ostrel/numconv.h"
#include "ostrel/panic_record.h"
#include "ostrel/timeutil.h"
#include "sp/sputils/sp_base_pub.h"
#include "sp/sputils/sp_base_sub.h"

namespace pkg::zavvrs {

using ostrel::Value;
namespace chantask = ostrel::gotask::chantask;

namespace {

constexpr int kCellQueueSize = 32;

// A random multiple of 10000 from 0 to 990000, from one generator seeded once.
std::uint32_t RandomStartVrsID() {
  static ostrel::Mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  ostrel::MutexLock lock(mu);
  return static_cast<std::uint32_t>(std::uniform_int_distribution<int>(0, 99)(gen) * 10000);
}

// The settings under `prefix`, without it.
ostrel::StrMap Prefixed(const ostrel::StrMap& conf, std::string_view prefix) {
  ostrel::StrMap out;
  for (const auto& [k, v] : conf.items()) {
    if (k.starts_with(prefix)) out.Set(k.substr(prefix.size()), v);
  }
  return out;
}

bool IsEventTopic(std::string_view topic) {
  return topic.starts_with(sp::sputils::kLocalEventPrefix);
}

}  // namespace

ZavVrsReqCli::ZavVrsReqCli(std::string_view key, ZavVrsOptions opts)
    : opts_(opts),
      poster_(opts.poster != nullptr ? *opts.poster : ostrel::BlockingExecutor()),
      min_gap_(opts.repeat - Wheel().RollTime()),
      wheelId_(ostrel::Sprintf("zavvrscli-%p", static_cast<const void*>(this))),
      ex_(*opts.clock),
      sub_(std::make_unique<sp::sputils::SpBaseSub>("zavvrscli")),
      pub_(std::make_unique<sp::sputils::SpBasePub>("zavvrscli")) {
  ostrel::StrMap conf;
  conf.URLFormDecode(key);
  const std::int64_t start = conf.IntByName("startvrsid", -1);
  startvrsid_ = start == -1 ? RandomStartVrsID() : static_cast<std::uint32_t>(start);
  startRequestVrsId_ = startvrsid_;
  exinfo_ = static_cast<std::int8_t>(conf.IntByName("exinfo", 0));
  debugFlag_ = static_cast<std::int8_t>(conf.IntByName("debug", 0));
  subConf_ = Prefixed(conf, "resp.");
  pubConf_ = Prefixed(conf, "req.");
}

ZavVrsReqCli::~ZavVrsReqCli() {
  (void)Close();  // always succeeds
}

ostrel::Error ZavVrsReqCli::CheckStart() {
  ostrel::MutexLock lock(startlk_);
  if (startedflag_) return nullptr;
  SetStatusText(ostrel::Sprintf("[%s]初始化ZavVrsReqCli", ostrel::NowString()));
  std::weak_ptr<ZavVrsReqCli> weak = weak_from_this();
  ostrel::Error err = sub_->ReloadConfMap(
      &subConf_, [weak](std::string_view, std::string_view, const ostrel::Args& values) {
        auto self = weak.lock();
        bool taken = false;
        if (self) ostrel::CatchPanic([&] { taken = self->OnRecvVrs(values); });
        return taken;
      });
  if (!err) {
    err = pub_->ReloadConfMap(
        &pubConf_, [](std::string_view, std::string_view, const ostrel::Args&) { return true; });
  }
  if (err) {
    SetStatusText(ostrel::Sprintf("[%s]初始化ZavVrsReqCli异常:%s", ostrel::NowString(),
                                  ostrel::ErrText(err)));
    ex_.Pub(sp::sputils::kTopicNotify, 0,
            {Value(static_cast<int>(sp::sputils::kEvtConnectError)), Value(ostrel::ErrText(err))});
  } else {
    closewg_.Add(1);
    raised_ = true;
    ex_.Pub(sp::sputils::kTopicNotify, 0, {Value(static_cast<int>(sp::sputils::kEvtStarted))});
  }
  // The repeat runs after a failed start too: its posts fail and are tried again.
  goutils::utils::TimeWheel& wheel = Wheel();
  wheelHandle_ =
      wheel.AddTaskAfterInterval(wheelId_, opts_.repeat - wheel.RollTime(), opts_.repeat, [weak] {
        auto self = weak.lock();
        if (self) self->PostRequests();
        return self != nullptr;
      });
  startedflag_ = true;
  return err;
}

ostrel::Error ZavVrsReqCli::Close() {
  ostrel::MutexLock lock(startlk_);
  if (wheelHandle_ != 0) {
    // The repeat and the runs it left for cells not yet due.
    Wheel().RemoveByID(wheelId_);
    wheelHandle_ = 0;
  }
  posts_wg_.Wait();
  if (!startedflag_) return nullptr;
  startedflag_ = false;
  (void)sub_->Close();  // closing a half always succeeds
  (void)pub_->Close();
  if (raised_) {
    raised_ = false;
    closewg_.Done();
  }
  return nullptr;
}

void ZavVrsReqCli::WaitDone() {
  closewg_.Wait();
}

void ZavVrsReqCli::Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn) {
  if (IsEventTopic(topic)) {
    ex_.Sub(id, topic, std::move(fn));
    return;
  }
  CellRef first;
  {
    ostrel::WriterLock lock(lk_);
    CellRef cell;
    if (auto it = lstCellChannelID_.find(topic); it != lstCellChannelID_.end()) {
      cell = it->second;
    } else {
      const std::uint32_t vrsid = startRequestVrsId_.fetch_add(1) + 1;
      const std::string name = std::to_string(vrsid);
      auto task = chantask::DefaultChanTaskHub().CheckGetChanTask(name, kCellQueueSize).first;
      cell = std::make_shared<ZavVrsCell>(std::string(topic), vrsid, std::move(task));
      lstCellChannelID_.emplace(cell->Channel(), cell);
      lstCellVrsID_.emplace(vrsid, cell);
    }
    const int n = ex_.Sub(id, cell->VrsIDText(), std::move(fn));
    cell->ref = n;
    if (n == 1) first = cell;
  }
  if (first) PostCellAsync(first, PostKind::kRequest);
}

bool ZavVrsReqCli::Unsub(std::string_view id, std::string_view topic) {
  if (IsEventTopic(topic)) {
    (void)ex_.Unsub(id, topic);  // the sessions left on an event topic are not needed
    return true;
  }
  CellRef gone;
  {
    ostrel::WriterLock lock(lk_);
    auto it = lstCellChannelID_.find(topic);
    if (it == lstCellChannelID_.end()) return false;
    CellRef cell = it->second;
    const int n = ex_.Unsub(id, cell->VrsIDText()).first;
    cell->ref = n;
    if (n == 0) {
      (void)cell->TakeTask();  // replies routed from now on are dropped
      lstCellChannelID_.erase(it);
      lstCellVrsID_.erase(cell->VrsID());
      gone = std::move(cell);
    }
  }
  if (gone) {
    PostCellAsync(gone, PostKind::kFinalRelease);
    // Waits for the replies already queued for the cell; outside the lock so that other
    // cells' replies and subscriptions go on meanwhile.
    (void)chantask::DefaultChanTaskHub().ReleaseChanTask(gone->VrsIDText());
  }
  return true;
}

bool ZavVrsReqCli::PostCell(ZavVrsCell& cell, PostKind kind, std::uint64_t pass,
                            ostrel::Time* due) {
  ostrel::MutexLock order(cell.PostMutex());
  const ostrel::Time now = opts_.clock->Now();
  if (!cell.TakePost(kind, now, min_gap_, pass, due)) return false;
  const std::int8_t flag = kind == PostKind::kRequest ? 0 : 1;
  std::vector<std::uint8_t> body =
      MakeVrsRequestBodyAt(cell.VrsID(), flag, cell.B(), cell.L(), cell.H(), now);
  std::vector<std::uint8_t> frame = MakeVrsRequestPack(ostrel::ByteView(body));
  if (pub_->Pub("", 0, {Value(ostrel::Bytes::Own(std::move(frame)))}) < 0) {
    cell.PostFailed();
    return false;
  }
  cell.Posted(now, std::string(body.begin(), body.end()));
  return true;
}

void ZavVrsReqCli::PostCellAsync(const CellRef& cell, PostKind kind) {
  // The job keeps the client, and Close waits for it, so a release decided before the last
  // reference went still finds its connection.
  posts_wg_.Add(1);
  const ostrel::Error err = poster_.Post([self = shared_from_this(), cell, kind] {
    (void)self->PostCell(*cell, kind);  // a request not sent is left to the next pass
    self->posts_wg_.Done();
  });
  if (!err) return;
  // A refused request is left to the next pass; a release has no next pass.
  if (kind == PostKind::kFinalRelease) (void)PostCell(*cell, kind);
  posts_wg_.Done();
}

void ZavVrsReqCli::PostRequests() {
  std::vector<CellRef> cells;
  {
    ostrel::ReaderLock lock(lk_);
    cells.reserve(lstCellVrsID_.size());
    for (const auto& [vrsid, cell] : lstCellVrsID_)
      cells.push_back(cell);
  }
  // Published without the lock: a slow connection holds up no subscription.
  PostPass(cells, passes_.fetch_add(1) + 1);
}

void ZavVrsReqCli::PostPass(const std::vector<CellRef>& cells, std::uint64_t pass) {
  // Passes come a period apart give or take a tick of the wheel, which runs a task up to a
  // tick early, and the executor's varying delay, so a pass may find a cell that the one
  // before it requested late still short of the period less a tick. It is not skipped (its
  // next request would come two periods after the last) but requested once it is due.
  std::vector<CellRef> owed;
  ostrel::Time last_due;
  for (const CellRef& cell : cells) {
    ostrel::Time due;
    if (PostCell(*cell, PostKind::kRequest, pass, &due) || due.IsZero()) continue;
    owed.push_back(cell);
    if (due.After(last_due)) last_due = due;
  }
  if (owed.empty()) return;
  goutils::utils::TimeWheel& wheel = Wheel();
  // A tick later than due, as the wheel may run it a tick before its time.
  (void)wheel.AddTaskNextTime(  // Close removes it by its id; a stopped wheel runs nothing
      wheelId_,
      [weak = weak_from_this(), owed, pass] {
        if (auto self = weak.lock()) self->PostPass(owed, pass);
      },
      last_due.Add(wheel.RollTime()));
}

std::size_t ZavVrsReqCli::CellCount() const {
  ostrel::ReaderLock lock(lk_);
  return lstCellVrsID_.size();
}

std::string ZavVrsReqCli::GetStatus(const ostrel::Args& args) {
  std::size_t cells = 0;
  {
    ostrel::ReaderLock lock(lk_);
    if (!args.empty() && args[0].kind() == ostrel::Kind::String) {
      auto it = lstCellChannelID_.find(args[0].AsString());
      if (it != lstCellChannelID_.end()) return it->second->StatusLine();
    }
    cells = lstCellVrsID_.size();
  }
  std::string text = ostrel::Sprintf("c:%d,%s,%s", cells, sub_->StatusText(), pub_->StatusText());
  if (debugFlag_ == 1) {
    ostrel::MutexLock lock(text_mu_);
    text += "," + debugMsg_;
  }
  return text;
}

ostrel::Value ZavVrsReqCli::ConvertArgs(int, const ostrel::StrMap&) {
  return {};
}

goutils::utils::TimeWheel& ZavVrsReqCli::Wheel() const {
  return opts_.wheel != nullptr ? *opts_.wheel : goutils::utils::DefaultTimeWheel();
}

void ZavVrsReqCli::SetDebugMsg(std::string text) {
  ostrel::MutexLock lock(text_mu_);
  debugMsg_ = std::move(text);
}

std::string ZavVrsReqCli::StatusTextOfStart() const {
  ostrel::MutexLock lock(text_mu_);
  return statusText_;
}

void ZavVrsReqCli::SetStatusText(std::string text) {
  ostrel::MutexLock lock(text_mu_);
  statusText_ = std::move(text);
}

}  // namespace pkg::zavvrs
