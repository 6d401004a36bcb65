// The one-capability target plug-ins of the endpoint tests.
#include "endpoint_test_util.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/subscribe_center.h"
#include "ostrel/factory/factory.h"
#include "ostrel/subpub/subpub.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/inner_output.h"
#include "plg/plgbase/plg_base.h"

namespace plg::plgbase::testing {

using ostrel::Value;

namespace {

std::string ArgsText(std::span<const Value> values) {
  std::string out;
  for (const Value& v : values)
    out += " " + ValueText(v);
  return out;
}

class DispatchCap final : public ostrel::Object, public IDispatchData {
 public:
  ostrel::Error DispatchData(std::string_view topic, const Value& sender, const Value& data,
                             const Value& tag) override {
    TheJournal().Add(ostrel::Sprintf("dispatch %s %s %s %s", topic, ValueText(sender),
                                     ValueText(data), ValueText(tag)));
    return nullptr;
  }
};

class SendCap final : public ostrel::Object, public ISendKVs {
 public:
  ostrel::Error SendKVs(std::string_view topic, std::span<const Value> values) override {
    TheJournal().Add(ostrel::Sprintf("send %s n=%d%s", topic, static_cast<int>(values.size()),
                                     ArgsText(values)));
    return nullptr;
  }
};

class CentreCap final : public ostrel::Object, public IGetSubscriber {
 public:
  CentreCap() : centre_(goutils::utils::NewSubscribeCenter()) {
    centre_->SubscribeAllChannel(
        Value("journal"), [](const Value& sender, std::string_view topic, const Value&,
                             const Value& data, const Value& tag, bool&) {
          TheJournal().Add(ostrel::Sprintf("centre %s %s %s %s", topic, ValueText(sender),
                                           ValueText(data), ValueText(tag)));
          return true;
        });
  }
  std::shared_ptr<goutils::utils::SubscribeCenter> GetSubscriber() override { return centre_; }

