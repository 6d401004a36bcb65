// The object pool's remote adapter: leases, pings and releases posted to the pool's API on a
// worker group of its own, and the replacements applied to leased data.
#include "plg/plgutils/obj_pool_remote.h"

#include <chrono>
#include <vector>

#include "MyProj/PrjHttpUtils/html_table.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/sync_cycle_list.h"
#include "goutils/zhttp/http_client.h"
#include "ostrel/mask.h"
#include "ostrel/strings.h"
#include "ostrel/timeutil.h"

namespace plg::plgutils {

using myproj::wrapper::SuperValue;
using ostrel::Value;

namespace {

constexpr auto kQueueWait = std::chrono::seconds(10);

// The replacement taken literally: ReplaceAll reads "$0" and "$$" in it.
std::string LiteralReplacement(std::string_view value) {
  return ostrel::ReplaceAll(value, "$", "$$$$");
}

}  // namespace

ObjStorageAdapter::~ObjStorageAdapter() = default;

ostrel::Error ObjStorageAdapter::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  Messages().Ensure();
  bool token_missing = false;
  {
    ostrel::MutexLock lock(mu_);
    if (!workers_) {
      workers_ = goutils::utils::NewMultiGroupTask(*clock_);
      workers_->ConfigWorkType(2);
      workers_->ConfigMinWork(1).ConfigMaxWork(5).ConfigChannelMaxQueueSize(128);
      workers_->Start();
    }
    std::string url = goutils::utils::ReplacePlaceholder(conf.StringByName("url", ""), "$$", "$$");
    if (url.ends_with('/')) url.pop_back();
    url_ = std::move(url);
    std::string repl = conf.StringByName("data-repl", "");
    if (repl != data_repl_raw_) {
      data_repl_raw_ = repl;
      std::shared_ptr<ostrel::StrMap> map;
      if (!repl.empty()) {
        map = std::make_shared<ostrel::StrMap>();
        map->ParseKVPairs(repl, "=", "\n");
      }
      data_repl_map_ = std::move(map);
    }
    token_ = conf.StringByName("api-token", "");
    token_missing = token_.empty();
  }
  if (token_missing) LogWarnMessage("未配置api-token, 请求对象池接口时不携带令牌");
  return nullptr;
}

ObjStorageAdapter::Target ObjStorageAdapter::Snapshot() const {
  ostrel::MutexLock lock(mu_);
  return {url_, token_, data_repl_map_};
}

ostrel::Error ObjStorageAdapter::Run(const std::string& sid, std::function<void()> fn) {
  std::shared_ptr<goutils::utils::MultiGroupTask> workers;
  {
    ostrel::MutexLock lock(mu_);
    workers = workers_;
  }
  if (!workers) return ostrel::NewError("[停止工作]不能压入任务");
  auto [ran, err] = workers->PostTaskFuncAndWait(Value(sid), kQueueWait, std::move(fn));
  if (err) return err;
  if (!ran) return ostrel::NewError("排队执行超时");
  return nullptr;
}

ostrel::Result<std::optional<SuperValue>> ObjStorageAdapter::Post(const Target& t,
                                                                  std::string_view op,
                                                                  const std::string& json) {
  std::vector<std::string> headers;
  if (!t.token.empty()) headers.push_back("Authorization: Bearer " + t.token);
  auto [reply, err] = goutils::zhttp::DefaultHttpClient().Do(
      "POST", ostrel::Sprintf("%s/%s", t.url, op), "application/json", json, headers);
  if (err) return {std::nullopt, err};
  if (reply.StatusCode == 404 || reply.StatusCode == 503) {
    return {std::nullopt, ostrel::NewError(reply.Status)};
  }
  if (reply.ReadErr) return {std::nullopt, reply.ReadErr};
  return myproj::wrapper::NewSVFromBufCache(reply.Body, true);
}

Value ObjStorageAdapter::GetValue(int kind, const ostrel::Args& args) {
  if (kind != 1) return Value();
  auto doc = myproj::wrapper::GetSVFromArgs(args);
  if (!doc) return Value();
  if (ostrel::Error err = Lease(*doc)) return Value(err);
  return Value(doc);
}

ostrel::Error ObjStorageAdapter::Lease(SuperValue& req) {
  const std::string sid = req.StringByName("sessionid", "");
  if (sid.empty()) return ostrel::NewError("缺少sessionid参数");
  const Target t = Snapshot();
  ostrel::Error result;
  ostrel::Error queued = Run(sid, [&] {
    auto [answer, err] = Post(t, "get", req.AsJSONStringEx(false, false));
    if (err || !answer) {
      result = err ? err : ostrel::NewError("非法的响应数据");
      return;
    }
    if (static_cast<std::int8_t>(answer->AsInt64("code", 0)) == -1) {
      const std::string msg = answer->StringByName("msg", "未知的认证错误消息");
      const std::int64_t errcode = answer->AsInt64("errcode", 0);
      result = errcode <= 0 ? ostrel::NewError(msg) : ostrel::Errorf("%d:%s", errcode, msg);
      answer->Clear();
      return;
    }
    req.SetKeyValue("id", answer->StringByName("id", ""));
    auto data = answer->ValueByName("data");
    std::optional<SuperValue> out = data ? std::optional(data->CloneCache(false)) : std::nullopt;
    if (data && t.repl && !t.repl->empty()) {
      std::string text = answer->StringByName("data", "");
      for (const auto& [key, value] : t.repl->items())
        text = ostrel::ReplaceAll(text, key, LiteralReplacement(value));
      auto [parsed, perr] = myproj::wrapper::NewSVFromBuf(text);
      if (perr || !parsed) {
        LogWarnMessage("[%s]替换后解析异常:%s, resp:%s", sid,
                       perr ? ostrel::ErrText(perr) : std::string("empty"),
                       answer->AsJSONStringEx(false, false));
      } else {
        out = *parsed;
      }
    }
    if (out) req.SetKeyValue("data", *out);
    answer->Clear();
  });
  return queued ? queued : result;
}

