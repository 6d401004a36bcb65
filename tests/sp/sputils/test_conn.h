// Connection types registered by the tests of the stream halves: "sp.sputilstest" offers
// every capability of the contract, "sp.sputilstest.bare" only subscribing and closing.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/closer.h"
#include "ostrel/connect_object_ref.h"
#include "ostrel/strmap.h"
#include "ostrel/subpub/subpub.h"
#include "sp/sputils/conn_contract.h"
#include "sp/sputils/subscribe.h"

namespace sp::sputils::testconn {

// Subscribes and closes; nothing else.
class BareConn : public ostrel::Object, public ostrel::subpub::ISubA, public ostrel::Closer {
 public:
  explicit BareConn(std::string key) : key(std::move(key)) {}
  void Sub(std::string_view id, std::string_view topic, SubFunc fn) override {
    router.Sub(id, topic, std::move(fn));
  }
  bool Unsub(std::string_view id, std::string_view topic) override {
    return router.Unsub(id, topic).second;
  }
  ostrel::Error Close() override {
    closes.fetch_add(1);
    return nullptr;
  }

  const std::string key;
  Subscribe router;
  std::atomic<int> closes{0};
};

// A publication the connection was asked to send.
struct Sent {
  std::string topic;
  ostrel::Args values;
};

// Every capability: publications are recorded; the start publishes [5] on "evt/notify",
// or fails when the key holds "startfail"; "status=1" makes its status the router's
// filter list; "qos" becomes the publish argument.
class FullConn final : public BareConn,
                       public ostrel::subpub::IPub,
                       public ostrel::CheckEngineStarter,
                       public ostrel::StatuGetter,
                       public ostrel::ActionExecutor,
                       public ArgsConverter {
 public:
  using BareConn::BareConn;
  int Pub(std::string_view topic, int, const ostrel::Args& values) override;
  ostrel::Error CheckStart() override;
  std::string GetStatus(const ostrel::Args&) override;
  ostrel::Result<ostrel::Value> ExecuteAction(int action, const ostrel::Args&) override {
    return {ostrel::Value(action * 2), nullptr};
  }
  ostrel::Value ConvertArgs(int, const ostrel::StrMap& conf) override;

  std::vector<Sent> TakeSent();
  int SentCount();

  std::atomic<int> starts{0};

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// Registers both types once.
void Register();
// The live object of a connection key ("addr=..&..." as the types build it), or none.
std::shared_ptr<BareConn> Find(const std::string& key);
std::shared_ptr<FullConn> FindFull(const std::string& key);
// Objects made so far for the key.
int MadeCount(const std::string& key);

}  // namespace sp::sputils::testconn
