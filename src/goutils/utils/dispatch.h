// Dispatch: listener callbacks by listener id, all called at once on the caller's thread
// (the before-reply listeners of an HTTP request record).
#pragma once

#include <functional>
#include <memory>

#include "ostrel/concurrent_map.h"
#include "ostrel/value.h"

namespace goutils::utils {

using Listener_CallBack =
    std::function<void(const ostrel::Value& sender, const ostrel::Args& args)>;

class Dispatch {
 public:
  explicit Dispatch(ostrel::Value id) : id_(std::move(id)) {}

  const ostrel::Value& Id() const { return id_; }
  // Stores the callback under the id, replacing any callback stored under it.
  void AddListener(const ostrel::Value& id, Listener_CallBack callback);
  bool RemoveListener(const ostrel::Value& id);
  int Count() const;
  // Calls every listener with the sender and the arguments, with no lock held, and returns
  // how many were called. A listener may add or remove listeners.
  int DispatchAll(const ostrel::Value& sender, const ostrel::Args& args) const;

 private:
  ostrel::Value id_;
  ostrel::ConcurrentMap<ostrel::Value, Listener_CallBack> lst_;
};

inline std::shared_ptr<Dispatch> NewDispatch(ostrel::Value id) {
  return std::make_shared<Dispatch>(std::move(id));
}

}  // namespace goutils::utils
