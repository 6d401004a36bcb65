// The network plug-ins' registrations at package start.
#include "plg/plgnet/register.h"

#include <mutex>

#include "goutils/utils/factory_vars.h"
#include "ostrel/factory/factory.h"
#include "plg/plgnet/plgctrl.h"

namespace plg::plgnet {

void RegisterPlgNet() {
  static std::once_flag types;
  std::call_once(types, [] {
    goutils::utils::RegisterFactoryVarFunc(
        "startup.cmd-addr",
        [](const ostrel::Value&, const ostrel::Args&) { return ostrel::Value(std::string()); });
    // Each name is new here; a clash would be reported by the factory on standard error.
    (void)ostrel::factory::RegisterCreateFunc("net.http.plgctrl", CreateNetHttpPlgCtrlFunc);
  });
}

}  // namespace plg::plgnet
