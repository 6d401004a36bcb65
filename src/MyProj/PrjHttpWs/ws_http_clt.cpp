// The topic client: publishing forms, subscribe and unsubscribe commands, the resubscribe
// after each connect and the routing of received topic messages.
#include "MyProj/PrjHttpWs/ws_http_clt.h"

#include <algorithm>
#include <vector>

#include "MyProj/PrjHttpWs/topic_list.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/json_builder.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/object_dna.h"
#include "goutils/utils/panic_handler.h"
#include "ostrel/strings.h"

namespace myproj::prjhttpws {

using goutils::utils::GlobalLogger;
using myproj::wrapper::SuperValue;

namespace {

// Frames in log lines: hexadecimal, cut at 256 bytes.
constexpr std::size_t kHexForLogMax = 256;

ostrel::Bytes TextFrame(std::string text) {
  return ostrel::Bytes::Own(std::move(text));
}

}  // namespace

WsHttpClt::WsHttpClt(std::string_view url, std::string_view origin, ostrel::Clock& clock)
    : url_(url),
      ws_(NewWsClient(std::string(url), origin.empty() ? WsOriginOfUrl(url) : std::string(origin),
                      clock)),
      object_dna_(goutils::utils::NewObjectDNA64()) {}

std::shared_ptr<WsHttpClt> NewWsHttpClt(std::string_view url, std::string_view origin,
                                        ostrel::Clock& clock) {
  auto c = std::make_shared<WsHttpClt>(url, origin, clock);
  std::weak_ptr<WsHttpClt> weak = c;
  c->ws_->OnConnect = [weak](WsClient&) {
    if (auto self = weak.lock()) self->OnWsConnected();
  };
  c->ws_->OnRecv = [weak](WsClient&, std::uint8_t type, const ostrel::Bytes& data) {
    if (auto self = weak.lock()) self->OnWsRecvGuarded(type, data);
  };
  c->ws_->OnConnectErr = [weak](WsClient&, const ostrel::Error& err) {
    if (auto self = weak.lock()) {
      GlobalLogger().WarnTypef(self->LogTypeStr, "[%d]连接服务器[%s]失败:%s", self->object_dna_,
                               self->url_, ostrel::ErrText(err));
    }
  };
  return c;
}

void WsHttpClt::Start() {
  ws_->CheckStartPingTask();
  ws_->Start();
}

void WsHttpClt::Stop() {
  ws_->Stop();
}

void WsHttpClt::WaitFor() {
  (void)ws_->WaitFor(std::chrono::seconds(10));  // the owner goes on either way
}

ostrel::Error WsHttpClt::PublishMessage(std::string_view topic, const ostrel::Value& value) {
  if (value.kind() == ostrel::Kind::String) {
    const std::string& text = value.AsString();
    if (text.find("__topic") != std::string::npos) return ws_->SendMsg(1, TextFrame(text));
    if (text.empty()) return nullptr;
    if (text.size() > 3 && text.front() == '{' && text.back() == '}') {
      // The topic goes in front of the object's members without parsing it.
      // An object without members ("{  }") takes no comma, or it would not be JSON.
      bool empty = text.find_first_not_of(" \t\r\n", 1) == text.size() - 1;
      std::string frame = "{\"__topic\":\"" + ostrel::EscapeJsonStrSimple(topic) + "\"";
      frame += empty ? "" : ", ";
      frame.append(text, 1);
      return ws_->SendMsg(1, TextFrame(std::move(frame)));
    }
    goutils::utils::JSONBuilder b;
    b.ObjectBegin()
        .AddEscapeStr("__topic", topic)
        .Spliter()
        .AddEscapeStr("__msg", text)
        .ObjectEnd();
    return ws_->SendMsg(1, TextFrame(std::string(b.String())));
  }
  if (auto doc = value.As<SuperValue>()) {
    doc->SetKeyValue("__topic", topic);
    return ws_->SendMsg(1, doc->AsJSONBytes(false));
  }
  SuperValue doc = myproj::wrapper::NewSVObject();
  doc.SetKeyValue("__topic", topic);
  doc.SetKeyValue("__msg", value);
  ostrel::Bytes frame = doc.AsJSONBytes(false);
  doc.Clear();
  return ws_->SendMsg(1, std::move(frame));
}

void WsHttpClt::SendSubscribeCmd(const std::string& topics) {
  goutils::utils::JSONBuilder b;
  int attach = RequestAttachInfoFlag.load();
  if (attach == -1) {
    b.AddObject("__topic", "/cmd", "cmd", "subscribe", "channels", topics);
  } else {
    b.AddObject("__topic", "/cmd", "cmd", "subscribe", "channels", topics, "request-attach",
                attach);
  }
  (void)ws_->SendMsg(1, TextFrame(std::string(b.String())));  // resent on the next connect
}

void WsHttpClt::SubScribleTopic(std::string_view list) {
  for (const std::string& topic : SplitTopicList(list)) {
    auto [stored, loaded] = topics_.LoadOrStore(topic, topic);
    // Sent whenever a connection is live, also while its connect callback runs, so a topic
    // added then is not left for the next connect.
    if (!loaded && ws_->HasConn()) SendSubscribeCmd(topic);
  }
}

ostrel::Error WsHttpClt::UnsubScribleTopic(std::string_view list) {
  if (ws_->IsConnected()) {
    goutils::utils::JSONBuilder b;
    b.AddObject("__topic", "/cmd", "cmd", "unsubscribe", "channels", std::string(list));
    if (ostrel::Error err = ws_->SendMsg(1, TextFrame(std::string(b.String())))) return err;
  }
  for (const std::string& topic : SplitTopicList(list))
    topics_.Remove(topic);
  return nullptr;
}

std::string WsHttpClt::GetSubscribleTopics() const {
  std::vector<std::string> topics;
  topics_.Range([&](const std::string& t, const std::string&) {
    topics.push_back(t);
    return true;
  });
  std::sort(topics.begin(), topics.end());
  std::string out;
  for (const auto& t : topics)
    out += t + ",";
  return out;
}

void WsHttpClt::OnWsConnected() {
  std::string topics = GetSubscribleTopics();
  if (!topics.empty()) {
    topics.pop_back();
    SendSubscribeCmd(topics);
    GlobalLogger().InfoTypef(LogTypeStr, "[%d]连接服务器(%s)成功, 发送订阅请求:%s", object_dna_,
                             ws_->RemoteAddr(), topics);
  }
  if (OnConnectedFunc) OnConnectedFunc(*this);
}

void WsHttpClt::OnWsRecvGuarded(std::uint8_t type, const ostrel::Bytes& data) {
  // Dumped; the next frame is read.
  (void)goutils::utils::PanicHandlerWithDebugString("", [&] { OnWsRecv(type, data); });
}

void WsHttpClt::OnWsRecv(std::uint8_t type, const ostrel::Bytes& data) {
  if (!on_recv_topic_ || type != 1) return;
  auto [parsed, err] = myproj::wrapper::NewSVFromBufCache(data.view(), false);
  if (err || !parsed) {
    if (GlobalLogger().LevelEnabled(goutils::utils::kLogWarn)) {
      GlobalLogger().WarnTypef(LogTypeStr, "非法的数据:%s, 解析异常:%s",
                               ostrel::HexForLog(data.view(), kHexForLogMax, " "),
                               ostrel::ErrText(err));
    }
    return;
  }
  SuperValue doc = *parsed;
  std::string topic = doc.StringByName("__topic", "");
  if (topic.empty()) {
    std::string channels = doc.StringByName("channels", "");
    if (doc.IntByName("code", 0) != 0 || channels.empty()) {
      if (GlobalLogger().LevelEnabled(goutils::utils::kLogWarn)) {
        GlobalLogger().WarnTypef(LogTypeStr, "非法的数据:%s, 未指定TOPIC",
                                 ostrel::HexForLog(data.view(), kHexForLogMax, " "));
      }
    } else {
      GlobalLogger().InfoTypef(LogTypeStr, "[%d]订阅通过成功:%s", object_dna_, channels);
    }
    return;
  }
  if (doc.ValueByName("__msg")) return on_recv_topic_(*this, topic, doc.VarByName("__msg"));
  if (doc.IsObject()) doc.RemoveKey("__topic");
  on_recv_topic_(*this, topic, ostrel::Value(std::make_shared<SuperValue>(doc)));
}

}  // namespace myproj::prjhttpws
