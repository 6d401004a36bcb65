// The host's registrations at package start.
#include "plg/plgbase/register.h"

#include <mutex>
#include <utility>

#include "ostrel/factory/factory.h"
#include "plg/plgbase/app_vars.h"
#include "plg/plgbase/hello_plg.h"
#include "plg/plgbase/request_bridge.h"
#include "plg/plgbase/sub_pub_node.h"

namespace plg::plgbase {

void RegisterPlgBase() {
  RegisterAppVars();
  static std::once_flag types;
  std::call_once(types, [] {
    const std::pair<const char*, ostrel::factory::CreateFunc> kinds[] = {
        {"plg.hello", CreateHelloPlgFunc},
        {"plg.fileloader", CreatePlgFileLoaderFunc},
        {"plg.request.impl.ex", CreateRequestImplExPlgFunc},
        {"plg.request.from.ex", CreateRequestFromExPlgFunc},
    };
    for (const auto& [name, create] : kinds) {
      // Each name is new here; a clash would be reported by the factory on standard error.
      (void)ostrel::factory::RegisterCreateFunc(name, create);
    }
  });
  RegisterSubPubNode();
}

}  // namespace plg::plgbase
