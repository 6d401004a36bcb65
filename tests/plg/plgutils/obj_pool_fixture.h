// A pool of the object pool tests: loaded from a local file, on a manual clock, with a patrol
// loop of its own that only moves when the test moves the clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "goutils/utils/sync_cycle_list.h"
#include "goutils/utils/wheel_test_clock.h"
#include "ostrel/gotask/patrol_task.h"
#include "plg/plgutils/obj_pool.h"
#include "test_doc.h"
#include "testutil/files.h"
#include "testutil/threads.h"

namespace plg::plgutils::testing {

using myproj::wrapper::SuperValue;

class PoolFixture : public testutil::TempFolderTest {
 protected:
  ~PoolFixture() override {
    if (pool_) (void)pool_->Close();  // always succeeds
  }

  // A configured pool over the rows; `extra` adds keys to the configuration.
  void Start(const std::string& rows, const std::string& extra = "") {
    const std::string file = Path("objects.json");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << rows;
    pool_ = std::make_shared<ObjStoragePlg>("pool-test");
    pool_->ConfigClock(pool_clock_ ? *pool_clock_ : clock_, patrol_.get());
    static std::atomic<int> seq{0};
    prefix_ = "/pooltest" + std::to_string(seq.fetch_add(1));
    ASSERT_FALSE(pool_->ReloadConf(
        Doc(ostrel::Sprintf(R"({"local-file":"%s","api-prefix":"%s","allow-insecure-url":1%s})",
                            file, prefix_, extra))));
  }
  // Past the first minute after the start, when gets are served.
  void PastWindow() { clock_.Advance(std::chrono::seconds(61)); }

  // The leased object id, or "!" and the error text.
  std::string Get(const std::string& sid, const std::string& extra = "") {
    auto doc =
        std::make_shared<SuperValue>(Doc(ostrel::Sprintf(R"({"sessionid":"%s"%s})", sid, extra)));
    const ostrel::Value v = pool_->GetValue(1, {ostrel::Value(doc)});
    if (v.kind() == ostrel::Kind::Error) return "!" + ostrel::ErrText(v.AsError());
    return doc->StringByName("id", "");
  }
  std::string Ping(const std::string& sid, const std::string& id) {
    auto doc = std::make_shared<SuperValue>(
        Doc(ostrel::Sprintf(R"({"sessionid":"%s","id":"%s","data":"p"})", sid, id)));
    return ostrel::ErrText(pool_->OperaAction(1, {ostrel::Value(doc)}));
  }
  void Release(const std::string& sid, const std::string& id, const std::string& extra = "") {
    auto doc = std::make_shared<SuperValue>(
        Doc(ostrel::Sprintf(R"({"sessionid":"%s","id":"%s"%s})", sid, id, extra)));
    EXPECT_FALSE(pool_->OperaAction(2, {ostrel::Value(doc)}));
  }
  bool Logged(const std::string& text) {
    auto list = pool_->MsgList();
    bool found = false;
    list->Range([&](const ostrel::Args& entry) {
      for (const auto& v : entry) {
        if (v.kind() == ostrel::Kind::String && v.AsString().find(text) != std::string::npos) {
          found = true;
        }
      }
      return !found;
    });
    return found;
  }

  goutils::utils::testing_rig::WheelTestClock clock_{ostrel::Time::Unix(1700000000, 0)};
  std::unique_ptr<ostrel::gotask::PatrolTask> patrol_ =
      ostrel::gotask::NewPatrolTask(std::chrono::seconds(1), 64, 64, clock_);
  // The pool's clock when set before Start, else clock_; it outlives the pool's Close.
  std::unique_ptr<ostrel::Clock> pool_clock_;
  std::shared_ptr<ObjStoragePlg> pool_;
  std::string prefix_;
};

}  // namespace plg::plgutils::testing
