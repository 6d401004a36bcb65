// Request sessions: replies before and during the wait, time-outs on the manual clock,
// late, second and unknown replies, and ids reused after a wait.
#include "goutils/utils/request_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace goutils::utils {
namespace {

using namespace std::chrono_literals;

// A manual clock that tells when a wait has begun, so the test moves time only then.
class RequestSessionClock final : public ostrel::ManualClock {
 public:
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 ostrel::MonoTime deadline, const std::function<bool()>& pred) override {
    waiting.store(true);
    return ManualClock::WaitUntil(cv, lock, deadline, pred);
  }
  void AwaitWaiter() const {
    for (int i = 0; i < 10000 && !waiting.load(); ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(waiting.load());
  }
  std::atomic<bool> waiting{false};
};

std::string SessionErrorText(const ostrel::Value& v) {
  return v.kind() == ostrel::Kind::Error ? ostrel::ErrText(v.AsError()) : "not an error";
}

TEST(RequestSession, ReplyBeforeTheWaitIsReturnedAtOnce) {
  auto session = GetRequestSession("rs-early");
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(DoRequestSessionResp("rs-early", ostrel::Value("reply")));
  EXPECT_FALSE(DoRequestSessionResp("rs-early", ostrel::Value("second")));
  EXPECT_EQ(RequestSessionWaitResp(session, 0s), ostrel::Value("reply"));
  EXPECT_FALSE(DoRequestSessionResp("rs-early", ostrel::Value("late")));
}

TEST(RequestSession, NoReplyWithinAZeroTimeOut) {
  auto session = GetRequestSession("rs-zero");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(SessionErrorText(RequestSessionWaitResp(session, 0s)), "等待响应超时");
  EXPECT_FALSE(DoRequestSessionResp("rs-zero", ostrel::Value("late")));

  // The id is free again; the new request gets only its own reply.
  auto again = GetRequestSession("rs-zero");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(DoRequestSessionResp("rs-zero", ostrel::Value(2)));
  EXPECT_EQ(RequestSessionWaitResp(again, -1s), ostrel::Value(2));
}

TEST(RequestSession, PendingIdsAreUnique) {
  auto session = GetRequestSession("rs-dup");
  ASSERT_NE(session, nullptr);
  auto dup = GetRequestSession("rs-dup");
  EXPECT_EQ(dup, nullptr);
  EXPECT_EQ(SessionErrorText(RequestSessionWaitResp(dup, 1h)), "获取的SESSION为空，UUID必须唯一");
  EXPECT_TRUE(DoRequestSessionResp("rs-dup", ostrel::Value("one")));
  EXPECT_EQ(RequestSessionWaitResp(session, 0s), ostrel::Value("one"));
  EXPECT_FALSE(DoRequestSessionResp("rs-never", ostrel::Value("x")));
}

TEST(RequestSession, ReplyDuringTheWait) {
  RequestSessionClock clock;
  auto session = GetRequestSession("rs-during");
  ASSERT_NE(session, nullptr);
  ostrel::Value got;
  std::thread waiter([&] { got = RequestSessionWaitResp(session, 5s, clock); });
  clock.AwaitWaiter();
  clock.Advance(4999ms);
  EXPECT_TRUE(DoRequestSessionResp("rs-during", ostrel::Value("in time")));
  waiter.join();
  EXPECT_EQ(got, ostrel::Value("in time"));
}

TEST(RequestSession, TimeOutOnTheClock) {
  RequestSessionClock clock;
  auto session = GetRequestSession("rs-timeout");
  ASSERT_NE(session, nullptr);
  ostrel::Value got;
  std::thread waiter([&] { got = RequestSessionWaitResp(session, 5s, clock); });
  clock.AwaitWaiter();
  clock.Advance(5s);
  waiter.join();
  EXPECT_EQ(SessionErrorText(got), "等待响应超时");
  EXPECT_FALSE(DoRequestSessionResp("rs-timeout", ostrel::Value("late")));
}

TEST(RequestSession, ASessionReleasedTwiceLeavesANewerRequestInPlace) {
  auto old = GetRequestSession("rs-twice");
  ASSERT_NE(old, nullptr);
  RequestSessionWaitResp(old, 0s);
  auto newer = GetRequestSession("rs-twice");
  ASSERT_NE(newer, nullptr);
  RequestSessionWaitResp(old, 0s);
  EXPECT_TRUE(DoRequestSessionResp("rs-twice", ostrel::Value("newer")));
  EXPECT_EQ(RequestSessionWaitResp(newer, 0s), ostrel::Value("newer"));
}

}  // namespace
}  // namespace goutils::utils
