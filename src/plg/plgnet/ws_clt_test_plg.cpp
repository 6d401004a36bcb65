// The WebSocket load test plug-in: bounds of a run, the clients with their paced publishers
// on the default time wheel, and the status and action pages.
#include "plg/plgnet/ws_clt_test_plg.h"

#include <algorithm>

#include "MyProj/PrjHttpUtils/html_table.h"
#include "MyProj/PrjHttpWs/ws_client.h"
#include "MyProj/PrjHttpWs/ws_http_clt.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/default_time_wheel.h"
#include "goutils/utils/randstr.h"
#include "goutils/utils/speed_monitor.h"
#include "goutils/utils/time_wheel.h"
#include "ostrel/format.h"
#include "ostrel/timeutil.h"

namespace plg::plgnet {

namespace phu = myproj::prjhttputils;
using myproj::prjhttpws::WsHttpClt;
using myproj::wrapper::SuperValue;

namespace {

// Publications of one client per wheel tick at most: pauses shorter than the tick are made
// up in bursts, and "sleepms" 0 publishes this many every tick.
constexpr std::int64_t kMaxBurst = 100;

// Publishes for one client at its pace until the client is stopped. Runs of one wheel task
// never overlap, so the counters need no lock.
struct Pacer {
  std::shared_ptr<WsHttpClt> client;
  std::shared_ptr<const goutils::utils::VarList> topics;
  std::int64_t data_len = 0;
  ostrel::Duration pause{};
  ostrel::MonoTime begin;
  std::int64_t sent = 0;

