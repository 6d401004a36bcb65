// Shared connection objects: one object per key under racing gets, release at zero racing
// a get, background close, forwarded capabilities and the status listing.
#include "ostrel/connect_object_ref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/format.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// Counts closes and remembers the thread that closed it.
class RefTestConn : public Object, public Closer {
 public:
  explicit RefTestConn(std::string key) : key(std::move(key)) {}
  Error Close() override {
    std::lock_guard lock(mu);
    ++closes;
    closer = std::this_thread::get_id();
    cv.notify_all();
    return nullptr;
  }
  bool WaitClosed() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return closes > 0; });
  }
  int Closes() {
    std::lock_guard lock(mu);
    return closes;
  }

  const std::string key;
  std::mutex mu;
  std::condition_variable cv;
  int closes = 0;
  std::thread::id closer;
};

class RefTestFullConn : public RefTestConn,
                        public CheckEngineStarter,
                        public ActionExecutor,
                        public StatuGetter {
 public:
  using RefTestConn::RefTestConn;
  Error CheckStart() override { return start_err; }
  Result<Value> ExecuteAction(int action, const Args& args) override {
    return {Sprintf("%d:%v", action, args), nullptr};
  }
  std::string GetStatus(const Args& args) override { return Sprintf("up %v", args); }
  Error start_err = NewError("dial failed");
};

TEST(ConnectObjectRef, RacingGetsShareOneObject) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> made{0};
    ConnectObjectRefStorage storage([&](const std::string& key) {
      ++made;
      return std::make_shared<RefTestConn>(key);
    });
    std::latch start(2);
    std::shared_ptr<ObjectInnerRef> got[2];
    std::thread a([&] {
      start.arrive_and_wait();
      got[0] = storage.CheckGetRef("k");
    });
    std::thread b([&] {
      start.arrive_and_wait();
      got[1] = storage.CheckGetRef("k");
    });
    a.join();
    b.join();
    ASSERT_EQ(got[0], got[1]);
    EXPECT_EQ(got[0]->RefCount(), 2);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(got[0]->ReleaseRef(), 0);
    EXPECT_EQ(got[1]->ReleaseRef(), 1);
  }
}

TEST(ConnectObjectRef, KeysDifferingInOneByteGetTwoObjects) {
  ConnectObjectRefStorage storage(
      [](const std::string& key) { return std::make_shared<RefTestConn>(key); });
  auto a = storage.CheckGetRef("addr=1");
  auto b = storage.CheckGetRef("addr=2");
  EXPECT_NE(a, b);
  EXPECT_NE(a->GetObject(), b->GetObject());
  EXPECT_EQ(As<RefTestConn>(b->GetObject())->key, "addr=2");
  EXPECT_EQ(a->ConnStr(), "addr=1");
  EXPECT_EQ(a->Owner(), &storage);
  storage.ReleaseRef(a);
  storage.ReleaseRef(b);
}

TEST(ConnectObjectRef, LastReleaseClosesInTheBackground) {
  int made = 0;
  ConnectObjectRefStorage storage([&](const std::string& key) {
    ++made;
    return std::make_shared<RefTestConn>(key);
  });
  auto h = storage.CheckGetRef("k");
  storage.CheckGetRef("k");
  auto conn = As<RefTestConn>(h->GetObject());

  EXPECT_EQ(h->ReleaseRef(), 0);
  EXPECT_EQ(h->GetObject(), conn);
  EXPECT_EQ(h->ReleaseRef(), 1);
  EXPECT_EQ(h->GetObject(), nullptr);
  ASSERT_TRUE(conn->WaitClosed());
  EXPECT_NE(conn->closer, std::this_thread::get_id());
  EXPECT_EQ(storage.GetStatus(), "");

  // Extra releases change nothing; the next get makes a new object.
  EXPECT_EQ(h->ReleaseRef(), 0);
  auto again = storage.CheckGetRef("k");
  EXPECT_NE(again, h);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(again->RefCount(), 1);
  EXPECT_EQ(again->ReleaseRef(), 1);
  EXPECT_EQ(conn->Closes(), 1);
}

// The window held open: a Range filter keeps the read lock, so the final release waits for
// the write lock after its count reached zero, and a get comes in between.
TEST(ConnectObjectRef, GetInReleaseWindowKeepsHandle) {
  ConnectObjectRefStorage storage(
      [](const std::string& key) { return std::make_shared<RefTestConn>(key); });
  auto h = storage.CheckGetRef("k");
  auto conn = As<RefTestConn>(h->GetObject());

  std::promise<void> filterEntered;
  std::promise<void> leaveFilter;
  std::shared_future<void> leave = leaveFilter.get_future().share();
  std::thread reader([&] {
    bool first = true;
    storage.Range(
        [&](const ObjectRef&) {
          if (std::exchange(first, false)) {
            filterEntered.set_value();
            leave.wait();
          }
          return true;
        },
        nullptr, nullptr);
  });
  filterEntered.get_future().wait();

  auto released = std::async(std::launch::async, [&] { return h->ReleaseRef(); });
  while (h->RefCount() != 0)
    std::this_thread::yield();
  // The release has counted down to zero and waits for the write lock.
  auto got = std::async(std::launch::async, [&] { return storage.CheckGetRef("k"); });
  const bool readerFirst = got.wait_for(5s) == std::future_status::ready;
  leaveFilter.set_value();
  reader.join();
  if (!readerFirst) {
    got.get()->ReleaseRef();
    GTEST_SKIP() << "this reader/writer lock lets the waiting writer go first";
  }
  EXPECT_EQ(got.get(), h);
  EXPECT_EQ(released.get(), 0);
  EXPECT_EQ(h->RefCount(), 1);
  EXPECT_EQ(h->GetObject(), conn);
  EXPECT_EQ(conn->Closes(), 0);
  EXPECT_EQ(h->ReleaseRef(), 1);
  EXPECT_TRUE(conn->WaitClosed());
}

