// The object pool's leases: the selection order, block times, the start-up window, pings,
// releases, the offline patrol, daily statistics and concurrent sessions.
#include "plg/plgutils/obj_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "goutils/utils/timefmt.h"
#include "obj_pool_fixture.h"
#include "ostrel/mutex.h"

namespace plg::plgutils {
namespace {

using namespace std::chrono_literals;
using myproj::wrapper::SuperValue;
using testing::PoolFixture;

class ObjPoolTest : public PoolFixture {};

// One step of a selection case: a get (want: the id leased, "!" and the error), a release
// of the object `want` (extra: more release keys) or moving the clock on (secs).
struct Step {
  char op;  // 'g' get, 'r' release, 'a' advance
  std::string sid;
  std::string extra;
  std::string want;
  int secs = 0;
};

struct SelectionCase {
  const char* name;
  const char* rows;
  std::vector<Step> steps;
};

TEST_F(ObjPoolTest, SelectionOrder) {
  const SelectionCase cases[] = {
      {"smaller id first among equals",
       R"([{"id":"b"},{"id":"a"}])",
       {{'g', "s1", "", "a"}, {'g', "s2", "", "b"}, {'g', "s3", "", "!没有可用账号"}}},
      {"leased an hour ago before a minute ago",
       R"([{"id":"x"},{"id":"y"}])",
       {{'g', "s1", "", "x"},
        {'r', "s1", "", "x"},
        {'a', "", "", "", 3540},
        {'g', "s2", "", "y"},
        {'r', "s2", "", "y"},
        {'a', "", "", "", 60},
        {'g', "s3", "", "x"}}},
      {"match text: containing objects first, others excluded",
       R"([{"id":"m0"},{"id":"m1","matchpartial":"xaby"},{"id":"m2","matchpartial":"xyz"}])",
       {{'g', "s1", R"(,"match":"ab")", "m1"},
        {'g', "s2", R"(,"match":"ab")", "m0"},
        {'g', "s3", R"(,"match":"ab")", "!没有可用账号"},
        {'g', "s4", "", "m2"}}},
      {"num 0 unlimited, 2 twice, negative never",
       R"([{"id":"n0","num":0},{"id":"n2","num":2},{"id":"nn","num":-1}])",
       {{'g', "a", R"(,"id":"n2")", "n2"},
        {'g', "b", R"(,"id":"n2")", "n2"},
        {'g', "c", R"(,"id":"n2")", "!获取失败:对象"},
        {'g', "d", R"(,"id":"nn")", "!获取失败:对象"},
        {'g', "e", "", "n0"},
        {'g', "f", "", "n0"},
        {'g', "g", "", "n0"}}},
      {"a blocked object is skipped by selection, leased by id",
       R"([{"id":"k1"},{"id":"k2"}])",
       {{'g', "s1", "", "k1"},
        {'r', "s1", R"(,"reason":"x[不可用]")", "k1"},
        {'a', "", "", "", 3600},
        {'g', "s2", "", "k2"},
        {'r', "s2", R"(,"reason":"[不可用]","block-secs":-1)", "k2"},
        {'g', "s3", "", "k1"},
        {'r', "s3", R"(,"reason":"[不可用]")", "k1"},
        {'g', "s4", "", "!没有可用账号"},
        {'g', "s5", R"(,"id":"k1")", "k1"},
        {'r', "s5", R"(,"block-secs":0)", "k1"},
        {'g', "s6", "", "k1"}}},
      {"request user recency",
       R"([{"id":"o1"},{"id":"o2"},{"id":"o3"}])",
       {{'g', "s1", R"(,"id":"o1","requestuser":"u")", "o1"},
        {'r', "s1", "", "o1"},
        {'g', "s2", R"(,"id":"o1","requestuser":"v")", "o1"},
        {'r', "s2", "", "o1"},
        {'g', "s3", R"(,"id":"o2","requestuser":"u")", "o2"},
        {'r', "s3", "", "o2"},
        {'g', "t1", R"(,"requestuser":"u")", "o3"},
        {'g', "t2", R"(,"requestuser":"u")", "o2"},
        {'g', "t3", R"(,"requestuser":"u")", "o1"}}},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.rows);
    PastWindow();
    for (const Step& s : c.steps) {
      switch (s.op) {
        case 'g':
          EXPECT_EQ(Get(s.sid, s.extra), s.want) << s.sid;
          break;
        case 'r':
          Release(s.sid, s.want, s.extra);
          break;
        default:
          clock_.Advance(std::chrono::seconds(s.secs));
      }
    }
    (void)pool_->Close();  // always succeeds
    pool_.reset();
  }
}

TEST_F(ObjPoolTest, ResetRequestUsersEndsTheRecencyPreference) {
  Start(R"([{"id":"o1"},{"id":"o2"}])");
  PastWindow();
  EXPECT_EQ(Get("s1", R"(,"id":"o1","requestuser":"u")"), "o1");
  Release("s1", "o1");
  EXPECT_EQ(Get("s2", R"(,"requestuser":"u")"), "o2");
  Release("s2", "o2");
  // Both rings hold u as their newest user: the lease time decides, then the id.
  clock_.Advance(1s);
  EXPECT_EQ(Get("s3", R"(,"requestuser":"u")"), "o1");
  Release("s3", "o1");
  // After a reset only the lease times count: o2 was leased before o1.
  for (const auto& p : {pool_->checkGetPojo("o1", false), pool_->checkGetPojo("o2", false)})
    p->RequestUserlst->Reset();
  clock_.Advance(1s);
  EXPECT_EQ(Get("s4", R"(,"requestuser":"u")"), "o2");
}

TEST_F(ObjPoolTest, LoadsThatAddOrRemoveObjectsKeepTheLeaseTimes) {
  Start(R"([{"id":"a"},{"id":"b"}])");
  PastWindow();
  EXPECT_EQ(Get("s1"), "a");
  Release("s1", "a");
  clock_.Advance(60s);
  EXPECT_EQ(Get("s2"), "b");
  Release("s2", "b");
  clock_.Advance(60s);
  EXPECT_EQ(Get("s3"), "a");  // leased longer ago than b
  Release("s3", "a");
  clock_.Advance(60s);
  // Now b was leased before a; adding c must not forget either lease time.
  EXPECT_EQ(pool_->ReloadDatalist(R"({"code":0,"list":[{"id":"a"},{"id":"b"},{"id":"c"}]})", true),
            3);
  EXPECT_EQ(Get("s4"), "c");  // never leased
  Release("s4", "c");
  clock_.Advance(60s);
  EXPECT_EQ(Get("s5"), "b");
  Release("s5", "b");
  // A removed object that comes back is a new one, never leased.
  EXPECT_EQ(pool_->ReloadDatalist(R"({"code":0,"list":[{"id":"b"},{"id":"c"}]})", true), 2);
  EXPECT_EQ(pool_->ReloadDatalist(R"({"code":0,"list":[{"id":"b"},{"id":"c"},{"id":"z"}]})", true),
            3);
  EXPECT_EQ(Get("s6"), "z");
}

TEST_F(ObjPoolTest, StartupWindowRefusesGetsAndReattachesPings) {
  auto fresh = std::make_shared<ObjStoragePlg>("unconfigured");
  auto doc = std::make_shared<SuperValue>(testing::Doc(R"({"sessionid":"s","id":"a"})"));
  EXPECT_FALSE(fresh->OperaAction(1, {ostrel::Value(doc)})) << "before the first configuration";

  Start(R"([{"id":"a"},{"id":"b","num":1}])");
  EXPECT_EQ(Get("s1"), "!首次启动60秒内无法获取对象, 请稍等");
  EXPECT_EQ(Ping("old", "a"), "");  // re-attaches
  EXPECT_EQ(pool_->OnlineCnt(), 1);
  EXPECT_EQ(Ping("old", "a"), "");  // refreshes
  EXPECT_EQ(Ping("x", "missing"), "对象不存在, missing");
  PastWindow();
  EXPECT_EQ(Ping("other", "b"), "SESSION已经下线, b:other");
  EXPECT_EQ(Get("old"), "![old]已经获取了一个对象，SESSIONID是否重复?");
  EXPECT_EQ(Get("s1"), "b");
  EXPECT_EQ(pool_->OnlineCnt(), 2);
}

TEST_F(ObjPoolTest, ReleaseUnderTheWrongObjectFreesOnlyTheSessionId) {
  Start(R"([{"id":"a"},{"id":"b"}])");
  PastWindow();
  EXPECT_EQ(Get("s1", R"(,"id":"a")"), "a");
  Release("s1", "b");
  EXPECT_TRUE(Logged("释放异常, err: s1不在对象Session列表b中"));
  Release("s1", "nope");
  EXPECT_TRUE(Logged("未查询到指定对象[nope]信息"));
  // The session id is free again; "a" keeps its lease until released.
  EXPECT_EQ(Get("s1"), "b");
  EXPECT_EQ(pool_->checkGetPojo("a", false)->UsageNum.load(), 1);
  EXPECT_EQ(pool_->OnlineCnt(), 2);
}

TEST_F(ObjPoolTest, PatrolReleasesSilentSessions) {
  Start(R"([{"id":"a"},{"id":"b"}])");
  PastWindow();
  EXPECT_EQ(Get("quiet", R"(,"id":"a")"), "a");
  EXPECT_EQ(Get("talks", R"(,"id":"b")"), "b");
  clock_.Advance(30s);
  EXPECT_EQ(Ping("talks", "b"), "");
  clock_.Advance(31s);     // quiet: 61 s without a ping; talks: 31 s
  pool_->PatrolOffline();  // one patrol run; its releases go to the default workers
  ASSERT_TRUE(testutil::Eventually([&] { return pool_->OnlineCnt() == 1; }));
  auto a = pool_->checkGetPojo("a", false);
  ostrel::ReaderLock lock(a->lk);
  EXPECT_TRUE(a->SessionMap.empty());
  EXPECT_NE(a->ReleaseReason.find(":超时未收到PING"), std::string::npos) << a->ReleaseReason;
  EXPECT_TRUE(a->BlockT.IsZero());
  EXPECT_EQ(pool_->checkGetPojo("b", false)->UsageNum.load(), 1);
}

TEST_F(ObjPoolTest, DailyStatistics) {
  Start(R"([{"id":"a"},{"id":"b"}])");
  PastWindow();
  pool_->checkStat();
  EXPECT_EQ(pool_->MaxOnline(), 0);
  EXPECT_EQ(Get("s1"), "a");
  EXPECT_EQ(Get("s2"), "b");
  Ping("s1", "a");
  EXPECT_EQ(pool_->MaxOnline(), 0) << "leases do not raise it";
  clock_.Advance(24h);
  pool_->checkStat();
  EXPECT_EQ(pool_->MaxOnline(), 2);
  clock_.Advance(24h);
  pool_->checkStat();
  const std::string today = goutils::utils::DateString(clock_.Now().Local());
  EXPECT_TRUE(Logged(today + ":max-online:2"));
}

// The pool's clock, except that one chosen thread is held in its next reading until the test
// lets it go. A get reads the clock first right after it has taken its session id, before the
// session is listed, so a get held there is inside the step that must keep out a second get.
class HoldingClock final : public ostrel::Clock {
 public:
  explicit HoldingClock(ostrel::Clock& base) : base_(base) {}
  // The calling thread's next reading of the clock waits for Let.
  void HoldThisThread() {
    ostrel::MutexLock lock(mu_);
    held_ = std::this_thread::get_id();
  }
  bool WaitHeld() {
    ostrel::MutexLock lock(mu_);
    return cv_.wait_for(lock.Native(), 20s, [&] {
      mu_.AssertHeld();
      return inside_;
    });
  }
  void Let() {
    ostrel::MutexLock lock(mu_);
    let_ = true;
    cv_.notify_all();
  }

