// The test connection types: their storages, create functions and recorded traffic, kept
// per connection key for the tests to look at.
#include "test_conn.h"

#include "ostrel/factory/factory.h"
#include "ostrel/format.h"

namespace sp::sputils::testconn {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<BareConn>> live;
  std::map<std::string, int> made;
};

Registry& Reg() {
  static auto* reg = new Registry;
  return *reg;
}

template <class T>
ostrel::ConnectObjectRefStorage& Storage() {
  static auto* storage = new ostrel::ConnectObjectRefStorage([](const std::string& key) {
    auto obj = std::make_shared<T>(key);
    std::lock_guard lock(Reg().mu);
    Reg().live[key] = obj;
    Reg().made[key]++;
    return obj;
  });
  return *storage;
}

template <class T>
ostrel::factory::CreateFunc CreateFunc() {
  return [](const ostrel::Args& args) -> ostrel::Result<ostrel::Value> {
    auto map = args.size() == 1 ? args[0].As<ostrel::StrMap>() : nullptr;
    if (!map) return {ostrel::Value(), ostrel::NewError("无效的参数")};
    const std::string key = map->URLFormEncodeKeylst({"addr", "qos", "status", "startfail"});
    return {ostrel::Value(Storage<T>().CheckGetRef(key)), nullptr};
  };
}

}  // namespace

int FullConn::Pub(std::string_view topic, int, const ostrel::Args& values) {
  std::lock_guard lock(mu_);
  sent_.push_back(Sent{std::string(topic), values});
  return 1;
}

ostrel::Error FullConn::CheckStart() {
  if (starts.fetch_add(1) != 0) return nullptr;
  if (key.find("startfail") != std::string::npos) return ostrel::NewError("boom");
  router.Pub(kTopicNotify, 0, {ostrel::Value(static_cast<int>(kEvtStarted))});
  return nullptr;
}

std::string FullConn::GetStatus(const ostrel::Args&) {
  return key.find("status=1") != std::string::npos ? router.StatusDetail() : "";
}

ostrel::Value FullConn::ConvertArgs(int, const ostrel::StrMap& conf) {
  if (!conf.Contains("qos")) return {};
  return ostrel::Value(static_cast<int>(conf.IntByName("qos", 1)));
}

std::vector<Sent> FullConn::TakeSent() {
  std::lock_guard lock(mu_);
  return std::exchange(sent_, {});
}

int FullConn::SentCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(sent_.size());
}

void Register() {
  static const bool once = [] {
    (void)ostrel::factory::RegisterCreateFunc("sp.sputilstest", CreateFunc<FullConn>());
    (void)ostrel::factory::RegisterCreateFunc("sp.sputilstest.bare", CreateFunc<BareConn>());
    (void)ostrel::factory::RegisterCreateFunc(
        "sp.sputilstest.notref", [](const ostrel::Args&) -> ostrel::Result<ostrel::Value> {
          return {ostrel::Value(ostrel::NewStrMap()), nullptr};
        });
    return true;
  }();
  (void)once;
}

std::shared_ptr<BareConn> Find(const std::string& key) {
  std::lock_guard lock(Reg().mu);
  auto it = Reg().live.find(key);
  return it == Reg().live.end() ? nullptr : it->second.lock();
}

std::shared_ptr<FullConn> FindFull(const std::string& key) {
  return std::dynamic_pointer_cast<FullConn>(Find(key));
}

int MadeCount(const std::string& key) {
  std::lock_guard lock(Reg().mu);
  return Reg().made[key];
}

}  // namespace sp::sputils::testconn
