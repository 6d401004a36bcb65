// Targets for the endpoint tests: plug-in types with one capability each that write what
// reaches them into the host test journal, and data that journals its completion callback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "goutils/utils/capability.h"
#include "host_test_util.h"
#include "ostrel/format.h"
#include "ostrel/value.h"

namespace plg::plgbase::testing {

// Registers once, each with its capability: "cap.dispatch" (IDispatchData), "cap.send"
// (ISendKVs), "cap.centre" (IGetSubscriber; every dispatch on its centre is journaled),
// "cap.pub" (IPub answering 7, ISub, IUnsub), "cap.subscribe" (ISubscribe, IUnSubscribe),
// "cap.map" (IPlgMap), "cap.service" (IRequestIntf answering "answer <args>", ISyncMap,
// IPickOne, IMutexOpera), "cap.none" (nothing).
void RegisterCapPlugTypes();

// "endpoint" for an endpoint, "-" for none, "bytes:<text>", "doc:<compact JSON>", else %v.
std::string ValueText(const ostrel::Value& v);

// Data whose delivery outcome is reported back: journals "callback <sender> <error>".
class CallbackData final : public ostrel::Object,
                           public goutils::utils::ICallBack,
                           public ostrel::Stringer {
 public:
  void CallBack(const ostrel::Value& sender, const ostrel::Error& err) override {
    TheJournal().Add(ostrel::Sprintf("callback %s %s", ValueText(sender), ostrel::ErrText(err)));
  }
  std::string String() const override { return "cbdata"; }
};

// "test.receiver": a plug-in on PlgBase that keeps every integer delivered to it with its
// serial number and whether it was closed by then.
struct Receipt {
  int serial;
  std::int64_t seq;
  bool closed;
};
std::vector<Receipt> TakeReceipts();
// The serial number of a receiver plug-in; 0 for anything else.
int ReceiverSerial(const ostrel::ObjectRef& obj);

}  // namespace plg::plgbase::testing
