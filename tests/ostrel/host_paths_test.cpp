// Host paths: folders that are, hold or lie in a registered path, and open files that are a
// registered file, a database's companion, or another name of a file in a host's folder.
#include "ostrel/host_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testutil/files.h"

namespace ostrel {
namespace {

using Relation = HostPathConflict::Relation;

class HostPathsTest : public testutil::TempFolderTest {
 protected:
  void SetUp() override {
    for (const char* dir : {"conf", "data", "logs/day", "free", "free/deep"})
      std::filesystem::create_directories(Dir() / dir);
    for (const char* file :
         {"conf/site.json", "conf/site.json.bak", "data/main.db", "data/main.db-journal",
          "data/main.db-wal", "logs/day/app.log", "free/page.html", "free/deep/x.txt"}) {
      std::ofstream(Path(file)) << file;
    }
    RegisterHostPath(Path("conf/site.json"));
    RegisterHostPath(Path("conf/later.json"));  // not made yet
    RegisterHostPath(Path("data/main.db"), HostPathKind::kDatabase);
    RegisterHostPath(Path("logs"), HostPathKind::kFolder);
  }
  bool HostFile(const std::string& name) {
    const int fd = ::open(Path(name).c_str(), O_PATH | O_CLOEXEC);
    EXPECT_GE(fd, 0) << name;
    const bool host = IsHostFile(fd);
    ::close(fd);
    return host;
  }
};

TEST_F(HostPathsTest, AFolderThatIsHoldsOrLiesInAHostPathConflicts) {
  std::filesystem::create_directories(Dir() / "empty");
  std::filesystem::create_directory_symlink(Path("conf"), Path("free/conf-link"));
  std::filesystem::create_directory_symlink(Path("logs/day"), Path("free/day-link"));
  struct Case {
    std::string folder;
    std::optional<Relation> relation;
    std::string host_path;
  };
  const Case cases[] = {
      {Path("conf"), Relation::kHoldsFile, Path("conf/site.json")},
      {Path("conf/"), Relation::kHoldsFile, Path("conf/site.json")},
      {Dir().string(), Relation::kHoldsFile, Path("conf/site.json")},
      {Path("data"), Relation::kHoldsFile, Path("data/main.db")},
      {Path("logs"), Relation::kIsFolder, Path("logs")},
      {Path("logs/day"), Relation::kInFolder, Path("logs")},
      {Path("logs/day/new"), Relation::kInFolder, Path("logs")},
      {Path("free/conf-link"), Relation::kHoldsFile, Path("conf/site.json")},
      {Path("free/day-link"), Relation::kInFolder, Path("logs")},
      {Path("free/../conf"), Relation::kHoldsFile, Path("conf/site.json")},
      {Path("free"), std::nullopt, ""},
      {Path("empty"), std::nullopt, ""},
      {Path("not-made"), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto found = FindHostPathConflict(c.folder);
    ASSERT_EQ(found.has_value(), c.relation.has_value()) << c.folder;
    if (!found) continue;
    EXPECT_EQ(found->relation, *c.relation) << c.folder;
    EXPECT_EQ(found->host_path, c.host_path) << c.folder;
  }
  // A path registered later makes a free folder a host's folder from then on.
  const std::uint64_t before = HostPathsGeneration();
  RegisterHostPath(Path("empty/cache.json"));
  EXPECT_GT(HostPathsGeneration(), before);
  const auto later = FindHostPathConflict(Path("empty"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Text(), Path("empty") + " holds the host's file " + Path("empty/cache.json"));
  RegisterHostPath(Path("empty/cache.json"));
  EXPECT_EQ(HostPathsGeneration(), before + 1) << "a second registration adds nothing";
}

TEST_F(HostPathsTest, OpenFilesAreKnownByDeviceAndInode) {
  std::filesystem::create_symlink(Path("conf/site.json"), Path("free/alias"));
  const std::pair<const char*, const char*> links[] = {
      {"conf/site.json", "free/hard-site"},
      {"conf/site.json.bak", "free/hard-bak"},
      {"logs/day/app.log", "free/hard-log"},
      {"free/page.html", "free/deep/hard-page"},
  };
  for (const auto& [from, to] : links)
    ASSERT_EQ(::link(Path(from).c_str(), Path(to).c_str()), 0) << to;

  const std::pair<const char*, bool> cases[] = {
      {"conf/site.json", true},
      {"free/alias", true},
      {"free/hard-site", true},
      {"data/main.db", true},
      {"data/main.db-wal", true},
      {"data/main.db-journal", true},  // known as a companion: it has one name
      {"free/hard-bak", true},         // another name of a file beside a host file
      {"free/hard-log", true},         // another name of a file in a host's folder
      {"free/page.html", false},
      {"free/deep/hard-page", false},  // two names, both outside every host folder
      {"free/deep/x.txt", false},
  };
  for (const auto& [name, host] : cases)
    EXPECT_EQ(HostFile(name), host) << name;
}

// A folder is the host's only when it is a host's folder or lies in one; a folder that holds a
// host file is not. A pattern names the files of its folder whose names it matches, from its
// registration on, whether they exist yet or not.
TEST_F(HostPathsTest, FoldersAndPatternNamesAreKnownPerName) {
  std::filesystem::create_directories(Dir() / "dbs/sub");
  for (const char* file : {"dbs/.db", "dbs/x.db", "dbs/x.db-wal", "dbs/x.db-shm", "dbs/x.txt",
                           "dbs/x.dbx", "dbs/sub/y.db", "dbs/pre-x.db"}) {
    std::ofstream(Path(file)) << file;
  }
  RegisterHostPath(Path("dbs/$dbname$.db"), HostPathKind::kDatabase, "$dbname$");
  std::filesystem::create_symlink(Path("dbs/x.db"), Path("free/to-db"));
  std::filesystem::create_symlink(Path("logs/day"), Path("free/to-logs"));
  const std::pair<const char*, bool> cases[] = {
      {"logs", true},      // a host's folder
      {"logs/day", true},  // a folder in one
      {"logs/day/app.log", true},
      {"free/to-logs", true},  // reached through a link
      {"conf", false},         // holds a host file, is none
      {"data", false},
      {"free", false},
      {"dbs", false},
      {"dbs/.db", true},
      {"dbs/x.db", true},
      {"dbs/x.db-wal", true},
      {"dbs/x.db-shm", true},
      {"dbs/pre-x.db", true},
      {"free/to-db", true},
      {"dbs/x.txt", false},
      {"dbs/x.dbx", false},
      {"dbs/sub/y.db", false},  // the name stands for one name, not a folder
      {"dbs/sub", false},
  };
  for (const auto& [name, host] : cases)
    EXPECT_EQ(HostFile(name), host) << name;

  // Uploads keep refusing a folder that may hold a file the pattern names.
  const auto held = FindHostPathConflict(Path("dbs"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->relation, Relation::kHoldsFile);
  EXPECT_EQ(held->host_path, Path("dbs/$dbname$.db"));
  EXPECT_TRUE(FindHostPathConflict(Dir().string()));
  EXPECT_FALSE(FindHostPathConflict(Path("dbs/sub")));
}

}  // namespace
}  // namespace ostrel