 private:
  std::shared_ptr<goutils::utils::SubscribeCenter> centre_;
};

class PubCap final : public ostrel::Object,
                     public ostrel::subpub::IPub,
                     public ostrel::subpub::ISub,
                     public ostrel::subpub::IUnsub {
 public:
  int Pub(std::string_view topic, int max, const ostrel::Args& args) override {
    TheJournal().Add(ostrel::Sprintf("pub %s n=%d%s", topic, max, ArgsText(args)));
    return 7;
  }
  void Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc) override {
    TheJournal().Add(ostrel::Sprintf("sub %s %s", topic, id.ends_with("-InnerEx") ? "?" : id));
  }
  bool Unsub(std::string_view, std::string_view topic) override {
    TheJournal().Add(ostrel::Sprintf("unsub %s", topic));
    return true;
  }
};

class SubscribeCap final : public ostrel::Object,
                           public goutils::utils::ISubscribe,
                           public goutils::utils::IUnSubscribe {
 public:
  void SubscribeChannel(std::string_view topic, const Value& id,
                        goutils::utils::SubscribeCallBack) override {
    TheJournal().Add(ostrel::Sprintf("subscribe %s %s", topic, ValueText(id)));
  }
  bool UnsubscribeChannel(std::string_view topic, const Value& id) override {
    TheJournal().Add(ostrel::Sprintf("unsubscribe %s %s", topic, ValueText(id)));
    return true;
  }
};

class MapCap final : public ostrel::Object, public IPlgMap {
 public:
  ostrel::Result<Value> GetValue(std::string_view key) override { return {Value(key), nullptr}; }
  ostrel::Error SetValue(std::string_view key, const Value& value) override {
    TheJournal().Add(ostrel::Sprintf("set %s %v", key, value));
    return nullptr;
  }
  ostrel::Result<bool> RemoveValue(std::string_view) override { return {true, nullptr}; }
};

class ServiceCap final : public ostrel::Object,
                         public goutils::utils::IRequestIntf,
                         public ISyncMap,
                         public IPickOne,
                         public goutils::utils::IMutexOpera {
 public:
  Value DoRequest(const ostrel::Args& args) override {
    return Value(ostrel::Sprintf("answer%s", ArgsText(args)));
  }
  std::pair<Value, bool> LoadOrStore(const Value& key, const Value& value) override {
    TheJournal().Add(ostrel::Sprintf("loadorstore %v %v", key, value));
    return {Value("stored"), true};
  }
  std::pair<Value, bool> RemoveAndGet(const Value& key) override { return {key, true}; }
  Value PickOne(const ostrel::Args&) override { return Value("picked"); }
  void GradeOne(const Value& item, int grade, const ostrel::Args&) override {
    TheJournal().Add(ostrel::Sprintf("grade %v %d", item, grade));
  }
  void ReleaseOne(const Value& item, const ostrel::Args&) override {
    TheJournal().Add(ostrel::Sprintf("releaseone %v", item));
  }
  ostrel::Result<Value> CreateMutex(std::string_view name, ostrel::Duration) override {
    return {Value(name), nullptr};
  }
  ostrel::Error MutextLock(const Value&) override { return nullptr; }
  ostrel::Result<bool> MutextUnLock(const Value&) override { return {true, nullptr}; }
};

class NoneCap final : public ostrel::Object, public ostrel::Stringer {
 public:
  std::string String() const override { return "nonecap"; }
};

std::mutex receipts_mu;
std::vector<Receipt> receipts;
std::atomic<int> receiver_serial{0};

class ReceiverPlug final : public PlgBase, public IDispatchData {
 public:
  using PlgBase::PlgBase;
  ostrel::Error DispatchData(std::string_view, const Value&, const Value& data,
                             const Value&) override {
    std::lock_guard lock(receipts_mu);
    receipts.push_back({serial, data.AsInt(), closed_});
    return nullptr;
  }
  ostrel::Error Close() override {
    {
      std::lock_guard lock(receipts_mu);
      closed_ = true;
    }
    return PlgBase::Close();
  }

  const int serial = ++receiver_serial;

 private:
  bool closed_ = false;  // guarded by receipts_mu
};

template <class T>
void RegisterCap(const char* name) {
  (void)ostrel::factory::RegisterCreateFunc(name, [](const ostrel::Args&) -> ostrel::Result<Value> {
    return {Value(std::make_shared<T>()), nullptr};
  });  // once per process
}

}  // namespace

void RegisterCapPlugTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCap<DispatchCap>("cap.dispatch");
    RegisterCap<SendCap>("cap.send");
    RegisterCap<CentreCap>("cap.centre");
    RegisterCap<PubCap>("cap.pub");
    RegisterCap<SubscribeCap>("cap.subscribe");
    RegisterCap<MapCap>("cap.map");
    RegisterCap<NoneCap>("cap.none");
    RegisterCap<ServiceCap>("cap.service");
    RegisterCap<ReceiverPlug>("test.receiver");
  });
}

std::vector<Receipt> TakeReceipts() {
  std::lock_guard lock(receipts_mu);
  return std::exchange(receipts, {});
}

int ReceiverSerial(const ostrel::ObjectRef& obj) {
  auto receiver = std::dynamic_pointer_cast<ReceiverPlug>(obj);
  return receiver ? receiver->serial : 0;
}

std::string ValueText(const Value& v) {
  if (v.IsNull()) return "-";
  if (v.As<InnerEx>() || v.As<InnerOutput>()) return "endpoint";
  if (v.kind() == ostrel::Kind::Bytes) return "bytes:" + v.AsBytes().str();
  if (auto doc = v.As<myproj::wrapper::SuperValue>())
    return "doc:" + doc->AsJSONStringEx(false, false);
  return ostrel::Sprintf("%v", v);
}

}  // namespace plg::plgbase::testing
