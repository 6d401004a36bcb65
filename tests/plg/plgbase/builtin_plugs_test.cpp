// Tests of the plug-in base and the built-in plug-ins: hello, the file loader (in a child
// process, as it reads the command line) and the request bridges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "MyProj/wrapper/supervalue.h"
#include "endpoint_test_util.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/factory/factory.h"
#include "ostrel/numconv.h"
#include "plg/plgbase/app_vars.h"
#include "plg/plgbase/hello_plg.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/register.h"
#include "plg/plgbase/registry.h"
#include "plg/plgbase/request_bridge.h"
#include "testutil/threads.h"

namespace plg::plgbase::testing {
namespace {

using myproj::wrapper::SuperValue;
using ostrel::Value;
using ::testing::ElementsAre;

SVRef Conf(std::string_view json) {
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(json);
  return err ? nullptr : std::make_shared<SuperValue>(std::move(*doc));
}

class BuiltinTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    RegisterPlgBase();
    RegisterCapPlugTypes();
  }
};

TEST_F(BuiltinTest, PlgBaseEndpointsAndRelease) {
  auto base = std::make_shared<PlgBase>("b");
  EXPECT_EQ(base->ReloadStatusOConf(nullptr, {}), nullptr);
  EXPECT_EQ(base->StatusOutputEx(), nullptr);
  EXPECT_EQ(base->ReloadInputConf(nullptr, nullptr), nullptr);
  ASSERT_NE(base->InputEx(), nullptr);
  EXPECT_EQ(base->RealPlg(), base);
  EXPECT_EQ(base->ReloadOutputConf(Conf(R"("t.x")")), nullptr);
  EXPECT_EQ(base->ReloadStatusConf(Conf(R"("t.y")")), nullptr);
  EXPECT_EQ(base->ReloadStatusOConf(Conf(R"({"id":"t.z"})"), {}), nullptr);

  const std::uint32_t dna = base->CheckDNA();
  EXPECT_NE(dna, 0u);
  base->SetPlugID("renamed");
  EXPECT_EQ(base->PlugDNA(), dna);
  EXPECT_EQ(base->String(), "renamed");

  std::vector<int> order;
  base->AddCloseFunc([&] { order.push_back(1); });
  base->AddCloseFunc([&] { order.push_back(2); });
  auto input = base->InputEx();
  EXPECT_EQ(base->Close(), nullptr);
  EXPECT_THAT(order, ElementsAre(1, 2));
  EXPECT_TRUE(base->IsRelease());
  EXPECT_EQ(base->GetReleaseFlag(), 1);
  EXPECT_EQ(input->ReleaseFlag(), 1);
  EXPECT_EQ(base->InputEx(), nullptr);
  EXPECT_EQ(base->OutputEx(), nullptr);
  EXPECT_EQ(base->StatusOutputEx(), nullptr);
  EXPECT_NE(base->StatusEx(), nullptr);  // the status endpoint is not touched
  base->Release();                       // twice is harmless
}

// Every plug-in logs through the base: the unleveled pair always, the leveled pair from the
// display level up; the list, while it exists, keeps the same masked texts.
TEST_F(BuiltinTest, PlugInMessagesAreLoggedAndListedFromTheDisplayLevelUp) {
  auto base = std::make_shared<PlgBase>("b");
  const std::size_t before = log_->Lines().size();
  base->LogWarnMessage("no list %s", "yet");
  EXPECT_EQ(base->MsgList(), nullptr);
  base->Messages().Ensure();
  base->Messages().SetShowLvl(2);
  EXPECT_EQ(base->MsgShowLvl(), 2);
  base->LogInfoMessage(1, "low %d", 1);
  base->LogWarnMessage(1, "low %d", 2);
  base->LogInfoMessage(2, "at %s token=%s", "two", "t0k");
  base->LogWarnMessage(3, "above");
  base->LogInfoMessage("unleveled %d", 5);

  const std::vector<std::string> lines = log_->Lines();
  EXPECT_THAT(
      std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
      ElementsAre("b|no list yet", "b|at two token=****", "b|above", "b|unleveled 5"));
  std::vector<std::string> listed;
  base->MsgList()->Range([&](const ostrel::Args& e) {
    const std::string text = ostrel::GetStrValue(e.at(0), "");
    listed.push_back(text.substr(text.find(']') + 1));  // after "[<local time>]"
    return true;
  });
  EXPECT_THAT(listed, ElementsAre("at two token=****", "above", "unleveled 5"));
}

