// Test rig of the plug-in host: plug-in types that write what happens to them into one
// journal, a fixture that starts each test with an empty registry and a quiet logger, and a
// logger that keeps the lines it is given.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/logger.h"
#include "ostrel/value.h"

namespace plg::plgbase::testing {

// What test plug-ins and the plug-in events did, in order.
class Journal {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};
Journal& TheJournal();

// Serial number of a test plug-in ("#n" in the journal); 0 for anything else.
int SerialOf(const ostrel::ObjectRef& obj);
// The serial the next test plug-in gets; set by the fixture.
void ResetSerials();
// Closes counted per serial (the stress test checks each object closed once).
int CloseCount(int serial);

// Registers once: "test.a", "test.b", "Test.A" (journaling plug-ins configured by
// IReloadConf; conf {"fail":1} fails, {"panic":1} throws, {"load":decl} loads that
// declaration from inside the configuration), "test.notify" (IObjectNotify and Close),
// "test.setconfig" (IConfigSet), "test.fail" (the factory refuses: "no can do"),
// "test.panic" (the create function throws "boom").
void RegisterTestPlugTypes();

// Keeps every line given to it, formatted, with its log type.
class CaptureLogger final : public goutils::utils::ILogger {
 public:
  void Close() override {}
  void Log(const goutils::utils::LogCall& call) override;
  std::vector<std::string> Lines();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each test starts with an empty registry, its own serials and journal, the plug-in events
// journaled, a captured log and panic dumps in a temporary folder.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Parses and loads one declaration.
  struct Loaded {
    ostrel::ObjectRef obj;
    int code = 0;
    std::string err;
  };
  static Loaded Load(std::string_view json);
  static myproj::wrapper::SuperValue Doc(std::string_view json);

  std::shared_ptr<CaptureLogger> log_;
  std::filesystem::path dir_;

 private:
  std::string saved_log_dir_;
};

}  // namespace plg::plgbase::testing
