// ObjPojo: create, re-create and "NONE" through the factory, configuration of new and
// running objects, release by notice or close, holder lookup and object numbers.
#include "goutils/utils/obj_pojo.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "goutils/utils/object_dna.h"
#include "ostrel/factory/factory.h"
#include "ostrel/panic.h"

namespace goutils::utils {
namespace {

using ostrel::Args;
using ostrel::Error;
using ostrel::ObjectRef;
using ostrel::Value;

// Records what was done to it in a log shared by the test.
struct PojoLog {
  std::vector<std::string> lines;
};

// A configuration stand-in: the text the object should run with.
class PojoConf : public ostrel::Object {
 public:
  explicit PojoConf(std::string text) : text(std::move(text)) {}
  const std::string text;
};

Value PojoConfValue(std::string text) {
  return Value(std::make_shared<PojoConf>(std::move(text)));
}

class PojoPlainObj : public ostrel::Object, public ostrel::Closer {
 public:
  PojoPlainObj(PojoLog* log, std::string name) : log(log), name(std::move(name)) {}
  Error Close() override {
    log->lines.push_back(name + " closed");
    return nullptr;
  }
  PojoLog* log;
  std::string name;
};

// Takes its configuration by SetConfig: "bad" fails, the running text gives UnChangedErr.
class PojoConfObj : public PojoPlainObj, public IConfigSet {
 public:
  using PojoPlainObj::PojoPlainObj;
  Error SetConfig(const Value& conf) override {
    auto c = conf.As<PojoConf>();
    if (!c || c->text == "bad") return ostrel::NewError("bad conf");
    if (c->text == running) return NewUnChangedErr();
    running = c->text;
    log->lines.push_back(name + " conf " + running);
    return nullptr;
  }
  std::string running;
};

// Takes notices only; kind 2 behaves as PojoConfObj's SetConfig.
class PojoNotifyObj : public PojoPlainObj, public IObjectNotify {
 public:
  using PojoPlainObj::PojoPlainObj;
  ostrel::Result<Value> OnObjectNotify(const Value& sender, int kind, const Value& arg) override {
    senders.push_back(sender);
    if (kind == 2) {
      auto c = arg.As<PojoConf>();
      if (!c || c->text == "bad") return {Value(), ostrel::NewError("bad conf")};
      if (c->text == running) return {Value(), NewUnChangedErr()};
      running = c->text;
    }
    log->lines.push_back(name + " notify " + std::to_string(kind));
    return {Value(), nullptr};
  }
  std::vector<Value> senders;
  std::string running;
};

PojoLog* g_pojo_log = nullptr;

// Types registered once for the process: the factory never removes a create function.
void RegisterPojoTestTypes() {
  static bool done = [] {
    auto reg = [](const char* type, auto make) {
      EXPECT_EQ(ostrel::factory::RegisterCreateFunc(
                    type,
                    [type, make](const Args& args) {
                      g_pojo_log->lines.push_back(std::string("create ") + type + " " +
                                                  args.at(0).AsString());
                      return ostrel::Result<Value>{Value(make(std::string(type))), nullptr};
                    }),
                nullptr);
    };
    reg("test.pojo.plain",
        [](std::string n) { return std::make_shared<PojoPlainObj>(g_pojo_log, n); });
    reg("test.pojo.conf",
        [](std::string n) { return std::make_shared<PojoConfObj>(g_pojo_log, n); });
    reg("test.pojo.notify",
        [](std::string n) { return std::make_shared<PojoNotifyObj>(g_pojo_log, n); });
    reg("none", [](std::string n) { return std::make_shared<PojoPlainObj>(g_pojo_log, n); });
    EXPECT_EQ(ostrel::factory::RegisterCreateFunc(
                  "test.pojo.text",
                  [](const Args&) {
                    return ostrel::Result<Value>{Value("not an object"), nullptr};
                  }),
              nullptr);
    return true;
  }();
  (void)done;
}

class ObjPojoTest : public testing::Test {
 protected:
  void SetUp() override {
    g_pojo_log = &log;
    RegisterPojoTestTypes();
  }
  void TearDown() override { g_pojo_log = nullptr; }

