// Random id texts, cycling value lists and the machine id.
#include "goutils/utils/randstr.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <set>

#include "ostrel/panic.h"

namespace goutils::utils {
namespace {

TEST(RandStr, IdTextsUseTheirAlphabets) {
  struct {
    std::string (*fn)(int);
    std::string_view alphabet;
  } cases[] = {
      {RandHexString, "0123456789ABCDEF"},
      {RandKeyString, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
  };
  for (const auto& c : cases) {
    std::set<char> seen;
    std::set<std::string> ids;
    for (int i = 0; i < 200; i++) {
      std::string s = c.fn(24);
      ASSERT_EQ(s.size(), 24u);
      for (char ch : s) {
        ASSERT_NE(c.alphabet.find(ch), std::string_view::npos) << s;
        seen.insert(ch);
      }
      ids.insert(s);
    }
    EXPECT_EQ(seen.size(), c.alphabet.size());
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(c.fn(0), "");
    EXPECT_EQ(c.fn(-3), "");
  }
}

TEST(RandStr, VarList) {
  auto list = NewVarList();
  EXPECT_THROW(list->GetValueCycle(), ostrel::Panic);
  VarList& same = list->RandVars(3, [](int i) { return ostrel::Value(i * 10); });
  EXPECT_EQ(&same, list.get());
  EXPECT_EQ(list->lst, (ostrel::List{0, 10, 20}));
  EXPECT_EQ(list->GetValueCycle(4), ostrel::Value(10));
  std::set<int> seen;
  for (int i = 0; i < 200; i++)
    seen.insert(static_cast<int>(list->GetValueCycle().AsInt()));
  EXPECT_EQ(seen, (std::set<int>{0, 10, 20}));
  list->RandVars(1, [](int) { return ostrel::Value("x"); });
  EXPECT_EQ(list->lst, (ostrel::List{"x"}));
}

TEST(RandStr, MachineIdIsTheHostNameDigest) {
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(host, std::strlen(host), md, &len, EVP_md5(), nullptr), 1);
  auto id = readMachineId();
  EXPECT_EQ(std::memcmp(id.data(), md, 3), 0);
}

}  // namespace
}  // namespace goutils::utils
