// The plug-in maker: configuration, the periodic load from its sources and one pass of rows
// to plug-ins.
#include "plg/plgutils/plug_maker_plg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MyProj/wrapper/fill_json_status.h"
#include "goutils/utils/default_time_wheel.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/multi_group_task.h"
#include "ostrel/files.h"
#include "ostrel/host_paths.h"
#include "ostrel/io.h"
#include "ostrel/mask.h"
#include "ostrel/timeutil.h"
#include "plg/plgbase/app_vars.h"
#include "plg/plgbase/notify.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/registry.h"
#include "plg/plgutils/list_source.h"

namespace plg::plgutils {
namespace {

using myproj::wrapper::SuperValue;

// The maker whose pass runs on this thread: a pass that pushes rows back into its own maker
// would otherwise wait for itself.
thread_local const DbPlglMakerMix* tls_pass_owner = nullptr;

// The handlers of a node run with (document, flag); false when one cleared the flag.
bool RunNode(const ostrel::evthub::EvtNodeRef& node, const SuperValue& doc) {
  if (!node) return true;
  auto flag = std::make_shared<ProcFlag>();
  node->Execute(0, {ostrel::Value(std::make_shared<SuperValue>(doc)), ostrel::Value(flag)});
  return flag->keep.load();
}

// Which maker made each plug-in id: a maker acts only on ids it made, so a row cannot
// reconfigure or close a plug-in of another declaration. A hold outlives a closed maker while
// a plug-in runs under the id (the plug-ins stay); a maker loaded again under its id takes
// its ids back.
struct PlugIdClaim {
  std::string maker_id;
  std::weak_ptr<const DbPlglMakerMix> maker;
};
ostrel::Mutex claims_mu;
std::map<std::string, PlugIdClaim, std::less<>>& PlugIdClaims() PEX_REQUIRES(claims_mu) {
  static auto* claims = new std::map<std::string, PlugIdClaim, std::less<>>;
  return *claims;
}

bool MakerClosed(const PlugIdClaim& claim) {
  auto maker = claim.maker.lock();
  return !maker || maker->IsRelease();
}

// Creates or truncates the file readable by its owner only, and writes the text. A link in
// its place is refused, so the cache cannot be pointed at another file.
ostrel::Error WriteOwnerOnlyFile(const std::string& name, std::string_view text) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ostrel::PathError("open", name, errno);
  ostrel::Error err;
  if (::fchmod(fd, 0600) != 0) err = ostrel::PathError("chmod", name, errno);
  while (!err && !text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = ostrel::PathError("write", name, errno);
    if (n > 0) text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && !err) err = ostrel::PathError("close", name, errno);
  return err;
}

}  // namespace

bool ClaimPlugId(const std::string& id, const std::shared_ptr<const DbPlglMakerMix>& maker) {
  const std::string maker_id = maker->GetPlugID();
  ostrel::MutexLock lock(claims_mu);
  auto& claims = PlugIdClaims();
  if (auto it = claims.find(id); it != claims.end()) {
    if (it->second.maker_id == maker_id) {
      it->second.maker = maker;
      return true;
    }
    if (!MakerClosed(it->second) || plgbase::FindPluginByID(id) != nullptr) return false;
    claims.erase(it);
  }
  // An id that a declaration of its own already runs (the maker itself included) is not
  // the maker's to take.
  if (id == maker_id || plgbase::FindPluginByID(id) != nullptr) return false;
  claims.emplace(id, PlugIdClaim{maker_id, maker});
  return true;
}

void DropPlugIdClaim(const std::string& id, const std::string& maker_id) {
  ostrel::MutexLock lock(claims_mu);
  auto& claims = PlugIdClaims();
  if (auto it = claims.find(id); it != claims.end() && it->second.maker_id == maker_id) {
    claims.erase(it);
  }
}

void DropGoneMakerClaims(const std::string& maker_id) {
  ostrel::MutexLock lock(claims_mu);
  std::erase_if(PlugIdClaims(), [&](const auto& claim) {
    return claim.second.maker_id == maker_id && plgbase::FindPluginByID(claim.first) == nullptr;
  });
}

bool DbPlglMakerMix::ReadText(const SuperValue& conf, std::string_view key, bool expand,
                              bool count_empty, std::string& held) {
  if (!conf.Exists(key)) return false;
  std::string value = conf.AsString(key, "");
  if (value.empty() && !count_empty) return false;
  if (expand) value = ExpandVars(value);
  if (value == held) return false;
  held = std::move(value);
  return true;
}

