// Offering a configuration document to an object that may take it.
#include "MyProj/wrapper/capabilities.h"

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/error.h"
#include "ostrel/value.h"

namespace myproj::wrapper {

ostrel::Result<bool> TryReloadConf(ostrel::Object* object, const SuperValue& conf) {
  auto* reload = dynamic_cast<IReloadConf*>(object);
  if (reload == nullptr) return {false, nullptr};
  return {true, reload->ReloadConf(conf)};
}

}  // namespace myproj::wrapper
