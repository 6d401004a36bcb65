// The list extractor: configuration, the periodic load from its sources, the rewriting and
// delivery of lists, and the status page.
#include "plg/plgutils/extract_list_plg.h"

#include "MyProj/PrjHttpUtils/html_table.h"
#include "MyProj/PrjHttpUtils/replies.h"
#include "MyProj/wrapper/fill_json_status.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/default_time_wheel.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/multi_group_task.h"
#include "ostrel/bytes_builder.h"
#include "ostrel/host_paths.h"
#include "ostrel/mask.h"
#include "ostrel/timeutil.h"
#include "plg/plgbase/app_vars.h"
#include "plg/plgbase/notify.h"
#include "plg/plgutils/list_source.h"

namespace plg::plgutils {
namespace {

namespace phu = myproj::prjhttputils;
using myproj::wrapper::SuperValue;

}  // namespace

bool PlgExtractList::ReadText(const SuperValue& conf, std::string_view key, bool expand,
                              bool count_empty, std::string& held) {
  if (!conf.Exists(key)) return false;
  std::string value = conf.AsString(key, "");
  if (value.empty() && !count_empty) return false;
  if (expand) value = ExpandVars(value);
  if (value == held) return false;
  held = std::move(value);
  return true;
}

ostrel::Error PlgExtractList::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  // The variables go into the query now, by the SQL variable rule: a value that may not stand
  // where its placeholder does leaves no query held (HeldSql).
  auto sql = ConfiguredSql(conf, GetPlugID());
  auto self = std::static_pointer_cast<PlgExtractList>(shared_from_this());
  std::weak_ptr<PlgExtractList> weak = self;
  bool changed = false;
  std::shared_ptr<goutils::utils::Timer> timer;
  {
    ostrel::MutexLock lock(mu_);
    if (!timer_) {
      timer_ = goutils::utils::NewTimer(wheel_);
      timer_->OnTimer = [weak](const ostrel::Value&) {
        if (auto plug = weak.lock()) plug->PostLoad(ostrel::Value(plug));
      };
      (void)timer_->ConfigInterval(std::chrono::seconds(60), 0);  // a new timer always starts
    }
    timer = timer_;
  }
  // Whether the interval changed does not matter here.
  for (std::string_view key : {"interval", "reload-interval-secs"}) {
    if (conf.Exists(key))
      (void)timer->ConfigInterval(std::chrono::seconds(conf.AsInt64(key, 60)), 0);
  }
  ostrel::MutexLock lock(mu_);
  allow_insecure_ = conf.AsInt64("allow-insecure-url", 0) == 1;
  if (conf.Exists("item-templ")) {
    auto templ = conf.ValueByName("item-templ");
    std::string text = templ->IsString() ? templ->String() : templ->AsJSONStringEx(false, false);
    item_templ_.reset();
    if (!text.empty()) {
      auto [doc, err] = myproj::wrapper::NewSVFromBuf(ExpandVars(text));
      if (!err && doc) item_templ_ = std::move(*doc);
    }
  }
  if (conf.Exists("item-renamefields")) {
    item_rename_fields_ = ExpandVars(conf.AsString("item-renamefields", ""));
  }
  if (conf.Exists("item-removefields")) {
    item_remove_fields_ = ExpandVars(conf.AsString("item-removefields", ""));
  }
  if (!src_plg_) src_plg_ = std::shared_ptr<plgbase::InnerPlug>(plgbase::NewInnerPlug2(self));
  (void)src_plg_->ReloadConf(plgbase::ConfMember(conf, "srcPlg"));  // answers false always
  src_plg_args_ = ExpandVars(conf.AsString("srcPlgArgs", ""));
  if (!output_plg_) output_plg_ = std::shared_ptr<plgbase::InnerPlug>(plgbase::NewInnerPlug2(self));
  (void)output_plg_->ReloadConf(plgbase::ConfMember(conf, "output"));  // answers false always
  if (auto src = conf.ValueByName("src-json")) {
    SuperValue copy = src->CloneCache(false);
    if (!src_json_ ||
        src_json_->AsJSONStringEx(false, false) != copy.AsJSONStringEx(false, false)) {
      src_json_ = std::move(copy);
      changed = true;
    }
  }
  changed |= ReadText(conf, "filename-json", true, false, filename_json_);
  ostrel::RegisterHostPath(filename_json_);  // the host's from now on, not from the first load
  changed |= ReadText(conf, "src-txtdata", false, true, srctxt_data_);
  changed |= sql_.Take(std::move(sql));
  changed |= ReadText(conf, "url", true, false, url_);
  plgbase::AddSysReloadNotify(this, [weak] {
    if (auto plug = weak.lock()) plug->PostLoad(ostrel::Value(plug));
  });
  if (!changed) return nullptr;
  const std::int64_t delay = conf.AsInt64("load-delay-secs", 20);
  if (delay > 0) {
    auto& wheel = wheel_ ? *wheel_ : goutils::utils::DefaultTimeWheel();
    const std::string id = GetPlugID();
    wheel.AddTaskNextTime(
        ostrel::Value(),
        [weak, id] {
          if (auto plug = weak.lock()) plug->PostLoad(ostrel::Value(id));
        },
        wheel.GetClock().Now().Add(std::chrono::seconds(delay)));
    return nullptr;
  }
  lock.Unlock();
  PeriodicLoad();
  return nullptr;
}

