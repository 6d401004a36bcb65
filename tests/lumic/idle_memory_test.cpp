// What the value library keeps for reuse goes back once it stood idle: pooled caches that no
// document took between two releases go, those in use stay, and writers on other threads
// (some of them ending) keep writing while their idle buffers are freed.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lumic/json.h"
#include "lumic/json_test_util.h"
#include "lumic/value.h"

namespace lumic {
namespace {

using testing_util::CompactJson;
using testing_util::ReadJson;

std::string WideArray(int n) {
  std::string json = "[0";
  for (int i = 1; i < n; i++)
    json += "," + std::to_string(i);
  return json + "]";
}

TEST(ReleaseIdleMemory, FreesThePooledCachesNoDocumentTook) {
  // Whatever earlier tests left in the pool stood idle through two releases.
  ReleaseIdleMemory();
  ReleaseIdleMemory();
  {
    CacheLease first(getCache());
    EXPECT_EQ(first.get()->Bytes(), 0u) << "the pool still held a cache";
  }
  {
    // Its cache, grown to hold the document, goes to the pool with it.
    ValueRef doc = ReadJson(WideArray(20000), true);
  }
  ReleaseIdleMemory();
  ValueCache* kept = getCache();
  EXPECT_GT(kept->Bytes(), 0u);  // pooled before the release looked: kept
  { CacheLease back(kept); }
  ReleaseIdleMemory();  // it was taken meanwhile: kept again
  ValueCache* again = getCache();
  EXPECT_EQ(again, kept);
  { CacheLease back(again); }
  ReleaseIdleMemory();
  ReleaseIdleMemory();  // nobody took it between these two: freed
  ValueCache* fresh = getCache();
  EXPECT_EQ(fresh->Bytes(), 0u);
  CacheLease back(fresh);
}

TEST(ReleaseIdleMemory, WritersOnOtherThreadsKeepWriting) {
  const ValueRef doc = ReadJson(WideArray(3000));
  const std::string want = CompactJson(doc.get());
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, written{0};
  auto write = [&](int times) {
    for (int i = 0; i < times && !stop.load(); i++) {
      if (CompactJson(doc.get()) != want) wrong++;
      written++;
    }
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; t++) {
    writers.emplace_back([&] {
      while (!stop.load())
        write(100);
    });
  }
  // Threads that end while the release walks the buffers leave the list.
  writers.emplace_back([&] {
    while (!stop.load())
      std::thread([&] { write(5); }).join();
  });
  while (written.load() < 5000)
    ReleaseIdleMemory();
  stop = true;
  for (std::thread& t : writers)
    t.join();
  ReleaseIdleMemory();
  ReleaseIdleMemory();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(CompactJson(doc.get()), want);
}

}  // namespace
}  // namespace lumic
