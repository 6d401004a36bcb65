// Separated lists, list searches and cutting texts at a character.
#include "goutils/utils/strlist.h"

#include <gtest/gtest.h>

namespace goutils::utils {
namespace {

using Pieces = std::vector<std::string>;

TEST(StrList, Split3Str) {
  using T = std::tuple<std::string_view, std::string_view, std::string_view>;
  EXPECT_EQ(Split3Str("", ","), T("", "", ""));
  EXPECT_EQ(Split3Str("a", ","), T("a", "", ""));
  EXPECT_EQ(Split3Str("a,b", ","), T("a", "b", ""));
  EXPECT_EQ(Split3Str("a,b,c,d", ","), T("a", "b", "c,d"));
  EXPECT_EQ(Split3Str("a::b", "::"), T("a", "b", ""));
  EXPECT_EQ(Split3Str("中文字符", ""), T("中", "文", "字符"));
}

TEST(StrList, RangeStringSep) {
  struct {
    std::string text;
    int stop_at;  // index whose callback returns false, -1 for none
    Pieces want;
    int count;
  } cases[] = {
      {"a,,b,", -1, {"a", "", "b"}, 3}, {"", -1, {}, 0},
      {"abc", -1, {"abc"}, 1},          {",", -1, {""}, 1},
      {"a,b,c", 1, {"a", "b"}, 2},      {"a,b", 1, {"a", "b"}, 2},
      {"中,文", -1, {"中", "文"}, 2},
  };
  for (const auto& c : cases) {
    Pieces got;
    int n = RangeStringSep(c.text, U',', [&](int i, std::string_view p) {
      EXPECT_EQ(i, static_cast<int>(got.size()));
      got.emplace_back(p);
      return i != c.stop_at;
    });
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(n, c.count) << c.text;
  }
  Pieces got;
  auto collect = [&](int, std::string_view p) {
    got.emplace_back(p);
    return true;
  };
  EXPECT_EQ(RangeStringSep2("whole", collect, U',', U';'), 1);
  EXPECT_EQ(RangeStringSep2("a;b,c", collect, U',', U';'), 3);
  EXPECT_EQ(got, (Pieces{"whole", "a", "b", "c"}));
  got.clear();
  EXPECT_EQ(RangeStringSep("x。y", U'。', collect), 2);
  EXPECT_EQ(got, (Pieces{"x", "y"}));
}

TEST(StrList, ElementsOfLists) {
  EXPECT_EQ(FindNonElement("a,b", "b,c,d,c", U','), "c,d,c");
  EXPECT_EQ(FindNonElement("a,b", "a,b", U','), "");
  EXPECT_TRUE(ContainElement("ab,c", "c", U','));
  EXPECT_FALSE(ContainElement("ab,c", "a", U','));
  EXPECT_TRUE(ContainElement("a,,b", "", U','));

  Pieces order;
  Pieces kept = DeleteStrlstEle({"a", "bb", "c", "dd"}, [&](const std::string& s) {
    order.push_back(s);
    return s.size() == 2;
  });
  EXPECT_EQ(kept, (Pieces{"a", "c"}));
  EXPECT_EQ(order, (Pieces{"dd", "c", "bb", "a"}));

  Pieces list{"Alpha", "ÄRGER", "beta"};
  EXPECT_EQ(StrIndex("beta", list), 2);
  EXPECT_EQ(StrIndex("alpha", list), -1);
  EXPECT_EQ(StrIndexIgnoreCase("ALPHA", list), 0);
  EXPECT_EQ(StrIndexIgnoreCase("ärger", list), 1);
  EXPECT_EQ(StrIndexIgnoreCase("gamma", list), -1);
  EXPECT_EQ(CheckGetStrlist(list, 1, "d"), "ÄRGER");
  EXPECT_EQ(CheckGetStrlist(list, 3, "d"), "d");
  EXPECT_EQ(CheckGetStrlist(list, -1, "d"), "d");
}

TEST(StrList, CutPrefix) {
  using P = std::pair<std::string_view, std::string_view>;
  struct {
    const char* text;
    int n, mode;
    P want;
  } cases[] = {
      {"/a/b", 0, 0, {"", "/a/b"}},   {"/a/b", 0, 1, {"/", "a/b"}},
      {"abc", 0, 0, {"", "abc"}},     {"abc", 0, 1, {"", "abc"}},
      {"a/b/c", 0, 0, {"a", "/b/c"}}, {"a/b/c", 0, 1, {"a/", "b/c"}},
      {"a/b/c", 1, 0, {"a/b", "/c"}}, {"a/b/c", 1, 1, {"a/b/", "c"}},
      {"a/b/c", 2, 0, {"", "a/b/c"}}, {"/plug/id/status", 1, 0, {"/plug", "/id/status"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutPrefixByRune(c.text, c.n, c.mode, U'/'), c.want)
        << c.text << " " << c.n << " " << c.mode;
  }
  auto is_digit = [](char32_t r) { return r >= '0' && r <= '9'; };
  EXPECT_EQ(CutPrefixFunc("ab12", 0, is_digit), P("ab", "12"));
  EXPECT_EQ(CutPrefixFunc("中文。x", 1, [](char32_t r) { return r == U'。'; }), P("中文。", "x"));
  EXPECT_EQ(CutNPrefixFunc("a1b2c", 1, 0, is_digit), P("a1b", "2c"));
}

TEST(StrList, PrefixesAndSuffixes) {
  EXPECT_EQ(CheckAddPrefix("/x", "/"), "/x");
  EXPECT_EQ(CheckAddPrefix("x", "/"), "/x");
  EXPECT_EQ(CheckTrimSuffix("a.txt", ".txt"), std::make_pair(std::string_view("a"), true));
  EXPECT_EQ(CheckTrimSuffix("a.txt", ".log"), std::make_pair(std::string_view("a.txt"), false));
  EXPECT_EQ(CombineIfNotEmpty("?", ""), "");
  EXPECT_EQ(CombineIfNotEmpty("?", "q=1"), "?q=1");
}

}  // namespace
}  // namespace goutils::utils
