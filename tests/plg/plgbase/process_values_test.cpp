// Tests of the host's process-wide helpers: documents from call arguments, file-name
// placeholders, application variables, the partial flag parse and the notify channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/flag_set.h"
#include "ostrel/files.h"
#include "ostrel/program_args.h"
#include "ostrel/strmap.h"
#include "ostrel/time.h"
#include "plg/plgbase/app_vars.h"
#include "plg/plgbase/flag_parse.h"
#include "plg/plgbase/notify.h"
#include "plg/plgbase/register.h"
#include "plg/plgbase/sv_args.h"
#include "testutil/threads.h"

namespace plg::plgbase {
namespace {

using myproj::wrapper::SuperValue;
using ostrel::Value;

TEST(NewSVArgs, FirstArgumentAsDocument) {
  auto map = ostrel::NewStrMap();
  map->Set("k", "v");
  map->Set("n", "1");
  auto doc = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
  doc->SetKeyValue("a", 1);
  struct Case {
    const char* name;
    ostrel::Args args;
    const char* want;  // compact JSON; null: no document
    bool err;
  } cases[] = {
      {"no argument", {}, nullptr, false},
      {"a document is copied", {Value(doc)}, R"({"a":1})", false},
      {"a StrMap", {Value(map)}, R"({"k":"v","n":"1"})", false},
      {"JSON object text", {Value(R"({"x":[1]})")}, R"({"x":[1]})", false},
      {"JSON array bytes", {Value(ostrel::Bytes::Copy("[1,2]"))}, "[1,2]", false},
      {"URL form text", {Value("a=1&b=x+y")}, R"({"a":"1","b":"x y"})", false},
      {"two bytes of braces", {Value("{}")}, nullptr, false},
      {"text without =", {Value("plain")}, nullptr, false},
      {"bytes not JSON-shaped", {Value(ostrel::Bytes::Copy("a=1&b=2"))}, nullptr, false},
      {"a number", {Value(12)}, nullptr, false},
      {"malformed JSON text", {Value("{x:1}")}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, err] = NewSVArgs(false, c.args);
    EXPECT_EQ(err != nullptr, c.err);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->AsJSONStringEx(false, false), c.want);
    }
  }
  auto [copy, err] = NewSVArgs(true, {Value(doc)});
  ASSERT_NE(copy, nullptr);
  copy->SetKeyValue("a", 2);
  EXPECT_EQ(doc->AsInt64("a", 0), 1) << "the copy is a copy";
  copy->Clear();
}

TEST(ReplacePlaceholderForFileName, ApplicationAndTimePlaceholders) {
  goutils::utils::UnRegisterFactoryVar("startup.config-file");
  goutils::utils::UnRegisterFactoryVar("startup.cmd-addr");
  const std::string year = std::to_string(ostrel::Time::Now().Year());
  EXPECT_EQ(ReplacePlaceholderForFileName("[$appuuid$][$configfile$][$cmd-addr$]"), "[][][]");
  EXPECT_EQ(ReplacePlaceholderForFileName("$approot$|$appname$|$buildtime$"),
            ostrel::GetExecuteFileDirectory() + "|" +
                ostrel::PathBase(ostrel::ProgramArgs().front()) + "|" + BuildTime());
  EXPECT_EQ(ReplacePlaceholderForFileName("log/$yyyy$.txt"), "log/" + year + ".txt");

  goutils::utils::RegisterFactoryVarFunc(
      "startup.config-file", [](const Value&, const ostrel::Args&) { return Value("a.json"); });
  goutils::utils::RegisterFactoryVar("startup.cmd-addr", ":8081");
  EXPECT_EQ(ReplacePlaceholderForFileName("$configfile$ $cmd-addr$ $configfile$"),
            "a.json :8081 a.json");
  goutils::utils::UnRegisterFactoryVar("startup.config-file");
  goutils::utils::UnRegisterFactoryVar("startup.cmd-addr");
}

TEST(AppVars, RegisteredAtPackageStart) {
  RegisterPlgBase();
  auto text = [](const char* name) {
    auto [found, v] = goutils::utils::InvokeFactoryVarFunc(Value(name));
    EXPECT_TRUE(found) << name;
    return found ? v.AsString() : std::string();
  };
  EXPECT_EQ(text("approot"), ostrel::GetExecuteFileDirectory());
  EXPECT_EQ(text("cwd"), text("approot"));
  EXPECT_EQ(text("appname"), "host_tests");
  EXPECT_EQ(text("buildtime"), BuildTime());
  EXPECT_THAT(BuildTime(), ::testing::MatchesRegex(R"([0-9]{14})"));
}

TEST(TryFlagParse, ForeignFlagsTakeTheirValues) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"-config-file", "a.json"}, "a.json"},
      {{"--config-file=a.json"}, "a.json"},
      // the host's own flags take their values with them in either form
      {{"-ewsaddr", ":9000", "-config-file", "a.json"}, "a.json"},
      {{"-ewsaddr=:9000", "-configfile", "x.json", "-config-file", "a.json"}, "a.json"},
      {{"--cmd-addr", ":1", "-config-file=a.json"}, "a.json"},
      // an undeclared flag is skipped without a value: its value ends the parse
      {{"-nosuchflag", "v", "-config-file", "a.json"}, ""},
      {{"-nosuchflag=v", "-config-file", "a.json"}, "a.json"},
      {{"run", "-config-file", "a.json"}, ""},
      {{"--", "-config-file", "a.json"}, ""},
      {{"-", "-config-file", "a.json"}, ""},
  };
  for (const Case& c : cases) {
    std::string file = "unset";
    TryFlagParse(
        [&](goutils::utils::FlagSet& set) {
          set.StringVar(&file, "config-file", "", "config-file=app.config.json");
        },
        c.args);
    EXPECT_EQ(file, c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(TryFlagParse, LearnsTheFlagsOfEarlierCallers) {
  std::string level;
  TryFlagParse([&](goutils::utils::FlagSet& set) { set.StringVar(&level, "loglevel", "", ""); },
               {"-loglevel", "debug"});
  EXPECT_EQ(level, "debug");
  std::string file;
  TryFlagParse([&](goutils::utils::FlagSet& set) { set.StringVar(&file, "config-file", "", ""); },
               {"-loglevel", "debug", "-config-file", "a.json"});
  EXPECT_EQ(file, "a.json");
}

TEST(ProcessNotify, ReloadFunctionsRunOnTheirOwnThreads) {
  int owner1 = 0;
  int owner2 = 0;
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  std::atomic<int> replaced{0};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> other_thread{true};
  AddSysReloadNotify(&owner1, [&] { replaced++; });
  AddSysReloadNotify(&owner1, [&] {
    other_thread = other_thread && std::this_thread::get_id() != caller;
    first++;
  });
  AddSysReloadNotify(&owner2, [&] { second++; });
  EXPECT_EQ(PubNotify("/plug/reload", {Value("reload")}), 2);
  EXPECT_EQ(PubNotify("webctrl", {Value(1)}), 0);
  ASSERT_TRUE(testutil::Eventually([&] { return first == 1 && second == 1; }));

  DelSysReloadNotify(&owner2);
  EXPECT_EQ(PubNotify("/plug/reload", {Value("reload")}), 1);
  ASSERT_TRUE(testutil::Eventually([&] { return first == 2; }));
  DelSysReloadNotify(&owner1);
  EXPECT_EQ(PubNotify("/plug/reload", {}), 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(replaced, 0);
  EXPECT_TRUE(other_thread);
}

}  // namespace
}  // namespace plg::plgbase
