// SuperValue constructors, parsing into handles, deep copies, copying and linking children,
// field lists, query texts, string maps, merging and filling from native values.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "MyProj/wrapper/sv_test_util.h"
#include "lumic/json.h"
#include "testutil/files.h"

namespace myproj::wrapper {
namespace {

using testing_util::Compact;
using testing_util::Doc;

std::string WriteTempJson(const char* name, std::string_view content) {
  static testutil::TempFolder tmp("sv_copy");
  std::string path = tmp.Path(name);
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  return path;
}

TEST(SuperValueNew, Constructors) {
  for (bool pooled : {false, true}) {
    SuperValue obj = NewSVObjectCache(pooled);
    EXPECT_EQ(obj.UseCache(), pooled);
    EXPECT_EQ(obj.Val()->ValueCache() != nullptr, pooled);
    EXPECT_TRUE(obj.IsObject());
    SuperValue arr = NewSVArrayCache(pooled);
    EXPECT_TRUE(arr.IsArray());
    auto [doc, err] = NewSVFromBufCache(R"({"a":[1]})", pooled);
    ASSERT_EQ(err, nullptr);
    EXPECT_FALSE(doc->UseCache());
    EXPECT_EQ(Compact(*doc), R"({"a":[1]})");
  }
  EXPECT_FALSE(NewSVObject().UseCache());
  EXPECT_TRUE(NewSVArray().IsArray());
  for (std::string_view bad : {"", "  \r\n", "{\"a\":", "[1]x"}) {
    auto [sv, err] = NewSVFromBuf(bad);
    EXPECT_FALSE(sv) << bad;
    EXPECT_NE(dynamic_cast<const lumic::ErrorParseJson*>(err.get()), nullptr) << bad;
  }
  EXPECT_EQ(Compact(NewSVObjectFromBufIfErrThenNewCache("{bad", true)), "{}");
  EXPECT_TRUE(NewSVObjectFromBufIfErrThenNewCache("{bad", true).UseCache());
  EXPECT_EQ(Compact(NewSVObjectFromBufIfErrThenNewCache("[2]", false)), "[2]");
  // A view of an existing node.
  SuperValue doc = Doc(R"({"k":{"x":1}})");
  SuperValue view = NewSVFromVal(doc.ValueByName("k")->Val());
  view.SetKeyValue("y", 2);
  EXPECT_EQ(Compact(doc), R"({"k":{"x":1,"y":2}})");
}

TEST(SuperValueNew, NewSVFrom) {
  auto [from_text, e1] = NewSVFrom(ostrel::Value(R"({"t":1})"), false);
  EXPECT_EQ(Compact(*from_text), R"({"t":1})");
  auto [from_bytes, e2] =
      NewSVFrom(ostrel::Value(ostrel::Bytes::Copy(std::string_view("[3]"))), true);
  EXPECT_EQ(Compact(*from_bytes), "[3]");
  auto [bad, e3] = NewSVFrom(ostrel::Value("{"), false);
  EXPECT_FALSE(bad);
  EXPECT_NE(e3, nullptr);
  auto [number, e4] = NewSVFrom(ostrel::Value(5), false);
  EXPECT_FALSE(number);
  EXPECT_EQ(ostrel::ErrText(e4), "未知的数据:5");
  EXPECT_EQ(ostrel::ErrText(NewSVFrom(ostrel::Value(true), false).err), "未知的数据:true");
  SuperValue doc = Doc(R"({"a":1})");
  auto handle = std::make_shared<SuperValue>(doc);
  auto [same, e5] = NewSVFrom(ostrel::Value(handle), false);
  EXPECT_EQ(same->Val(), doc.Val());
  auto [copy, e6] = NewSVFrom(ostrel::Value(handle), true);
  EXPECT_NE(copy->Val(), doc.Val());
  EXPECT_TRUE(copy->UseCache());
  EXPECT_EQ(Compact(*copy), R"({"a":1})");
  // An absent handle, as such or inside a Value (where it is no value at all): no handle and
  // no error.
  auto [absent, e7] = NewSVFrom(ostrel::Value(std::shared_ptr<SuperValue>()), false);
  EXPECT_FALSE(absent);
  EXPECT_EQ(e7, nullptr);
  for (bool pooled : {false, true}) {
    auto [none, none_err] = NewSVFrom(std::shared_ptr<SuperValue>(), pooled);
    EXPECT_FALSE(none);
    EXPECT_EQ(none_err, nullptr);
  }
  auto [typed, e9] = NewSVFrom(handle, false);
  EXPECT_EQ(typed->Val(), doc.Val());
  auto [node_copy, e8] = NewSVFrom(doc.Val(), true);
  EXPECT_NE(node_copy->Val(), doc.Val());
  EXPECT_NE(node_copy->Val()->ValueCache(), nullptr);
  EXPECT_EQ(NewSVFrom(doc.Val(), false).value->Val(), doc.Val());
  EXPECT_FALSE(NewSVFrom(static_cast<NuboValue*>(nullptr), true).value);
}

TEST(SuperValueNew, Files) {
  std::string path = WriteTempJson("sv_file.json", R"({"f":[1,"é"]})");
  auto [doc, err] = NewSVFromFileCache(path, true);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(Compact(*doc), R"({"f":[1,"é"]})");
  auto [missing, err2] = NewSVFromFile(path + ".none");
  EXPECT_FALSE(missing);
  EXPECT_EQ(ostrel::ErrText(err2), "open " + path + ".none: no such file or directory");
  SuperValue target = Doc(R"({"old":1})");
  EXPECT_EQ(target.JsonParserFromFile(path), nullptr);
  EXPECT_EQ(Compact(target), R"({"f":[1,"é"]})");
  EXPECT_NE(target.JsonParserFromFile(path + ".none"), nullptr);
}

TEST(SuperValueCopy, ParsingIntoAHandle) {
  SuperValue doc = Doc(R"({"keep":{"x":1}})");
  SuperValue keep = *doc.ValueByName("keep");
  std::string input = R"({"y":"a text long enough to need its own storage","z":[1,2]})";
  EXPECT_EQ(keep.JsonParserFromByte(input), nullptr);
  input.assign(input.size(), '#');  // the copy keeps nothing of the input
  EXPECT_EQ(Compact(doc),
            R"({"keep":{"y":"a text long enough to need its own storage","z":[1,2]}})");
  EXPECT_NE(keep.JsonParserFromByte("[1,"), nullptr);
  EXPECT_EQ(keep.StringByName("y", "").size(), 42u);  // unchanged on error
  EXPECT_EQ(keep.JsonParserFromByte2("[true]", true, true), nullptr);
  EXPECT_EQ(Compact(doc), R"({"keep":[true]})");
}

TEST(SuperValueCopy, CloneAndCopyFrom) {
  SuperValue doc = Doc(R"({"a":{"b":[1,2]},"c":"x"})");
  for (bool pooled : {false, true}) {
    SuperValue copy = doc.CloneCache(pooled);
    EXPECT_EQ(copy.UseCache(), pooled);
    EXPECT_EQ(Compact(copy), Compact(doc));
    copy.ValueByPath("a.b")->ArrayAppendValue(3);
    EXPECT_EQ(doc.ValueByPath("a.b")->Count(), 2);
  }
  EXPECT_TRUE(doc.Clone().UseCache());
  // An Array source replaces the receiver's content.
  SuperValue receiver = Doc(R"({"p":1,"q":2,"r":3})");
  EXPECT_EQ(receiver.CopyFrom(Doc(R"([{"e":1},2])")), 2);
  EXPECT_EQ(Compact(receiver), R"([{"e":1},2])");
  // An Object source: same keys replaced in place, new keys appended in order.
  SuperValue obj = Doc(R"({"a":0,"b":0})");
  SuperValue src = Doc(R"({"c":3,"a":{"deep":1}})");
  EXPECT_EQ(obj.CopyFromCache(src, false), 2);
  EXPECT_EQ(Compact(obj), R"({"a":{"deep":1},"b":0,"c":3})");
  src.ValueByName("a")->SetKeyValue("deep", 2);
  EXPECT_EQ(obj.IntByPath("a.deep", 0), 1);
  EXPECT_EQ(obj.CopyFrom(obj), 3);  // from itself
  EXPECT_EQ(Compact(obj), R"({"a":{"deep":1},"b":0,"c":3})");
  EXPECT_EQ(obj.CopyFrom(SuperValue()), 0);
  EXPECT_EQ(obj.CopyFrom(Doc("7")), 0);
}

TEST(SuperValueCopy, CopyIfMissingAndByReference) {
  SuperValue doc = Doc(R"({"a":1})");
  EXPECT_EQ(doc.CopyFromIfNotExists(Doc(R"({"a":2,"b":{"x":1}})")), 1);
  EXPECT_EQ(Compact(doc), R"({"a":1,"b":{"x":1}})");
  SuperValue from_array = NewSVObject();
  EXPECT_EQ(from_array.CopyFromIfNotExists(Doc("[1,2]")), 1);
  EXPECT_EQ(Compact(from_array), R"({"":1})");

  SuperValue shared = Doc(R"({"s":{"v":1}})");
  SuperValue ref = NewSVObject();
  EXPECT_EQ(ref.CopyFromRef(shared), 1);
  shared.ValueByName("s")->SetKeyValue("v", 2);
  EXPECT_EQ(ref.IntByPath("s.v", 0), 2);  // linked
  EXPECT_EQ(ref.CopyFromRef(SuperValue()), 0);
  SuperValue from_list = NewSVObject();
  EXPECT_EQ(from_list.CopyFromRef(Doc("[1,2,3]")), 3);
  EXPECT_EQ(Compact(from_list), R"({"":3})");
}

TEST(SuperValueCopy, StringMapsAndQueryTexts) {
  ostrel::StrMap map{{"b", "2"}, {"a", "1"}};
  SuperValue doc = NewSVObject();
  EXPECT_EQ(doc.CopyFromStrMap(map), 2);
  EXPECT_EQ(Compact(doc), R"({"a":"1","b":"2"})");
  doc.SetKeyValue("o", ostrel::List{ostrel::Value(1)});
  ostrel::StrMap out;
  EXPECT_EQ(doc.Write2StrMap(out), 0);
  EXPECT_EQ(*out.Find("o"), "[\r\n  1\r\n]");
  EXPECT_EQ(*out.Find("a"), "1");
  ostrel::StrMap from_list;
  Doc(R"(["x","y"])").Write2StrMap(from_list);
  EXPECT_EQ(*from_list.Find(""), "y");

  SuperValue q = NewSVObject();
  EXPECT_EQ(q.CopyFromURLString("a=1&b=x+y&=z&c"), 3);
  EXPECT_EQ(Compact(q), R"({"a":"1","b":"x y","c":""})");
  EXPECT_EQ(q.CopyFromURLString("k%20=%E4%B8%AD&bad=%zz&&%zz=1"), 2);
  EXPECT_EQ(q.StringByName("k ", ""), "中");
  EXPECT_EQ(q.StringByName("bad", "d"), "");
  EXPECT_EQ(q.CopyFromURLString(""), 0);
}

TEST(SuperValueCopy, FieldLists) {
  SuperValue src = Doc(R"({"src":{"v":1},"name":"n","other":2})");
  SuperValue dst = NewSVObject();
  EXPECT_EQ(dst.CopyFromByFields(src, "dst=src;name; =other;missing;x=nope;;"), 2);
  EXPECT_EQ(Compact(dst), R"({"dst":{"v":1},"name":"n"})");
  src.ValueByName("src")->SetKeyValue("v", 5);
  EXPECT_EQ(dst.IntByPath("dst.v", 0), 5);  // linked
  EXPECT_EQ(dst.CopyFromByFields(SuperValue(), "a"), 0);

  SuperValue r = Doc(R"({"a":1,"b":2,"c":3})");
  EXPECT_EQ(r.RenameByFields(" a =x;c=c;missing=y;b"), 2);
  EXPECT_EQ(Compact(r), R"({"c":3,"x":1,"":2})");

  SuperValue rm = Doc(R"({"a":1,"b":2,"c":3,"d":4})");
  EXPECT_EQ(rm.RemoveFields("a,b;c"), 3);
  EXPECT_EQ(Compact(rm), R"({"d":4})");
  EXPECT_EQ(rm.RemoveFields("d"), 1);
  EXPECT_EQ(rm.RemoveFields("a,"), 1);
  EXPECT_EQ(rm.RemoveFields("zz;;"), 1);
  EXPECT_EQ(rm.RemoveFields(""), 0);
  EXPECT_EQ(Doc("[1]").RemoveFields(" x"), 1);
}

TEST(SuperValueCopy, Merging) {
  SuperValue a = Doc(R"({"x":{"q":2},"y":2,"l":[1]})");
  a.Merge(Doc(R"({"x":{"p":1},"y":1,"l":[2],"n":null})"));
  EXPECT_EQ(Compact(a), R"({"x":{"q":2,"p":1},"y":1,"l":[2],"n":null})");
  SuperValue arr = Doc("[1,2]");
  arr.Merge(Doc("[2,3,3]"));
  EXPECT_EQ(Compact(arr), "[1,2,3,3]");
  SuperValue kinds = Doc("[1]");
  kinds.Merge(Doc(R"({"a":1})"));
  EXPECT_EQ(Compact(kinds), "[1]");

  SuperValue doc = Doc(R"({"a":{"b":1,"c":2},"k":1})");
  std::vector<std::string> seen;
  doc.MergeWith(
      Doc(R"({"a":{"b":5,"c":6},"k":2})"),
      [&](std::string_view path, SuperValue& old_value, SuperValue& new_value) {
        seen.push_back(std::string(path) + ":" + old_value.String() + ">" + new_value.String());
        if (path == "a") return lumic::MergeOpMerge;
        return path == "a/c" ? lumic::MergeOpReplace : lumic::MergeOpKeep;
      });
  EXPECT_EQ(seen[1], "a/b:1>5");
  EXPECT_EQ(seen[2], "a/c:2>6");
  EXPECT_EQ(seen[3], "k:1>2");
  EXPECT_EQ(Compact(doc), R"({"a":{"b":1,"c":6},"k":1})");
  SuperValue plain = Doc(R"({"k":1})");
  plain.MergeWith(Doc(R"({"k":2})"), nullptr);
  EXPECT_EQ(Compact(plain), R"({"k":[1,2]})");
}

struct FromSample : ostrel::Object, ostrel::Record {
  std::int64_t Count = 3;
  std::string Name = "n";
  float Ratio = 0.5f;
  bool hidden = true;
  ostrel::List extra{ostrel::Value(1)};
  std::vector<int> unlisted{1};  // not in the table
  PEX_RECORD(FromSample, PEX_FIELD(Count, R"(json:"count")"), PEX_FIELD(Name, ""),
             PEX_FIELD(Ratio, ""), PEX_PRIVATE_FIELD(hidden, ""), PEX_PRIVATE_FIELD(extra, ""))
};

TEST(SuperValueCopy, From) {
  SuperValue doc = Doc(R"({"keep":1})");
  doc.From(
      std::map<std::string, ostrel::Value>{{"a", ostrel::Value(1)}, {"b", ostrel::Value("x")}});
  EXPECT_EQ(Compact(doc), R"({"keep":1,"a":1,"b":"x"})");
  doc.From(FromSample());
  EXPECT_EQ(Compact(doc),
            R"({"keep":1,"a":1,"b":"x","Count":3,"Name":"n","Ratio":0.5,"hidden":true})");
  EXPECT_EQ(doc.ValueByName("Ratio")->Val()->Type(), ValueType::Float);
  doc.From(std::map<std::string, float>{{"f", 1.5f}});
  EXPECT_EQ(doc.ValueByName("f")->Val()->Type(), ValueType::Float);
  auto strmap = std::make_shared<ostrel::StrMap>(ostrel::StrMap{{"s", "t"}});
  doc.From(ostrel::Value(strmap));
  EXPECT_EQ(doc.StringByName("s", ""), "t");
  doc.From(std::map<int, int>{{1, 1}});  // keys that are no texts: nothing
  doc.From(5);
  doc.From(ostrel::Value(5));
  doc.From(2.5);
  EXPECT_EQ(doc.Count(), 9);
  SuperValue n = Doc("{}");
  n.From(ostrel::Value(std::size_t{7}));
  EXPECT_EQ(Compact(n), "7");
  n.From(std::string("text"));
  EXPECT_EQ(Compact(n), R"("text")");
  n.From(ostrel::List{ostrel::Value(1), ostrel::Value("a")});
  EXPECT_EQ(Compact(n), R"([1,"a"])");
  auto rec = std::make_shared<FromSample>();
  SuperValue viaptr = NewSVObject();
  viaptr.From(rec);
  EXPECT_EQ(viaptr.IntByName("Count", 0), 3);
}

}  // namespace
}  // namespace myproj::wrapper
