// The program's start-up pieces: the process variable file, the console declaration and the
// application close wait group.
#include <gtest/gtest.h>

#include <thread>

#include "MyProj/PrjConf/app_run.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/factory_vars.h"
#include "ostrel/log_shim.h"
#include "testutil/files.h"
#include "testutil/threads.h"

namespace myproj::prjconf {
namespace {

class AppVarsFileTest : public testutil::TempFolderTest {
 protected:
  void SetUp() override {
    ostrel::SetLogOutputFunc([this](int, ostrel::LogLevel, std::string_view, std::string_view t) {
      std::lock_guard lock(mu_);
      lines_ += std::string(t) + "\n";
    });
  }
  void TearDown() override { ostrel::SetLogOutputFunc(ostrel::DefaultLogOutput); }
  std::string Write(std::string_view name, std::string_view text) {
    const std::string path = Path(name);
    std::ofstream(path) << text;
    return path;
  }
  static std::string Var(const std::string& name) {
    auto [found, value] = goutils::utils::InvokeFactoryVarFunc(ostrel::Value(name));
    return found ? value.AsString() : "<none>";
  }
  std::string Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::mutex mu_;
  std::string lines_;
};

TEST_F(AppVarsFileTest, EachMemberBecomesAVariableHoldingItsText) {
  const std::string file = Write("appvars.json", R"({"av-host":"caster.example","av-port":2101,
    "av-obj":{"a":[1,2]},"av-password":"pw-123","av-skip":"x"})");
  LoadAppVarsFromFile(file,
                      [](std::string_view name, std::string_view) { return name != "av-skip"; });
  EXPECT_EQ(Var("av-host"), "caster.example");
  EXPECT_EQ(Var("av-port"), "2101");
  auto [obj, err] = myproj::wrapper::NewSVFromBuf(Var("av-obj"));
  ASSERT_FALSE(err) << Var("av-obj");
  EXPECT_EQ(obj->AsJSONStringEx(false, false), R"({"a":[1,2]})");
  EXPECT_EQ(Var("av-password"), "pw-123") << "the variable keeps its value";
  EXPECT_EQ(Var("av-skip"), "<none>");
  const std::string lines = Lines();
  EXPECT_NE(lines.find("appconf:av-host=caster.example"), std::string::npos) << lines;
  EXPECT_NE(lines.find("appconf:av-password=****"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("pw-123"), std::string::npos) << lines;
}

TEST_F(AppVarsFileTest, MalformedFileRegistersNothing) {
  const std::string file = Write("bad.json", R"({"av-bad": )");
  LoadAppVarsFromFile(file, nullptr);
  EXPECT_EQ(Var("av-bad"), "<none>");
  EXPECT_NE(Lines().find("非法的配置文件:"), std::string::npos) << Lines();
  EXPECT_NE(Lines().find(file), std::string::npos);
  LoadAppVarsFromFile(Write("scalar.json", "42"), nullptr);
  LoadAppVarsFromFile(Path("missing.json"), nullptr);
}

TEST(ConsoleDeclarationTest, TheAddressIsAJsonStringWhateverItHolds) {
  for (std::string_view addr : {":8081", "127.0.0.1:0", R"(a"b\c)", ""}) {
    auto [doc, err] = myproj::wrapper::NewSVFromBuf(ConsoleDeclaration(addr));
    ASSERT_FALSE(err) << addr;
    EXPECT_EQ(doc->StringByName("id", ""), "webctrl");
    EXPECT_EQ(doc->StringByName("type", ""), "net.http.plgctrl");
    EXPECT_EQ(doc->AsInt64("changedlst", 1), 0);
    EXPECT_EQ(doc->StringByPath("conf.addr", "?"), addr);
    EXPECT_EQ(doc->StringByPath("conf.webrootpath", ""), "webroot/");
    EXPECT_EQ(doc->StringByPath("conf.ratelimit", ""), "0/0");
    EXPECT_EQ(doc->StringByPath("conf.ratelimit-per", ""), "0/0");
  }
}

TEST(AppCloseWgTest, WaitEndsWhenTheHoldsAreGoneOrTheExitIsRequested) {
  AppCloseWgAdd(1);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    AppCloseWgWait();
    done = true;
  });
  AppCloseWgDone();
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(AppExitRequested());
  // A hold that nobody releases (the start-up's) ends only by the request.
  AppCloseWgAdd(1);
  done = false;
  std::thread held([&] {
    AppCloseWgWait();
    done = true;
  });
  RequestAppExit();
  held.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(AppExitRequested());
}

}  // namespace
}  // namespace myproj::prjconf