void DbPlglMakerMix::SwapNode(std::string_view name, ostrel::evthub::EvtNodeRef& node) {
  auto& hub = ostrel::evthub::DefaultEvtHub();
  if (node && node->GetId() != name) {
    hub.ReleasesEvtNode(node->GetId());
    node.reset();
  }
  if (!name.empty() && !node) node = hub.CheckGetEvtNode(name, true);
}

ostrel::Error DbPlglMakerMix::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  // The variables go into the query now, by the SQL variable rule: a value that may not stand
  // where its placeholder does leaves no query held (HeldSql).
  auto sql = ConfiguredSql(conf, GetPlugID());
  auto self = std::static_pointer_cast<DbPlglMakerMix>(shared_from_this());
  std::weak_ptr<DbPlglMakerMix> weak = self;
  std::shared_ptr<goutils::utils::Timer> timer;
  ostrel::MutexLock lock(mu_);
  if (startuptime_.IsZero()) startuptime_ = ostrel::Time::Now();
  if (!timer_) {
    timer_ = goutils::utils::NewTimer(wheel_);
    timer_->OnTimer = [weak](const ostrel::Value&) {
      if (auto plug = weak.lock()) plug->PostLoad();
    };
    (void)timer_->ConfigInterval(std::chrono::seconds(60), 0);  // a new timer always starts
  }
  SwapNode(conf.AsString("row-proc", ""), rowcmd_);
  rowcmdid_ = rowcmd_ ? rowcmd_->GetId() : "";
  SwapNode(conf.AsString("json-preproc", ""), json_preproc_cmd_);
  templ_parse_ver_ = static_cast<int>(conf.AsInt64("templ-parse-ver", 0));
  checkremove_flag_ = static_cast<int>(conf.AsInt64("checkremove-flag", 1));
  for (std::string_view key : {"interval", "reload-interval-secs"}) {
    if (conf.Exists(key)) {
      // 0 or less stops the timer, which is what the setting asks.
      (void)timer_->ConfigInterval(std::chrono::seconds(conf.AsInt64(key, 60)), 0);
    }
  }
  if (conf.Exists("conf_templ")) {
    std::string templ = conf.AsString("conf_templ", "");
    conf_templ_ = templ_parse_ver_ > 0 ? ExpandTemplateVars(templ) : templ;
  }
  allow_insecure_ = conf.AsInt64("allow-insecure-url", 0) == 1;
  if (auto types = conf.ValueByName("allow-types")) {
    std::set<std::string> allowed;
    for (auto& t : types->IsArray() ? types->AsStringList(true) : std::vector<std::string>{})
      allowed.insert(t);
    allow_types_ = std::move(allowed);
  } else {
    allow_types_.reset();
  }
  if (!src_plg_) src_plg_ = std::shared_ptr<plgbase::InnerPlug>(plgbase::NewInnerPlug2(self));
  (void)src_plg_->ReloadConf(plgbase::ConfMember(conf, "srcPlg"));  // answers false always
  src_plg_args_ = ExpandVars(conf.AsString("srcPlgArgs", ""));
  bool changed = false;
  if (auto src = conf.ValueByName("src-json")) {
    SuperValue copy = src->CloneCache(false);
    if (!src_json_ ||
        src_json_->AsJSONStringEx(false, false) != copy.AsJSONStringEx(false, false)) {
      src_json_ = std::move(copy);
      changed = true;
    }
  }
  changed |= ReadText(conf, "filename-json", true, false, filename_json_);
  changed |= ReadText(conf, "filename-text", true, false, filename_text_);
  // The host's from now on, not from the first load: rows are declarations.
  for (const std::string* file : {&filename_json_, &filename_text_})
    ostrel::RegisterHostPath(*file);
  changed |= ReadText(conf, "src-txtdata", false, true, srctxt_data_);
  changed |= sql_.Take(std::move(sql));
  changed |= ReadText(conf, "url", true, false, url_);
  plgbase::AddSysReloadNotify(this, [weak] {
    if (auto plug = weak.lock()) plug->PostLoad();
  });
  if (!changed) return nullptr;
  const std::int64_t delay = conf.AsInt64("load-delay-secs", 20);
  if (delay > 0) {
    auto& wheel = wheel_ ? *wheel_ : goutils::utils::DefaultTimeWheel();
    wheel.AddTaskNextTime(
        ostrel::Value(),
        [weak] {
          if (auto plug = weak.lock()) plug->PostLoad();
        },
        wheel.GetClock().Now().Add(std::chrono::seconds(delay)));
    return nullptr;
  }
  lock.Unlock();
  PeriodicLoad();
  return nullptr;
}

