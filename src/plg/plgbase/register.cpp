// The host's registrations at package start.
#include "plg/plgbase/register.h"

#include <mutex>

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
    // Each name is new here; a clash would be reported by the factory on standard error.
    (void)ostrel::factory::RegisterCreateFunc("plg.hello", CreateHelloPlgFunc);
    (void)ostrel::factory::RegisterCreateFunc("plg.fileloader", CreatePlgFileLoaderFunc);
    (void)ostrel::factory::RegisterCreateFunc("plg.request.impl.ex", CreateRequestImplExPlgFunc);
    (void)ostrel::factory::RegisterCreateFunc("plg.request.from.ex", CreateRequestFromExPlgFunc);
  });
  RegisterSubPubNode();
}

}  // namespace plg::plgbase