void PlgExtractList::PostLoad(const ostrel::Value& group) {
  std::weak_ptr<PlgExtractList> weak = std::static_pointer_cast<PlgExtractList>(shared_from_this());
  // A refused post means the workers are stopping: the load is not due any more.
  (void)goutils::utils::DefaultWorkers().PostTaskFunc(group, [weak] {
    if (auto plug = weak.lock()) plug->PeriodicLoad();
  });
}

void PlgExtractList::PeriodicLoad() {
  {
    ostrel::MutexLock lock(mu_);
    const ostrel::Duration interval = timer_ ? timer_->GetInterval() : ostrel::Duration(0);
    if (!last_reload_t_.IsZero() && ostrel::Time::Now().Sub(last_reload_t_) < interval) return;
  }
  std::int32_t idle = 0;
  if (!workflag_.compare_exchange_strong(idle, 1)) return;
  LoadFromSources();
  workflag_.store(0);
  ostrel::MutexLock lock(mu_);
  last_reload_t_ = ostrel::Time::Now();
}

std::optional<SuperValue> PlgExtractList::FromSourcePlug() {
  std::shared_ptr<plgbase::InnerPlug> src;
  std::string args;
  {
    ostrel::MutexLock lock(mu_);
    src = src_plg_;
    args = src_plg_args_;
  }
  auto obj = src->CheckGetPlug();
  std::optional<SuperValue> doc;
  if (auto req = ostrel::As<goutils::utils::IRequestIntf>(obj)) {
    ostrel::Value answer = req->DoRequest({ostrel::Value(args)});
    if (!answer.IsNull()) {
      auto [made, err] = myproj::wrapper::NewSVFrom(answer, false);
      if (!err) doc = std::move(made);
    }
  }
  if (doc) {
    if (auto fill = ostrel::As<myproj::wrapper::IFillJsonStatus>(obj)) {
      SuperValue list = myproj::wrapper::NewSVArray();
      (void)fill->FillJsonStatus(list, {ostrel::Value(args)});  // its answer is not looked at
      doc = std::move(list);
    }
  }
  return doc;
}

void PlgExtractList::LoadFromSources() {
  std::shared_ptr<plgbase::InnerPlug> src;
  std::optional<SuperValue> src_json;
  std::string txt, sql, datasource, refused, file, url;
  bool allow_insecure = false;
  {
    ostrel::MutexLock lock(mu_);
    src = src_plg_;
    src_json = src_json_;
    txt = srctxt_data_;
    sql = sql_.sql;
    datasource = sql_.datasource;
    refused = sql_.refused;
    file = filename_json_;
    url = url_;
    allow_insecure = allow_insecure_;
  }
  auto& log = goutils::utils::GlobalLogger();
  if (src && src->ReleaseFlag() == 0 && src->CheckGetPlug()) {
    if (auto doc = FromSourcePlug()) ReloadList(*doc);
  } else if (src_json) {
    ReloadList(*src_json);
  } else if (!txt.empty()) {
    SuperValue list = myproj::wrapper::NewSVArray();
    (void)myproj::wrapper::TextData2SVArray(txt, list, "\n", ",", true);  // the rows are in list
    ReloadList(list);
  } else if (!refused.empty()) {
    // The refused query is still the source: a file or URL behind it is no stand-in.
    log.WarnTypef(GetPlugID(), "%s", refused);
  } else if (!sql.empty()) {
    auto [list, err] = QueryList(datasource, sql);
    if (err) {
      return log.WarnTypef(GetPlugID(), "获取数据:%s异常, %s", ostrel::MaskSecrets(sql),
                           ostrel::MaskSecrets(ostrel::ErrText(err)));
    }
    ReloadList(list);
  } else if (!file.empty()) {
    auto [doc, err] = ReadJsonFile(file);
    if (err) {
      return log.WarnTypef(GetPlugID(), "获取数据:%s异常, %s",
                           plgbase::ReplacePlaceholderForFileName(file), ostrel::ErrText(err));
    }
    ReloadList(doc);
  } else if (!url.empty()) {
    auto [doc, err] = FetchUrlList(url, allow_insecure);
    if (err) {
      return log.WarnTypef(GetPlugID(), "获取URL:%s异常, %s",
                           ostrel::MaskSecrets(plgbase::ReplacePlaceholderForFileName(url)),
                           ostrel::MaskSecrets(ostrel::ErrText(err)));
    }
    ReloadList(doc);
  }
}