void DbPlglMakerMix::PostLoad() {
  auto self = std::static_pointer_cast<DbPlglMakerMix>(shared_from_this());
  std::weak_ptr<DbPlglMakerMix> weak = self;
  // A refused post means the workers are stopping: the load is not due any more.
  (void)goutils::utils::DefaultWorkers().PostTaskFunc(ostrel::Value(self), [weak] {
    if (auto plug = weak.lock()) plug->PeriodicLoad();
  });
}

void DbPlglMakerMix::PeriodicLoad() {
  bool announce = false;
  {
    ostrel::MutexLock lock(mu_);
    const ostrel::Duration interval = timer_ ? timer_->GetInterval() : ostrel::Duration(0);
    if (!last_reload_t_.IsZero() && ostrel::Time::Now().Sub(last_reload_t_) < interval) return;
    announce = ostrel::Time::Now().Sub(startuptime_) < std::chrono::seconds(10);
  }
  std::int32_t idle = 0;
  if (!workflag_.compare_exchange_strong(idle, 1)) return;
  if (announce) LogInfoMessage("开始加载数据");
  LoadFromSources();
  workflag_.store(0);
  {
    ostrel::MutexLock lock(mu_);
    last_reload_t_ = ostrel::Time::Now();
  }
  if (announce) LogInfoMessage("加载完成");
}

void DbPlglMakerMix::SetReloadMsg(std::string msg) {
  ostrel::MutexLock lock(mu_);
  reloadmsg_ = std::move(msg);
}

std::string DbPlglMakerMix::ReloadMsg() const {
  ostrel::MutexLock lock(mu_);
  return reloadmsg_;
}

void DbPlglMakerMix::LoadFromSources() {
  std::shared_ptr<plgbase::InnerPlug> src;
  std::optional<SuperValue> src_json;
  std::string txt, text_file, json_file, sql, refused, url, args;
  {
    ostrel::MutexLock lock(mu_);
    src = src_plg_;
    src_json = src_json_;
    txt = srctxt_data_;
    text_file = filename_text_;
    json_file = filename_json_;
    sql = sql_.sql;
    refused = sql_.refused;
    url = url_;
    args = src_plg_args_;
  }
  auto& log = goutils::utils::GlobalLogger();
  if (src && src->ReleaseFlag() == 0 && src->CheckGetPlug()) {
    auto fill = ostrel::As<myproj::wrapper::IFillJsonStatus>(src->CheckGetPlug());
    SuperValue rows = myproj::wrapper::NewSVArray();
    if (fill && fill->FillJsonStatus(rows, {ostrel::Value(args)})) {
      ApplyRows(rows);
    } else {
      SetReloadMsg(ostrel::Sprintf("[%s][%s]不支持IFillJsonStatus", ostrel::NowString(),
                                   src->StatusString()));
    }
  } else if (src_json) {
    ApplyRows(*src_json);
  } else if (!txt.empty()) {
    SuperValue rows = myproj::wrapper::NewSVArray();
    // ApplyRows counts the rows it takes.
    (void)myproj::wrapper::TextData2SVArray(txt, rows, "\n", ",", true);
    ApplyRows(rows);
  } else if (!text_file.empty()) {
    const int fd = ::open(text_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      SetReloadMsg(ostrel::Sprintf("读取文件%s, 异常:%s", text_file,
                                   ostrel::ErrText(ostrel::PathError("open", text_file, errno))));
      return;
    }
    ostrel::FdReader reader(fd);
    SuperValue rows = myproj::wrapper::NewSVArray();
    const std::int64_t n = myproj::wrapper::TextReader2SVArray(reader, rows);
    ::close(fd);
    ApplyRows(rows);
    SetReloadMsg(ostrel::Sprintf("%s,加载成功, 条数:%d", text_file, n));
  } else if (!json_file.empty()) {
    if (!ostrel::FileIsExists(json_file)) {
      LogWarnMessage("文件不存在:%s", json_file);
      return;
    }
    auto [doc, err] = ReadJsonFile(json_file);
    if (err) {
      return log.WarnTypef(GetPlugID(), "获取数据:%s异常, %s",
                           plgbase::ReplacePlaceholderForFileName(json_file), ostrel::ErrText(err));
    }
    ApplyRows(doc);
  } else if (!refused.empty()) {
    RefusedSql(refused);
  } else if (!sql.empty()) {
    LoadSQL(false);
  } else if (!url.empty()) {
    LoadURL(false);
  } else {
    SetReloadMsg("[" + ostrel::NowString() + "]无法获取配置信息，请检查配置");
  }
}