  bool Step() {
    if (client->GetTerminated()) return false;
    std::int64_t n = kMaxBurst;
    if (pause.count() > 0) {
      std::int64_t due = (ostrel::SystemClock().Mono() - begin) / pause + 1;
      // A backlog after a stall is dropped rather than sent at once.
      sent = std::max(sent, due - kMaxBurst);
      n = due - sent;
    }
    sent += n;
    // Publishing while not connected fails anyway; the document is not even made.
    for (std::int64_t i = 0; i < n && client->IsConnected(); ++i) {
      auto doc = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
      doc->SetKeyValue("text", goutils::utils::RandKeyString(static_cast<int>(data_len)));
      doc->SetKeyValue("t", ostrel::Time::Now().Unix());
      const ostrel::Value topic = topics->GetValueCycle();
      (void)client->PublishMessage(topic.AsString(), ostrel::Value(doc));  // ignored, as told
      doc->Clear();
    }
    return true;
  }
};

ostrel::Error OutOfRange(std::string_view key, std::int64_t lo, std::int64_t hi,
                         std::int64_t value) {
  return ostrel::Errorf("%s必须在%d到%d之间:%d", key, lo, hi, value);
}

ostrel::Error CheckParams(const WsTestParams& p) {
  if (p.clients < 1 || p.clients > kWsTestMaxClients) {
    return OutOfRange("client-n", 1, kWsTestMaxClients, p.clients);
  }
  if (p.secs < 1) return ostrel::Errorf("secs不能小于1:%d", p.secs);
  if (p.topics < 1 || p.topics > kWsTestMaxTopics) {
    return OutOfRange("topic-n", 1, kWsTestMaxTopics, p.topics);
  }
  if (p.data_len < 0 || p.data_len > kWsTestMaxData) {
    return OutOfRange("data-n", 0, kWsTestMaxData, p.data_len);
  }
  if (p.sleepms < 0) return ostrel::Errorf("sleepms不能小于0:%d", p.sleepms);
  return nullptr;
}

}  // namespace

ProjWsCltTestPlug::ProjWsCltTestPlug(std::string id)
    : PlgBase(std::move(id)),
      monitor_send_(goutils::utils::NewMonitorSpeedSizeRec()),
      monitor_recv_(goutils::utils::NewMonitorSpeedSizeRec()) {}

std::string ProjWsCltTestPlug::Url() const {
  ostrel::MutexLock lock(mu_);
  return url_;
}

ostrel::Error ProjWsCltTestPlug::ReloadConf(const SuperValue& conf) {
  {
    ostrel::MutexLock lock(mu_);
    if (!monitors_added_) {
      auto& center = goutils::utils::DefaultMonitorCenter();
      center.AddMonitorRec(ostrel::Value(monitor_send_), monitor_send_);
      center.AddMonitorRec(ostrel::Value(monitor_recv_), monitor_recv_);
      monitors_added_ = true;
    }
    if (auto url = conf.ValueByName("url"); url && url->IsString() && !url->String().empty()) {
      url_ = url->String();
    }
  }
  if (auto d = conf.ValueByName("do")) return InnerDo(*d);
  return nullptr;
}

ostrel::Error ProjWsCltTestPlug::InnerDo(const SuperValue& d) {
  WsTestParams p;
  p.clients = d.AsInt64("client-n", 100);
  p.topics = d.AsInt64("topic-n", 100);
  p.data_len = d.AsInt64("data-n", 1024);
  p.secs = d.AsInt64("secs", 60);
  p.sleepms = d.AsInt64("sleepms", 100);
  return StartTest(d.StringByName("url", ""), p);
}

ostrel::Error ProjWsCltTestPlug::StartTest(const std::string& given, const WsTestParams& p) {
  const std::string url = given.empty() ? Url() : given;
  if (url.empty()) return ostrel::NewError("缺少url");
  if (ostrel::Error err = CheckParams(p)) return err;
  {
    ostrel::MutexLock lock(start_mu_);
    const std::int64_t running = start_n_.load() - stop_n_.load();
    if (running + p.clients > kWsTestMaxClients) {
      return ostrel::Errorf("运行中的测试客户端(%d)加上client-n(%d)超过上限%d", running, p.clients,
                            kWsTestMaxClients);
    }
    start_n_ += static_cast<std::int32_t>(p.clients);
  }
  // A run longer than a duration holds (292 years) lasts as long as one can.
  const ostrel::Duration run = p.secs > ostrel::Duration::max() / ostrel::kSecond
                                   ? ostrel::Duration::max()
                                   : std::chrono::seconds(p.secs);
  const ostrel::Duration pause = std::chrono::milliseconds(p.sleepms);
  test_dura_ns_ = run.count();

  auto topics = goutils::utils::NewVarList();
  topics->RandVars(static_cast<int>(p.topics),
                   [](int) { return ostrel::Value(goutils::utils::RandHexString(24)); });
  std::shared_ptr<const goutils::utils::VarList> shared_topics = std::move(topics);
  auto& wheel = goutils::utils::DefaultTimeWheel();
  std::weak_ptr<ProjWsCltTestPlug> weak =
      std::static_pointer_cast<ProjWsCltTestPlug>(shared_from_this());
  for (std::int64_t i = 0; i < p.clients; ++i) {
    auto client = myproj::prjhttpws::NewWsHttpClt(url, "");
    client->LogTypeStr = GetPlugID();
    client->ConfigMonitor(monitor_send_, monitor_recv_);
    client->OnConnectedFunc = [weak](WsHttpClt&) {
      if (auto self = weak.lock()) self->online_n_++;
    };
    client->ConfigWsOnDis([weak](myproj::prjhttpws::WsClient&) {
      if (auto self = weak.lock()) self->online_n_--;
    });
    // Remembered now, subscribed with every connect.
    client->SubScribleTopic(shared_topics->GetValueCycle().AsString());
    client->Start();

    auto pacer = std::make_shared<Pacer>();
    pacer->client = client;
    pacer->topics = shared_topics;
    pacer->data_len = p.data_len;
    pacer->pause = pause;
    pacer->begin = ostrel::SystemClock().Mono();
    const std::uint64_t dna = client->ObjectDNA();
    // The id holds the client's own number: no task of that id exists yet.
    (void)wheel.AddTaskAfterInterval(
        ostrel::Value(ostrel::Sprintf("%d_WS_TEST_PUB", dna)), ostrel::Duration(0),
        std::max<ostrel::Duration>(pause, wheel.RollTime()), [pacer] { return pacer->Step(); });
    {
      ostrel::MutexLock lock(mu_);
      running_.push_back(client);
    }
    goutils::utils::AfterExecute(ostrel::Value(ostrel::Sprintf("%d_WS_TEST_STOP", dna)), run,
                                 [weak, client] {
                                   client->Stop();
                                   if (auto self = weak.lock()) {
                                     self->stop_n_++;
                                     self->Retire(client);
                                   }
                                 });
  }
  return nullptr;
}

void ProjWsCltTestPlug::Retire(const std::shared_ptr<WsHttpClt>& client) {
  ostrel::MutexLock lock(mu_);
  if (auto it = std::find(running_.begin(), running_.end(), client); it != running_.end()) {
    retired_drop_n_ += client->Ws().DroppedN();
    running_.erase(it);
  }
}

std::uint64_t ProjWsCltTestPlug::DropN() const {
  ostrel::MutexLock lock(mu_);
  std::uint64_t n = retired_drop_n_;
  for (const auto& c : running_)
    n += c->Ws().DroppedN();
  return n;
}

ostrel::Result<ostrel::Value> ProjWsCltTestPlug::OnObjectNotify(const ostrel::Value&, int kind,
                                                                const ostrel::Value& arg) {
  if (kind == 2) {
    auto conf = arg.As<SuperValue>();
    if (!conf) return {ostrel::Value(), ostrel::NewError("非法的JSON配置")};
    return {ostrel::Value(), ReloadConf(*conf)};
  }
  if (kind == 1) {
    // Running clients go on until their run ends; only the monitors leave the centre.
    Release();
    ostrel::MutexLock lock(mu_);
    if (monitors_added_) {
      auto& center = goutils::utils::DefaultMonitorCenter();
      center.RemoveMonitorRec(ostrel::Value(monitor_send_));
      center.RemoveMonitorRec(ostrel::Value(monitor_recv_));
      monitors_added_ = false;
    }
  }
  return {ostrel::Value(), nullptr};
}

SuperValue ProjWsCltTestPlug::StatusDoc() const {
  SuperValue s = myproj::wrapper::NewSVObject();
  s.SetKeyValue("send-info", monitor_send_->SpeedSize() + ", " + monitor_send_->SpeedIO());
  s.SetKeyValue("recv-info", monitor_recv_->SpeedSize() + ", " + monitor_recv_->SpeedIO());
  s.SetKeyValue("online-n", static_cast<std::int64_t>(online_n_.load()));
  s.SetKeyValue("start-n", static_cast<std::int64_t>(start_n_.load()));
  s.SetKeyValue("stop-n", static_cast<std::int64_t>(stop_n_.load()));
  s.SetKeyValue("dura", ostrel::DurationString(ostrel::Duration(test_dura_ns_.load())));
  s.SetKeyValue("drop-n", static_cast<std::int64_t>(DropN()));
  return s;
}

HookResult ProjWsCltTestPlug::OnHttpStatus(PlgHttpRec& rec) {
  phu::JSON2TableRec(rec.RespW, "", StatusDoc().AsJSONString(false));
  return {};
}

HookResult ProjWsCltTestPlug::OnHttpDo(PlgHttpRec& rec) {
  if (rec.QryAsInt("action", 0) != 1) {
    SuperValue page = myproj::wrapper::NewSVObject();
    page.SetKeyValue("action-1", "测试开始");
    phu::JSON2TableRec(rec.RespW, "", page.AsJSONString(false));
    return {};
  }
  WsTestParams p;
  p.clients = rec.QryAsInt("client-n", 100);
  p.topics = rec.QryAsInt("topic-n", 100);
  p.data_len = rec.QryAsInt("data-n", 1024);
  p.secs = rec.QryAsInt64("secs", 60);
  p.sleepms = rec.QryAsInt64("sleepms", 100);
  if (ostrel::Error err = StartTest(rec.QryAsString("url", ""), p)) {
    rec.ResponseJSONValues("code", -1, "msg", ostrel::ErrText(err));
    return {};
  }
  rec.ResponseJSONValues("code", 0, "msg", "测试开始", "t", ostrel::NowString());
  return {};
}

ostrel::Result<ostrel::Value> CreateProjWsCltTestPlugFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<ProjWsCltTestPlug>(plgbase::PlugIdFromArgs(args))),
          nullptr};
}

}  // namespace plg::plgnet
