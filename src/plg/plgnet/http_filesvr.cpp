// The file server plug-in: (re)registration of its directory handler on the shared mux.
#include "plg/plgnet/http_filesvr.h"

#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/strnum.h"
#include "ostrel/format.h"
#include "ostrel/host_paths.h"
#include "plg/plgnet/dir_handler.h"

namespace plg::plgnet {

namespace gh = goutils::gohttp;
using myproj::wrapper::SuperValue;

ostrel::Error NetHttpFileSvrPlugin::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  std::string info;
  std::string refusal;
  {
    ostrel::MutexLock lock(mu_);
    const std::string old_pattern = pattern_;
    bool changed = false;
    auto text = [&](std::string_view key, std::string& field) {
      auto v = conf.ValueByName(key);
      if (!v || !v->IsString()) return;
      std::string s = v->String();
      if (s.empty() || s == field) return;
      field = std::move(s);
      changed = true;
    };
    text("pattern", pattern_);
    text("path", path_);
    text("listtype", listtype_);
    if (auto v = conf.ValueByName("listfiles"); v && v->IsString() && !v->String().empty()) {
      const bool b = goutils::utils::TryStrToBool(v->String(), false);
      if (b != listfiles_) {
        listfiles_ = b;
        changed = true;
      }
    }
    // A refused folder is looked at again by the next configuration, changed or not.
    if (!changed && !refused_) return nullptr;
    auto mux = gh::DefaultHttpServeMux();
    if (mux && registered_ && !old_pattern.empty()) mux->UnRegisterHandleFunc(old_pattern);
    registered_ = false;
    refused_ = false;
    if (pattern_.empty()) return nullptr;
    if (listtype_.empty()) listtype_ = "html";
    const std::string desc =
        ostrel::Sprintf("pattern:[%s], path:[%s], listtype:%s, listfiles:%s", pattern_, path_,
                        listtype_, listfiles_ ? "true" : "false");
    // Every name in one of the host's folders answers 403: such a folder serves nothing.
    if (const auto conflict = ostrel::FindHostFolderConflict(path_)) {
      refused_ = true;
      refusal = conflict->Text() + ": give the plug-in a folder of its own";
    } else {
      std::weak_ptr<NetHttpFileSvrPlugin> weak =
          std::static_pointer_cast<NetHttpFileSvrPlugin>(shared_from_this());
      registered_ =
          mux && mux->RegisterHandler(pattern_, NewDirHandler(
                                                    pattern_, path_, listtype_, listfiles_,
                                                    [weak] {
                                                      auto p = weak.lock();
                                                      return p && p->allowcross_.load();
                                                    },
                                                    ServedFiles::kOperators));
      if (!registered_) return ostrel::NewError(desc + ", 注册失败, 请检查是否启用http插件");
      info = desc;
    }
  }
  if (!refusal.empty()) {
    goutils::utils::GlobalLogger().WarnTypef(GetPlugID(), "%s", refusal);
    return ostrel::NewError(refusal);
  }
  goutils::utils::GlobalLogger().InfoTypef(GetPlugID(), "%s", info);
  return nullptr;
}

ostrel::Result<ostrel::Value> NetHttpFileSvrPlugin::OnObjectNotify(const ostrel::Value&, int kind,
                                                                   const ostrel::Value& arg) {
  if (kind == 1) {
    Release();
    return {ostrel::Value(), nullptr};
  }
  if (kind != 2) return {ostrel::Value(), nullptr};
  auto conf = arg.As<SuperValue>();
  if (!conf) return {ostrel::Value(), ostrel::NewError("非法的JSON配置")};
  return {ostrel::Value(), ReloadConf(*conf)};
}

void NetHttpFileSvrPlugin::Release() {
  {
    ostrel::MutexLock lock(mu_);
    if (auto mux = gh::DefaultHttpServeMux(); mux && registered_) {
      mux->UnRegisterHandleFunc(pattern_);
    }
    registered_ = false;
  }
  PlgBase::Release();
}

ostrel::Error NetHttpFileSvrPlugin::Close() {
  Release();
  return PlgBase::Close();
}

ostrel::Result<ostrel::Value> CreateNetHttpFileSvrPlugFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<NetHttpFileSvrPlugin>(plgbase::PlugIdFromArgs(args))),
          nullptr};
}

}  // namespace plg::plgnet