void DbPlglMakerMix::RefusedSql(const std::string& warning) {
  // The refused query is still the source: the URL behind it is no stand-in.
  goutils::utils::GlobalLogger().WarnTypef(GetPlugID(), "%s", warning);
  SetReloadMsg("[" + ostrel::NowString() + "]" + warning);
}

void DbPlglMakerMix::LoadSQL(bool force) {
  std::string sql, datasource;
  {
    ostrel::MutexLock lock(mu_);
    sql = sql_.sql;
    datasource = sql_.datasource;
  }
  auto [rows, err] = QueryList(datasource, sql);
  if (err) {
    return goutils::utils::GlobalLogger().WarnTypef(GetPlugID(), "获取数据:%s异常, %s",
                                                    ostrel::MaskSecrets(sql),
                                                    ostrel::MaskSecrets(ostrel::ErrText(err)));
  }
  if (ApplyRows(rows) > 0) CacheRows(rows, force);
}

void DbPlglMakerMix::LoadURL(bool force) {
  std::string url;
  bool allow_insecure = false;
  {
    ostrel::MutexLock lock(mu_);
    url = url_;
    allow_insecure = allow_insecure_;
  }
  auto [doc, err] = FetchUrlList(url, allow_insecure);
  if (err) {
    LogWarnMessage("获取URL:%s异常, %s",
                   ostrel::MaskSecrets(plgbase::ReplacePlaceholderForFileName(url)),
                   ostrel::MaskSecrets(ostrel::ErrText(err)));
    return;
  }
  if (ApplyRows(doc) > 0) CacheRows(doc, force);
}

void DbPlglMakerMix::CacheRows(const SuperValue& rows, bool force) {
  std::string file;
  {
    ostrel::MutexLock lock(mu_);
    file = filename_json_;
  }
  if (file.empty() || (!force && ostrel::FileIsExists(file))) return;
  if (auto err = ostrel::ForceCreateFilePath(file)) {
    LogWarnMessage("%s", ostrel::ErrText(err));
    return;
  }
  // Fetched rows are written for this process only.
  if (auto err = WriteOwnerOnlyFile(file, rows.AsJSONStringEx(false, true))) {
    LogWarnMessage("%s", ostrel::ErrText(err));
  }
}