TEST_F(BuiltinTest, HelloPlugin) {
  Loaded res = Load(R"({"id":"h","type":"plg.hello","conf":{}})");
  ASSERT_EQ(res.err, "");
  auto hello = std::dynamic_pointer_cast<HelloPlg>(res.obj);
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->GetPlugID(), "h");
  EXPECT_EQ(hello->DoStatusRequestRequest({}), Value("hello world"));
  ASSERT_EQ(Load(R"({"id":"h","type":"plg.hello","conf":{"again":1}})").obj, hello);
  hello->LogInfoMessage("n=%d pass=%s", 3, "pw");
  ASSERT_NE(hello->MsgList(), nullptr);
  EXPECT_EQ(hello->MsgList()->Count(), 1);
  EXPECT_THAT(log_->Lines().back(), ::testing::StrEq("h|n=3 pass=****"));

  const std::int32_t before = GetPlgAliveObjectCnt();
  ASSERT_EQ(Load(R"({"id":"h","type":"NONE"})").err, "");
  EXPECT_EQ(hello->MsgList(), nullptr);
  EXPECT_TRUE(hello->IsRelease());
  hello.reset();
  res.obj.reset();
  // The patrol task lets go of its item once it has applied the removal.
  EXPECT_TRUE(testutil::Eventually([&] { return GetPlgAliveObjectCnt() == before - 1; }));
}

// The file loader reads the real command line, so it runs in a child process of this test
// executable started with the arguments of each case.
TEST(FileLoaderChild, Run) {
  if (std::getenv("PEX_FILELOADER_CHILD") == nullptr) GTEST_SKIP() << "run by FileLoader tests";
  RegisterPlgBase();
  RegisterTestPlugTypes();
  (void)PlgCheckReloadFromJSONStr(R"({"id":"fl","type":"plg.fileloader"})");
  if (std::getenv("PEX_FILELOADER_TWO") != nullptr) {
    (void)PlgCheckReloadFromJSONStr(R"({"id":"fl2","type":"plg.fileloader"})");
  }
  std::string loaded;
  for (const char* id : {"a", "b"})
    if (FindPluginByID(id)) loaded += id;
  int confs = 0;
  for (const std::string& line : TheJournal().Take())
    confs += line.starts_with("conf#");
  (void)PlgCheckReloadFromJSONStr(R"({"id":"fl","type":"NONE"})");
  std::string kept;
  for (const char* id : {"a", "b"})
    if (FindPluginByID(id)) kept += id;
  std::printf("RESULT loaded=%s confs=%d configfile=%s kept=%s\n", loaded.c_str(), confs,
              ReplacePlaceholderForFileName("$configfile$").c_str(), kept.c_str());
}

TEST_F(BuiltinTest, FileLoaderReadsTheCommandLine) {
  const std::string file = (dir_ / "decls.json").string();
  std::ofstream(file) << R"([{"id":"a","type":"test.a"},{"id":"b","type":"test.a"}])";
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  struct Case {
    std::string args;
    bool two;
    std::string want;
  } cases[] = {
      {"", false, "loaded= confs=0 configfile= kept="},
      {"-config-file " + file, false, "loaded=ab confs=2 configfile=" + file + " kept=ab"},
      {"-ewsaddr :9000 -config-file " + file, false,
       "loaded=ab confs=2 configfile=" + file + " kept=ab"},
      {"-ewsaddr=:9000 -config-file=" + file, false,
       "loaded=ab confs=2 configfile=" + file + " kept=ab"},
      {"-config-file " + file, true, "loaded=ab confs=4 configfile=" + file + " kept=ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The child runs the one test whatever shard of the program this is.
    const std::string cmd = std::string("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX ") +
                            "PEX_FILELOADER_CHILD=1 " + (c.two ? "PEX_FILELOADER_TWO=1 " : "") +
                            self + " --gtest_filter=FileLoaderChild.Run " + c.args + " 2>/dev/null";
    FILE* out = ::popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, out) != nullptr)
      text += buf;
    EXPECT_EQ(::pclose(out), 0) << text;
    const std::size_t at = text.find("RESULT ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at + 7, text.find('\n', at) - at - 7), c.want);
  }
}

// Answers {"echo": v}; v "err" fails, v "slow" waits for the gate first.
class EchoService final : public ostrel::Object, public goutils::utils::IRequestIntf {
 public:
  Value DoRequest(const ostrel::Args& args) override {
    calls++;
    auto request = args.empty() ? nullptr : args.front().As<SuperValue>();
    const std::string v = request ? request->StringByName("v", "") : "";
    seen_uuid = seen_uuid || (request && request->Exists("__request_uuid"));
    if (v == "err") return Value(ostrel::NewError("svc failed"));
    if (v == "slow") gate.Wait();
    auto doc = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
    doc->SetKeyValue("echo", v);
    return Value(doc);
  }
  std::atomic<int> calls{0};
  std::atomic<bool> seen_uuid{false};
  testutil::Gate gate;
};

