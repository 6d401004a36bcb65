// The cache client: record queue, packages, delivery and the status text.
#include "plg/plgnet/http_cache_clt.h"

#include <chrono>
#include <limits>

#include "MyProj/PrjHttpUtils/replies.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/timefmt.h"
#include "goutils/zhttp/http_client.h"
#include "ostrel/format.h"
#include "ostrel/mask.h"
#include "ostrel/timeutil.h"
#include "plg/plgbase/app_vars.h"

namespace plg::plgnet {
namespace {

using myproj::wrapper::SuperValue;

// "$$name$$" process variables, then the application placeholders and time tokens.
std::string ReplaceUrl(std::string_view url) {
  return plgbase::ReplacePlaceholderForFileName(
      goutils::utils::ReplacePlaceholder(url, "$$", "$$"));
}

}  // namespace

PlgCacheHttpClt::~PlgCacheHttpClt() {
  cache_queue_.Stop();
}

ostrel::Error PlgCacheHttpClt::ReloadConf(const SuperValue& conf) {
  if (!conf) return nullptr;
  std::weak_ptr<PlgCacheHttpClt> weak =
      std::static_pointer_cast<PlgCacheHttpClt>(shared_from_this());
  auto deliver = [weak](const ostrel::Value&, std::string_view topic, const ostrel::Value&,
                        const ostrel::Value& data, const ostrel::Value&, bool&) {
    // A record that is refused here has no sender to hear of it.
    if (auto plug = weak.lock()) (void)plug->SendKVs(topic, {data});
    return true;
  };
  (void)ReloadInputConf(plgbase::ConfMember(conf, "input-ex"), deliver);  // always succeeds
  bool restart = false;
  std::int64_t maxcache = 0;
  ostrel::Duration idle{};
  {
    ostrel::MutexLock lock(mu_);
    if (conf.Exists("url")) url_ = ReplaceUrl(conf.StringByName("url", ""));
    const ostrel::Duration old_idle = idle_;
    if (conf.Exists("maxcache")) maxcache_ = conf.AsInt64("maxcache", 1024);
    if (conf.Exists("idle_sleep_interval_secs")) {
      const std::int64_t secs = conf.AsInt64("idle_sleep_interval_secs", 1);
      idle_ = secs <= 0 ? ostrel::Duration(std::chrono::milliseconds(100))
                        : ostrel::Duration(std::chrono::seconds(secs));
    }
    restart = old_idle != idle_;
    maxcache = maxcache_;
    idle = idle_;
  }
  maxcache_n_.store(maxcache);
  // The queue's settings are read by its worker, so they change only while it is stopped.
  if (startflag_.load() == 0) {
    cache_queue_.ConfigMaxQueueSize(std::numeric_limits<std::int64_t>::max())
        .ConfigWorkNum(1, 1)
        .ConfigIntervalCallBack(idle,
                                [weak] {
                                  if (auto plug = weak.lock()) plug->OnTaskWork();
                                })
        .Start();
    startflag_.store(1);
  } else if (restart && !IsRelease()) {
    cache_queue_.Stop();
    cache_queue_.ConfigIdleSleepTime(idle).Start();
  }
  return ReloadOutputConf(plgbase::ConfMember(conf, "output"));
}

ostrel::Error PlgCacheHttpClt::SendKVs(std::string_view topic, const ostrel::Args& values) {
  if (IsRelease()) return nullptr;
  if (startflag_.load() == 0) return ostrel::NewError("插件尚未进行初始化");
  ostrel::Value record;
  if (values.size() == 1 && values[0].As<SuperValue>()) {
    record = ostrel::Value(std::make_shared<SuperValue>(values[0].As<SuperValue>()->Clone()));
  } else {
    if (values.size() % 2 != 0) return ostrel::NewError("kv Pairs 长度必须是双数");
    auto doc = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
    doc->SetKeyValue("topic", std::string(topic));
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
      if (values[i].kind() == ostrel::Kind::String) {
        doc->SetKeyValue(values[i].AsString(), values[i + 1]);
      }
    }
    record = ostrel::Value(std::move(doc));
  }
  // The limit is checked here: senders run on many threads, and the queue's own limit may
  // only change while its worker is stopped.
  if (cache_queue_.Count() >= maxcache_n_.load() || cache_queue_.Push(std::move(record))) {
    pushfail_.fetch_add(1);
  }
  return nullptr;
}

void PlgCacheHttpClt::OnTaskWork() {
  SuperValue package = myproj::wrapper::NewSVObject();
  SuperValue list = package.ForceArrayByPath("list");
  int taken = 0;
  auto& log = goutils::utils::GlobalLogger();
  // `taken` counts the documents among the entries taken.
  (void)cache_queue_.PopTaskArgMaxFunc(kPackageRecords, [&](const ostrel::Args& args) {
    const ostrel::Value v = args.empty() ? ostrel::Value() : args[0];
    if (auto doc = v.As<SuperValue>()) {
      list.ArrayAppendValue(*doc);
      ++taken;
    } else if (v.IsNull()) {
      log.WarnTypef(GetPlugID(), "%s", "压入了空数据!!!");
    } else {
      log.WarnTypef(GetPlugID(), "%s", "非法的数据类型!!!");
    }
    return true;
  });
  if (taken > 0) {
    package.SetKeyValue("t", std::int64_t{0});
    ostrel::MutexLock lock(mu_);
    post_cache_.Push(ostrel::Value(std::make_shared<SuperValue>(package)));
  }
  checkPost();
}

