// Create, re-create, configure and release of the object a holder stands for.
#include "goutils/utils/obj_pojo.h"

#include "ostrel/factory/factory.h"
#include "ostrel/format.h"
#include "ostrel/panic.h"

namespace goutils::utils {

using ostrel::Error;
using ostrel::ObjectRef;
using ostrel::Value;

namespace {

bool IsPojoNoneType(std::string_view objtype) {
  return objtype.empty() || objtype == "NONE";
}

std::shared_ptr<ObjPojo> ObjPojoOf(const Value& v, const std::string& id) {
  auto holder = v.As<ObjPojo>();
  if (!holder)
    throw ostrel::Panic(ostrel::Sprintf("%s: stored %s is not an ObjPojo", id, v.TypeName()));
  return holder;
}

}  // namespace

bool ErrIsUnChangedErr(const Error& err) {
  return dynamic_cast<const UnChangedErr*>(err.get()) != nullptr;
}

TrySetConfigResult TrySetConfig(const ObjectRef& obj, const Value& conf) {
  auto setter = ostrel::As<IConfigSet>(obj);
  if (!setter) return {};
  return {true, setter->SetConfig(conf)};
}

TryObjectNotifyResult TryObjectNotify(const ObjectRef& obj, const Value& sender, int kind,
                                      const Value& arg) {
  auto notify = ostrel::As<IObjectNotify>(obj);
  if (!notify) return {};
  auto [result, err] = notify->OnObjectNotify(sender, kind, arg);
  return {true, std::move(result), std::move(err)};
}

void TryClose(const ObjectRef& obj) {
  // A best-effort close of an object being dropped: its error has no caller to go to.
  if (auto closer = ostrel::As<ostrel::Closer>(obj)) (void)closer->Close();
}

Value ObjPojo::Self() {
  return Value(weak_from_this().lock());
}

ostrel::Result<ObjectRef> ObjPojo::Create(std::string_view objtype) const {
  auto [v, err] = ostrel::factory::CreateInstance(objtype, Value(id_));
  if (err) return {nullptr, err};
  if (v.kind() != ostrel::Kind::Object) {
    return {nullptr, ostrel::Errorf("[%s]创建的不是对象: %s", objtype, v.TypeName())};
  }
  return {v.AsObject(), nullptr};
}

Error ObjPojo::CheckInnerObject(std::string_view objtype, const ObjFunc& onRelease,
                                const ObjFunc& onCreated) {
  if (obj_ && objtype == objtype_) return nullptr;
  objtype_ = objtype;
  if (obj_) {
    ObjectRef old = std::move(obj_);
    obj_ = nullptr;
    if (onRelease) onRelease(old);
  }
  if (IsPojoNoneType(objtype)) return nullptr;
  auto [obj, err] = Create(objtype);
  if (err) return err;
  obj_ = obj;
  if (onCreated) onCreated(obj);
  return nullptr;
}

Error ObjPojo::ReleaseObj(const ObjFunc& onRelease) {
  if (!obj_) return nullptr;
  ObjectRef obj = std::move(obj_);
  obj_ = nullptr;
  if (TryObjectNotify(obj, Self(), 1, Value()).handled) {
    if (onRelease) onRelease(obj);
  } else {
    TryClose(obj);
  }
  return nullptr;
}

Error ObjPojo::ReloadConfEx(std::string_view objtype, const Value& conf, const ObjFunc& onRelease,
                            const ObjFunc& onCreated) {
  if (obj_ && objtype == objtype_) {
    auto [handled, err] = TrySetConfig(obj_, conf);
    if (handled) return err;
    return TryObjectNotify(obj_, Self(), 2, conf).err;
  }
  objtype_ = objtype;
  (void)ReleaseObj(onRelease);  // always succeeds
  if (IsPojoNoneType(objtype)) return nullptr;

  auto [obj, err] = Create(objtype);
  if (err) return err;
  auto [handled, confErr] = TrySetConfig(obj, conf);
  if (!handled) confErr = TryObjectNotify(obj, Self(), 2, conf).err;
  if (confErr && !ErrIsUnChangedErr(confErr)) {
    // The object may already run threads or hold connections.
    TryClose(obj);
    return confErr;
  }
  obj_ = obj;
  if (onCreated) onCreated(obj);
  return nullptr;
}

std::shared_ptr<ObjPojo> CheckGetObjPojoByGroup(GSyncMapGroup& group, const std::string& id) {
  return ObjPojoOf(group.LoadOrStoreFunc(id, [&] { return Value(std::make_shared<ObjPojo>(id)); }),
                   id);
}

std::shared_ptr<ObjPojo> FindObjPojoByGroup(const GSyncMapGroup& group, const std::string& id) {
  auto [v, ok] = group.Load(id);
  if (!ok) return nullptr;
  return ObjPojoOf(v, id);
}

}  // namespace goutils::utils
