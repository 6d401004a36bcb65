// pexhost as a process against request heads that break the server's bounds in every shape:
// each gets its status and the process goes on serving.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "program_fixture.h"

namespace pexhost::testing {
namespace {

std::string Lines(std::size_t n, std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += line;
  return out;
}

TEST_F(PexhostTest, OversizedHeadsGetTheirStatusAndTheProcessGoesOn) {
  Start();
  // curl sends at most 1 MiB of request head.
  WriteFile("one-big-value.txt", "X-A: " + std::string(1000000, 'a') + "\n");
  WriteFile("many-fields.txt", Lines(125000, "X-N: 1\n"));
  WriteFile("long-names.txt", Lines(20, std::string(40960, 'n') + ": v\n"));
  struct Case {
    const char* shape;
    std::string args;
    int status;
  } cases[] = {
      {"a 64 KiB value", "-H 'X-A: " + std::string(65536, 'a') + "' " + Url("/"), 431},
      {"a 1 MB value", "-H @" + Path("one-big-value.txt") + " " + Url("/"), 431},
      {"1 MB of small fields", "-H @" + Path("many-fields.txt") + " " + Url("/"), 431},
      {"long names", "-H @" + Path("long-names.txt") + " " + Url("/"), 431},
      {"a 100 KiB target", Url("/?q=" + std::string(102400, 'q')), 414},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Curl("--path-as-is " + c.args).status, c.status) << c.shape;
    EXPECT_EQ(Curl(Url("/echo")).status, 401) << "after " << c.shape << "\n" << proc_->Output();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(proc_->Pid(), &status, WNOHANG), 0) << "the process still runs";
}

}  // namespace
}  // namespace pexhost::testing
