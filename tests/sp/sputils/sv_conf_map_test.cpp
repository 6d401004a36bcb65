// Configuration values read into text maps: objects with and without a `url` member, texts,
// other kinds and absent values.
#include "sp/sputils/sv_conf_map.h"

#include <gtest/gtest.h>

#include "MyProj/wrapper/supervalue.h"

namespace sp::sputils {
namespace {

TEST(SV2ConfMap, ValuesOfEachKind) {
  struct Case {
    const char* json;
    const char* encoded;
  };
  const Case cases[] = {
      // Members override what the url text gave; the url itself is kept too.
      {R"({"url":"conntype=mqtt&topic=a%2Fb&qos=2","qos":0,"addr":"h:1883"})",
       "addr=h:1883;conntype=mqtt;qos=0;topic=a/b;url=conntype=mqtt&topic=a%2Fb&qos=2"},
      {R"({"conntype":"redis","evt":1.5,"flag":true})", "conntype=redis;evt=1.5;flag=true"},
      {R"("conntype=natstcpclient&addr=%3A%3A1")", "addr=::1;conntype=natstcpclient"},
      {R"(42)", ""},
      {R"([1,2])", ""},
  };
  for (const Case& c : cases) {
    auto [doc, err] = myproj::wrapper::NewSVFromBuf(c.json);
    ASSERT_EQ(err, nullptr) << c.json;
    ostrel::StrMapRef map = SV2ConfMap(&*doc, nullptr);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->Encode("=", ";"), c.encoded) << c.json;
  }
  auto [nested, err] = myproj::wrapper::NewSVFromBuf(R"({"templ":{"a":1}})");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(SV2ConfMap(&*nested, nullptr)->StringByName("templ", ""),
            nested->ValueByName("templ")->String());
}

TEST(SV2ConfMap, AbsentValueKeepsTheGivenMap) {
  EXPECT_EQ(SV2ConfMap(nullptr, nullptr), nullptr);
  auto given = ostrel::NewStrMap();
  given->Set("k", "v");
  EXPECT_EQ(SV2ConfMap(nullptr, given), given);
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(R"({"x":"1"})");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(SV2ConfMap(&*doc, given)->Encode("=", ";"), "k=v;x=1");
}

}  // namespace
}  // namespace sp::sputils
