// A plug-in of the tests that takes lists and keeps every one it was handed, and fills a
// status document with the rows a test gives it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "MyProj/wrapper/fill_json_status.h"
#include "MyProj/wrapper/reload_list.h"
#include "MyProj/wrapper/supervalue.h"
#include "ostrel/factory/factory.h"
#include "plg/plgbase/plg_base.h"

namespace plg::plgutils::testing {

class ListTaker final : public plgbase::PlgBase,
                        public myproj::wrapper::IReloadList,
                        public myproj::wrapper::IFillJsonStatus {
 public:
  using PlgBase::PlgBase;
  bool FillJsonStatus(myproj::wrapper::SuperValue& status, const ostrel::Args&) override {
    std::lock_guard lock(mu_);
    if (rows_.empty()) return false;
    (void)status.JsonParserFromByte(rows_);  // the test gives valid JSON
    return true;
  }
  void SetRows(std::string json) {
    std::lock_guard lock(mu_);
    rows_ = std::move(json);
  }
  void ReloadList(const myproj::wrapper::SuperValue& list) override {
    std::lock_guard lock(mu_);
    lists_.push_back(list.AsJSONStringEx(false, false));
  }
  std::vector<std::string> Lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lists_;
  std::string rows_;
};

inline void RegisterListTaker() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)ostrel::factory::RegisterCreateFunc(
        "test.list.taker", [](const ostrel::Args& args) -> ostrel::Result<ostrel::Value> {
          return {ostrel::Value(std::make_shared<ListTaker>(plgbase::PlugIdFromArgs(args))),
                  nullptr};
        });
  });
}

}  // namespace plg::plgutils::testing