void PlgCacheHttpClt::checkPost() {
  const std::string url = plgbase::ReplacePlaceholderForFileName([&] {
    ostrel::MutexLock lock(mu_);
    return url_;
  }());
  while (!IsRelease()) {
    std::optional<ostrel::Value> head;
    {
      ostrel::MutexLock lock(mu_);
      head = post_cache_.Peek();
    }
    if (!head) return;
    auto package = head->As<SuperValue>();
    package->SetKeyValue("t", ostrel::Time::Now().Unix());
    if (!innerPost(url, *package)) return;
    ostrel::MutexLock lock(mu_);
    (void)post_cache_.Pop();  // the package just sent
  }
}

bool PlgCacheHttpClt::innerPost(const std::string& url, SuperValue& package) {
  const std::string data = package.AsJSONStringEx(false, true);
  {
    ostrel::MutexLock lock(mu_);
    last_post_data_ = data;
    last_post_t_ = ostrel::Time::Now();
  }
  if (auto out = OutputEx(); out && out->IsValid()) {
    {
      ostrel::MutexLock lock(mu_);
      last_post_url_ = out->StatusString();
    }
    out->DispatchData(out->GetOutputTopic(), ostrel::Value(shared_from_this()),
                      ostrel::Value(std::make_shared<SuperValue>(package)), ostrel::Value());
    return true;
  }
  {
    ostrel::MutexLock lock(mu_);
    last_post_url_ = ostrel::MaskSecrets(url);
  }
  if (url.empty()) return true;
  const auto start = std::chrono::steady_clock::now();
  auto [reply, err] = goutils::zhttp::DefaultHttpPost(url, "application/json", data);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ostrel::MutexLock lock(mu_);
  last_post_info_ =
      ostrel::Sprintf("[%s]consume:%.2f (s)",
                      goutils::utils::DateTimeStringForShortShow(ostrel::Time::Now()), secs);
  if (err) {
    last_post_resp_ = ostrel::Sprintf("[%s]提交数据出现了异常:%s", ostrel::NowString(),
                                      ostrel::MaskSecrets(err->Error()));
    return false;
  }
  const std::string head = myproj::prjhttputils::GetRequestHeaderAsString(reply.Header);
  if (reply.StatusCode == 404 || reply.StatusCode == 503) {
    last_post_resp_ =
        ostrel::Sprintf("[%s]响应异常[%d]:%s", ostrel::NowString(), reply.StatusCode, head);
    return false;
  }
  auto& log = goutils::utils::GlobalLogger();
  if (reply.ReadErr) {
    last_post_resp_ = head;
    log.WarnTypef(GetPlugID(), "提交数据后,读取响应异常:%s", reply.ReadErr->Error());
    return true;
  }
  last_post_resp_ = reply.Body;
  if (!reply.Body.empty()) {
    auto [doc, perr] = myproj::wrapper::NewSVFromBuf(reply.Body);
    if (!perr && doc && doc->AsInt64("code", 0) == -1) {
      log.WarnTypef(GetPlugID(), "提交数据后,响应异常: %s", data);
    }
  }
  return true;
}

std::int32_t PlgCacheHttpClt::WaitingPackages() const {
  ostrel::MutexLock lock(mu_);
  return post_cache_.Count();
}

std::string PlgCacheHttpClt::StatusText() const {
  std::string out;
  if (auto o = OutputEx()) out += ostrel::Sprintf("output:%s", o->StatusString());
  out +=
      ostrel::Sprintf("cache(raw in):%d, pushfail:%d\r\n", cache_queue_.Count(), pushfail_.load());
  ostrel::MutexLock lock(mu_);
  out += ostrel::Sprintf("cache(pacakge):%d, max:%d\r\n", post_cache_.Count(), kMaxPackages);
  out += last_post_info_ + "\r\n";
  out += ostrel::Sprintf(
      "time:%s, url:%s\r\n================================\r\n",
      last_post_t_.IsZero() ? std::string() : last_post_t_.Format("2006-01-02 15:04:05"),
      last_post_url_);
  out += "post\r\n" + last_post_data_ + "\r\n\r\n\r\n";
  out += "response(响应如果出现异常, 则会中断, 而且会进行重试)\r\n" + last_post_resp_;
  return out;
}

HookResult PlgCacheHttpClt::OnHttpStatus(PlgHttpRec& rec) {
  rec.ResponseText(StatusText());
  return {};
}

ostrel::Result<ostrel::Value> PlgCacheHttpClt::OnObjectNotify(const ostrel::Value&, int kind,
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

void PlgCacheHttpClt::Release() {
  PlgBase::Release();
  cache_queue_.Stop();
}

ostrel::Error PlgCacheHttpClt::Close() {
  Release();
  return PlgBase::Close();
}

ostrel::Result<ostrel::Value> CreatePlgCacheHttpCltFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<PlgCacheHttpClt>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgnet
