// The relay node's halves: reload by configuration text, open through the "subnode."
// factory names with their step messages, close, and the lock-free publish path.
#include "plg/plgbase/sub_pub_node_half.h"

#include <utility>

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/factory/factory.h"
#include "ostrel/format.h"
#include "ostrel/io.h"
#include "ostrel/mask.h"
#include "ostrel/timeutil.h"

namespace plg::plgbase {
namespace {

std::atomic<std::uint32_t> node_pub_n{0};
std::atomic<std::uint32_t> node_sub_n{0};

constexpr std::string_view kEvt = "evt";
constexpr std::string_view kEvtPub = "evt-pub";
constexpr std::string_view kEvtSub = "evt-sub";
constexpr std::string_view kDefaultSubTopic = "sub";

// An object's `url` text decoded first, then every member as key → its text; a text value
// decoded as URL form; any other kind gives an empty map.
ostrel::StrMap NodeConfMap(const myproj::wrapper::SuperValue& conf) {
  ostrel::StrMap map;
  if (conf.IsObject()) {
    const std::string url = conf.StringByName("url", "");
    if (!url.empty()) map.URLFormDecode(url);
    (void)conf.Write2StrMap(map);  // counts nothing
  } else if (conf.IsString()) {
    map.URLFormDecode(conf.String());
  }
  return map;
}

}  // namespace

NodeHalf::NodeHalf(std::string prefix, const Texts& texts)
    : prefix_(std::move(prefix)), texts_(texts) {}

NodeHalf::~NodeHalf() {
  ostrel::MutexLock lock(mu_);
  CloseLocked();
}

ostrel::Error NodeHalf::ReloadConf(const myproj::wrapper::SuperValue* conf, const SubFunc& fn) {
  ostrel::MutexLock lock(mu_);
  if (conf == nullptr || !*conf) {
    CloseLocked();
    return nullptr;
  }
  std::string text = conf->String();
  if (text == Load()->conftext) return nullptr;
  return Apply(std::move(text), NodeConfMap(*conf), fn);
}

ostrel::Error NodeHalf::ReloadConnConfString(std::string_view text, const SubFunc& fn) {
  ostrel::MutexLock lock(mu_);
  if (text == Load()->conftext) return nullptr;
  ostrel::StrMap map;
  map.URLFormDecode(text);
  return Apply(std::string(text), map, fn);
}

ostrel::Error NodeHalf::Apply(std::string text, const ostrel::StrMap& map, const SubFunc& fn) {
  CloseLocked();
  Update([&](View& v) {
    v.conftext = std::move(text);
    v.topic = map.StringByName("topic", "");
    v.templ = map.StringByName("templ", "");
  });
  return OpenLocked(map, fn);
}

ostrel::Error NodeHalf::Close() {
  ostrel::MutexLock lock(mu_);
  if (Load()->sessionid.empty()) return ostrel::ErrClosedPipe();
  CloseLocked();
  return nullptr;
}

std::string NodeHalf::StatusText() const {
  const auto v = Load();
  return ostrel::Sprintf("%s, step:%s", ostrel::MaskSecrets(v->conftext), v->step);
}

std::string NodeHalf::GetStepMsg() const {
  return Load()->step;
}

std::string NodeHalf::GetSubSessionID() const {
  return Load()->sessionid;
}

std::string NodeHalf::ConfString() const {
  return Load()->conftext;
}

void NodeHalf::Step(std::string_view detail) {
  std::string step = ostrel::Sprintf("[%s]%s", ostrel::NowString(), detail);
  Update([&](View& v) { v.step = std::move(step); });
}

ostrel::Error NodeHalf::OpenConnection(const ostrel::StrMap& map) {
  if (Load()->sessionid.empty()) {
    const std::uint32_t n = texts_.counter->fetch_add(1) + 1;
    std::string id = ostrel::Sprintf("%s-%s-%d", prefix_, texts_.kind, n);
    Update([&](View& v) { v.sessionid = std::move(id); });
  }
  Step(ostrel::Sprintf("%s:0", texts_.open));
  const std::string name = "subnode." + map.StringByName("conntype", "");
  auto [made, err] = ostrel::factory::CreateInstance(
      name, ostrel::Args{ostrel::Value(std::make_shared<ostrel::StrMap>(map))});
  std::shared_ptr<ostrel::ObjectInnerRef> conn;
  if (!err) {
    conn = made.As<ostrel::ObjectInnerRef>();
    if (!conn) err = ostrel::NewError(ostrel::Sprintf("%s不是ostrel.ObjectInnerRef对象", name));
  }
  if (err) {
    Step(ostrel::Sprintf("%s:-1, err:%s", texts_.open, ostrel::ErrText(err)));
    return err;
  }
  Step(ostrel::Sprintf("%s:1", texts_.open));
  ostrel::ObjectRef obj = conn->GetObject();
  unsub_ = dynamic_cast<ostrel::subpub::IUnsub*>(obj.get());
  Update([&](View& v) {
    v.conn = std::move(conn);
    v.obj = std::move(obj);
  });
  return nullptr;
}

void NodeHalf::Subscribe(std::string_view topic, const SubFunc& fn) {
  auto* sub = dynamic_cast<ostrel::subpub::ISub*>(Load()->obj.get());
  if (sub == nullptr || !fn) return;
  sub->Sub(Load()->sessionid, topic, fn);
  topics_.emplace_back(topic);
}

ostrel::Error NodeHalf::StartConnection() {
  ostrel::Error err = Load()->conn->CheckStart();
  if (err == ostrel::ErrUnsupported()) {
    Step(ostrel::Sprintf("%s:2, checkstart unsupoort!", texts_.open));
  } else {
    Step(ostrel::Sprintf("%s:2", texts_.open));
  }
  return err;
}

void NodeHalf::CloseLocked() {
  const auto v = Load();
  if (!v->conn) return;
  Step(ostrel::Sprintf("%s:0", texts_.close));
  if (unsub_ != nullptr) {
    for (auto it = topics_.rbegin(); it != topics_.rend(); ++it)
      (void)unsub_->Unsub(v->sessionid, *it);  // the connection goes anyway
  }
  topics_.clear();
  unsub_ = nullptr;
  // Relays from now on find no connection; those under way hold their own snapshot.
  Update([](View& next) {
    next.conn.reset();
    next.obj.reset();
    next.pub = nullptr;
  });
  v->conn->ReleaseRef();
  Step(ostrel::Sprintf("%s:1", texts_.close));
  Update([](View& next) {
    next.sessionid.clear();
    next.conftext.clear();
  });
}

BasePubNode::BasePubNode(std::string prefix)
    : NodeHalf(std::move(prefix),
               Texts{"checkPubNode->checkGetObj", "closePub->ReleaseRef", "pub", &node_pub_n}) {}

ostrel::Error BasePubNode::OpenLocked(const ostrel::StrMap& map, const SubFunc& fn) {
  if (ostrel::Error err = OpenConnection(map)) return err;
  for (std::string_view topic : {kEvtPub, kEvt})
    Subscribe(topic, fn);
  auto* pub = dynamic_cast<ostrel::subpub::IPub*>(Load()->obj.get());
  Update([&](View& v) { v.pub = pub; });
  return StartConnection();
}

int BasePubNode::Pub(std::string_view topic, int max, const ostrel::Args& values) const {
  const auto v = Load();
  if (v->pub == nullptr) return -1;
  return v->pub->Pub(topic.empty() ? std::string_view(v->topic) : topic, max, values);
}

myproj::wrapper::SuperValue BasePubNode::CreateTemplateJSON(bool pooled) const {
  const auto v = Load();
  if (v->templ.empty()) return myproj::wrapper::NewSVObjectCache(pooled);
  return myproj::wrapper::NewSVObjectFromBufIfErrThenNewCache(v->templ, pooled);
}

BaseSubNode::BaseSubNode(std::string prefix)
    : NodeHalf(std::move(prefix),
               Texts{"checkSub->AddSession", "closeSub->DelSession", "sub", &node_sub_n}) {}

ostrel::Error BaseSubNode::OpenLocked(const ostrel::StrMap& map, const SubFunc& fn) {
  if (ostrel::Error err = OpenConnection(map)) return err;
  std::string datatopic = map.StringByName("topic", "");
  if (datatopic.empty()) datatopic = kDefaultSubTopic;
  for (std::string_view topic : {kEvtSub, kEvt, std::string_view(datatopic)})
    Subscribe(topic, fn);
  return StartConnection();
}

}  // namespace plg::plgbase