void PlgExtractList::ReloadList(const SuperValue& doc) {
  if (!doc) return;
  SuperValue list = doc;
  if (!list.IsArray()) {
    auto inner = doc.ValueByName("list");
    if (!inner) return;
    list = *inner;
  }
  std::string remove, rename;
  std::optional<SuperValue> templ;
  std::shared_ptr<plgbase::InnerPlug> output;
  {
    ostrel::MutexLock lock(mu_);
    remove = item_remove_fields_;
    rename = item_rename_fields_;
    templ = item_templ_;
    output = output_plg_;
  }
  const std::int64_t n = list.Count();
  for (std::int64_t i = 0; i < n; i++) {
    SuperValue item = list.ValueByIndex(i);
    if (!remove.empty()) item.RemoveFields(remove);
    if (!rename.empty()) item.RenameByFields(rename);
    if (templ) item.CopyFromIfNotExists(*templ);
  }
  std::string text = list.AsJSONString(true);
  {
    ostrel::MutexLock lock(data_mu_);
    if (text == last_data_) return;
    last_data_ = std::move(text);
  }
  if (!output) return;
  if (auto taker = ostrel::As<myproj::wrapper::IReloadList>(output->CheckGetPlug())) {
    taker->ReloadList(list);
  }
}

std::string PlgExtractList::LastData() const {
  ostrel::MutexLock lock(data_mu_);
  return last_data_;
}

ostrel::Result<ostrel::Value> PlgExtractList::OnObjectNotify(const ostrel::Value&, int kind,
                                                             const ostrel::Value& arg) {
  if (kind == 2) {
    auto conf = arg.As<SuperValue>();
    if (!conf) return {ostrel::Value(), ostrel::NewError("非法的JSON配置")};
    return {ostrel::Value(), ReloadConf(*conf)};
  }
  if (kind == 1) {
    Release();
    std::shared_ptr<goutils::utils::Timer> timer;
    {
      ostrel::MutexLock lock(mu_);
      timer = timer_;
    }
    if (timer) timer->Close();
    plgbase::DelSysReloadNotify(this);
  }
  return {ostrel::Value(), nullptr};
}

plgnet::HookResult PlgExtractList::OnHttpStatus(plgnet::PlgHttpRec& rec) {
  switch (rec.QryAsInt("type", 0)) {
    case 99: {
      SuperValue s = myproj::wrapper::NewSVObject();
      s.SetKeyValue("templ-parse-ver", 0);
      ostrel::MutexLock lock(mu_);
      if (src_plg_ && src_plg_->ReleaseFlag() == 0 && src_plg_->CheckGetPlug()) {
        s.SetKeyValue("srcPlg", src_plg_->StatusString());
        s.SetKeyValue("srcPlgArgs", src_plg_args_);
      }
      sql_.Show(s);
      s.SetKeyValue("url", ostrel::MaskSecrets(url_));  // a URL may carry its password
      s.SetKeyValue("file", filename_json_);
      s.SetKeyValue("now", ostrel::NowString());
      if (rec.QryAsInt("json", 0) == 1) {
        phu::ResponseAsJSONBuf(rec.RespW, s.AsJSONStringEx(false, true));
      } else {
        phu::JSON2TableRec(rec.RespW, "", s.AsJSONStringEx(false, false));
      }
      break;
    }
    case 98:
      if (auto list = MsgList()) rec.ResponseSyncListNEx(*list);
      break;
    case 1:
      break;
    case 2:
      rec.ResponseText(LastData());
      break;
    default: {
      ostrel::BytesBuilder b;
      for (auto [target, caption] : {std::pair{"status?type=99", "status"},
                                     std::pair{"status?type=98&n=100&searchval=", "msglist"},
                                     std::pair{"status?type=2", "lastRaw"}}) {
        phu::AppendIndexBody(b, target, caption);
        b.WriteByte('\n');
      }
      rec.RespW->Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)phu::ResponseBodyHtml(rec.RespW, b.String());  // a lost reply is the peer's loss
    }
  }
  return {};
}

ostrel::Result<ostrel::Value> CreatePlgExtractListFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<PlgExtractList>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgutils
