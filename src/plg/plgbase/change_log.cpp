// The warning list, the change log and the change-log listing.
#include "plg/plgbase/change_log.h"

#include <atomic>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/mask.h"
#include "ostrel/timeutil.h"

namespace plg::plgbase {
namespace {

std::atomic<bool> conf_display{false};

}  // namespace

goutils::utils::SyncCycleList& PlgWarningList() {
  static auto* list = new goutils::utils::SyncCycleList();
  return *list;
}

goutils::utils::SyncCycleList& PlgChangedList() {
  static auto* list = new goutils::utils::SyncCycleList();
  return *list;
}

bool PlgConfDisplay() {
  return conf_display.load();
}

void SetPlgConfDisplay(bool on) {
  conf_display.store(on);
}

std::int64_t GetPlgChangedData(myproj::wrapper::SuperValue& array, std::string_view filter) {
  std::int64_t sn = 0;
  const bool display = PlgConfDisplay();
  PlgChangedList().Range([&](const ostrel::Args& entry) {
    auto rec = entry.empty() ? nullptr : entry.front().As<PlugConfRec>();
    if (!rec) return true;
    // Filters see what a listing may show, so a search cannot probe a hidden secret.
    const std::string conf = ostrel::MaskSecrets(rec->confstr);
    if (!filter.empty() && rec->id.find(filter) == std::string::npos &&
        conf.find(filter) == std::string::npos) {
      return true;
    }
    myproj::wrapper::SuperValue item = array.AppendObject();
    item.SetKeyValue("sn", ++sn);
    item.SetKeyValue("id", rec->id);
    item.SetKeyValue("type", rec->plugtype);
    item.SetKeyValue("t", ostrel::DateTimeString(rec->t));
    item.SetKeyValue("conf", display ? conf : std::string(ostrel::kMaskedSecret));
    if (rec->err) item.SetKeyValue("err", ostrel::MaskSecrets(rec->err->Error()));
    return true;
  });
  return sn;
}

}  // namespace plg::plgbase
