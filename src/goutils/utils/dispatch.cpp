// Listener table of Dispatch.
#include "goutils/utils/dispatch.h"

namespace goutils::utils {

void Dispatch::AddListener(const ostrel::Value& id, Listener_CallBack callback) {
  lst_.Set(id, std::move(callback));
}

bool Dispatch::RemoveListener(const ostrel::Value& id) {
  return lst_.RemoveEx(id);
}

int Dispatch::Count() const {
  return lst_.Count();
}

int Dispatch::DispatchAll(const ostrel::Value& sender, const ostrel::Args& args) const {
  int n = 0;
  lst_.Range([&](const ostrel::Value&, const Listener_CallBack& callback) {
    if (callback) {
      callback(sender, args);
      ++n;
    }
    return true;
  });
  return n;
}

}  // namespace goutils::utils
