// The NTRIP connection types' registration.
#include "sp/ntrip/register.h"

#include <mutex>

#include "ostrel/factory/factory.h"
#include "sp/ntrip/ntrip_client_node.h"
#include "sp/ntrip/ntrip_server_node.h"

namespace sp::ntrip {

void RegisterNtrip() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each name is new here; a clash would be reported by the factory on standard error.
    for (const char* name : {"sp.ntripclient", "sp.ntripcli", "sp.ntripclt"}) {
      (void)ostrel::factory::RegisterCreateFunc(name, CheckGetNtripClient);
    }
    for (const char* name : {"sp.ntripserver", "sp.ntripsvr", "sp.ntripserv"}) {
      (void)ostrel::factory::RegisterCreateFunc(name, CheckGetNtripServer);  // as above
    }
  });
}

}  // namespace sp::ntrip
