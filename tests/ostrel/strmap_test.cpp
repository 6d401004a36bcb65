// StrMap parsers, getters and encoders, URL query escaping and connection strings; the
// encodings are canonical connection keys, so they are checked to the byte.
#include "ostrel/strmap.h"

#include <gtest/gtest.h>

#include <vector>

#include "ostrel/connstring.h"
#include "ostrel/urlescape.h"

namespace ostrel {
namespace {

TEST(UrlEscape, QueryEscapeAndUnescape) {
  EXPECT_EQ(QueryEscape("a b&c/d:e~f-_.Z9"), "a+b%26c%2Fd%3Ae~f-_.Z9");
  EXPECT_EQ(QueryEscape("中"), "%E4%B8%AD");
  EXPECT_EQ(QueryEscape(std::string("\0\x7f", 2)), "%00%7F");

  struct {
    const char* s;
    const char* want;
    const char* err;
  } cases[] = {
      {"a+b%26c", "a b&c", ""},
      {"%e4%B8%ad", "中", ""},
      {"plain", "plain", ""},
      {"x%", "", "invalid URL escape \"%\""},
      {"x%4", "", "invalid URL escape \"%4\""},
      {"%zz1", "", "invalid URL escape \"%zz\""},
      {"ok%41%g1", "", "invalid URL escape \"%g1\""},
      {"%\xff\xfe", "", "invalid URL escape \"%\\xff\\xfe\""},
  };
  for (const auto& c : cases) {
    auto [got, err] = QueryUnescape(c.s);
    EXPECT_EQ(got, c.want) << c.s;
    EXPECT_EQ(ErrText(err), c.err) << c.s;
    if (err) {
      EXPECT_NE(std::dynamic_pointer_cast<const EscapeError>(err), nullptr);
    }
  }
}

TEST(StrMap, URLFormDecode) {
  StrMap m;
  m.URLFormDecode("a=1&&=skip&bare&k=v=w&bad%zz=1&v=%zz&sp=x+y%21&a=2");
  EXPECT_EQ(m.items(),
            (StrMap::Items{{"a", "2"}, {"bare", ""}, {"k", "v=w"}, {"sp", "x y!"}, {"v", ""}}));
}

TEST(StrMap, Encoders) {
  StrMap m{{"b", "2"}, {"a", "x y"}};
  EXPECT_EQ(m.URLFormEncode(), "a=x+y&b=2");
  EXPECT_EQ(m.Encode("=", ";"), "a=x y;b=2");
  EXPECT_EQ(m.URLEncode0(), "a=x y&b=2");

  // Byte order: a prefix first, upper case before lower case, bytes >= 0x80 last.
  StrMap order{{"ab", "1"}, {"a", "2"}, {"B", "3"}, {"\xe4", "4"}};
  EXPECT_EQ(order.Encode(":", ","), "B:3,a:2,ab:1,\xe4:4");

  StrMap odd{{"k", std::string("%&+=?#\x01 \x7f\xe4", 10)}};
  EXPECT_EQ(odd.URLEncode0(), "k=%25%26%2B%3D%3F#%01 \x7f\xe4");

  EXPECT_EQ(StrMap().Encode("=", "&"), "");
}

TEST(StrMap, URLFormEncodeKeylst) {
  StrMap m{{"connstr", "127.0.0.1:2101"}, {"user", "a b"}, {"mp", ""}, {"other", "x"}};
  EXPECT_EQ(m.URLFormEncodeKeylst({"connstr", "proxydial", "user"}),
            "connstr=127.0.0.1%3A2101&user=a+b");
  EXPECT_EQ(m.URLFormEncodeKeylst({"user", "mp", "connstr", "user"}),
            "user=a+b&mp=&connstr=127.0.0.1%3A2101&user=a+b");
  EXPECT_EQ(m.URLFormEncodeKeylst({}), "");
  EXPECT_EQ(m.URLFormEncodeKeylst({"none", "missing"}), "");
  std::vector<std::string> keys{"other", "connstr"};
  EXPECT_EQ(m.URLFormEncodeKeylst(keys), "other=x&connstr=127.0.0.1%3A2101");

  // Decoding the key gives back the listed pairs.
  StrMap back;
  back.URLFormDecode(m.URLFormEncodeKeylst({"connstr", "user", "mp"}));
  EXPECT_EQ(back.items(),
            (StrMap::Items{{"connstr", "127.0.0.1:2101"}, {"mp", ""}, {"user", "a b"}}));
}

TEST(StrMap, SortedRanges) {
  StrMap m{{"c", "3"}, {"a", "1"}, {"b", "2"}};
  std::string seen;
  m.SortRange([&](const std::string& k, const std::string&) {
    seen += k;
    return k != "b";
  });
  EXPECT_EQ(seen, "ab");
  EXPECT_EQ(m.SortRangeEncode("=", "&", [](const auto& k, const auto&) { return k != "b"; }),
            "a=1&c=3");
  // Sorted by the new keys.
  EXPECT_EQ(m.SortRangeEncodeEx("=", ";",
                                [](const std::string& k, const std::string& v)
                                    -> std::optional<std::pair<std::string, std::string>> {
                                  if (k == "a") return std::nullopt;
                                  return std::make_pair(k == "b" ? "z" : k, v + v);
                                }),
            "c=33;z=22");
  StrMap esc{{"~", "1"}, {"a b", "x&y"}, {"skip", "1"}};
  EXPECT_EQ(esc.SortRangeUrlEncode([](const auto& k, const auto&) { return k != "skip"; }),
            "a+b=x%26y&~=1");
}

TEST(StrMap, Getters) {
  StrMap m{{"empty", ""}, {"int", "+42"},   {"blank", " 42"}, {"dec", "4.2"},   {"big", "300"},
           {"neg", "-1"}, {"f", "1_000.5"}, {"t0", "0"},      {"tm", "-99999"}, {"s16", "40000"}};
  EXPECT_EQ(m.StringByName("empty", "def"), "");
  EXPECT_EQ(m.StringByName("none", "def"), "def");
  EXPECT_EQ(m.IntByName("int", -1), 42);
  EXPECT_EQ(m.IntByName("blank", -1), -1);
  EXPECT_EQ(m.IntByName("dec", -1), -1);
  EXPECT_EQ(m.IntByName("empty", -1), -1);
  EXPECT_EQ(m.Float64ByName("f", 0), 1000.5);
  EXPECT_EQ(m.Float64ByName("none", 2.5), 2.5);
  EXPECT_EQ(m.U8ByName("big", 0), 44);
  EXPECT_EQ(m.U8ByName("neg", 0), 255);
  EXPECT_EQ(m.Int8ByName("big", 0), 44);
  EXPECT_EQ(m.Int8ByName("none", -5), -5);
  EXPECT_EQ(m.Int16ByName("s16", 0), -25536);
  Time def = Time::Unix(5, 0, Location::UTC());
  EXPECT_EQ(m.UnixTimeByName("tm", def), def);
  EXPECT_EQ(m.UnixTimeByName("none", def), def);
  EXPECT_EQ(m.UnixTimeByName("t0", def), Time::Unix(0, 0, Location::Local()));
}

TEST(StrMap, ParseCmdArgs) {
  StrMap m;
  std::vector<std::string> args{
      "/usr/bin/pexhost", "-port=8080", "-name=\"a b\"", "-v", "k=", "", "=x", "--long=1"};
  m.ParseCmdArgs(args);
  EXPECT_EQ(m.items(), (StrMap::Items{{"-long", "1"},
                                      {"0", "/usr/bin/pexhost"},
                                      {"k", "k"},
                                      {"name", "a b"},
                                      {"port", "8080"},
                                      {"v", "v"}}));
}

TEST(StrMap, ParseKVPairs) {
  StrMap m;
  m.ParseKVPairs(" a = 1 \n\n\tb=x=y\r\n=z\nc", "=", "\n");
  EXPECT_EQ(m.items(), (StrMap::Items{{"a", " 1 "}, {"b", "x=y\r"}, {"c", ""}}));

  StrMap ex;
  ex.ParseKVPairsEx("Host=h;USER=u; Pass=p;=x", "=", ";", true);
  EXPECT_EQ(ex.items(), (StrMap::Items{{" pass", "p"}, {"host", "h"}, {"user", "u"}}));
  StrMap keep;
  keep.ParseKVPairsEx("Host=h", "=", ";", false);
  EXPECT_EQ(keep.items(), (StrMap::Items{{"Host", "h"}}));
}

TEST(StrMap, CopyDeleteReplace) {
  StrMap m{{"a", "1"}, {"b", "2"}};
  StrMap other{{"b", "3"}, {"c", "4"}};
  m.CopyFrom(other);
  EXPECT_EQ(m.items(), (StrMap::Items{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
  EXPECT_EQ(m.DeleteByKeylst({"a", "missing"}), 2u);
  EXPECT_EQ(m.items(), (StrMap::Items{{"b", "3"}, {"c", "4"}}));
  m.Reset();
  EXPECT_TRUE(m.empty());

  StrMap vars{{"$$user$$", "rover"}, {"$$pass$$", "pa$s1"}};
  EXPECT_EQ(vars.ExecReplace("u=$$USER$$&p=$$pass$$"), "u=rover&p=pa$s1");
}

TEST(StrMap, TravelsInsideValue) {
  StrMapRef m = NewStrMap();
  m->Set("conntype", "ntripclient");
  Value v(m);
  ASSERT_EQ(v.kind(), Kind::Object);
  auto back = v.As<StrMap>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->StringByName("conntype", ""), "ntripclient");
  EXPECT_EQ(Value("text").As<StrMap>(), nullptr);
}

TEST(ConnString, Parse) {
  struct {
    const char* text;
    ConnString want;
  } cases[] = {
      {"tcp://rover@127.0.0.1:2101/MP1/x", {"tcp", "rover", "", "127.0.0.1:2101", "MP1/x"}},
      {"u:p:q@h:1/m", {"", "u", "p:q", "h:1", "m"}},
      {"a@b@host", {"", "a@b", "", "host", ""}},
      {"127.0.0.1:2101", {"", "", "", "127.0.0.1:2101", ""}},
      {"", {"", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    ConnString got = ParseConnString(c.text);
    EXPECT_EQ(got.Scheme, c.want.Scheme) << c.text;
    EXPECT_EQ(got.User, c.want.User) << c.text;
    EXPECT_EQ(got.Password, c.want.Password) << c.text;
    EXPECT_EQ(got.Host, c.want.Host) << c.text;
    EXPECT_EQ(got.Path, c.want.Path) << c.text;
  }
  // Parts the text lacks keep their earlier values.
  ConnString cs{"tcp", "u", "p", "h", "m"};
  cs.Parse("");
  EXPECT_EQ(cs.Scheme + "|" + cs.User + "|" + cs.Password + "|" + cs.Host + "|" + cs.Path,
            "tcp|u|p||m");
  cs.Parse("x@h2");
  EXPECT_EQ(cs.User + "|" + cs.Password + "|" + cs.Host, "x|p|h2");
}

}  // namespace
}  // namespace ostrel
