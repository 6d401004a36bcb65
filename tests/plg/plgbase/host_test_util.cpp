// The journaling test plug-ins, the capturing logger and the host test fixture.
#include "host_test_util.h"

#include <unistd.h>
#include <map>

#include "MyProj/wrapper/capabilities.h"
#include "goutils/utils/app_hooks.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/obj_pojo.h"
#include "ostrel/closer.h"
#include "ostrel/factory/factory.h"
#include "ostrel/format.h"
#include "ostrel/panic.h"
#include "ostrel/subpub/subscribe.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/registry.h"

namespace plg::plgbase::testing {

using myproj::wrapper::SuperValue;
using ostrel::Value;

namespace {

std::atomic<int> next_serial{1};
std::mutex close_mu;
std::map<int, int> close_counts;

class SerialPlug : public ostrel::Object, public ostrel::Stringer {
 public:
  SerialPlug() : n(next_serial.fetch_add(1)) {}
  std::string String() const override { return ostrel::Sprintf("plug#%d", n); }
  const int n;
};

void CountClose(int n) {
  std::lock_guard lock(close_mu);
  close_counts[n]++;
}

class RecPlug final : public SerialPlug,
                      public IPlugin_SetID,
                      public goutils::utils::IOnCreate,
                      public myproj::wrapper::IReloadConf,
                      public ostrel::Closer {
 public:
  explicit RecPlug(const std::string& type) {
    TheJournal().Add(ostrel::Sprintf("new %s#%d", type, n));
  }
  void SetPlugID(std::string_view id) override {
    TheJournal().Add(ostrel::Sprintf("setid#%d %s", n, id));
  }
  void OnCreate() override { TheJournal().Add(ostrel::Sprintf("oncreate#%d", n)); }
  ostrel::Error ReloadConf(const SuperValue& conf) override {
    if (conf.Int8ByName("panic", 0) == 1) throw ostrel::Panic("boom");
    TheJournal().Add(ostrel::Sprintf("conf#%d %s", n, conf.AsJSONStringEx(false, false)));
    if (auto load = conf.ValueByName("load")) {
      PlugLoadResult res = PlgCheckReloadFromJSON(*load);
      TheJournal().Add(ostrel::Sprintf("inner load %d %s", res.code, ostrel::ErrText(res.err)));
    }
    if (conf.Int8ByName("fail", 0) == 1) return ostrel::NewError("conf failed");
    return nullptr;
  }
  ostrel::Error Close() override {
    TheJournal().Add(ostrel::Sprintf("close#%d", n));
    CountClose(n);
    return nullptr;
  }
};

class NotifyPlug final : public SerialPlug,
                         public goutils::utils::IObjectNotify,
                         public ostrel::Closer {
 public:
  NotifyPlug() { TheJournal().Add(ostrel::Sprintf("new test.notify#%d", n)); }
  ostrel::Result<Value> OnObjectNotify(const Value& sender, int kind, const Value& arg) override {
    auto holder = sender.As<goutils::utils::ObjPojo>();
    auto conf = arg.As<SuperValue>();
    TheJournal().Add(ostrel::Sprintf("notify#%d %d holder=%s conf=%s", n, kind,
                                     holder ? holder->GetId() : "-",
                                     conf ? conf->AsJSONStringEx(false, false) : "-"));
    return {};
  }
  ostrel::Error Close() override {
    TheJournal().Add(ostrel::Sprintf("close#%d", n));
    return nullptr;
  }
};

class SetConfigPlug final : public SerialPlug, public goutils::utils::IConfigSet {
 public:
  ostrel::Error SetConfig(const Value& conf) override {
    auto doc = conf.As<SuperValue>();
    TheJournal().Add(
        ostrel::Sprintf("setconfig#%d %s", n, doc ? doc->AsJSONStringEx(false, false) : "-"));
    return goutils::utils::NewUnChangedErr();
  }
};

void Register(const char* name, ostrel::factory::CreateFunc fn) {
  (void)ostrel::factory::RegisterCreateFunc(name, std::move(fn));  // once per process
}

std::string Text(const ostrel::FmtArg& arg) {
  std::string out;
  ostrel::AppendFormat(out, "%v", std::span<const ostrel::FmtArg>(&arg, 1));
  return out;
}

}  // namespace

Journal& TheJournal() {
  static auto* journal = new Journal();
  return *journal;
}

int SerialOf(const ostrel::ObjectRef& obj) {
  auto p = std::dynamic_pointer_cast<SerialPlug>(obj);
  return p ? p->n : 0;
}

void ResetSerials() {
  next_serial = 1;
  std::lock_guard lock(close_mu);
  close_counts.clear();
}

int CloseCount(int serial) {
  std::lock_guard lock(close_mu);
  auto it = close_counts.find(serial);
  return it == close_counts.end() ? 0 : it->second;
}

void RegisterTestPlugTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* type : {"test.a", "test.b", "Test.A"}) {
      Register(type, [type](const ostrel::Args&) -> ostrel::Result<Value> {
        return {Value(std::make_shared<RecPlug>(type)), nullptr};
      });
    }
    Register("test.notify", [](const ostrel::Args&) -> ostrel::Result<Value> {
      return {Value(std::make_shared<NotifyPlug>()), nullptr};
    });
    Register("test.setconfig", [](const ostrel::Args&) -> ostrel::Result<Value> {
      return {Value(std::make_shared<SetConfigPlug>()), nullptr};
    });
    Register("test.fail", [](const ostrel::Args& args) -> ostrel::Result<Value> {
      TheJournal().Add(ostrel::Sprintf("refuse %v", args.empty() ? Value() : args.front()));
      return {Value(), ostrel::NewError("no can do")};
    });
    Register("test.panic",
             [](const ostrel::Args&) -> ostrel::Result<Value> { throw ostrel::Panic("boom"); });
  });
}

