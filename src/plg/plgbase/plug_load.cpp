// The declaration load: one declaration through the registry holder of its id, the list
// and file loads, and the records of each load.
#include "plg/plgbase/plug_load.h"

#include <memory>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/format.h"
#include "ostrel/gojson/json_builder.h"
#include "ostrel/host_paths.h"
#include "ostrel/mask.h"
#include "ostrel/panic.h"
#include "ostrel/subpub/subscribe.h"
#include "ostrel/timeutil.h"
#include "plg/plgbase/change_log.h"
#include "plg/plgbase/registry.h"

namespace plg::plgbase {

using myproj::wrapper::SuperValue;
using ostrel::Error;
using ostrel::ObjectRef;
using ostrel::Value;

namespace {

// The holder sequence: the declared type applied to the holder of the id, then the
// configuration; the record takes the error.
PlugLoadResult InnerPlgCheckReloadConf(PlugConfRec& rec, const ConfRef& conf) {
  PlugLoadResult res;
  const bool entered = WithPlugHolder(rec.id, [&](PlugHolder& holder) {
    if (Error err = holder.ApplyType(rec.plugtype)) {
      rec.err = err;
      res = {nullptr, 0, err};
      return;
    }
    ObjectRef obj = holder.GetObject();
    if (!obj) {
      holder.RemoveLocked();
      return;
    }
    if (Error err = InnerReloadConf(obj, conf)) {
      rec.err = err;
      res = {nullptr, 503, err};
      return;
    }
    PlugEventChannel().Pub("plug/changed", 0, {Value(obj), Value(rec.id)});
    res = {obj, 0, nullptr};
  });
  if (!entered) {
    rec.err = ostrel::Errorf("[%s]插件正在本线程加载中, 不能重入加载", rec.id);
    res = {nullptr, 503, rec.err};
  }
  return res;
}

// The holder sequence with exceptions turned into a failed load (and a dump while panic
// recovery is on).
PlugLoadResult GuardedReloadConf(PlugConfRec& rec, const ConfRef& conf) {
  try {
    return InnerPlgCheckReloadConf(rec, conf);
  } catch (...) {
    if (!goutils::utils::PanicRecoverEnabled.load()) throw;
    const std::string what = ostrel::CurrentExceptionText();
    goutils::utils::HandlePanic();
    rec.err = ostrel::Errorf("[%s]加载插件时出现异常:%s", rec.id, what);
    return {nullptr, 503, rec.err};
  }
}

std::string DeclText(const SuperValue& decl) {
  return ostrel::MaskSecrets(decl.AsJSONString(false));
}

void LogFailedElement(const Error& err, const SuperValue& element) {
  goutils::utils::GlobalLogger().DebugTypef("plugs", "创建插件异常:%s, 配置:%s",
                                            ostrel::MaskSecrets(ostrel::ErrText(err)),
                                            DeclText(element));
}

}  // namespace

PlugLoadResult PlgCheckReloadFromJSON(const SuperValue& decl) {
  auto& logger = goutils::utils::GlobalLogger();
  const std::string id = decl.StringByName("id", "");
  if (id.empty()) {
    logger.WarnTypef("STATE", "配置[%s]忽略,没有指定id", DeclText(decl));
    return {};
  }
  std::string type = decl.StringByName("type", "");
  if (type.empty()) type = decl.StringByPath("conf.type", "");
  logger.DebugTypef("STATE", "[%s]加载插件, type:%s", id, type);

  auto rec = std::make_shared<PlugConfRec>();
  rec->t = ostrel::Time::Now();
  rec->id = id;
  rec->plugtype = type;
  ConfRef conf;
  if (auto member = decl.ValueByName("conf")) {
    conf = std::make_shared<SuperValue>(*member);
    rec->confstr = conf->String();
  }

  PlugLoadResult res = GuardedReloadConf(*rec, conf);
  if (res.err) {
    PlgWarningList().Push(
        ostrel::Sprintf("[%s]加载插件出现异常:%s", ostrel::NowString(), DeclText(decl)));
  }
  if (decl.Int8ByName("changedlst", 1) == 1) PlgChangedList().Push(Value(rec));
  return res;
}

PlugLoadResult PlgCheckReloadFromJSONStr(std::string_view text) {
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(text);
  if (err || !doc) return {nullptr, 503, err};
  return PlgCheckReloadFromJSON(*doc);
}

PlugLoadResult ReloadPlgFromJSON(const SuperValue& doc) {
  if (!doc.IsArray()) return PlgCheckReloadFromJSON(doc);
  PlugLoadResult last;
  doc.Range([&](std::string_view, SuperValue& element) {
    last = PlgCheckReloadFromJSON(element);
    if (!last.err) return true;
    LogFailedElement(last.err, element);
    return false;
  });
  return {nullptr, last.code, last.err};
}

PlugListLoadResult ReloadPlgFromJSONList(const SuperValue& doc) {
  std::optional<SuperValue> list;
  if (doc.IsArray()) {
    list = doc;
  } else if (auto member = doc.ValueByName("list");
             member && (member->IsArray() || member->IsObject())) {
    list = std::move(member);
  }
  if (!list) return {0, 20000, ostrel::NewError("无法找到列表")};
  PlugListLoadResult res;
  list->Range([&](std::string_view, SuperValue& element) {
    PlugLoadResult one = PlgCheckReloadFromJSON(element);
    res.code = one.code;
    res.err = one.err;
    if (!one.err) {
      res.count++;
      return true;
    }
    LogFailedElement(one.err, element);
    return false;
  });
  return res;
}

void PlgLoadCloseConfEx(std::string_view id, std::int8_t changedlst) {
  // The id is written as a JSON text, so any id closes its own plug-in.
  const std::string text =
      ostrel::Sprintf("{\"id\": %s,\"type\": \"NONE\", \"changedlst\":%d}",
                      ostrel::gojson::ToJSONValString(Value(id)), static_cast<int>(changedlst));
  (void)PlgCheckReloadFromJSONStr(text);  // closing reports through the records
}

Error CheckReloadPlgFormFile(const std::string& file) {
  if (file.empty()) return ostrel::NewError("没有指定配置文件");
  ostrel::RegisterHostPath(file);
  auto [doc, err] = myproj::wrapper::NewSVFromFile(file);
  if (err || !doc) {
    if (!err) err = ostrel::Errorf("config file(%s) is empty", file);
    goutils::utils::GlobalLogger().WarnTypef("STATE", "config file(%s) parse err:%s", file,
                                             ostrel::MaskSecrets(err->Error()));
    return err;
  }
  if (doc->IsObject()) {
    if (auto list = doc->ValueByName("list")) return ReloadPlgFromJSON(*list).err;
  }
  return ReloadPlgFromJSON(*doc).err;
}

}  // namespace plg::plgbase
