// Subscribe centre: delivery on the publishing thread and on worker groups per subscriber,
// results, stop flags, filters and hooks, the dispatch modes (concurrent dispatches both
// deliver, a re-entrant one is refused), refused posts and the status texts.
#include "goutils/utils/subscribe_center.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "goutils/utils/multi_group_test_util.h"
#include "ostrel/bytes.h"
#include "ostrel/clock.h"
#include "ostrel/format.h"
#include "ostrel/timeutil.h"

namespace goutils::utils {
namespace {

using mgt_test::Eventually;
using mgt_test::Gate;
using ostrel::Value;
using namespace std::chrono_literals;

// Records who was called with what.
class Calls {
 public:
  SubscribeCallBack Sub(std::string name, bool result = true) {
    return [this, name, result](const Value& sender, std::string_view topic, const Value& id,
                                const Value& data, const Value& tag, bool&) {
      std::lock_guard lock(mu_);
      list_.push_back(
          ostrel::Sprintf("%s %v %s %v %v %v", name, sender, std::string(topic), id, data, tag));
      return result;
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.swap(list_);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return list_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

using Lines = std::vector<std::string>;

TEST(SubscribeCenter, DeliversOnThePublishingThreadToTheTopicAndAllTopics) {
  auto sc = NewSubscribeCenter();
  Calls calls;
  sc->SubscribeAllChannel("all", calls.Sub("A"));
  sc->SubscribeChannel("t", "s1", calls.Sub("T1"));
  sc->SubscribeChannel("t", Value(2), calls.Sub("T2", false));  // not delivered
  EXPECT_EQ(sc->DispatchData("t", "me", Value(5), "tag"), 2);
  EXPECT_EQ(calls.Take(), (Lines{"A me t all 5 tag", "T1 me t s1 5 tag", "T2 me t 2 5 tag"}));
  EXPECT_EQ(sc->Monitor_Exec->CurrN.load(), 3);  // undelivered callbacks count too
  EXPECT_EQ(sc->Monitor_Push->CurrN.load(), 1);

  // A topic nobody subscribed reaches the all-topics subscribers and makes no channel.
  EXPECT_EQ(sc->DispatchSimple("none", "d"), 1);
  EXPECT_EQ(calls.Take(), (Lines{"A <nil> none all d <nil>"}));
  EXPECT_EQ(sc->ChannelCount(), 1);
  EXPECT_EQ(sc->ChannelSubscribeCount("none"), 0);
  EXPECT_EQ(sc->ChannelCount(), 1);

  // The same id again keeps the second callback only.
  sc->SubscribeChannel("t", "s1", calls.Sub("T1b"));
  EXPECT_EQ(sc->ChannelSubscribeCount("t"), 2);
  sc->DispatchSimple("t", 1);
  EXPECT_EQ(calls.Take(),
            (Lines{"A <nil> t all 1 <nil>", "T1b <nil> t s1 1 <nil>", "T2 <nil> t 2 1 <nil>"}));
}

TEST(SubscribeCenter, SubscriptionHooksAndUnsubscribing) {
  auto sc = NewSubscribeCenter();
  std::vector<std::string> hooks;
  sc->OnSubChannel = [&](std::string_view topic, int n) {
    hooks.push_back(ostrel::Sprintf("sub %s %d", std::string(topic), n));
  };
  sc->OnUnSubChannel = [&](std::string_view topic, int n) {
    hooks.push_back(ostrel::Sprintf("unsub %s %d", std::string(topic), n));
  };
  Calls calls;
  sc->SubscribeChannel("t", "a", calls.Sub("a"));
  sc->SubscribeChannel("t", "a", calls.Sub("a2"));
  sc->SubscribeChannel("t", "b", calls.Sub("b"));
  sc->SubscribeAllChannel("all", calls.Sub("all"));
  EXPECT_FALSE(sc->UnsubscribeChannel("none", "a"));
  EXPECT_EQ(sc->UnsubscribeChannelV0("none", "a"), -1);
  EXPECT_EQ(sc->ChannelCount(), 1);  // neither made a channel
  EXPECT_FALSE(sc->UnsubscribeChannel("t", "zz"));
  EXPECT_TRUE(sc->UnsubscribeChannel("t", "a"));
  EXPECT_EQ(sc->UnsubscribeChannelV0("t", "zz"), 1);
  EXPECT_EQ(sc->UnsubscribeChannelV0("t", "b"), 0);
  EXPECT_TRUE(sc->UnSubscribeAllChannel("all"));
  EXPECT_FALSE(sc->UnSubscribeAllChannel("all"));
  EXPECT_EQ(hooks, (Lines{"sub t 1", "sub t 1", "sub t 2", "sub * 1", "unsub t 1", "unsub t 0",
                          "unsub * 0"}));
  EXPECT_EQ(sc->ChannelCountEx(), (std::pair<int, int>{1, 0}));  // the channel stays
}

// An owner whose topics come from peers lets a channel go once nobody holds it; a subscriber
// racing that removal lands in the channel that stays.
TEST(SubscribeCenter, AnEmptyChannelCanBeRemovedAndSubscribingMakesItAgain) {
  auto sc = NewSubscribeCenter();
  Calls calls;
  sc->SubscribeChannel("t", "a", calls.Sub("a"));
  EXPECT_FALSE(sc->RemoveChannelIfEmpty("t"));
  EXPECT_FALSE(sc->RemoveChannelIfEmpty("none"));
  EXPECT_TRUE(sc->UnsubscribeChannel("t", "a"));
  EXPECT_TRUE(sc->RemoveChannelIfEmpty("t"));
  EXPECT_EQ(sc->ChannelCount(), 0);
  sc->SubscribeChannel("t", "b", calls.Sub("b"));
  EXPECT_EQ(sc->DispatchSimple("t", Value(1)), 1);
  EXPECT_EQ(calls.Take(), (Lines{"b <nil> t b 1 <nil>"}));

  // Two subscribers come and go on one topic, each removing the channel when it leaves it
  // empty: whoever is subscribed is always reached.
  std::atomic<bool> lost{false};
  auto churn = [&](const char* id) {
    for (int i = 0; i < 2000 && !lost; ++i) {
      // The other thread's dispatch may still call this callback after it is let go.
      auto reached = std::make_shared<std::atomic<bool>>(false);
      sc->SubscribeChannel("c", id,
                           [reached](const Value&, std::string_view, const Value&, const Value&,
                                     const Value&, bool&) {
                             *reached = true;
                             return true;
                           });
      if (sc->DispatchSimple("c", Value()) < 1 || !*reached) lost = true;
      (void)sc->UnsubscribeChannel("c", id);  // subscribed just above
      (void)sc->RemoveChannelIfEmpty("c");    // false while the other holds it
    }
  };
  std::thread other(churn, "x");
  churn("y");
  other.join();
  EXPECT_FALSE(lost.load());
}

TEST(SubscribeCenter, AStopFlagEndsOnlyItsChannelAndAFilterSkipsCallbacks) {
  auto sc = NewSubscribeCenter();
  Calls calls;
  auto stopper = [&](const Value&, std::string_view, const Value&, const Value&, const Value&,
                     bool& stop) {
    stop = true;
    return true;
  };
  sc->SubscribeAllChannel("1-stop", stopper);
  sc->SubscribeAllChannel("2-never", calls.Sub("never"));
  sc->SubscribeChannel("t", "x", calls.Sub("x"));
  sc->SubscribeChannel("t", "y", calls.Sub("y"));
  EXPECT_EQ(sc->DispatchSimple("t", 0), 3);
  EXPECT_EQ(calls.Take(), (Lines{"x <nil> t x 0 <nil>", "y <nil> t y 0 <nil>"}));

  sc->OnFilter = [](const Value&, std::string_view, const Value& id, const Value&, const Value&,
                    bool&) { return id != Value("y"); };
  EXPECT_EQ(sc->DispatchSimple("t", 0), 2);
  EXPECT_EQ(calls.Take(), (Lines{"x <nil> t x 0 <nil>"}));
}

TEST(SubscribeCenter, Mode0RefusesADispatchReenteringItsChannelButDeliversNestedOthers) {
  auto sc = NewSubscribeCenter();
  Calls calls;
  sc->SubscribeAllChannel("all", calls.Sub("all"));
  sc->SubscribeChannel("other", "o", calls.Sub("o"));
  std::int64_t nested_self = 0;
  std::int64_t nested_other = 0;
  sc->SubscribeChannel(
      "t", "rec",
      [&](const Value&, std::string_view, const Value&, const Value&, const Value&, bool&) {
        nested_self = sc->DispatchSimple("t", "again");
        nested_other = sc->DispatchSimple("other", "x");
        return true;
      });
  EXPECT_EQ(sc->DispatchSimple("t", "first"), 2);
  EXPECT_EQ(nested_self, 0);  // all-topics 1, the busy topic channel −1
  EXPECT_EQ(nested_other, 2);
  EXPECT_EQ(calls.Take(), (Lines{"all <nil> other all x <nil>", "all <nil> t all again <nil>",
                                 "all <nil> t all first <nil>", "o <nil> other o x <nil>"}));
  // Mode 1 keeps no busy mark: the same dispatch recurses once more (stopped by the test).
  sc->ConfigDispMode(1);
  int depth = 0;
  sc->SubscribeChannel(
      "deep", "d",
      [&](const Value&, std::string_view, const Value&, const Value&, const Value&, bool&) {
        if (++depth < 3) sc->DispatchSimple("deep", depth);
        return true;
      });
  sc->DispatchSimple("deep", 0);
  EXPECT_EQ(depth, 3);
}

// In every mode, two threads dispatching on one channel at once both deliver.
TEST(SubscribeCenter, ConcurrentDispatchesOnAChannelBothDeliver) {
  for (std::uint8_t mode : {0, 1, 2}) {
    auto sc = NewSubscribeCenter();
    sc->ConfigDispMode(mode);
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    auto meet = [&](const Value&, std::string_view, const Value&, const Value&, const Value&,
                    bool&) {
      int n = ++inside;
      max_inside = std::max(max_inside.load(), n);
      Eventually([&] { return max_inside.load() == 2; }, 5s);
      inside--;
      return true;
    };
    sc->SubscribeChannel("t", "m", meet);
    sc->SubscribeAllChannel("all-m", meet);
    std::int64_t results[2] = {};
    std::thread a([&] { results[0] = sc->DispatchSimple("t", 1); });
    std::thread b([&] { results[1] = sc->DispatchSimple("t", 2); });
    a.join();
    b.join();
    EXPECT_EQ(results[0], 2) << int(mode);
    EXPECT_EQ(results[1], 2) << int(mode);
    EXPECT_EQ(max_inside.load(), 2) << int(mode);
  }
}

TEST(SubscribeCenter, Mode0WarnsOfADispatchRunningForMoreThan10Seconds) {
  ostrel::ManualClock clock;
  auto sc = NewSubscribeCenter(clock);
  Gate gate;
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
  sc->SubscribeChannel(
      "slow", "s",
      [&](const Value&, std::string_view, const Value&, const Value& data, const Value&, bool&) {
        calls++;
        if (data == Value("block")) {
          inside = true;
          gate.Wait();
        }
        return true;
      });
  std::thread blocked([&] { sc->DispatchSimple("slow", "block"); });
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  std::string status = sc->StatusString();
  EXPECT_NE(status.find("channel num:1\r\n阻塞的分发通道:\r\n["), std::string::npos) << status;
  EXPECT_NE(status.find(", channelid:slow\r\n"), std::string::npos) << status;

  EXPECT_EQ(sc->DispatchSimple("slow", "quick"), 1);  // 10 s, not more: no warning
  clock.Advance(11s);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sc->DispatchSimple("slow", "late"), 1);  // warned, and still delivered
  std::string err = ::testing::internal::GetCapturedStderr();
  SubscribeCenterChannelRef ch = sc->ListChannelEx(nullptr, nullptr).at(0);
  std::string warn = ch->LastDispWarn();
  EXPECT_EQ(err, "[SubscribeCenter]" + warn);
  EXPECT_EQ(warn.rfind("[" + ostrel::DateTimeString(clock.Now().Local()) +
                           "][警告]通道[slow]逻辑执行堵塞, lastdispinfo:[",
                       0),
            0u)
      << warn;
  EXPECT_TRUE(warn.ends_with(", channelid:slow\r\n")) << warn;
  gate.Open();
  blocked.join();
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(sc->StatusString(), "channel num:1\r\n阻塞的分发通道:\r\n");
}

TEST(SubscribeCenter, AsyncRunsEachSubscriberInPostingOrderOnWorkers) {
  auto sc = NewSubscribeCenterASync();
  EXPECT_EQ(sc->InnerTask(), DefaultWorkersRef());
  std::mutex mu;
  std::vector<std::pair<std::string, std::int64_t>> got;
  std::thread::id publisher = std::this_thread::get_id();
  std::atomic<int> on_publisher{0};
  auto sub = [&](const Value&, std::string_view, const Value& id, const Value& data, const Value&,
                 bool&) {
    if (std::this_thread::get_id() == publisher) on_publisher++;
    std::lock_guard lock(mu);
    got.emplace_back(id.AsString(), data.AsInt());
    return true;
  };
  sc->SubscribeChannel("t", "a", sub);
  sc->SubscribeChannel("t", "b", sub);
  sc->SubscribeAllChannel("c", sub);
  for (int i = 0; i < 300; i++)
    EXPECT_EQ(sc->DispatchSimple("t", i), 3);  // accepted posts
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 900;
  }));
  EXPECT_EQ(on_publisher.load(), 0);
  std::map<std::string, std::int64_t> next;
  for (const auto& [id, n] : got) {
    EXPECT_EQ(next[id], n) << id;
    next[id] = n + 1;
  }
  std::vector<SubscribeCenterChannelRef> chans = sc->ListChannelEx(nullptr, nullptr);
  ASSERT_EQ(chans.size(), 1u);
  EXPECT_EQ(chans[0]->pushMonitor->CurrN.load(), 600);
  EXPECT_TRUE(Eventually([&] { return chans[0]->popMonitor->CurrN.load() == 600; }));
  EXPECT_EQ(sc->Monitor_Exec->CurrN.load(), 900);
  EXPECT_NE(sc->StatusString().rfind("task status:\r\n状态:", 0), std::string::npos);
}

TEST(SubscribeCenter, AsyncKeepsACopyOfLentBytes) {
  auto sc = NewSubscribeCenterASync();
  Gate gate;
  std::atomic<bool> done{false};
  std::string seen;
  sc->SubscribeChannel(
      "bytes", "keeper",
      [&](const Value&, std::string_view, const Value&, const Value& data, const Value&, bool&) {
        gate.Wait();
        seen = data.AsBytes().str();
        done = true;
        return true;
      });
  std::string buffer = "lent block";
  sc->DispatchSimple("bytes",
                     Value(ostrel::Bytes::Borrow(
                         {reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()})));
  buffer.assign(buffer.size(), 'X');  // the publisher reuses its buffer
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  EXPECT_EQ(seen, "lent block");
}

TEST(SubscribeCenter, ARefusedAsyncPostIsCountedAndDescribed) {
  auto sc = NewSubscribeCenter();
  sc->Id = "hub";
  sc->CreateSingleTask();
  MultiGroupTaskRef own = sc->InnerTask();
  EXPECT_NE(own, DefaultWorkersRef());
  own->ConfigMinWork(1).ConfigMaxWork(2);
  sc->ConfigASyncDispatch(true);
  sc->ConfigASyncDispatch(false);  // stops its own executor
  EXPECT_TRUE(own->IsTerminated());
  sc->ConfigASyncDispatch(true);
  own->Terminate();  // refuses posts from now on
  Calls calls;
  std::string long_id(78, 'i');
  long_id += "组";  // cut before the character
  sc->SubscribeChannel("t", long_id, calls.Sub("never"));
  std::string payload("\x01\xab", 2);
  EXPECT_EQ(sc->DispatchSimple("t", Value(ostrel::Bytes::Copy(payload))), 0);
  SubscribeCenterChannelRef ch = sc->ListChannelEx(nullptr, nullptr).at(0);
  EXPECT_EQ(ch->FailCnt(), 1);
  std::string msg = sc->LastWarnTaskPush();
  EXPECT_EQ(msg, ch->TaskPushFailMsg());
  std::string want = "][hub]压入订阅者[" + std::string(78, 'i') +
                     "](channelid:t, data:01AB), 处理任务队列时异常:[停止工作]不能压入任务\n";
  EXPECT_TRUE(msg.ends_with(want)) << msg;
  EXPECT_NE(sc->StatusSimple().find("channel total/live(sub > 0):1/1, task-warn:["),
            std::string::npos);
  EXPECT_NE(sc->StatusSimple().find(", task-worker:group:0, workers[0]:"), std::string::npos);

  // With a hook the hook hears of it instead.
  std::vector<std::string> failed;
  sc->OnPushFail = [&](const Value&, std::string_view topic, const Value& id, const Value& data,
                       const Value&) {
    failed.push_back(ostrel::Sprintf("%s %v %v", std::string(topic), id, data));
  };
  sc->SubscribeChannel("t", long_id, calls.Sub("never"));
  EXPECT_EQ(sc->DispatchSimple("t", 7), 0);
  EXPECT_EQ(failed, (Lines{"t " + long_id + " 7"}));
  EXPECT_EQ(ch->FailCnt(), 2);
  EXPECT_EQ(calls.Size(), 0u);
  own->Stop();
}

TEST(SubscribeCenter, ConfiguringTheDefaultExecutorChangesNothingOfIt) {
  auto sc = NewSubscribeCenterASync();
  std::int32_t queue = DefaultWorkers().GetChannelMaxQueueSize();
  sc->ConfigASyncTaskDefaultMaxQueue(10240).ConfigASyncTaskMaxWorkNum(3);
  EXPECT_EQ(sc->GetASyncTaskDefaultMaxQueue(), queue);
  sc->ConfigASyncDispatch(false);
  EXPECT_FALSE(DefaultWorkers().IsTerminated());
  EXPECT_EQ(sc->StatusSimple(), "channel total/live(sub > 0):0/0");
}

TEST(SubscribeCenter, ChannelTexts) {
  ostrel::ManualClock clock;
  auto sc = NewSubscribeCenter(clock);
  Calls calls;
  sc->SubscribeChannel("quiet", "q", calls.Sub("q"));
  sc->SubscribeChannel("gone", "g", calls.Sub("g"));
  sc->UnsubscribeChannel("gone", "g");
  sc->SubscribeChannel("busy", "b", calls.Sub("b"));
  EXPECT_EQ(sc->ChannelStatusString("quiet"),
            "id:\tquiet\r\nsub-n:\t1\r\npush:\t0(s) 0\r\npop:\t0(s) 0\r\nfail:\t0\r\n"
            "lastdisp_t:\t\r\nlastdisp_str:\t\r\n");
  EXPECT_EQ(sc->ChannelStatusString("none"), "");
  sc->DispatchSimple("busy", 1);
  sc->DispatchSimple("gone", 1);
  std::string when = ostrel::DateTimeString(clock.Now().Local());
  std::string busy = sc->ChannelStatusString("busy");
  EXPECT_NE(busy.find("\r\nlastdisp_t:\t" + when + "\r\nlastdisp_str:\t[" + when + "] goid:"),
            std::string::npos)
      << busy;

  EXPECT_EQ(sc->GetChannelIDList(), (Lines{"busy", "gone", "quiet"}));
  EXPECT_EQ(sc->GetChannelIDListEx(1min), (Lines{"busy", "gone"}));
  EXPECT_EQ(sc->LatestChannel(1min), "channel num:3\r\nlatestChannel:\r\nbusy[" + when +
                                         "], sub:1\r\ngone[" + when +
                                         "], sub:0\r\nquiet[], sub:1\r\n");
  clock.Advance(2min);
  EXPECT_EQ(sc->GetChannelIDListEx(1min), Lines{});
  EXPECT_EQ(sc->LatestChannel(1min),
            "channel num:3\r\nlatestChannel:\r\nbusy[" + when + "], sub:1\r\nquiet[], sub:1\r\n");

  // Details: subscribed channels first, always at least one block.
  EXPECT_EQ(sc->ChannelDetails(0), sc->ChannelStatusString("busy") + "\r\n");
  std::string all = sc->ChannelDetails(10);
  EXPECT_LT(all.find("id:\tquiet"), all.find("id:\tgone"));
  EXPECT_EQ(std::count(all.begin(), all.end(), '\t'), 21);

  EXPECT_EQ(sc->String(),
            ostrel::Sprintf("SubscribeCenter-%p", static_cast<const void*>(sc.get())));
  EXPECT_EQ(sc->String().rfind("SubscribeCenter-0x", 0), 0u);
  EXPECT_EQ(sc->TaskGroupStatusString("nothing"), "NULL");
}

TEST(DefaultSubscribeCenter, OneCentreForEveryCaller) {
  SubscribeCenter* seen[2] = {};
  std::thread a([&] { seen[0] = &DefaultSubscribeCenter(); });
  std::thread b([&] { seen[1] = &DefaultSubscribeCenter(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_TRUE(CheckDefaultSubscribeCenter());
}

}  // namespace
}  // namespace goutils::utils
