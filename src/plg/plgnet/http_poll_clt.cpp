// The command and notify clients: configuration, requests, the check run and status pages.
#include "plg/plgnet/http_poll_clt.h"

#include <algorithm>

#include "MyProj/PrjHttpClt/http_clt.h"
#include "MyProj/PrjHttpUtils/html_table.h"
#include "MyProj/PrjHttpUtils/replies.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/url.h"
#include "goutils/utils/default_time_wheel.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/timer.h"
#include "ostrel/bytes_builder.h"
#include "ostrel/format.h"
#include "ostrel/mask.h"
#include "ostrel/unicode.h"
#include "plg/plgbase/app_vars.h"
#include "plg/plgbase/plug_load.h"

namespace plg::plgnet {
namespace {

namespace phu = myproj::prjhttputils;
using myproj::wrapper::SuperValue;

constexpr auto kCheckInterval = std::chrono::seconds(10);

// "year-month-day hour:minute:second", empty for a time never set.
std::string ShowTime(const ostrel::Time& t) {
  return t.IsZero() ? std::string() : t.Format("2006-01-02 15:04:05");
}

// The type of a declaration: "type", else "conf.type".
std::string DeclType(const SuperValue& decl) {
  std::string type = decl.StringByName("type", "");
  if (type.empty()) type = decl.StringByPath("conf.type", "");
  return type;
}

}  // namespace

std::string HttpPollClt::Url() const {
  ostrel::MutexLock lock(mu_);
  return url_;
}

std::string HttpPollClt::LastResp() const {
  ostrel::MutexLock lock(mu_);
  return last_resp_;
}

void HttpPollClt::SetLastResp(std::string text) {
  ostrel::MutexLock lock(mu_);
  last_resp_ = std::move(text);
  last_resp_t_ = ostrel::Time::Now();
}

void HttpPollClt::ApplyCommon(const SuperValue& conf, bool forget_resp) {
  if (auto v = conf.ValueByName("url"); v && v->IsString() && !v->String().empty()) {
    const std::string url = plgbase::ReplacePlaceholderForFileName(v->String());
    ostrel::MutexLock lock(mu_);
    url_ = url;
    if (url_ != last_request_url_) request_succ_n_.store(0);
  }
  if (conf.AsInt64("force-reload", 0) == 1) {
    request_succ_n_.store(0);
    if (forget_resp) {
      ostrel::MutexLock lock(mu_);
      last_resp_.clear();
    }
  }
}

void HttpPollClt::StartCheckRun() {
  std::uint32_t expected = 0;
  if (!startflag_.compare_exchange_strong(expected, 1)) return;
  std::weak_ptr<HttpPollClt> weak = std::static_pointer_cast<HttpPollClt>(shared_from_this());
  goutils::utils::AddTaskFxiedInterval(
      ostrel::Value(ostrel::Sprintf("http.poll.check:%d", CheckDNA())), kCheckInterval, [weak] {
        auto plug = weak.lock();
        return plug != nullptr && plug->CheckRun();
      });
}

bool HttpPollClt::CheckRun() {
  if (startflag_.load() != 1) return false;
  const std::string url = plgbase::ReplacePlaceholderForFileName(Url());
  {
    ostrel::MutexLock lock(mu_);
    last_request_task_t_ = ostrel::Time::Now();
    if (url != last_request_url_) request_succ_n_.store(0);
  }
  if (request_succ_n_.load() == 0) Request();
  return startflag_.load() == 1;
}

void HttpPollClt::Request() {
  if (!request_mu_.TryLock()) return;  // the request in flight answers for this run too
  ostrel::MutexLock busy(request_mu_, std::adopt_lock);
  DoRequest();
}

ostrel::Result<ostrel::Value> HttpPollClt::OnObjectNotify(const ostrel::Value&, int kind,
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

void HttpPollClt::Release() {
  startflag_.store(0);
  PlgBase::Release();
}

ostrel::Error HttpPollClt::Close() {
  Release();
  return PlgBase::Close();
}

SuperValue HttpPollClt::StatusObject() const {
  SuperValue s = myproj::wrapper::NewSVObject();
  ostrel::MutexLock lock(mu_);
  s.SetKeyValue("request_succ_n", request_succ_n_.load());
  s.SetKeyValue("startflag", static_cast<std::int64_t>(startflag_.load()));
  s.SetKeyValue("last_request_task_t", ShowTime(last_request_task_t_));
  s.SetKeyValue("last_resp", last_resp_);
  s.SetKeyValue("last-resp-t", ShowTime(last_resp_t_));
  return s;
}

// --- the command client ---

ostrel::Error PlgCmdHttpClt::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  ApplyCommon(conf, true);
  if (conf.Exists("check-list")) check_list_flag_.store(conf.AsInt64("check-list", 0));
  {
    ostrel::MutexLock lock(mu_);
    allow_insecure_ = conf.AsInt64("allow-insecure-url", 0) == 1;
    allow_types_.clear();
    if (auto types = conf.ValueByName("allow-types"); types && types->IsArray()) {
      allow_types_ = types->AsStringList(true);
    }
  }
  if (!timer_) {
    timer_ = goutils::utils::NewTimer();
    std::weak_ptr<PlgCmdHttpClt> weak = std::static_pointer_cast<PlgCmdHttpClt>(shared_from_this());
    timer_->OnTimer = [weak](const ostrel::Value&) {
      if (auto plug = weak.lock()) plug->Request();
    };
  }
  const std::int64_t secs = conf.AsInt64("reload-interval-secs", 0);
  // Whether the interval changed does not matter here.
  (void)timer_->ConfigInterval(std::chrono::seconds(std::max<std::int64_t>(secs, 0)), 0);
  StartCheckRun();
  return nullptr;
}

void PlgCmdHttpClt::Release() {
  if (timer_) timer_->Close();
  HttpPollClt::Release();
}

std::vector<std::string> PlgCmdHttpClt::LastRefused() const {
  ostrel::MutexLock lock(mu_);
  return last_refused_;
}

void PlgCmdHttpClt::DoRequest() {
  auto& log = goutils::utils::GlobalLogger();
  const std::string url = plgbase::ReplacePlaceholderForFileName(Url());
  const std::string shown = ostrel::MaskSecrets(url);
  bool insecure = false;
  std::vector<std::string> allow_types;
  {
    ostrel::MutexLock lock(mu_);
    insecure = allow_insecure_;
    allow_types = allow_types_;
  }
  // Declarations run in this process: only a verified peer may send them.
  if (!insecure && !goutils::gohttp::IsHttpsUrl(url)) {
    log.WarnTypef(GetPlugID(), "获取命令数据异常:%s, url:%s",
                  "https required (\"allow-insecure-url\":1 allows other URLs)", shown);
    return;
  }
  auto [doc, err] = myproj::prjhttpclt::GetUrlAsJSON(url);
  if (err) {
    log.WarnTypef(GetPlugID(), "获取命令数据异常:%s, url:%s", err->Error(), shown);
    return;
  }
  const std::string text = doc->AsJSONStringEx(false, true);
  {
    ostrel::MutexLock lock(mu_);
    if (text == last_resp_) return;
  }
  SetLastResp(text);
  std::optional<SuperValue> list;
  if (doc->IsArray()) {
    list = *doc;
  } else if (auto l = doc->ValueByName("list")) {
    list = l;
  } else {
    list = doc->ValueByName("cmd-list");
  }
  if (!list || !(list->IsArray() || list->IsObject()) || list->Count() == 0) {
    log.WarnTypef(GetPlugID(), "缺少命令数据:%s", text);
    return;
  }
  std::string allowed = "[";
  std::vector<std::string> refused;
  for (std::int64_t i = 0; i < list->Count(); ++i) {
    SuperValue decl = list->ValueByIndex(i);
    const std::string type = DeclType(decl);
    if (!allow_types.empty() &&
        std::find(allow_types.begin(), allow_types.end(), type) == allow_types.end()) {
      refused.push_back(decl.StringByName("id", "") + "(" + type + ")");
      log.WarnTypef(GetPlugID(), "拒绝加载插件:%s, 类型:%s 不在allow-types中",
                    decl.StringByName("id", ""), type);
      continue;
    }
    if (allowed.size() > 1) allowed += ',';
    allowed += decl.AsJSONString(false);
  }
  {
    ostrel::MutexLock lock(mu_);
    last_refused_ = refused;
  }
  if (allowed.size() == 1) return;
  auto [decls, perr] = myproj::wrapper::NewSVFromBuf(allowed + "]");
  if (perr || !decls) return;
  auto loaded = plgbase::ReloadPlgFromJSONList(*decls);
  if (loaded.err)
    log.WarnTypef(GetPlugID(), "处理命令异常:(%d)%s", loaded.code, loaded.err->Error());
  if (loaded.count > 0) {
    request_succ_n_.fetch_add(1);
    {
      ostrel::MutexLock lock(mu_);
      last_request_url_ = url;
    }
    log.InfoTypef(GetPlugID(), "加载成功插件:%d", loaded.count);
  }
}

HookResult PlgCmdHttpClt::OnHttpStatus(PlgHttpRec& rec) {
  const std::int64_t type = rec.QryAsInt("type", 0);
  if (type == 99) {
    SuperValue s = StatusObject();
    std::string refused;
    for (const auto& r : LastRefused())
      refused += (refused.empty() ? "" : ", ") + r;
    s.SetKeyValue("last-refused", refused);
    phu::JSON2TableRec(rec.RespW, "", s.AsJSONString(false));
  } else if (type == 1) {
    if (rec.QryAsInt("json", 0) == 1) {
      phu::ResponseAsJSONBuf(rec.RespW, "[]");
    } else {
      phu::JSON2Table(rec.RespW, "", "[]");
    }
  } else if (type == 2) {
    rec.ResponseText(LastResp());
  } else {
    ostrel::BytesBuilder b;
    phu::AppendIndexBody(b, "status?type=99", "status");
    phu::AppendIndexBody(b, "status?type=2", "last-get");
    (void)phu::ResponseBodyHtml(rec.RespW, b.String());  // a lost reply is the peer's loss
  }
  return {};
}

// --- the notify client ---

ostrel::Error PlgHttpCltNotify::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  ApplyCommon(conf, false);
  StartCheckRun();
  return nullptr;
}

