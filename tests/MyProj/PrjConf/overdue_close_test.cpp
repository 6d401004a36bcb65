// The report of a close that runs past its deadline: the plug-ins still closing, by id and
// type, written out through the logger before the process ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "MyProj/PrjConf/app_run.h"
#include "goutils/utils/safe_logger.h"
#include "ostrel/closer.h"
#include "ostrel/factory/factory.h"
#include "plg/plgbase/closing_plugs.h"
#include "plg/plgbase/host_test_util.h"
#include "plg/plgbase/registry.h"
#include "testutil/files.h"
#include "testutil/threads.h"

namespace myproj::prjconf {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A plug-in whose close waits at the gate, as one whose peer never answers.
testutil::Gate& CloseGate() {
  static auto* gate = new testutil::Gate();
  return *gate;
}

class HeldClosePlug final : public ostrel::Object, public ostrel::Closer {
 public:
  ostrel::Error Close() override {
    CloseGate().Wait();
    return nullptr;
  }
};

// Keeps the messages it is given and counts its closes.
class KeepingWriter final : public goutils::utils::ILogWriter {
 public:
  void LogWrite(const goutils::utils::LogRecordRef& rec) override {
    std::lock_guard lock(mu_);
    lines_.push_back(rec->Typestr + "|" + rec->Msg);
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closes_++;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  int closes_ = 0;
};

class OverdueCloseTest : public plg::plgbase::testing::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    static std::once_flag once;
    std::call_once(once, [] {
      (void)ostrel::factory::RegisterCreateFunc(  // once per process
          "test.heldclose", [](const ostrel::Args&) -> ostrel::Result<ostrel::Value> {
            return {ostrel::Value(std::make_shared<HeldClosePlug>()), nullptr};
          });
    });
  }
};

TEST_F(OverdueCloseTest, NamesThePluginsStillClosingAndWritesTheLinesOut) {
  ASSERT_EQ(Load(R"({"id":"held","type":"test.heldclose"})").err, "");
  ASSERT_EQ(Load(R"({"id":"quick","type":"test.a"})").err, "");
  std::jthread closing([] { plg::plgbase::DeferPlugs(); });
  // Declared after the thread: however the test ends, the gate opens before the join.
  struct OpenAtEnd {
    ~OpenAtEnd() { CloseGate().Open(); }
  } open_at_end;
  // The quick one may close before the held one or wait behind it, but never stays listed.
  ASSERT_TRUE(testutil::Eventually([] {
    const auto still = plg::plgbase::PlugsStillClosing();
    return still.size() == 1 && still[0].id == "held";
  }));
  EXPECT_EQ(plg::plgbase::PlugsStillClosing()[0].type, "test.heldclose");

  // The application logger queues records for its own thread: what the report logs is
  // written once it returns.
  auto logger = goutils::utils::NewSafeLogger(1024);
  auto writer = std::make_shared<KeepingWriter>();
  logger->AddWriter(writer);
  goutils::utils::SetLogger(logger);
  LogOverdueClose(std::chrono::seconds(30));
  EXPECT_THAT(writer->Lines(), ElementsAre("STATE|closing took over 30 s: exiting",
                                           "STATE|[held] still closing, type:test.heldclose"));
  EXPECT_EQ(writer->Closes(), 1);

  CloseGate().Open();
  closing.join();
  EXPECT_THAT(plg::plgbase::PlugsStillClosing(), IsEmpty());
}

// The main sequence of a process with no hooks, then the report: the application logger is
// closed by then, and the lines go to standard error instead of being refused.
[[noreturn]] void RunThenReportOverdue(const std::filesystem::path& dir) {
  std::filesystem::current_path(dir);  // the sequence makes its folders in the working one
  (void)Run();                         // no hold is taken, so it closes at once
  LogOverdueClose(std::chrono::seconds(30));
  std::fflush(nullptr);
  std::_Exit(0);
}

TEST(OverdueCloseDeathTest, AfterTheLoggerClosedTheLinesGoToStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testutil::TempFolder dir;
  EXPECT_EXIT(RunThenReportOverdue(dir.Dir()), ::testing::ExitedWithCode(0),
              "closing took over 30 s: exiting");
}

}  // namespace
}  // namespace myproj::prjconf
