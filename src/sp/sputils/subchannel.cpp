// Subchannel: the channel table, its session lists and the count of live channels, which
// publications under way keep up.
#include "sp/sputils/subchannel.h"

#include <vector>

#include "ostrel/format.h"
#include "ostrel/panic.h"

namespace sp::sputils {
namespace {

// Lowers the live-channel count when the last holder of a channel's mark lets go.
struct AliveMark {
  explicit AliveMark(std::shared_ptr<std::atomic<std::int32_t>> n) : count(std::move(n)) {
    count->fetch_add(1);
  }
  ~AliveMark() { count->fetch_sub(1); }
  AliveMark(const AliveMark&) = delete;
  AliveMark& operator=(const AliveMark&) = delete;
  std::shared_ptr<std::atomic<std::int32_t>> count;
};

}  // namespace

Subchannel::Subchannel(ostrel::Clock& clock)
    : clock_(clock), channelAliveN_(std::make_shared<std::atomic<std::int32_t>>(0)) {}

Subchannel::~Subchannel() = default;

void Subchannel::FreeLocked(std::string_view name) {
  auto it = channellst_.find(name);
  if (it == channellst_.end()) return;
  // Publications under way keep the channel counted as alive until they finish.
  channellst_.erase(it);
}

int Subchannel::Sub(std::string_view id, std::string_view name, SubFunc fn) {
  if (!fn) throw ostrel::Panic("callback is nil");
  auto e = std::make_shared<const ostrel::subpub::detail::SessEntry>(
      ostrel::subpub::detail::SessEntry{std::string(id), std::move(fn)});
  ostrel::WriterLock lock(lk_);
  auto it = channellst_.find(name);
  if (it == channellst_.end()) {
    auto item = std::make_unique<Item>();
    item->alive = std::make_shared<AliveMark>(channelAliveN_);
    it = channellst_.emplace(std::string(name), std::move(item)).first;
  }
  Item& item = *it->second;
  item.sesslst = item.sesslst.With(std::move(e));
  return static_cast<int>(item.sesslst.size());
}

std::pair<int, bool> Subchannel::Unsub(std::string_view id, std::string_view name) {
  ostrel::WriterLock lock(lk_);
  auto it = channellst_.find(name);
  if (it == channellst_.end()) return {-1, false};
  Item& item = *it->second;
  item.sesslst = item.sesslst.Without(id);
  if (!item.sesslst.empty()) return {static_cast<int>(item.sesslst.size()), true};
  FreeLocked(name);
  return {0, false};
}

int Subchannel::Pub(std::string_view name, int max, const ostrel::Args& args) {
  ostrel::subpub::detail::SessList lst;
  std::shared_ptr<const void> alive;  // counts the channel as alive until the calls end
  {
    ostrel::ReaderLock lock(lk_);
    auto it = channellst_.find(name);
    if (it == channellst_.end()) return 0;
    lst = it->second->sesslst;
    alive = it->second->alive;
    ostrel::subpub::detail::TouchActivity(it->second->lastActivityT, clock_);
  }
  return ostrel::subpub::detail::CallSessList(lst, name, max, args);
}

bool Subchannel::ClosePubChannel(std::string_view name) {
  ostrel::WriterLock lock(lk_);
  auto it = channellst_.find(name);
  if (it == channellst_.end() || !it->second->sesslst.empty()) return false;
  FreeLocked(name);
  return true;
}

int Subchannel::CleanChannels() {
  const std::int64_t now = clock_.Now().Unix();
  std::vector<std::string> idle;
  {
    ostrel::ReaderLock lock(lk_);
    for (const auto& [name, item] : channellst_) {
      if (ostrel::subpub::detail::ChannelIdle(item->lastActivityT.load(), now))
        idle.push_back(name);
    }
  }
  if (idle.empty()) return 0;
  int freed = 0;
  ostrel::WriterLock lock(lk_);
  for (const std::string& name : idle) {
    auto it = channellst_.find(name);
    if (it == channellst_.end() || !it->second->sesslst.empty()) continue;
    FreeLocked(name);
    ++freed;
  }
  return freed;
}

ostrel::Error Subchannel::Close() {
  ostrel::WriterLock lock(lk_);
  std::erase_if(channellst_, [](const auto& entry) { return entry.second->sesslst.empty(); });
  return nullptr;
}

std::string Subchannel::Status() const {
  ostrel::ReaderLock lock(lk_);
  return ostrel::Sprintf("subtopic-n:%d, channel:%d, alive:%d", channellst_.size(),
                         channellst_.size(), channelAliveN_->load());
}

int Subchannel::GetChannelSessionCount(std::string_view name) const {
  ostrel::ReaderLock lock(lk_);
  auto it = channellst_.find(name);
  return it == channellst_.end() ? 0 : static_cast<int>(it->second->sesslst.size());
}

int Subchannel::GetChannelCount() const {
  ostrel::ReaderLock lock(lk_);
  return static_cast<int>(channellst_.size());
}

std::unique_ptr<Subchannel> NewSubchannel(ostrel::Clock& clock) {
  return std::make_unique<Subchannel>(clock);
}

}  // namespace sp::sputils
