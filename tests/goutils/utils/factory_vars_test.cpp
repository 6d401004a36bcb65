// Factory variables under keys of any kind, variable functions, listing and placeholder
// replacement with its bounds.
#include "goutils/utils/factory_vars.h"

#include <gtest/gtest.h>

#include <map>

#include "ostrel/factory/factory.h"

namespace goutils::utils {
namespace {

using ostrel::Args;
using ostrel::Value;

class FactoryVarsTest : public testing::Test {
 protected:
  // The factory's variables are process-wide: every test removes what it registered.
  void Reg(const Value& key, Value value) {
    RegisterFactoryVar(key, std::move(value));
    keys_.push_back(key);
  }
  void RegFunc(const Value& key, FactoryVarFunc fn) {
    RegisterFactoryVarFunc(key, std::move(fn));
    keys_.push_back(key);
  }
  void TearDown() override {
    for (const Value& k : keys_)
      UnRegisterFactoryVar(k);
  }

  std::vector<Value> keys_;
};

class VarKeyObj : public ostrel::Object {};

TEST_F(FactoryVarsTest, KeysOfAnyKind) {
  EXPECT_EQ(VarToStr("name"), "name");
  EXPECT_EQ(VarToStr(12), "12");
  auto obj = std::make_shared<VarKeyObj>();
  const std::string objName = VarToStr(obj);
  EXPECT_EQ(objName.rfind("0x", 0), 0u) << objName;
  EXPECT_EQ(VarToStr(obj), objName);
  EXPECT_NE(VarToStr(std::make_shared<VarKeyObj>()), objName);

  Reg(12, "twelve");
  Reg(obj, 5);
  EXPECT_EQ(ostrel::factory::GetVar("12"), Value("twelve"));
  EXPECT_EQ(InvokeFactoryVarFunc(obj), std::make_pair(true, Value(5)));
  EXPECT_EQ(InvokeFactoryVarFunc("test.vars.missing"), std::make_pair(false, Value()));
  Reg("test.vars.null", nullptr);
  EXPECT_FALSE(InvokeFactoryVarFunc("test.vars.null").first);
  UnRegisterFactoryVar(12);
  EXPECT_FALSE(InvokeFactoryVarFunc(12).first);
}

TEST_F(FactoryVarsTest, VariableFunctionsRunAtEachRead) {
  int calls = 0;
  RegFunc("test.vars.fn", [&](const Value& arg, const Args& args) {
    ++calls;
    return Value(ostrel::ToString(arg) + "/" + std::to_string(args.size()));
  });
  EXPECT_EQ(InvokeFactoryVarFunc("test.vars.fn", "x", {1, 2}), std::make_pair(true, Value("x/2")));
  EXPECT_EQ(InvokeFactoryVarFunc("test.vars.fn"), std::make_pair(true, Value("<nil>/0")));
  EXPECT_EQ(calls, 2);
}

TEST_F(FactoryVarsTest, RangeFactoryVarsFuncEx) {
  Reg("test.range.b", 2);
  Reg("test.range.a", 1);
  RegFunc("test.range.c", [](const Value&, const Args&) { return Value(3); });
  Reg("other", 9);
  auto mine = [](const std::string& name, const Value&) {
    return name.rfind("test.range.", 0) == 0;
  };
  auto byName = [](const KvPair& a, const KvPair& b) { return a.Key < b.Key; };

  std::vector<std::string> seen;
  RangeFactoryVarsFuncEx(1, mine, byName, [&](const std::string& name, const Value& v) {
    seen.push_back(name + "=" + ostrel::ToString(v));
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"test.range.a=1", "test.range.b=2", "test.range.c=3"}));

  seen.clear();
  RangeFactoryVarsFuncEx(1, mine, byName, [&](const std::string& name, const Value&) {
    seen.push_back(name);
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"test.range.a"}));

  // Without sortflag 1 the order is the walk's; every accepted variable still comes.
  std::map<std::string, Value> all;
  RangeFactoryVarsFuncEx(0, mine, byName, [&](const std::string& name, const Value& v) {
    all[name] = v;
    return true;
  });
  EXPECT_EQ(all.size(), 3u);
}

TEST_F(FactoryVarsTest, ReplacePlaceholder) {
  Reg("host", "10.0.0.1");
  Reg("port", 2101);
  Reg("addr", "$$host$$:$$port$$");
  Reg("empty", "");
  Reg("flag", true);  // no text form: replaced by the empty text
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"no marks", "no marks"},
      {"$$host$$/$$unknown$$", "10.0.0.1/$$unknown$$"},
      {"$$unknown$$ $$host$$ $$host$$", "$$unknown$$ 10.0.0.1 10.0.0.1"},
      {"tcp://$$addr$$/MP", "tcp://10.0.0.1:2101/MP"},  // values are scanned again
      {"a$$empty$$b$$flag$$c", "abc"},
      {"$$$$ $$host$$", "$$$$ $$host$$"},  // an empty name ends the scan there
      {"$$host", "$$host"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReplacePlaceholder(c.text, "$$", "$$"), c.want) << c.text;
  EXPECT_EQ(ReplacePlaceholder("<host>:<port>", "<", ">"), "10.0.0.1:2101");
}

TEST_F(FactoryVarsTest, ReplacePlaceholderEndsOnSelfReference) {
  Reg("self", "[$$self$$]");
  Reg("ping", "$$pong$$");
  Reg("pong", "$$ping$$");
  Reg("twice", "$$twice$$$$twice$$");
  Reg("ok", "fine");

  // Each replacement wraps the text once more; the scan stops after a bounded number.
  std::string self = ReplacePlaceholder("$$self$$ $$ok$$", "$$", "$$");
  EXPECT_EQ(self.find("fine"), std::string::npos);
  EXPECT_NE(self.find("$$self$$"), std::string::npos);
  EXPECT_LT(self.size(), 1000u);
  EXPECT_EQ(self.find("[[[["), 0u);

  EXPECT_EQ(ReplacePlaceholder("$$ping$$", "$$", "$$").size(), 8u);
  // A value that doubles the text at each pass is stopped by the size bound.
  EXPECT_LE(ReplacePlaceholder("$$twice$$", "$$", "$$").size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace goutils::utils
