// ObjPojo: the holder of the one object a plug-in id stands for, re-created through the
// factory when the declared type changes, and the configuration capabilities it tries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "goutils/utils/sync_map.h"
#include "ostrel/closer.h"
#include "ostrel/error.h"
#include "ostrel/value.h"

namespace goutils::utils {

// An object that takes a configuration document.
class IConfigSet {
 public:
  virtual ~IConfigSet() = default;
  virtual ostrel::Error SetConfig(const ostrel::Value& conf) = 0;
};

// An object that takes notices from its holder: kind 1 announces its release, kind 2 hands
// it a new configuration in `arg`.
class IObjectNotify {
 public:
  virtual ~IObjectNotify() = default;
  virtual ostrel::Result<ostrel::Value> OnObjectNotify(const ostrel::Value& sender, int kind,
                                                       const ostrel::Value& arg) = 0;
};

// Returned by SetConfig or OnObjectNotify when the configuration equals the running one.
class UnChangedErr : public ostrel::ErrorBase {
 public:
  UnChangedErr() : ErrorBase("UnChangedErr") {}
};
inline ostrel::Error NewUnChangedErr() {
  return std::make_shared<const UnChangedErr>();
}
bool ErrIsUnChangedErr(const ostrel::Error& err);

struct TrySetConfigResult {
  bool handled = false;  // the object offers SetConfig
  ostrel::Error err;
};
// SetConfig of an object that offers it.
TrySetConfigResult TrySetConfig(const ostrel::ObjectRef& obj, const ostrel::Value& conf);

struct TryObjectNotifyResult {
  bool handled = false;  // the object offers OnObjectNotify
  ostrel::Value result;
  ostrel::Error err;
};
// OnObjectNotify of an object that offers it.
TryObjectNotifyResult TryObjectNotify(const ostrel::ObjectRef& obj, const ostrel::Value& sender,
                                      int kind, const ostrel::Value& arg);

// Close of an object that offers it; the result is ignored.
void TryClose(const ostrel::ObjectRef& obj);

// Holds the object made for a type name. Calls on one holder must not overlap.
class ObjPojo : public ostrel::Object, public std::enable_shared_from_this<ObjPojo> {
 public:
  using ObjFunc = std::function<void(const ostrel::ObjectRef&)>;

  explicit ObjPojo(std::string id) : id_(std::move(id)) {}

  const std::string& GetId() const { return id_; }
  const ostrel::ObjectRef& GetObject() const { return obj_; }
  // The type name last asked for, also after a failed create.
  const std::string& ObjType() const { return objtype_; }

  // Makes sure the object is of `objtype`: an object of another type goes to `onRelease`
  // (which notifies or closes it), then a new one is made with the id as the only argument
  // and handed to `onCreated`. "NONE" and the empty type leave the holder empty.
  ostrel::Error CheckInnerObject(std::string_view objtype, const ObjFunc& onRelease = nullptr,
                                 const ObjFunc& onCreated = nullptr);
  // Notifies the object of its release (kind 1) and hands it to `onRelease`; an object
  // that takes no notices is closed instead. The holder ends empty.
  ostrel::Error ReleaseObj(const ObjFunc& onRelease = nullptr);
  // Configures the object, re-creating it when the type changes. A new object whose
  // configuration fails is closed and dropped; UnChangedErr counts as success for it.
  ostrel::Error ReloadConfEx(std::string_view objtype, const ostrel::Value& conf,
                             const ObjFunc& onRelease, const ObjFunc& onCreated);
  ostrel::Error ReloadConf(std::string_view objtype, const ostrel::Value& conf) {
    return ReloadConfEx(objtype, conf, nullptr, nullptr);
  }

  // Free for the holder's user.
  std::int64_t Tag = 0;

 private:
  ostrel::Value Self();
  // The factory's object for the id, or its error.
  ostrel::Result<ostrel::ObjectRef> Create(std::string_view objtype) const;

  const std::string id_;
  std::string objtype_;
  ostrel::ObjectRef obj_;
};

// The holder stored under `id`, made and stored when there is none.
std::shared_ptr<ObjPojo> CheckGetObjPojoByGroup(GSyncMapGroup& group, const std::string& id);
// The holder stored under `id`, or null.
std::shared_ptr<ObjPojo> FindObjPojoByGroup(const GSyncMapGroup& group, const std::string& id);

}  // namespace goutils::utils
