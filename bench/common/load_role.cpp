// Starting this executable again as a load role, and reading its output.
#include "common/load_role.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace pexbench {

bool RegisterLoadRole(const char* name, LoadRole role) {
  const char* want = std::getenv("PEX_BENCH_ROLE");
  if (want == nullptr || std::strcmp(want, name) != 0) return true;
  std::vector<std::string> args;
  const char* text = std::getenv("PEX_BENCH_ROLE_ARGS");
  std::string all = text ? text : "";
  for (std::size_t pos = 0; pos < all.size();) {
    std::size_t sp = all.find(' ', pos);
    if (sp == std::string::npos) sp = all.size();
    if (sp > pos) args.push_back(all.substr(pos, sp - pos));
    pos = sp + 1;
  }
  int rc = role(args);
  std::fflush(stdout);
  std::_Exit(rc);
}

RoleProcess::RoleProcess(const std::string& name, const std::vector<std::string>& args,
                         const std::string& cores) {
  std::string joined;
  for (const auto& a : args)
    joined += (joined.empty() ? "" : " ") + a;
  std::string cmd = "PEX_BENCH_ROLE=" + name + " PEX_BENCH_ROLE_ARGS='" + joined + "' taskset -c " +
                    cores + " /proc/" + std::to_string(::getpid()) + "/exe";
  pipe_ = ::popen(cmd.c_str(), "r");
}

RoleProcess::~RoleProcess() {
  if (pipe_) ::pclose(pipe_);
}

std::string RoleProcess::ReadLine() {
  std::string line;
  if (!pipe_) return line;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe_)) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      return line;
    }
  }
  return line;
}

std::string RoleProcess::WaitFor(const std::string& prefix) {
  for (;;) {
    std::string line = ReadLine();
    if (line.empty()) return line;
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace pexbench
