// The outbound blocks of the TCP engines: size classes of the pool, Write2Buffers, the flag
// word and the close reason texts.
#include "sp/natstcpclient/block_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sp/natstcpclient/client_state.h"

namespace sp::natstcpclient {
namespace {

struct WriteCase {
  std::vector<std::size_t> writes;
  // Capacity and length of each block after the writes.
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
};

TEST(Write2Buffers, FillsTheLastBlockThenTakesBlocksSizedForTheRest) {
  const WriteCase cases[] = {
      {{5000}, {{65536, 5000}}},
      {{600, 100}, {{4096, 700}}},
      {{70000}, {{65536, 65536}, {65536, 4464}}},
      {{512, 1}, {{512, 512}, {512, 1}}},
      {{0}, {}},
  };
  BlockPool pool;
  for (const WriteCase& c : cases) {
    BlockList list;
    std::string all;
    for (std::size_t n : c.writes) {
      const std::string data(n, static_cast<char>('a' + all.size() % 26));
      all += data;
      Write2Buffers(ostrel::ByteView(data), list, pool);
    }
    ASSERT_EQ(list.size(), c.blocks.size()) << c.writes.front();
    std::string got;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].Cap(), c.blocks[i].first);
      EXPECT_EQ(list[i].Len(), c.blocks[i].second);
      const auto b = list[i].Bytes();
      got.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    EXPECT_EQ(got, all);
  }
}

TEST(BlockPool, KeepsOnlyBlocksOfItsThreeCapacitiesAndHandsThemOutEmpty) {
  BlockPool pool;
  pool.Put(Block(1000));
  EXPECT_EQ(pool.Kept(1000), 0u);
  pool.Put(Block::Shared(ostrel::Bytes::Copy(std::string_view("shared"))));
  EXPECT_EQ(pool.Kept(512), 0u);

  Block b = pool.Get(4097);
  EXPECT_EQ(b.Cap(), 65536u);
  const std::string data(100, 'x');
  b.Append(ostrel::ByteView(data).span());
  b.SetOffset(40);
  pool.Put(std::move(b));
  EXPECT_EQ(pool.Kept(65536), 1u);
  Block again = pool.Get(70000);
  EXPECT_EQ(again.Len(), 0u);
  EXPECT_EQ(again.Offset(), 0u);
  EXPECT_EQ(pool.Get(512).Cap(), 512u);
  EXPECT_EQ(pool.Get(513).Cap(), 4096u);
  EXPECT_EQ(pool.Get(4096).Cap(), 4096u);
}

TEST(ClientSate, SetIfNotSetSetsOnlyWhenNoneOfTheBitsIs) {
  ClientSate s;
  EXPECT_TRUE(s.SetIfNotSet(kStateClosing));
  EXPECT_FALSE(s.SetIfNotSet(kStateClosing | kStateFlushing));
  EXPECT_FALSE(s.IsSet(kStateFlushing));
  EXPECT_TRUE(s.IsSet(kStateClosing | kStateFlushing));
  s.Clear(kStateClosing);
  EXPECT_FALSE(s.IsSet(kStateClosing));
}

TEST(CloseReason, TextsOfTheTenCodes) {
  const char* const texts[] = {"",
                               "Closed",
                               "ParseError",
                               "ReadError",
                               "WriteError",
                               "WriteTimeout",
                               "SlowConsumer",
                               "AuthError",
                               "RecvTimeout",
                               "RequestClose"};
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(CloseReasonText(static_cast<CloseReason>(i)), texts[i]);
  EXPECT_EQ(CloseReasonText(static_cast<CloseReason>(10)), "");
}

}  // namespace
}  // namespace sp::natstcpclient