ostrel::Error ObjStorageAdapter::OperaAction(int kind, const ostrel::Args& args) {
  if (kind != 1 && kind != 2) return nullptr;
  auto doc = myproj::wrapper::GetSVFromArgs(args);
  if (!doc) return ostrel::NewError("非法的传入参数");
  return kind == 1 ? Ping(*doc) : ReleaseLease(*doc);
}

ostrel::Error ObjStorageAdapter::Ping(SuperValue& req) {
  const std::string sid = req.StringByName("sessionid", "");
  if (sid.empty()) return ostrel::NewError("参数异常:SessionID为空");
  if (req.StringByName("id", "").empty()) return ostrel::NewError("参数异常:对象ID为空");
  const Target t = Snapshot();
  ostrel::Error result;
  ostrel::Error queued = Run(sid, [&] {
    const std::string json = req.AsJSONStringEx(false, false);
    auto [answer, err] = Post(t, "ping", json);
    if (err || !answer) {
      result = err ? err : ostrel::NewError("非法的响应数据");
      LogWarnMessage("执行PING异常:%s, data:%s, url:%s", ostrel::ErrText(result), json,
                     ostrel::MaskSecrets(t.url));
      return;
    }
    (void)req.CopyFromCache(*answer, false);  // the count of keys copied
    answer->Clear();
  });
  return queued ? queued : result;
}

ostrel::Error ObjStorageAdapter::ReleaseLease(SuperValue& req) {
  const std::string sid = req.StringByName("sessionid", "");
  if (sid.empty()) return ostrel::NewError("sessionid为空");
  if (req.StringByName("id", "").empty()) return ostrel::NewError("对象ID为空");
  const Target t = Snapshot();
  // A release reports only missing parameters; what goes wrong on the way is logged.
  ostrel::Error queued = Run(sid, [&] {
    const std::string json = req.AsJSONStringEx(false, false);
    auto [answer, err] = Post(t, "release", json);
    if (err || !answer) {
      LogWarnMessage("执行release异常:%s, data:%s, url:%s",
                     err ? ostrel::ErrText(err) : std::string("非法的响应数据"), json,
                     ostrel::MaskSecrets(t.url));
      return;
    }
    if (static_cast<std::int8_t>(answer->AsInt64("code", 0)) == -1) {
      LogWarnMessage("执行release异常:%s, data:%s, url:%s", answer->StringByName("msg", "未知错误"),
                     json, ostrel::MaskSecrets(t.url));
    }
    answer->Clear();
  });
  if (queued)
    LogWarnMessage("执行release异常:%s, data:%s, url:%s", ostrel::ErrText(queued),
                   req.AsJSONStringEx(false, false), ostrel::MaskSecrets(t.url));
  return nullptr;
}

plgnet::HookResult ObjStorageAdapter::OnHttpStatus(plgnet::PlgHttpRec& rec) {
  std::shared_ptr<goutils::utils::MultiGroupTask> workers;
  std::string url;
  {
    ostrel::MutexLock lock(mu_);
    workers = workers_;
    url = ostrel::MaskSecrets(url_);
  }
  switch (rec.QryAsInt("type", 0)) {
    case 99: {
      SuperValue s = myproj::wrapper::NewSVObject();
      s.SetKeyValue("url", url)
          .SetKeyValue("workers", workers ? workers->StatusSimpleString() : std::string())
          .SetKeyValue("now", ostrel::NowString());
      if (rec.QryAsInt("json", 0) == 1) {
        rec.ResponseJSONValues({Value(s.AsJSONStringEx(false, true))});
      } else {
        myproj::prjhttputils::JSON2TableRec(rec.RespW, "", s.AsJSONStringEx(false, false));
      }
      break;
    }
    case 98:
      if (auto list = MsgList()) rec.ResponseSyncListNEx(*list);
      break;
    case 97:
      rec.ResponseText(workers ? workers->StatusString() : std::string());
      break;
    default: {
      std::string page;
      for (auto [href, caption] : {std::pair{"status?type=99", "status"},
                                   std::pair{"status?type=98&n=100&searchval=", "msglist"},
                                   std::pair{"status?type=97", "worker-status"}}) {
        page += ostrel::Sprintf("<div><a href=\"%s\">%s</a></div>\n", href, caption);
      }
      if (rec.RespW) rec.RespW->Header().Set("Content-Type", "text/html; charset=utf-8");
      rec.ResponseBuf(page);
    }
  }
  return {};
}

ostrel::Error ObjStorageAdapter::Close() {
  std::shared_ptr<goutils::utils::MultiGroupTask> workers;
  {
    ostrel::MutexLock lock(mu_);
    workers = workers_;
  }
  if (workers) workers->Stop();
  (void)PlgBase::Close();  // always succeeds
  return nullptr;
}

ostrel::Result<Value> CreateObjStorageAdapterPlgFunc(const ostrel::Args& args) {
  return {Value(std::make_shared<ObjStorageAdapter>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgutils
