// The object pool's loads: full and delta lists from a local HTTP server, the local file as
// fallback and cache (mode 0600), refused lists, the sweep, and what Close ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"
#include "goutils/utils/escape.h"
#include "obj_pool_fixture.h"
#include "ostrel/timeutil.h"
#include "url_fixture.h"

namespace plg::plgutils {
namespace {

using namespace std::chrono_literals;
using testing::PoolFixture;

class ObjPoolLoadTest : public PoolFixture {
 protected:
  void StartUrl(const std::string& path, const std::string& local = "") {
    if (!local.empty()) {
      std::ofstream(Path("objects.json"), std::ios::binary | std::ios::trunc) << local;
    }
    pool_ = std::make_shared<ObjStoragePlg>("pool-load");
    pool_->ConfigClock(clock_, patrol_.get());
    ASSERT_FALSE(pool_->ReloadConf(
        testing::Doc(ostrel::Sprintf(R"({"url":"%s","local-file":"%s","allow-insecure-url":1})",
                                     web_.Url(path), Path("objects.json")))));
  }
  std::string State(const std::string& id) {
    auto p = pool_->checkGetPojo(id, false);
    return p ? std::to_string(p->State.load()) : "-";
  }

  testing::UrlFixture web_;
};

TEST_F(ObjPoolLoadTest, FullListIsCachedOwnerOnlyAndReplacesThePool) {
  web_.Set("/full", R"({"list":[{"id":"a","data":{"user":"u1"}},{"id":"b","num":3},{"num":1}]})");
  StartUrl("/full");
  EXPECT_EQ(pool_->ObjectCount(), 2);
  const std::string file = Path("objects.json");
  EXPECT_EQ(testutil::ReadWholeFile(file),
            R"({"list":[{"id":"a","data":{"user":"u1"}},{"id":"b","num":3},{"num":1}]})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(pool_->LastReloadMsg().find("成功加载:2, 有效账号:2"), std::string::npos)
      << pool_->LastReloadMsg();
  auto b = pool_->checkGetPojo("b", false);
  EXPECT_EQ(b->Num.load(), 3);

  // Without the marker every load is full: "a" is leased and stays with state 0, "b" goes.
  PastWindow();
  EXPECT_EQ(Get("s1", R"(,"id":"a")"), "a");
  web_.Set("/full", R"([{"id":"c","data":"{\"k\":1}"}])");
  pool_->ReloadData(false);
  EXPECT_EQ(State("a"), "0");
  EXPECT_EQ(State("b"), "-");
  auto c = pool_->checkGetPojo("c", false);
  ASSERT_TRUE(c->GetObjectData());
  EXPECT_EQ(c->GetObjectData()->AsInt64("k", 0), 1);
  EXPECT_EQ(Get("s2", R"(,"id":"a")"), "!获取失败:对象");

  // The same body again loads from the file's contents and writes nothing.
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - 1h);
  const auto before = std::filesystem::last_write_time(file);
  pool_->ReloadData(true);
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
}

TEST_F(ObjPoolLoadTest, DeltaUrlCarriesTheLastLoadTime) {
  web_.Set("/delta", R"([{"id":"a"}])");
  StartUrl("/delta?since=$lastuptime$&again=$lastuptime$");
  EXPECT_EQ(pool_->LastReloadUrl(),
            web_.Url("/delta?since=1980-01-01+00%3A00%3A00&again=1980-01-01+00%3A00%3A00"));
  const ostrel::Time first = clock_.Now().Local();
  clock_.Advance(5min);
  web_.Set("/delta", R"([{"id":"b"}])");
  pool_->ReloadData(false);
  const std::string stamp =
      goutils::utils::EscapeExUrl(ostrel::DateTimeString2(first.Add(-60s)), 3);
  EXPECT_EQ(pool_->LastReloadUrl(), web_.Url("/delta?since=" + stamp + "&again=" + stamp));
  // A delta load adds and keeps what it does not name.
  EXPECT_EQ(State("a"), "1");
  EXPECT_EQ(State("b"), "1");
  EXPECT_EQ(web_.Hits("/delta"), 2);
}

TEST_F(ObjPoolLoadTest, FetchFailureFallsBackToTheLocalFile) {
  StartUrl("/missing", R"([{"id":"local1"},{"id":"local2"}])");
  EXPECT_EQ(pool_->ObjectCount(), 2);
  EXPECT_NE(pool_->LastWarn().find("获取数据异常:"), std::string::npos) << pool_->LastWarn();
  EXPECT_NE(pool_->LastWarn().find("url:" + web_.Url("/missing")), std::string::npos);
}

TEST_F(ObjPoolLoadTest, PlainHttpNeedsToBeAllowed) {
  web_.Set("/full", R"([{"id":"remote"}])");
  std::ofstream(Path("objects.json")) << R"([{"id":"local"}])";
  pool_ = std::make_shared<ObjStoragePlg>("pool-https");
  pool_->ConfigClock(clock_, patrol_.get());
  ASSERT_FALSE(pool_->ReloadConf(testing::Doc(ostrel::Sprintf(
      R"({"url":"%s","local-file":"%s"})", web_.Url("/full"), Path("objects.json")))));
  EXPECT_EQ(web_.Hits("/full"), 0);
  EXPECT_EQ(State("local"), "1");
  EXPECT_NE(pool_->LastWarn().find("https"), std::string::npos) << pool_->LastWarn();
}

TEST_F(ObjPoolLoadTest, RefusedListsChangeNothing) {
  web_.Set("/full", R"([{"id":"a"}])");
  StartUrl("/full");
  struct Case {
    const char* body;
    const char* warn;
  };
  const Case cases[] = {
      {R"({"code":-1,"msg":"source down"})", "source down"},
      {R"({"code":0})", "list为nil, 忽略加载"},
      {R"({"list":{"id":"x"}})", "list非法的数组对象, 忽略加载"},
      {R"(not json)", "数据解析异常:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    web_.Set("/full", c.body);
    pool_->ReloadData(true);
    EXPECT_NE(pool_->LastWarn().find(c.warn), std::string::npos) << pool_->LastWarn();
    EXPECT_EQ(State("a"), "1");
    EXPECT_EQ(testutil::ReadWholeFile(Path("objects.json")), R"([{"id":"a"}])");
  }
}

TEST_F(ObjPoolLoadTest, EmptyFullListSweepsEverythingButLeases) {
  web_.Set("/full", R"([{"id":"a"},{"id":"b"}])");
  StartUrl("/full");
  PastWindow();
  EXPECT_EQ(Get("s1", R"(,"id":"b")"), "b");
  web_.Set("/full", "[]");
  pool_->ReloadData(true);
  EXPECT_EQ(State("a"), "-");
  EXPECT_EQ(State("b"), "0");
  EXPECT_EQ(testutil::ReadWholeFile(Path("objects.json")), R"([{"id":"a"},{"id":"b"}])");
  EXPECT_EQ(Ping("s1", "b"), "对象不可用, b");
  Release("s1", "b");
  EXPECT_EQ(pool_->OnlineCnt(), 0);
}

TEST_F(ObjPoolLoadTest, CloseStopsTheScheduleAndWithdrawsThePaths) {
  goutils::gohttp::CheckDefaultHttpServeMux();
  goutils::gohttp::testing::TestServer server(nullptr);
  web_.Set("/full", R"([{"id":"a"}])");
  web_.Set("/control", R"([{"id":"c"}])");
  auto scheduled = [&](const std::string& name, const std::string& path,
                       const std::string& prefix) {
    auto pool = std::make_shared<ObjStoragePlg>(name);
    pool->ConfigClock(clock_, patrol_.get());
    EXPECT_FALSE(pool->ReloadConf(testing::Doc(ostrel::Sprintf(
        R"({"url":"%s","allow-insecure-url":1,"api-prefix":"%s","reload-cron-exp":"*/20 * * * * *"})",
        web_.Url(path), prefix))));
    return pool;
  };
  pool_ = scheduled("pool-close", "/full", "/closing");
  // The same schedule on the same clock, left open: its load shows when the moved clock
  // has been acted on.
  auto control = scheduled("pool-control", "/control", "/control");
  EXPECT_TRUE(Logged("定时任务开启，下次执行时间:"));
  EXPECT_EQ(goutils::gohttp::testing::Curl({server.Url("/closing/get")}).code, 200);
  (void)pool_->Close();  // always succeeds
  const int hits = web_.Hits("/full");
  const int control_hits = web_.Hits("/control");
  clock_.Advance(1min);
  ASSERT_TRUE(testutil::Eventually([&] { return web_.Hits("/control") > control_hits; }));
  EXPECT_EQ(web_.Hits("/full"), hits);
  EXPECT_EQ(goutils::gohttp::testing::Curl({server.Url("/closing/get")}).code, 404);
  (void)control->Close();  // always succeeds
}

}  // namespace
}  // namespace plg::plgutils