class BridgeTest : public BuiltinTest {
 protected:
  void SetUp() override {
    BuiltinTest::SetUp();
    static std::once_flag once;
    std::call_once(once, [] {
      (void)ostrel::factory::RegisterCreateFunc("test.echo", [](const ostrel::Args&) {
        return ostrel::Result<Value>{Value(std::make_shared<EchoService>()), nullptr};
      });
    });
    for (const char* decl :
         {R"({"id":"reqbus","type":"cap.centre"})", R"({"id":"respbus","type":"cap.centre"})",
          R"({"id":"svc","type":"test.echo"})", kImpl, kFrom}) {
      ASSERT_EQ(Load(decl).err, "") << decl;
    }
    impl_ = std::dynamic_pointer_cast<RequestImplExPlg>(FindPluginByID("impl"));
    svc_ = std::dynamic_pointer_cast<EchoService>(FindPluginByID("svc"));
    ASSERT_NE(impl_, nullptr);
  }
  Value Request(std::string_view v, int timeout = 30) {
    auto doc = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
    doc->SetKeyValue("v", v);
    return impl_->DoRequest({Value(doc), Value(timeout)});
  }
  static std::string Text(const Value& v) {
    if (v.kind() == ostrel::Kind::Error) return "error:" + ostrel::ErrText(v.AsError());
    auto doc = v.As<SuperValue>();
    return doc ? doc->AsJSONStringEx(false, false) : "?";
  }

  static constexpr const char* kImpl =
      R"({"id":"impl","type":"plg.request.impl.ex","conf":{"req-plg":{"id":"reqbus","topic":"req"},
          "resp-plg":{"id":"respbus","topic":"resp"}}})";
  static constexpr const char* kFrom =
      R"({"id":"from","type":"plg.request.from.ex","conf":{"req-plg":{"id":"reqbus","topic":"req"},
          "resp-plg":{"id":"respbus","topic":"resp"},"impl-plg":"svc"}})";
  std::shared_ptr<RequestImplExPlg> impl_;
  std::shared_ptr<EchoService> svc_;
};

TEST_F(BridgeTest, RequestsTravelAndComeBackTagged) {
  auto doc = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
  doc->SetKeyValue("v", "x");
  Value resp = impl_->DoRequest({Value(doc)});
  EXPECT_EQ(Text(resp), R"({"echo":"x"})");  // "__request_uuid" taken off
  EXPECT_THAT(doc->StringByName("__request_uuid", ""), ::testing::MatchesRegex("impl_[0-9]+"));
  EXPECT_FALSE(svc_->seen_uuid) << "the implementing plug-in sees the request without its id";

  EXPECT_EQ(Text(Request("err")), R"({"__resp_raw_err":"svc failed"})");
  EXPECT_EQ(Text(impl_->DoRequest({Value("not a document")})), "error:非法的参数");
}

TEST_F(BridgeTest, ConcurrentRequestsGetTheirOwnAnswers) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 20; i++) {
        const std::string v = ostrel::Sprintf("%d-%d", t, i);
        EXPECT_EQ(Text(Request(v)), ostrel::Sprintf(R"({"echo":"%s"})", v));
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(svc_->calls, 160);
}

TEST_F(BridgeTest, ALateResponseIsDroppedAfterTheTimeOut) {
  ostrel::ManualClock clock(ostrel::Time::Unix(1700000000, 0));
  impl_->SetClock(clock);
  Value resp;
  std::thread waiter([&] { resp = Request("slow", 2); });
  ASSERT_TRUE(testutil::Eventually([&] { return svc_->calls == 1; }));
  {
    testutil::ClockPump pump(clock, std::chrono::milliseconds(100));
    waiter.join();
  }
  EXPECT_EQ(Text(resp), "error:等待响应超时");
  svc_->gate.Open();  // the late response arrives and is dropped
  impl_->SetClock(ostrel::SystemClock());
  EXPECT_EQ(Text(Request("next")), R"({"echo":"next"})");
}

TEST_F(BridgeTest, ARedeclaredBridgeAnswersOnce) {
  ASSERT_EQ(Load(R"({"id":"from","type":"NONE"})").err, "");
  ASSERT_EQ(Load(kFrom).err, "");
  EXPECT_EQ(Text(Request("once")), R"({"echo":"once"})");
  EXPECT_TRUE(testutil::Eventually([&] { return svc_->calls >= 1; }));
  EXPECT_EQ(svc_->calls, 1);
}

TEST_F(BridgeTest, StatusAnswers) {
  auto query = [](const char* type) {
    auto doc = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
    doc->SetKeyValue("type", type);
    return ostrel::Args{Value(doc)};
  };
  EXPECT_EQ(Text(impl_->DoStatusRequestRequest(query("1"))), "[]");
  EXPECT_NE(impl_->DoStatusRequestRequest(query("98")).As<goutils::utils::SyncCycleList>(),
            nullptr);
  EXPECT_THAT(Text(impl_->DoStatusRequestRequest(query("99"))),
              ::testing::MatchesRegex(R"(\{"now":"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}"\})"));
  Value page = impl_->DoStatusRequestRequest(query("0"));
  ASSERT_EQ(page.kind(), ostrel::Kind::Bytes);
  EXPECT_EQ(page.AsBytes().str(),
            "<div><a href=\"status?type=99\">status</a></div>\n"
            "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>\n"
            "<div><a href=\"status?type=1&n=100&searchval=\">lst</a></div>\n");
  EXPECT_EQ(Text(impl_->DoStatusRequestRequest({})), "error:非法的参数");
}

}  // namespace
}  // namespace plg::plgbase::testing
