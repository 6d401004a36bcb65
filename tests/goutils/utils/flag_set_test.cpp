// Command-line flags: what a component's silent parse keeps and skips, the error modes of
// a flag set, and the usage text.
#include "goutils/utils/flag_set.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ostrel/panic.h"

namespace goutils::utils {
namespace {

using FlagWords = std::vector<std::string>;

// Small value kinds the system itself never declares, to reach the boolean and the
// refusing paths of the parser.
class FlagTestBool final : public BoolFlag {
 public:
  explicit FlagTestBool(bool value) : value_(value) {}
  ostrel::Error Set(std::string_view text) override {
    if (text == "true" || text == "false") {
      value_ = text == "true";
      return nullptr;
    }
    return ostrel::NewError("parse error");
  }
  std::string String() const override { return value_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  bool value() const { return value_; }

 private:
  bool value_;
};

class FlagTestDigits final : public FlagValue {
 public:
  ostrel::Error Set(std::string_view text) override {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
      return ostrel::NewError("parse error");
    }
    text_ = std::string(text);
    return nullptr;
  }
  std::string String() const override { return text_; }

 private:
  std::string text_ = "0";
};

std::string EwsaddrAfter(const FlagWords& args) {
  std::string ewsaddr;
  TryFlagParse([&](FlagSet& fs) { fs.StringVar(&ewsaddr, "ewsaddr", ":8081", "listen address"); },
               args);
  return ewsaddr;
}

TEST(FlagSet, ComponentParseKeepsItsOwnFlags) {
  struct {
    FlagWords args;
    const char* ewsaddr;
  } cases[] = {
      {{}, ":8081"},
      {{"-configfile=a.json", "-ewsaddr=:9000"}, ":9000"},
      // An undeclared flag does not take the next word, which then ends the parse.
      {{"-configfile", "a.json", "-ewsaddr", ":9000"}, ":8081"},
      {{"-configfile", "-ewsaddr=:9000"}, ":9000"},
      {{"--ewsaddr=:9000"}, ":9000"},
      {{"-ewsaddr", ":9000"}, ":9000"},
      {{"--ewsaddr", ":9000", "rest"}, ":9000"},
      {{"-ewsaddr=:1", "-ewsaddr=:2"}, ":2"},
      {{"-ewsaddr=a=b"}, "a=b"},
      {{"-ewsaddr="}, ""},
      {{"-ewsaddr", "-configfile=x"}, "-configfile=x"},
      {{"---x", "-ewsaddr=:9000"}, ":9000"},
      {{"-=x", "-ewsaddr=:9000"}, ":9000"},
      {{"-ewsaddr"}, ":8081"},
      {{"--", "-ewsaddr=:9000"}, ":8081"},
      {{"a.json", "-ewsaddr=:9000"}, ":8081"},
      {{"-", "-ewsaddr=:9000"}, ":8081"},
      {{"-h", "-ewsaddr=:9000"}, ":9000"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(EwsaddrAfter(c.args), c.ewsaddr) << testing::PrintToString(c.args);
    testing::internal::GetCapturedStderr();
  }
}

TEST(FlagSet, ComponentsSeeTheirFlagsInEitherForm) {
  std::string ewsaddr, configfile;
  TryFlagParse(
      [&](FlagSet& fs) {
        fs.StringVar(&ewsaddr, "ewsaddr", ":8081", "listen address");
        fs.StringVar(&configfile, "configfile", "", "plug-in declarations");
      },
      FlagWords{"-configfile", "a.json", "--ewsaddr", ":9000", "-cmd-addr=:7000"});
  EXPECT_EQ(configfile, "a.json");
  EXPECT_EQ(ewsaddr, ":9000");
}

TEST(FlagSet, HelpPrintsTheUsageOncePerParse) {
  for (const char* help : {"-h", "-help", "--h", "--help"}) {
    testing::internal::CaptureStderr();
    std::string ewsaddr, configfile;
    TryFlagParse(
        [&](FlagSet& fs) {
          fs.StringVar(&ewsaddr, "ewsaddr", ":8081", "listen address");
          fs.StringVar(&configfile, "configfile", "", "read `file`\nat start");
        },
        FlagWords{help, "-nope", "-ewsaddr=:1"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Usage of flag-parse:\n"
              "  -configfile file\n"
              "    \tread file\n"
              "    \tat start\n"
              "  -ewsaddr string\n"
              "    \tlisten address (default \":8081\")\n")
        << help;
    EXPECT_EQ(ewsaddr, ":1");
  }
}

TEST(FlagSet, UsageLines) {
  FlagSet fs("prog", ErrorHandling::ContinueOnError);
  std::ostringstream out;
  fs.SetOutput(&out);
  std::string s, x;
  fs.StringVar(&s, "s", "a\"b", "quoted default");
  fs.StringVar(&x, "x", "", "no `` name");
  fs.Var(std::make_shared<FlagTestBool>(false), "v", "verbose");
  fs.Var(std::make_shared<FlagTestBool>(true), "on", "enabled");
  fs.Var(std::make_shared<FlagTestDigits>(), "n", "count `a");
  fs.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -n value\n    \tcount `a (default 0)\n"
            "  -on\n    \tenabled (default true)\n"
            "  -s string\n    \tquoted default (default \"a\\\"b\")\n"
            "  -v\tverbose\n"
            "  -x\tno  name\n");
}

TEST(FlagSet, ErrorsInEachMode) {
  // The silent mode drops the bad argument and goes on to the next one.
  struct {
    FlagWords args;
    const char* message;
    const char* silent_s;
  } cases[] = {
      {{"-nope", "-s=after"}, "flag provided but not defined: -nope", "after"},
      {{"---x", "-s=after"}, "bad flag syntax: ---x", "after"},
      {{"-=x", "-s=after"}, "bad flag syntax: -=x", "after"},
      {{"-n=abc", "-s=after"}, "invalid value \"abc\" for flag -n: parse error", "after"},
      {{"-v=maybe", "-s=after"}, "invalid boolean value \"maybe\" for -v: parse error", "after"},
      {{"-s"}, "flag needs an argument: -s", ""},
  };
  for (const auto& c : cases) {
    for (auto mode : {ErrorHandling::ContinueOnError, ErrorHandling::PanicOnError,
                      ErrorHandling::SilentOnError}) {
      FlagSet fs("test", mode);
      std::ostringstream out;
      fs.SetOutput(&out);
      std::string s;
      fs.StringVar(&s, "s", "", "text");
      fs.Var(std::make_shared<FlagTestDigits>(), "n", "number");
      fs.Var(std::make_shared<FlagTestBool>(false), "v", "verbose");
      if (mode == ErrorHandling::PanicOnError) {
        try {
          (void)fs.Parse(c.args);  // panics
          ADD_FAILURE() << c.message;
        } catch (const ostrel::Panic& p) {
          EXPECT_EQ(p.Message(), c.message);
        }
        continue;
      }
      ostrel::Error err = fs.Parse(c.args);
      if (mode == ErrorHandling::ContinueOnError) {
        EXPECT_EQ(ostrel::ErrText(err), c.message);
        EXPECT_EQ(s, "");
        EXPECT_EQ(out.str().rfind(std::string(c.message) + "\nUsage of test:\n", 0), 0u)
            << out.str();
      } else {
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(s, c.silent_s);
        EXPECT_EQ(out.str(), "") << c.message;
      }
    }
  }
}

TEST(FlagSet, BooleanFlagsNeedNoValue) {
  FlagSet fs("", ErrorHandling::ContinueOnError);
  auto v = std::make_shared<FlagTestBool>(false);
  fs.Var(v, "v", "verbose");
  EXPECT_EQ(fs.Parse({"-v", "false", "-v=false"}), nullptr);
  EXPECT_TRUE(v->value());  // "false" is a word, not the flag's value, and ends the parse
  EXPECT_EQ(fs.Args(), (FlagWords{"false", "-v=false"}));
  EXPECT_EQ(fs.Parse({"--v=false"}), nullptr);
  EXPECT_FALSE(v->value());
}

TEST(FlagSet, HelpAndTheEndOfFlags) {
  FlagSet fs("", ErrorHandling::ContinueOnError);
  std::ostringstream out;
  fs.SetOutput(&out);
  std::string s;
  fs.StringVar(&s, "s", "", "text");
  EXPECT_FALSE(fs.Parsed());
  EXPECT_EQ(fs.Parse({"-h"}), ErrHelp());
  EXPECT_TRUE(fs.Parsed());
  EXPECT_EQ(out.str(), "Usage:\n  -s string\n    \ttext\n");
  EXPECT_EQ(fs.Parse({"-s", "a", "--", "-s", "b"}), nullptr);
  EXPECT_EQ(s, "a");
  EXPECT_EQ(fs.Args(), (FlagWords{"-s", "b"}));

  int calls = 0;
  fs.SetUsage([&] { ++calls; });
  EXPECT_EQ(fs.Parse({"-help"}), ErrHelp());
  EXPECT_EQ(calls, 1);
}

TEST(FlagSet, RedefinitionPanics) {
  for (const char* name : {"set", ""}) {
    FlagSet fs(name, ErrorHandling::ContinueOnError);
    std::ostringstream out;
    fs.SetOutput(&out);
    std::string a;
    fs.StringVar(&a, "a", "", "");
    const std::string msg =
        std::string(name).empty() ? "flag redefined: a" : "set flag redefined: a";
    try {
      fs.StringVar(&a, "a", "", "");
      ADD_FAILURE() << "no panic";
    } catch (const ostrel::Panic& p) {
      EXPECT_EQ(p.Message(), msg);
    }
    EXPECT_EQ(out.str(), msg + "\n");
  }
}

TEST(FlagSet, VisitAllInNameOrder) {
  FlagSet fs("x", ErrorHandling::SilentOnError);
  std::string a, b, c;
  fs.StringVar(&b, "b", "2", "");
  fs.StringVar(&c, "c", "3", "");
  fs.StringVar(&a, "a", "1", "");
  std::string seen;
  fs.VisitAll([&](const Flag& f) { seen += f.Name + "=" + f.DefValue + ";"; });
  EXPECT_EQ(seen, "a=1;b=2;c=3;");
}

TEST(FlagSetDeathTest, ExitOnErrorExitsWithTwoOrZeroAfterHelp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto parse = [](const char* arg) {
    FlagSet fs("prog", ErrorHandling::ExitOnError);
    (void)fs.Parse({arg});  // exits
  };
  EXPECT_EXIT(parse("-nope"), testing::ExitedWithCode(2), "flag provided but not defined: -nope");
  EXPECT_EXIT(parse("-h"), testing::ExitedWithCode(0), "Usage of prog:");
}

}  // namespace
}  // namespace goutils::utils