  ObjPojo::ObjFunc Record(const char* what) {
    return [this, what](const ObjectRef& o) {
      log.lines.push_back(std::string(what) + " " +
                          std::dynamic_pointer_cast<PojoPlainObj>(o)->name);
    };
  }
  std::vector<std::string> Take() { return std::exchange(log.lines, {}); }

  PojoLog log;
  std::shared_ptr<ObjPojo> holder = std::make_shared<ObjPojo>("p1");
};

TEST_F(ObjPojoTest, CheckInnerObjectTypeTable) {
  using L = std::vector<std::string>;
  auto rel = Record("release");
  auto made = Record("created");
  struct Step {
    const char* type;
    const char* err;
    L lines;
    bool has_object;
  } steps[] = {
      {"test.pojo.plain", "", L{"create test.pojo.plain p1", "created test.pojo.plain"}, true},
      {"test.pojo.plain", "", L{}, true},  // same type: nothing happens
      {"test.pojo.conf", "",
       L{"release test.pojo.plain", "create test.pojo.conf p1", "created test.pojo.conf"}, true},
      {"NONE", "", L{"release test.pojo.conf"}, false},
      {"", "", L{}, false},
      {"test.pojo.missing", "[test.pojo.missing]未注册创建方法", L{}, false},
      {"test.pojo.missing", "[test.pojo.missing]未注册创建方法", L{}, false},  // tries again
      {"none", "", L{"create none p1", "created none"}, true},  // lower case is a type name
      {"test.pojo.text", "[test.pojo.text]创建的不是对象: string", L{"release none"}, false},
  };
  for (const Step& s : steps) {
    Error err = holder->CheckInnerObject(s.type, rel, made);
    EXPECT_EQ(ostrel::ErrText(err), s.err) << s.type;
    EXPECT_EQ(Take(), s.lines) << s.type;
    EXPECT_EQ(holder->GetObject() != nullptr, s.has_object) << s.type;
    EXPECT_EQ(holder->ObjType(), s.type);
  }
}

TEST_F(ObjPojoTest, ReleaseObjNotifiesOrCloses) {
  auto rel = Record("release");
  ASSERT_EQ(holder->CheckInnerObject("test.pojo.notify"), nullptr);
  auto notify = std::dynamic_pointer_cast<PojoNotifyObj>(holder->GetObject());
  Take();
  EXPECT_EQ(holder->ReleaseObj(rel), nullptr);
  EXPECT_EQ(Take(),
            (std::vector<std::string>{"test.pojo.notify notify 1", "release test.pojo.notify"}));
  ASSERT_EQ(notify->senders.size(), 1u);
  EXPECT_EQ(notify->senders[0].As<ObjPojo>(), holder);
  EXPECT_EQ(holder->GetObject(), nullptr);
  EXPECT_EQ(holder->ObjType(), "test.pojo.notify");

  ASSERT_EQ(holder->CheckInnerObject("test.pojo.plain"), nullptr);
  Take();
  EXPECT_EQ(holder->ReleaseObj(rel), nullptr);
  EXPECT_EQ(Take(), (std::vector<std::string>{"test.pojo.plain closed"}));
  EXPECT_EQ(holder->ReleaseObj(rel), nullptr);
  EXPECT_TRUE(Take().empty());
}

TEST_F(ObjPojoTest, ReloadConf) {
  using L = std::vector<std::string>;
  struct Step {
    const char* type;
    const char* conf;
    const char* err;
    L lines;
    bool has_object;
  } steps[] = {
      // A new object that already runs this configuration reports UnChangedErr: kept.
      {"test.pojo.conf", "", "", L{"create test.pojo.conf p1"}, true},
      {"test.pojo.conf", "a", "", L{"test.pojo.conf conf a"}, true},
      {"test.pojo.conf", "b", "", L{"test.pojo.conf conf b"}, true},
      // A running object reports UnChangedErr and a failure as they are.
      {"test.pojo.conf", "b", "UnChangedErr", L{}, true},
      {"test.pojo.conf", "bad", "bad conf", L{}, true},
      // A new type: the old object is released (closed, it takes no notices).
      {"test.pojo.notify", "c", "",
       L{"test.pojo.conf closed", "create test.pojo.notify p1", "test.pojo.notify notify 2"}, true},
      {"test.pojo.notify", "c", "UnChangedErr", L{}, true},
      {"test.pojo.notify", "d", "", L{"test.pojo.notify notify 2"}, true},
      // A new object whose configuration fails is closed, not kept.
      {"test.pojo.conf", "bad", "bad conf",
       L{"test.pojo.notify notify 1", "create test.pojo.conf p1", "test.pojo.conf closed"}, false},
      {"test.pojo.plain", "x", "", L{"create test.pojo.plain p1"}, true},
      {"test.pojo.plain", "x", "", L{}, true},
      {"NONE", "x", "", L{"test.pojo.plain closed"}, false},
      {"test.pojo.missing", "x", "[test.pojo.missing]未注册创建方法", L{}, false},
  };
  for (const Step& s : steps) {
    Error err = holder->ReloadConf(s.type, PojoConfValue(s.conf));
    EXPECT_EQ(ostrel::ErrText(err), s.err) << s.type << " " << s.conf;
    EXPECT_EQ(Take(), s.lines) << s.type << " " << s.conf;
    EXPECT_EQ(holder->GetObject() != nullptr, s.has_object) << s.type << " " << s.conf;
  }
}

TEST_F(ObjPojoTest, ReloadConfExCallbacks) {
  ASSERT_EQ(holder->ReloadConfEx("test.pojo.notify", PojoConfValue("a"), Record("release"),
                                 Record("created")),
            nullptr);
  Take();
  ASSERT_EQ(holder->ReloadConfEx("test.pojo.conf", PojoConfValue("a"), Record("release"),
                                 Record("created")),
            nullptr);
  EXPECT_EQ(Take(),
            (std::vector<std::string>{"test.pojo.notify notify 1", "release test.pojo.notify",
                                      "create test.pojo.conf p1", "test.pojo.conf conf a",
                                      "created test.pojo.conf"}));
}

TEST(ObjPojoGroup, OneHolderPerId) {
  GSyncMapGroup group;
  EXPECT_EQ(FindObjPojoByGroup(group, "a"), nullptr);
  std::vector<std::shared_ptr<ObjPojo>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { got[i] = CheckGetObjPojoByGroup(group, "a"); });
  }
  for (auto& t : threads)
    t.join();
  for (const auto& h : got)
    EXPECT_EQ(h, got[0]);
  EXPECT_EQ(got[0]->GetId(), "a");
  EXPECT_EQ(FindObjPojoByGroup(group, "a"), got[0]);

  group.Set("b", "not a holder");
  EXPECT_THROW(FindObjPojoByGroup(group, "b"), ostrel::Panic);
  EXPECT_THROW(CheckGetObjPojoByGroup(group, "b"), ostrel::Panic);
}

TEST(ObjectDNA, DistinctNumbersAcrossThreads) {
  std::vector<std::vector<std::uint32_t>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& d : drawn) {
    threads.emplace_back([&d] {
      for (int i = 0; i < 1000; ++i)
        d.push_back(NewObjectDNA());
    });
  }
  for (auto& t : threads)
    t.join();
  std::set<std::uint32_t> all;
  for (const auto& d : drawn)
    all.insert(d.begin(), d.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_GE(*all.begin(), 1u);
  const std::uint64_t a = NewObjectDNA64();
  EXPECT_GE(a, 1u);
  EXPECT_EQ(NewObjectDNA64(), a + 1);
}

}  // namespace
}  // namespace goutils::utils