void PlgHttpCltNotify::DoRequest() {
  const std::string url = plgbase::ReplacePlaceholderForFileName(Url());
  const std::string shown = ostrel::MaskSecrets(url);
  auto [doc, err] = myproj::prjhttpclt::GetUrlAsJSON(url);
  if (err) {
    const std::string text = err->Error();
    SetLastResp(ostrel::Sprintf("接口访问异常:%s, url:%s", text, shown));
    goutils::utils::GlobalLogger().WarnTypef(GetPlugID(), "请求异常:%s, url:%s", text, shown);
    return;
  }
  SetLastResp(doc->AsJSONStringEx(false, true));
  request_succ_n_.fetch_add(1);
  ostrel::MutexLock lock(mu_);
  last_request_url_ = url;
}

HookResult PlgHttpCltNotify::OnHttpStatus(PlgHttpRec& rec) {
  SuperValue s = StatusObject();
  {
    ostrel::MutexLock lock(mu_);
    s.SetKeyValue("last-url", ostrel::MaskSecrets(last_request_url_));
  }
  phu::JSON2TableRec(rec.RespW, "", s.AsJSONString(false));
  return {};
}

ostrel::Result<ostrel::Value> CreateCmdHttpCltPlugFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<PlgCmdHttpClt>(plgbase::PlugIdFromArgs(args))), nullptr};
}

ostrel::Result<ostrel::Value> CreatePlgHttpCltNotifyFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<PlgHttpCltNotify>(plgbase::PlugIdFromArgs(args))),
          nullptr};
}

}  // namespace plg::plgnet
