// The match table plug-in: table text, leftmost-first whole-key matching, file re-reads and
// its status answers.
#include "plg/plgutils/obj_match_plg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "MyProj/wrapper/supervalue.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/register.h"
#include "plg/plgutils/register.h"
#include "testutil/files.h"

namespace plg::plgutils {
namespace {

using myproj::wrapper::SuperValue;
using ostrel::Value;

std::shared_ptr<ObjMatchPlg> NewMatch(const std::string& conf_json) {
  auto plug = std::make_shared<ObjMatchPlg>("match-test");
  auto [conf, err] = myproj::wrapper::NewSVFromBuf(conf_json);
  EXPECT_FALSE(err);
  EXPECT_FALSE(plug->ReloadConf(*conf));
  return plug;
}

void WriteTable(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Text(const Value& v) {
  return v.kind() == ostrel::Kind::String ? v.AsString() : "<" + v.TypeName() + ">";
}

std::string ErrText(const Value& v) {
  return v.kind() == ostrel::Kind::Error ? ostrel::ErrText(v.AsError()) : "<no error>";
}

TEST(ObjMatchPlgTest, FirstRowWhoseLeftmostMatchIsTheWholeKey) {
  // Rows in order; CR before LF dropped, "# " lines and empty lines skipped, "#x" is a row.
  auto plug = NewMatch(R"({"srcText":"# comment\r\n^a.* x1\r\n\na|ab alt\nab later\n)"
                       R"(#x hash\n[unclosed exact\nnodata\n\\d+ digits with spaces\n"})");
  struct Case {
    const char* key;
    const char* data;
  };
  const Case cases[] = {
      {"abc", "x1"},           // anchored pattern, first row wins over "a|ab"
      {"bca", ""},             // no row covers it
      {"ab", "x1"},            // ^a.* covers it first
      {"#x", "hash"},          // "#" without a blank starts a row
      {"[unclosed", "exact"},  // a pattern that does not compile matches its own text only
      {"[unclosedX", ""},
      {"nodata", ""},  // a line without the separator: empty data
      {"123", "digits with spaces"},
      {"123a", ""},  // the match must reach the key's end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(plug->GetValue(0, {Value(c.key)})), c.data) << c.key;
  }
  EXPECT_EQ(plug->RowCount(), 7u);
}

TEST(ObjMatchPlgTest, AnEarlierAlternativeHidesALongerOne) {
  auto plug = NewMatch(R"({"srcText":"a|ab first\nab second"})");
  EXPECT_EQ(Text(plug->GetValue(0, {Value("a")})), "first");
  // Leftmost-first picks "a" for the key "ab", which is not the whole key; the next row
  // answers instead.
  EXPECT_EQ(Text(plug->GetValue(0, {Value("ab")})), "second");
  auto only = NewMatch(R"({"srcText":"a|ab first"})");
  EXPECT_EQ(Text(only->GetValue(0, {Value("ab")})), "");
}

TEST(ObjMatchPlgTest, KindsKeysAndSeparator) {
  auto plug = NewMatch(R"({"row-sep":"=>","srcText":"7=>seven\n1\\.5=>x=>y"})");
  EXPECT_EQ(Text(plug->GetValue(10, {Value(7)})), "seven") << "kind 10 as 0, numbers as text";
  EXPECT_EQ(Text(plug->GetValue(0, {Value("1.5")})), "x=>y") << "split at the first separator";
  EXPECT_EQ(ErrText(plug->GetValue(1, {Value("7")})), "非法的itype:1");
  EXPECT_EQ(ErrText(plug->GetValue(0, {})), "非法参数");
  EXPECT_EQ(ErrText(plug->GetValue(0, {Value("")})), "非法参数");
  // A present empty separator is taken as empty: the whole line is the data, the pattern empty.
  auto empty_sep = NewMatch(R"({"row-sep":"","srcText":"abc"})");
  EXPECT_EQ(empty_sep->RowCount(), 1u);
  EXPECT_EQ(Text(empty_sep->GetValue(0, {Value("abc")})), "");
}

TEST(ObjMatchPlgTest, FileRereadsKeepTheTableWhenTheFileIsGone) {
  testutil::TempFolder tmp;
  const std::string file = tmp.Path("match.txt");
  WriteTable(file, "k1 v1\n");
  auto plug = NewMatch(ostrel::Sprintf(R"({"file":"%s","srcText":"k2 v2"})", file));
  // The configuration builds from the file, then from "srcText".
  EXPECT_EQ(Text(plug->GetValue(0, {Value("k2")})), "v2");
  EXPECT_EQ(Text(plug->GetValue(0, {Value("k1")})), "");
  plug->ReloadFromFile();
  EXPECT_EQ(Text(plug->GetValue(0, {Value("k1")})), "v1");

  WriteTable(file, "");
  plug->ReloadFromFile();
  EXPECT_EQ(plug->RowCount(), 0u) << "an emptied file clears the table";
  WriteTable(file, "k3 v3\n");
  plug->ReloadFromFile();
  std::filesystem::remove(file);
  plug->ReloadFromFile();
  EXPECT_EQ(Text(plug->GetValue(0, {Value("k3")})), "v3") << "a deleted file keeps the table";

  auto answer = plug->DoStatusRequestRequest({Value(R"({"type":95})")});
  EXPECT_EQ(Text(answer), R"({"code":0,"cnt":1})");
}

TEST(ObjMatchPlgTest, StatusAnswers) {
  auto plug = NewMatch(R"({"srcText":"p1 d1\np2"})");
  auto list = plug->DoStatusRequestRequest({Value(R"({"type":1})")}).As<SuperValue>();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->AsJSONStringEx(false, false),
            R"([{"match":"p1","data":"d1"},{"match":"p2","data":""}])");
  auto status = plug->DoStatusRequestRequest({Value(R"({"type":99})")}).As<SuperValue>();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->AsInt64("object-cnt", -1), 2);
  EXPECT_TRUE(status->Exists("now"));
  EXPECT_EQ(Text(plug->DoStatusRequestRequest({})),
            "<div><a href=\"status?type=99\">status</a></div>\n"
            "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>\n"
            "<div><a href=\"status?type=95\">reload</a></div>\n"
            "<div><a href=\"status?type=1&n=100&searchval=\">lst</a></div>\n");
}

TEST(ObjMatchPlgTest, LoadedThroughTheHost) {
  plgbase::RegisterPlgBase();
  RegisterPlgUtils();
  auto loaded = plgbase::PlgCheckReloadFromJSONStr(
      R"({"id":"match-host","type":"utils.obj.match","conf":{"srcText":"x.* hit"}})");
  ASSERT_FALSE(loaded.err);
  auto plug = ostrel::As<goutils::utils::IGetValue>(loaded.obj);
  ASSERT_TRUE(plug);
  EXPECT_EQ(Text(plug->GetValue(0, {Value("xyz")})), "hit");
  plgbase::PlgLoadCloseConfEx("match-host", 0);
}

}  // namespace
}  // namespace plg::plgutils
