// Load generators in a process of their own: a benchmark starts this executable again, pinned
// to other cores, with PEX_BENCH_ROLE naming a role; the role's registration (a static
// initialiser) runs it in place of the benchmarks and exits. Roles use no project code.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace pexbench {

using LoadRole = int (*)(const std::vector<std::string>& args);

// When this process was started for `name`: runs the role with the arguments and exits with
// its result. Returns true otherwise.
bool RegisterLoadRole(const char* name, LoadRole role);

// This executable started as a role on the given cores; the role's standard output is read
// line by line. The destructor waits for the role to end.
class RoleProcess {
 public:
  RoleProcess(const std::string& name, const std::vector<std::string>& args,
              const std::string& cores = "2,3");
  ~RoleProcess();
  RoleProcess(const RoleProcess&) = delete;
  RoleProcess& operator=(const RoleProcess&) = delete;
  // The next line without its end; empty at the end of the output.
  std::string ReadLine();
  // Reads lines until one starts with `prefix`; the rest of that line.
  std::string WaitFor(const std::string& prefix);

 private:
  FILE* pipe_ = nullptr;
};

// The process's resident set size in KiB.
long RssKiB();

}  // namespace pexbench
