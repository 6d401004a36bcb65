// What the host-path checks cost a request of a file server: the identity check of every
// opened file (one name, and two names, which searches the host's folders) and the folder
// check that an upload root repeats after each registration; by the count of registered paths.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "ostrel/host_paths.h"

namespace {

namespace fs = std::filesystem;

// A folder with `paths` registered files (in folders of 16), a registered log folder of 1000
// files, and a free folder with a file of one name and a file of two.
class HostPathsFixture {
 public:
  explicit HostPathsFixture(int paths) {
    std::string tmpl = (fs::temp_directory_path() / "pexbenchXXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    for (int i = 0; i < paths; ++i) {
      const fs::path folder = dir_ / ("conf" + std::to_string(i / 16));
      fs::create_directories(folder);
      const fs::path file = folder / ("f" + std::to_string(i) + ".json");
      std::ofstream(file) << "{}";
      ostrel::RegisterHostPath(file.string());
    }
    fs::create_directories(dir_ / "log");
    for (int i = 0; i < 1000; ++i)
      std::ofstream(dir_ / "log" / ("app-" + std::to_string(i) + ".log")) << "line";
    ostrel::RegisterHostPath((dir_ / "log").string(), ostrel::HostPathKind::kFolder);
    fs::create_directories(dir_ / "pub/other");
    std::ofstream(dir_ / "pub/one.txt") << "one";
    std::ofstream(dir_ / "pub/two.txt") << "two";
    fs::create_hard_link(dir_ / "pub/two.txt", dir_ / "pub/other/two.txt");
  }
  ~HostPathsFixture() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_;
};

// One fixture per count for the whole run: the registry keeps what is registered, and the
// benchmark calls a function several times. The counts add up (16, then 16 + 256).
const HostPathsFixture& Fixture(int paths) {
  static std::map<int, std::unique_ptr<HostPathsFixture>> fixtures;
  auto& f = fixtures[paths];
  if (!f) f = std::make_unique<HostPathsFixture>(paths);
  return *f;
}

void IsHostFileBench(benchmark::State& state, const char* name) {
  const HostPathsFixture& fixture = Fixture(static_cast<int>(state.range(0)));
  const int fd = ::open((fixture.Dir() / name).c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state)
    benchmark::DoNotOptimize(ostrel::IsHostFile(fd));
  ::close(fd);
}

void BM_IsHostFileOneName(benchmark::State& state) {
  IsHostFileBench(state, "pub/one.txt");
}
void BM_IsHostFileTwoNames(benchmark::State& state) {
  IsHostFileBench(state, "pub/two.txt");
}
void BM_FindHostPathConflict(benchmark::State& state) {
  const HostPathsFixture& fixture = Fixture(static_cast<int>(state.range(0)));
  const std::string folder = (fixture.Dir() / "pub").string();
  for (auto _ : state)
    benchmark::DoNotOptimize(ostrel::FindHostPathConflict(folder));
}

BENCHMARK(BM_IsHostFileOneName)->Arg(16)->Arg(256);
BENCHMARK(BM_IsHostFileTwoNames)->Arg(16)->Arg(256);
BENCHMARK(BM_FindHostPathConflict)->Arg(16)->Arg(256);

}  // namespace
