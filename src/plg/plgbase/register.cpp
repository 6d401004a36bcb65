// The host's registrations at package start.
#include "plg/plgbase/register.h"

#include "plg/plgbase/app_vars.h"

namespace plg::plgbase {

void RegisterPlgBase() {
  RegisterAppVars();
}

}  // namespace plg::plgbase