  ostrel::Time Now() const override {
    {
      ostrel::MutexLock lock(mu_);
      if (held_ == std::this_thread::get_id()) {
        held_ = std::thread::id();
        inside_ = true;
        cv_.notify_all();
        cv_.wait_for(lock.Native(), 20s, [&] {
          mu_.AssertHeld();
          return let_;
        });
      }
    }
    return base_.Now();
  }
  ostrel::MonoTime Mono() const override { return base_.Mono(); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 ostrel::MonoTime deadline, const std::function<bool()>& pred) override {
    return base_.WaitUntil(cv, lock, deadline, pred);
  }

 private:
  ostrel::Clock& base_;
  mutable ostrel::Mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::thread::id held_ PEX_GUARDED_BY(mu_);
  mutable bool inside_ PEX_GUARDED_BY(mu_) = false;
  bool let_ PEX_GUARDED_BY(mu_) = false;
};

TEST_F(ObjPoolTest, ASecondGetOfASessionWhileTheFirstRunsIsRefused) {
  pool_clock_ = std::make_unique<HoldingClock>(clock_);
  auto& holding = static_cast<HoldingClock&>(*pool_clock_);
  Start(R"([{"id":"a","num":0}])");  // any number of sessions may lease "a"
  PastWindow();
  // With a trace record of its own a get reads the clock first inside the guarded step.
  auto get = [&](const std::string& sid) {
    auto doc =
        std::make_shared<SuperValue>(testing::Doc(ostrel::Sprintf(R"({"sessionid":"%s"})", sid)));
    const ostrel::Value v =
        pool_->GetValue(1, {ostrel::Value(doc),
                            ostrel::Value(std::make_shared<DebugStepSession>("", ostrel::Time()))});
    if (v.kind() == ostrel::Kind::Error) return "!" + ostrel::ErrText(v.AsError());
    return doc->StringByName("id", "");
  };
  std::string first;
  std::thread first_get([&] {
    holding.HoldThisThread();
    first = get("dup");
  });
  ASSERT_TRUE(holding.WaitHeld());
  EXPECT_EQ(get("dup"), "![dup]已经获取了一个对象，SESSIONID是否重复?");
  holding.Let();
  first_get.join();
  EXPECT_EQ(first, "a");
  EXPECT_EQ(pool_->OnlineCnt(), 1);
  EXPECT_EQ(get("dup"), "![dup]已经获取了一个对象，SESSIONID是否重复?") << "and once it is listed";
  Release("dup", "a");
  EXPECT_EQ(pool_->OnlineCnt(), 0);
}

TEST_F(ObjPoolTest, ConcurrentSessionsNeverShareASingleUseObject) {
  std::string rows = "[";
  for (int i = 0; i < 12; ++i)
    rows += ostrel::Sprintf(R"(%s{"id":"o%d"})", i ? "," : "", i);
  Start(rows + "]");
  PastWindow();
  std::map<std::string, std::atomic<int>> holders;
  for (int i = 0; i < 12; ++i)
    holders[ostrel::Sprintf("o%d", i)] = 0;
  std::atomic<int> shared{0}, leases{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      const std::string sid = "sess" + std::to_string(t);
      for (int i = 0; i < 150; ++i) {
        const std::string id = Get(sid, i % 3 == 0 ? R"(,"requestuser":"u")" : "");
        if (id.starts_with("!")) continue;
        leases++;
        if (holders.at(id).fetch_add(1) != 0) shared++;
        holders.at(id).fetch_sub(1);
        Release(sid, id);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_GT(leases.load(), 0);
  EXPECT_EQ(pool_->OnlineCnt(), 0);
  EXPECT_EQ(pool_->SessionCount(), 0);
  EXPECT_EQ(pool_->SessObjCnt(), 0);
}

}  // namespace
}  // namespace plg::plgutils
