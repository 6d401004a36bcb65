// Log records: level texts, the record format table, call-site texts, the file-name escaping
// of inserted texts and the patterns of layouts.
#include "goutils/utils/log_record.h"

#include <gtest/gtest.h>

#include <set>

namespace goutils::utils {
namespace {

LogRecordRef SampleRecord(std::source_location where = {}) {
  auto rec = std::make_shared<LogRecord>();
  rec->Level = 5;
  rec->Created =
      ostrel::Time::Date(2024, 10, 24, 9, 5, 7, 0, ostrel::Location::Fixed("CST", 8 * 3600));
  rec->Where = where;
  rec->Typestr = "plug1";
  rec->Msg = "hello";
  return rec;
}

TEST(LogRecordTest, LevelTexts) {
  const char* want[] = {"LV0", "LV1", "DEBG", "TRAC", "INFO", "WARN", "EROR", "LogLV7"};
  for (int level = 0; level < 8; level++)
    EXPECT_EQ(LogLevelText(level), want[level]);
  EXPECT_EQ(LogLevelText(8), "LV8");
  EXPECT_EQ(LogLevelText(-1), "LV-1");
}

TEST(LogRecordTest, FormatTable) {
  struct Case {
    std::string format, want;
  } cases[] = {
      {"%D", "2024-10-24"},
      {"%E", "20241024"},
      {"%d", "24-10-24"},
      {"%e", "241024"},
      {"%T", "09:05:07 CST"},
      {"%t", "09:05"},
      {"[%L] %M <%P>", "[WARN] hello <plug1>"},
      {"%S|%s", "|"},  // no call site
      {"[%X]", "[]"},
      {"a%%b", "a"},  // the letter after "%%" is taken as a placeholder
      {"x%%%Dy", "x2024-10-24y"},
      {"100%", "100"},
      {"%Dx%Mz", "2024-10-24xhelloz"},
      {"plain", "plain"},
      {"[%d %t] [%L] %M (%s)\r\n", "[24-10-24 09:05] [WARN] hello ()\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatLogRecord(c.format, SampleRecord()), c.want) << c.format;
  EXPECT_EQ(FormatLogRecord("", SampleRecord()), "");
  EXPECT_EQ(FormatLogRecord("%M", nullptr), "");
}

// A layout's pattern keeps its own texts and stands `any` for each inserted one, so it names
// every file the layout can give (a log's names with their rotations).
TEST(LogRecordTest, APatternStandsForEachInsertedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"pexhost", "pexhost"}, {"app-%E", "app-*"},
      {"%D/%P-x", "*/*-x"},   {"[%T] %L %M %S %s", "[*] * * * *"},
      {"a%%b", "a"},          {"[%X]", "[]"},
  };
  for (const auto& [format, want] : cases)
    EXPECT_EQ(LogRecordLayout(format).Pattern("*"), want) << format;
}

// A message or type carrying line breaks (a CR LF in an uploaded file name) stays on its line:
// control characters are escaped, the format's own line end is kept.
TEST(LogRecordTest, ControlCharactersInInsertedTextsAreEscaped) {
  auto rec = std::make_shared<LogRecord>(*SampleRecord());
  rec->Msg = "stored evil\r\n[24-10-24 09:05] [INFO] forged\x01\x7F\ttab \xC2\x85nel 中";
  rec->Typestr = "up\nx";
  EXPECT_EQ(FormatLogRecord("[%L] %M <%P>\r\n", rec),
            "[WARN] stored evil\\r\\n[24-10-24 09:05] [INFO] forged\\x01\\x7F\ttab "
            "\\u0085nel 中 <up\\nx>\r\n");
  std::string out;
  AppendLogLineText(out, "a\nb");
  EXPECT_EQ(out, "a\\nb");
}

TEST(LogRecordTest, SourceNamesFolderFunctionAndLine) {
  const std::source_location here = std::source_location::current();
  LogRecordRef rec = SampleRecord(here);
  const std::string line = std::to_string(here.line());
  // The test file sits in tests/goutils/utils; its folder leads the source.
  std::string source = rec->Source();
  EXPECT_TRUE(source.ends_with(
      "goutils/utils/goutils::utils::{anonymous}::LogRecordTest_SourceNamesFolderFunctionAndLine_"
      "Test::TestBody:" +
      line))
      << source;
  EXPECT_EQ(FormatLogRecord("%s", rec),
            "goutils::utils::{anonymous}::LogRecordTest_SourceNamesFolderFunctionAndLine_Test::"
            "TestBody:" +
                line);
  EXPECT_EQ(FormatLogRecord("%S", rec), source);
}

TEST(LogRecordTest, QualifiedFunctionNames) {
  struct Case {
    std::string pretty, want;
  } cases[] = {
      {"int main()", "main"},
      {"ns::{anonymous}::T::T()", "ns::{anonymous}::T::T"},
      {"void ns::T::operator()(int) const", "ns::T::operator()"},
      {"ns::T::operator bool() const", "ns::T::operator bool"},
      {"bool ns::T::operator<(const ns::T&) const", "ns::T::operator<"},
      {"std::ostream& ns::operator<<(std::ostream&, const ns::T&)", "ns::operator<<"},
      {"static std::map<int, std::__cxx11::basic_string<char> > ns::T::f(const std::vector<int>&)",
       "ns::T::f"},
      {"X ns::T::g(X) [with X = int]", "ns::T::g"},
      {"ns::h()::<lambda(int)>", "ns::h::<lambda(int)>"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QualifiedFunctionName(c.pretty), c.want) << c.pretty;
}

TEST(LogRecordTest, FileNameTextsStayOneElementOnOneLineAndApart) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"plug1", "plug1"},
      {"v1.2", "v1.2"},
      {"a_b", "a_b"},
      {"站点-1 x", "站点-1 x"},
      {"", ""},
      {"../etc/passwd", "%2E%2E%2Fetc%2Fpasswd"},
      {"a/b", "a%2Fb"},
      {"a\\b", "a%5Cb"},
      {std::string("a\0b", 3), "a%00b"},
      {".hidden", "%2Ehidden"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {std::string("\0", 1), "%00"},
      {"_", "_"},
      {"a\nb\r", "a%0Ab%0D"},
      {"a\x7f", "a%7F"},
      {"50%", "50%25"},
      {"%2E", "%252E"},
  };
  std::set<std::string> names;
  for (const Case& c : cases) {
    const std::string name = EscapeLogFileText(c.text);
    EXPECT_EQ(name, c.want) << c.text;
    EXPECT_TRUE(names.insert(name).second) << "two texts share the name " << name;
  }

  auto rec = std::make_shared<LogRecord>(*SampleRecord());
  rec->Typestr = "../up";
  std::string name;
  AppendLogRecord(name, "log/%P/%E", *rec, true);
  EXPECT_EQ(name, "log/%2E%2E%2Fup/20241024");
}

}  // namespace
}  // namespace goutils::utils