void CaptureLogger::Log(const goutils::utils::LogCall& call) {
  std::string text(call.type);
  text += "|";
  if (call.kind == goutils::utils::LogCallKind::Print) {
    for (const auto& arg : call.args)
      text += Text(arg);
  } else {
    ostrel::AppendFormat(text, call.format, call.args);
  }
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(text));
}

std::vector<std::string> CaptureLogger::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

void HostTest::SetUp() {
  RegisterTestPlugTypes();
  DeferPlugs();
  ResetSerials();
  (void)TheJournal().Take();
  PlugEventChannel().Sub(
      "journal", "plug/#", [](std::string_view, std::string_view topic, const ostrel::Args& args) {
        const bool id_first = args.size() > 0 && args[0].kind() == ostrel::Kind::String;
        const Value& id = id_first ? args[0] : args[1];
        const Value& obj = id_first ? args[1] : args[0];
        TheJournal().Add(ostrel::Sprintf("%s %v #%d", topic, id, SerialOf(obj.AsObject())));
        return true;
      });
  log_ = std::make_shared<CaptureLogger>();
  goutils::utils::SetLogger(log_);
  dir_ = std::filesystem::temp_directory_path() /
         ("pexhost-host-" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir_);
  saved_log_dir_ = goutils::utils::LogDir();
  goutils::utils::SetLogDir(dir_.string() + "/");
}

void HostTest::TearDown() {
  PlugEventChannel().Unsub("journal", "plug/#");
  DeferPlugs();
  goutils::utils::SetLogger(nullptr);
  goutils::utils::SetLogDir(saved_log_dir_);
  std::filesystem::remove_all(dir_);
}

HostTest::Loaded HostTest::Load(std::string_view json) {
  PlugLoadResult res = PlgCheckReloadFromJSON(Doc(json));
  return {res.obj, res.code, ostrel::ErrText(res.err)};
}

SuperValue HostTest::Doc(std::string_view json) {
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(json);
  if (err || !doc)
    throw ostrel::Panic(ostrel::Sprintf("bad test JSON %s: %s", json, ostrel::ErrText(err)));
  return std::move(*doc);
}

}  // namespace plg::plgbase::testing
