// The main of every test program: GoogleTest with a watchdog that ends the program when one
// test runs longer than its limit, naming that test, so a hang never stalls a whole run; the
// process's worker pools are closed before it exits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "ostrel/gotask/task_pool.h"

namespace {

// PEX_TEST_TIMEOUT (seconds) overrides the limit; 0 turns the watchdog off.
int TestTimeoutSeconds() {
  const char* text = std::getenv("PEX_TEST_TIMEOUT");
  if (text == nullptr || *text == 0) return 300;
  return std::atoi(text);
}

// Kills the program's own children (servers and programs a test started), which would
// otherwise outlive it and hold their ports.
void KillChildren() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold blanks, so read after its ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
        ppid == static_cast<long>(::getpid()))
      ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
  }
}

// What the watchdog reads: made once and never destroyed, so its thread can outlive the
// listeners that GoogleTest deletes at exit.
struct WatchState {
  std::mutex mu;
  std::string name;
  std::chrono::steady_clock::time_point started;
  bool running = false;
};

// Held here as well as by the watchdog's thread, so the leak check at exit finds it.
WatchState* const watch_state = new WatchState;

class Watchdog : public testing::EmptyTestEventListener {
 public:
  explicit Watchdog(int limit_seconds) : state_(watch_state) {
    std::thread([state = state_, limit = std::chrono::seconds(limit_seconds)] {
      Run(*state, limit);
    }).detach();
  }

  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->name = std::string(info.test_suite_name()) + "." + info.name();
    state_->started = std::chrono::steady_clock::now();
    state_->running = true;
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->running = false;
  }

 private:
  static void Run(WatchState& state, std::chrono::seconds limit) {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::lock_guard<std::mutex> lock(state.mu);
      if (!state.running || std::chrono::steady_clock::now() - state.started < limit) continue;
      std::fprintf(stderr, "\n[  TIMEOUT ] %s ran longer than %lld s: the program ends here\n",
                   state.name.c_str(), static_cast<long long>(limit.count()));
      std::fflush(stderr);
      KillChildren();
      std::_Exit(124);
    }
  }

  WatchState* const state_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (const int limit = TestTimeoutSeconds(); limit > 0) {
    // GoogleTest owns and deletes the listeners it is given.
    testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(limit));
  }
  const int result = RUN_ALL_TESTS();
  // Pools made once and never destroyed still have workers, some with work a test left
  // behind; the leak check at exit cannot always tell which thread holds what, so they end
  // first. A worker that does not end in time is left to the exit.
  if (!ostrel::gotask::CloseAllTaskPools(std::chrono::seconds(10))) {
    std::fprintf(stderr, "[ WARNING  ] worker pools still busy at exit\n");
  }
  return result;
}
