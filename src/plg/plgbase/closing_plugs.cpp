// The table of plug-ins being closed: one entry per running release sequence, so it holds
// no more entries than there are threads closing plug-ins.
#include "plg/plgbase/closing_plugs.h"

#include <map>
#include <utility>

#include "ostrel/mutex.h"

namespace plg::plgbase {
namespace {

struct ClosingTable {
  ostrel::Mutex mu;
  std::uint64_t next PEX_GUARDED_BY(mu) = 0;
  std::map<std::uint64_t, ClosingPlug> plugs PEX_GUARDED_BY(mu);
};

ClosingTable& Closing() {
  static auto* table = new ClosingTable();  // never destroyed: read at the very end
  return *table;
}

}  // namespace

ClosingPlugMark::ClosingPlugMark(std::string id, std::string type) {
  ClosingTable& t = Closing();
  ostrel::MutexLock lock(t.mu);
  seq_ = ++t.next;
  t.plugs.emplace(seq_, ClosingPlug{std::move(id), std::move(type)});
}

ClosingPlugMark::~ClosingPlugMark() {
  ClosingTable& t = Closing();
  ostrel::MutexLock lock(t.mu);
  t.plugs.erase(seq_);
}

std::vector<ClosingPlug> PlugsStillClosing() {
  ClosingTable& t = Closing();
  ostrel::MutexLock lock(t.mu);
  std::vector<ClosingPlug> list;
  list.reserve(t.plugs.size());
  for (const auto& [seq, plug] : t.plugs)
    list.push_back(plug);
  return list;
}

}  // namespace plg::plgbase
