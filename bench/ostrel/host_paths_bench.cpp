// What the host-path checks cost a request of a file server: the check of every opened file
// (one name, and two names, looked up by identity among the host's folders' files), the names
// a listing leaves out,
// and the folder check that an upload root repeats after each registration; by the count of
// registered paths, and by the count of patterns in the folder of the file checked.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/host_paths.h"

namespace {

namespace fs = std::filesystem;

// A folder with `paths` registered paths in folders of 16 (each folder's first a database name
// pattern, the rest files), a registered log folder of 25,000 files, a free folder with a file
// of one name and a file of two, and a folder of 1000 pages beside a registered file.
class HostPathsFixture {
 public:
  explicit HostPathsFixture(int paths) {
    std::string tmpl = (fs::temp_directory_path() / "pexbenchXXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    for (int i = 0; i < paths; ++i) {
      const fs::path folder = dir_ / ("conf" + std::to_string(i / 16));
      fs::create_directories(folder);
      if (i % 16 == 0) {
        ostrel::RegisterHostPath((folder / "$db$.db").string(), ostrel::HostPathKind::kDatabase,
                                 "$db$");
        continue;
      }
      const fs::path file = folder / ("f" + std::to_string(i) + ".json");
      std::ofstream(file) << "{}";
      ostrel::RegisterHostPath(file.string());
    }
    fs::create_directories(dir_ / "log");
    for (int i = 0; i < 25000; ++i)
      std::ofstream(dir_ / "log" / ("app-" + std::to_string(i) + ".log")) << "line";
    ostrel::RegisterHostPath((dir_ / "log").string(), ostrel::HostPathKind::kFolder);
    fs::create_directories(dir_ / "pub/other");
    std::ofstream(dir_ / "pub/one.txt") << "one";
    std::ofstream(dir_ / "pub/two.txt") << "two";
    fs::create_hard_link(dir_ / "pub/two.txt", dir_ / "pub/other/two.txt");
    fs::create_directories(dir_ / "site");
    for (int i = 0; i < 1000; ++i)
      std::ofstream(dir_ / "site" / ("page-" + std::to_string(i) + ".html")) << "page";
    ostrel::RegisterHostPath((dir_ / "site/site.json").string());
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
// benchmark calls a function several times. The counts add up (10, then 10 + 10,000).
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
// One listing of the folder of pages: the names looked up once, then each entry's name.
void BM_ListingBesideAHostFile(benchmark::State& state) {
  const HostPathsFixture& fixture = Fixture(static_cast<int>(state.range(0)));
  const int fd = ::open((fixture.Dir() / "site").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fixture.Dir() / "site"))
    names.push_back(e.path().filename().string());
  for (auto _ : state) {
    const ostrel::HostNamesIn in(fd);
    int hidden = 0;
    for (const std::string& name : names)
      hidden += in.Holds(name) ? 1 : 0;
    benchmark::DoNotOptimize(hidden);
  }
  ::close(fd);
}
// A folder of database name patterns ("ds<i>-$db$.db", each a data source's) with a free
// file: the check of that file's name by the count of patterns beside it, which only grows.
class PatternFolder {
 public:
  PatternFolder() {
    std::string tmpl = (fs::temp_directory_path() / "pexbenchXXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::ofstream(dir_ / "page.html") << "page";
  }
  ~PatternFolder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& Grown(int patterns) {
    for (; registered_ < patterns; ++registered_) {
      const fs::path pattern = dir_ / ("ds" + std::to_string(registered_) + "-$db$.db");
      ostrel::RegisterHostPath(pattern.string(), ostrel::HostPathKind::kDatabase, "$db$");
    }
    return dir_;
  }

 private:
  fs::path dir_;
  int registered_ = 0;
};

void BM_IsHostFileBesidePatterns(benchmark::State& state) {
  static PatternFolder folder;
  const fs::path& dir = folder.Grown(static_cast<int>(state.range(0)));
  const int fd = ::open((dir / "page.html").c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state)
    benchmark::DoNotOptimize(ostrel::IsHostFile(fd));
  ::close(fd);
}
void BM_FindHostPathConflict(benchmark::State& state) {
  const HostPathsFixture& fixture = Fixture(static_cast<int>(state.range(0)));
  const std::string folder = (fixture.Dir() / "pub").string();
  for (auto _ : state)
    benchmark::DoNotOptimize(ostrel::FindHostPathConflict(folder));
}

// Every row of the smaller count first: its figures are taken before the larger adds to it.
BENCHMARK(BM_IsHostFileOneName)->Arg(10);
BENCHMARK(BM_IsHostFileTwoNames)->Arg(10);
BENCHMARK(BM_ListingBesideAHostFile)->Arg(10);
BENCHMARK(BM_FindHostPathConflict)->Arg(10);
BENCHMARK(BM_IsHostFileOneName)->Arg(10000);
BENCHMARK(BM_IsHostFileTwoNames)->Arg(10000);
BENCHMARK(BM_ListingBesideAHostFile)->Arg(10000);
BENCHMARK(BM_FindHostPathConflict)->Arg(10000);
BENCHMARK(BM_IsHostFileBesidePatterns)->Arg(1)->Arg(1000);

}  // namespace
