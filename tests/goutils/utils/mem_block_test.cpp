// Memory blocks and the block stream buffer: filling blocks in order, the limit on held
// bytes, pops, reuse and detaching of blocks, and a writer racing a sender.
#include "goutils/utils/mem_block.h"
#include "ostrel/panic.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace goutils::utils {
namespace {

std::string Pattern(std::size_t n, std::size_t from = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i++)
    s[i] = static_cast<char>('a' + (from + i) % 26);
  return s;
}

std::string Text(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(MemBlockSyncList, FillsTheNewestBlockBeforeTakingAnother) {
  auto pool = NewMemBlockPool(1024);
  auto list = NewMemBlockSyncListEx(pool);
  std::string data = Pattern(3100);

  EXPECT_EQ(list->Write(std::string_view()).value, 0);
  EXPECT_EQ(list->Count(), 0);

  auto [n, err] = list->Write(std::string_view(data).substr(0, 2500));
  EXPECT_EQ(n, 2500);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(list->Size(), 2500);
  EXPECT_EQ(list->Count(), 3);
  EXPECT_EQ(list->CacheInfo(), "3, 2500(B)");

  EXPECT_EQ(list->Write(std::string_view(data).substr(2500)).value, 600);
  EXPECT_EQ(list->Size(), 3100);
  EXPECT_EQ(list->Count(), 4);
  EXPECT_EQ(list->GetBytes().str(), data);

  MemBlockPtr first = list->PopMemBlock();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Text(first->GetBytes()), data.substr(0, 1024));
  EXPECT_EQ(list->Size(), 2076);
  EXPECT_EQ(list->GetBytes().str(), data.substr(1024));

  // The second write filled the third block up to 1024 bytes.
  MemBlock::Release2Pool(first);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(Text(list->PopMemBlock()->GetBytes()), data.substr(1024, 1024));
  EXPECT_EQ(list->PopCopyBuf().str(), data.substr(2048, 1024));
  EXPECT_EQ(list->PopCopyBuf().str(), data.substr(3072));
  EXPECT_EQ(list->Size(), 0);
  EXPECT_EQ(list->PopMemBlock(), nullptr);
  EXPECT_TRUE(list->PopCopyBuf().empty());
  EXPECT_TRUE(list->GetBytes().empty());
}

TEST(MemBlockSyncList, ConfigMaxSizeKeepsItsRange) {
  struct Case {
    std::int64_t n, want;
  };
  const Case cases[] = {{1024, 10240},     {1025, 1025}, {10485760, 10485760},
                        {10485761, 10240}, {0, 10240},   {-5, 10240}};
  auto pool = NewMemBlockPool(1024);
  for (const Case& c : cases) {
    MemBlockSyncList list(pool);
    list.ConfigMaxSize(c.n);
    EXPECT_EQ(list.MaxSize(), c.want) << c.n;
  }
}

TEST(MemBlockSyncList, AWriteThatPassesTheLimitIsRefusedWhole) {
  auto pool = NewMemBlockPool(1024);
  MemBlockSyncList list(pool);
  EXPECT_EQ(list.Write(Pattern(50000)).value, 50000);  // no limit until configured
  list.Reset();
  EXPECT_EQ(list.Size(), 0);
  EXPECT_EQ(list.Count(), 0);

  list.ConfigMaxSize(1025);
  ASSERT_EQ(list.Write(Pattern(1000)).value, 1000);
  auto [n, err] = list.Write(Pattern(26));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(ostrel::ErrText(err), "超过最大允许写入大小[1025], 写入失败!");
  EXPECT_EQ(list.Size(), 1000);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Write(Pattern(25, 1000)).value, 25);
  EXPECT_EQ(list.GetBytes().str(), Pattern(1025));
}

TEST(MemBlockSyncList, AWriteAfterCloseFails) {
  auto pool = NewMemBlockPool(16);
  MemBlockSyncList list(pool);
  ASSERT_EQ(list.Write("0123456789").value, 10);
  list.Close();
  auto [n, err] = list.Write("abc");
  EXPECT_EQ(n, 0);
  EXPECT_NE(err, nullptr);
  // What was written before stays readable and goes back to the pool.
  EXPECT_EQ(list.PopCopyBuf().str(), "0123456789");
  EXPECT_EQ(pool->GetBlockAliveNum(), 1);
}

TEST(MemBlockPool, ReusesBlocksAndDetachesBlocksOfAnOldSize) {
  auto pool = NewMemBlockPool(1024);
  MemBlockPtr a = pool->GetBlock();
  a->tag = ostrel::Value("conn-1");
  EXPECT_EQ(a->Write(Pattern(2000)).value, 1024);
  EXPECT_EQ(a->Write("x").value, 0);  // full
  const MemBlock* raw = a.get();
  MemBlock::Release2Pool(a);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(pool->GetBlockAliveNum(), 1);

  MemBlockPtr again = pool->GetBlock();
  EXPECT_EQ(again.get(), raw);  // the same block, cleared
  EXPECT_EQ(again->WriteIdx(), 0);
  EXPECT_TRUE(again->tag.IsNull());

  pool->ConfigMemBlockSize(512);
  again->tag = ostrel::Value(7);
  MemBlock::Release2Pool(again);
  ASSERT_NE(again, nullptr);  // detached: it stays with the caller
  EXPECT_EQ(again->OwnerPool(), nullptr);
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_TRUE(again->tag.IsNull());
  EXPECT_EQ(pool->GetBlockAliveNum(), 1);

  again->tag = ostrel::Value(8);
  MemBlock::Release2Pool(again);
  EXPECT_EQ(again->tag, ostrel::Value(8));  // no pool: untouched
  MemBlock::ReleaseAuto(again);
  EXPECT_TRUE(again->tag.IsNull());
  again.reset();
  EXPECT_EQ(pool->GetBlockAliveNum(), 0);

  MemBlockPtr small = pool->GetBlock();
  EXPECT_EQ(small->Len(), 512u);
  EXPECT_EQ(pool->GetBlockAliveNum(), 1);
  EXPECT_THROW(NewMemBlockPool(0), ostrel::Panic);
}

TEST(MemBlockSyncList, AWriterAndASenderPassEveryByteInOrder) {
  auto pool = NewMemBlockPool(100);
  MemBlockSyncList list(pool);
  const std::string data = Pattern(200000);
  std::thread writer([&] {
    for (std::size_t off = 0; off < data.size(); off += 777) {
      std::string_view piece = std::string_view(data).substr(off, 777);
      ASSERT_EQ(list.Write(piece).value, static_cast<std::int64_t>(piece.size()));
    }
  });
  std::string got;
  while (got.size() < data.size()) {
    if (MemBlockPtr b = list.PopMemBlock()) {
      // A partly written newest block may be popped; its bytes are final once popped.
      got.append(Text(b->GetBytes()));
      MemBlock::Release2Pool(b);
    } else {
      std::this_thread::yield();
    }
  }
  writer.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(list.Size(), 0);
}

}  // namespace
}  // namespace goutils::utils