// Gets and releases of one key from many threads: every get must see a live, unclosed
// object, and every object is closed exactly once. Without the re-check under the write
// lock, a get that finds the handle at count zero ends up holding a closed object.
TEST(ConnectObjectRef, GetDuringFinalReleaseKeepsTheObject) {
  std::mutex mu;
  std::vector<std::shared_ptr<RefTestConn>> made;
  ConnectObjectRefStorage storage([&](const std::string& key) {
    auto conn = std::make_shared<RefTestConn>(key);
    std::lock_guard lock(mu);
    made.push_back(conn);
    return conn;
  });
  std::atomic<int> dead{0};
  std::atomic<int> removed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto h = storage.CheckGetRef("shared");
        auto conn = As<RefTestConn>(h->GetObject());
        if (!conn || conn->Closes() != 0) ++dead;
        removed += h->ReleaseRef();
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(dead, 0);
  EXPECT_EQ(storage.GetStatus(), "");
  std::lock_guard lock(mu);
  EXPECT_EQ(removed, static_cast<int>(made.size()));
  for (const auto& conn : made) {
    ASSERT_TRUE(conn->WaitClosed());
    EXPECT_EQ(conn->Closes(), 1);
  }
}

TEST(ConnectObjectRef, ForwardsCapabilities) {
  ConnectObjectRefStorage storage([](const std::string& key) -> ObjectRef {
    if (key == "none") return nullptr;
    if (key == "bare") return std::make_shared<RefTestConn>(key);
    return std::make_shared<RefTestFullConn>(key);
  });
  for (const char* key : {"none", "bare"}) {
    auto h = storage.CheckGetRef(key);
    EXPECT_EQ(h->CheckStart(), ErrUnsupported()) << key;
    auto [v, err] = h->ExecuteAction(1, {});
    EXPECT_EQ(err, ErrUnsupported()) << key;
    EXPECT_TRUE(v.IsNull());
    EXPECT_EQ(h->GetStatus(), "");
    h->ReleaseRef();
  }
  auto h = storage.CheckGetRef("full");
  Error startErr = h->CheckStart();
  EXPECT_EQ(ErrText(startErr), "dial failed");
  EXPECT_NE(startErr, ErrUnsupported());
  auto [v, err] = h->ExecuteAction(3, {"x"});
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(v, Value("3:[x]"));
  EXPECT_EQ(h->GetStatus({1}), "up [1]");
  auto conn = As<RefTestFullConn>(h->GetObject());
  h->ReleaseRef();
  ASSERT_TRUE(conn->WaitClosed());
  EXPECT_EQ(h->CheckStart(), ErrUnsupported());
}

TEST(ConnectObjectRef, GetStatusSortedByKeyWithPasswordsMasked) {
  ConnectObjectRefStorage storage([](const std::string& key) -> ObjectRef {
    if (key.rfind("b", 0) == 0) return std::make_shared<RefTestConn>(key);
    return std::make_shared<RefTestFullConn>(key);
  });
  EXPECT_EQ(storage.GetStatus(), "");
  auto b = storage.CheckGetRef("b");
  auto a = storage.CheckGetRef("a=1&pass=secret");
  storage.CheckGetRef("b");
  EXPECT_EQ(storage.GetStatus({"s"}),
            "connstr:a=1&pass=****\nref:1\n:status:up [s]\n\n"
            "connstr:b\nref:2\n\n");
  a->ReleaseRef();
  b->ReleaseRef();
  b->ReleaseRef();
}

TEST(ConnectObjectRef, Range) {
  ConnectObjectRefStorage storage(
      [](const std::string& key) { return std::make_shared<RefTestConn>(key); });
  std::vector<std::shared_ptr<ObjectInnerRef>> handles;
  for (const char* key : {"c", "a", "d", "b"})
    handles.push_back(storage.CheckGetRef(key));
  std::vector<std::string> keys;
  storage.Range([](const ObjectRef& o) { return As<RefTestConn>(o)->key != "d"; },
                [](const ObjectRef& x, const ObjectRef& y) {
                  return As<RefTestConn>(x)->key < As<RefTestConn>(y)->key;
                },
                [&](const ObjectRef& o) {
                  keys.push_back(As<RefTestConn>(o)->key);
                  return keys.size() < 2;
                });
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  int all = 0;
  storage.Range(nullptr, nullptr, [&](const ObjectRef&) { return ++all > 0; });
  EXPECT_EQ(all, 4);
  for (auto& h : handles)
    h->ReleaseRef();
}

}  // namespace
}  // namespace ostrel