int DbPlglMakerMix::ApplyRows(const SuperValue& doc) {
  if (!doc) return 0;
  if (tls_pass_owner == this) {
    LogWarnMessage("%s", "rows pushed back during a pass of the same maker are ignored");
    return 0;
  }
  ostrel::evthub::EvtNodeRef doc_node, row_node;
  std::string templ;
  int ver = 0, checkremove = 1;
  std::optional<std::set<std::string>> allow_types;
  {
    ostrel::MutexLock lock(mu_);
    doc_node = json_preproc_cmd_;
    row_node = rowcmd_;
    templ = conf_templ_;
    ver = templ_parse_ver_;
    checkremove = checkremove_flag_;
    allow_types = allow_types_;
  }
  if (!RunNode(doc_node, doc)) return 0;
  SuperValue rows = doc;
  if (!rows.IsArray()) {
    auto inner = doc.ValueByName("list");
    if (!inner) return 0;
    rows = *inner;
  }
  const DbPlglMakerMix* outer = tls_pass_owner;
  tls_pass_owner = this;
  ostrel::MutexLock pass(pass_mu_);
  int valid = 0, loaded = 0, closed = 0;
  const std::int64_t n = rows.Count();
  for (std::int64_t i = 0; i < n; i++) {
    SuperValue row = rows.ValueByIndex(i);
    if (!RunNode(row_node, row)) continue;
    if (static_cast<std::int8_t>(row.AsInt64("__plug_disable", -1)) == 1) continue;
    // Rows are data: without a template the row is the declaration as it is, and no value
    // of a row may name a process variable.
    if (auto field = FieldWithVarMarker(row)) {
      LogWarnMessage(
          "row %d (id %s) skipped: field %s holds \"$$\", which a made plug-in "
          "would read as a process variable",
          i + 1, row.AsString("id", ""), *field);
      continue;
    }
    std::string text = row.AsJSONStringEx(false, true);
    if (!templ.empty()) {
      auto [made, templ_err] = ExpandTemplate(templ, row, ver);
      if (templ_err) {
        LogWarnMessage("row %d (id %s) skipped: %s", i + 1, row.AsString("id", ""),
                       templ_err->Error());
        continue;
      }
      text = std::move(made);
    }
    auto [decl, err] = myproj::wrapper::NewSVFromBuf(text);
    if (err || !decl) {
      LogWarnMessage("模版解析异常:%s", ostrel::MaskSecrets(text));
      continue;
    }
    const std::string id = decl->AsString("id", "");
    const std::string type = decl->AsString("type", "");
    if (id.empty() || type.empty()) continue;
    if (allow_types && !allow_types->contains(type)) {
      LogWarnMessage("type %s is not in allow-types, row of %s skipped", type, id);
      continue;
    }
    if (!ClaimPlugId(id, std::static_pointer_cast<const DbPlglMakerMix>(shared_from_this()))) {
      LogWarnMessage("id %s belongs to another declaration, row skipped", id);
      continue;
    }
    plg_info& info = lst_plg_[id];
    info.id = id;
    const bool due =
        text != info.confstr || (type != "NONE" && plgbase::FindPluginByID(id) == nullptr);
    if (due) {
      info.changedlst = static_cast<std::int8_t>(decl->AsInt64("changedlst", 1));
      auto result = plgbase::PlgCheckReloadFromJSON(*decl);
      if (result.err) {
        LogWarnMessage("处理插件异常:%s\r\n%s", ostrel::MaskSecrets(ostrel::ErrText(result.err)),
                       ostrel::MaskSecrets(text));
      }
      info.confstr = text;
      info.uptime = ostrel::Time::Now();
      loaded++;
    }
    info.loadflag = 1;
    valid++;
  }
  if (checkremove == 1) {
    for (auto it = lst_plg_.begin(); it != lst_plg_.end();) {
      if (it->second.loadflag == 1) {
        it->second.loadflag = 0;
        ++it;
        continue;
      }
      plgbase::PlgLoadCloseConfEx(it->first, it->second.changedlst);
      DropPlugIdClaim(it->first, GetPlugID());
      it = lst_plg_.erase(it);
      closed++;
    }
  }
  tls_pass_owner = outer;
  if (loaded > 0 || closed > 0) {
    LogInfoMessage("配置有效插件:%d, 加载更新插件:%d, 关闭插件:%d", valid, loaded, closed);
  }
  return valid;
}

void DbPlglMakerMix::ReloadList(const SuperValue& list) {
  if (list) (void)ApplyRows(list);  // it logs what it did
}

std::optional<plg_info> DbPlglMakerMix::Info(const std::string& id) const {
  ostrel::MutexLock lock(pass_mu_);
  auto it = lst_plg_.find(id);
  if (it == lst_plg_.end()) return std::nullopt;
  return it->second;
}

ostrel::Result<ostrel::Value> DbPlglMakerMix::OnObjectNotify(const ostrel::Value&, int kind,
                                                             const ostrel::Value& arg) {
  if (kind == 2) {
    auto conf = arg.As<SuperValue>();
    if (!conf) return {ostrel::Value(), ostrel::NewError("非法的JSON配置")};
    return {ostrel::Value(), ReloadConf(*conf)};
  }
  if (kind == 1) {
    Release();
    {
      ostrel::MutexLock lock(mu_);
      if (timer_) timer_->Close();
      SwapNode("", rowcmd_);
      rowcmdid_.clear();
      SwapNode("", json_preproc_cmd_);
    }
    plgbase::DelSysReloadNotify(this);
    DropGoneMakerClaims(GetPlugID());
  }
  return {ostrel::Value(), nullptr};
}

ostrel::Result<ostrel::Value> CreateDbPlglMakerMixFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<DbPlglMakerMix>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgutils
