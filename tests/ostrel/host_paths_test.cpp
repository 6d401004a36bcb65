// Host paths: folders that are, hold or lie in a registered path, and open files that are a
// registered file, a database's companion, a copy of one by its name, or another name of a file
// in a host's folder; what a listing leaves out; paths registered while files are looked at.
#include "ostrel/host_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil/files.h"
#include "testutil/threads.h"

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

  // Only a registered folder that it is or lies in makes a folder the host's own.
  const std::pair<std::string, std::optional<Relation>> folders[] = {
      {Path("logs"), Relation::kIsFolder},
      {Path("logs/day"), Relation::kInFolder},
      {Path("free/day-link"), Relation::kInFolder},
      {Path("conf"), std::nullopt},
      {Dir().string(), std::nullopt},
      {Path("free"), std::nullopt},
  };
  for (const auto& [folder, relation] : folders) {
    const auto found = FindHostFolderConflict(folder);
    ASSERT_EQ(found.has_value(), relation.has_value()) << folder;
    if (!found) continue;
    EXPECT_EQ(found->relation, *relation) << folder;
    EXPECT_EQ(found->host_path, Path("logs")) << folder;
  }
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

// Copies that editors, backups, patches and package managers leave beside a host file are the
// host's by their names, whether the file exists or not, and so are copies of the files a
// pattern names; other names beside them are not. A listing leaves out what IsHostFile refuses.
TEST_F(HostPathsTest, CopiesOfAHostFileAreTheHostsByName) {
  std::filesystem::create_directories(Dir() / "dbs");
  RegisterHostPath(Path("dbs/$dbname$.db"), HostPathKind::kDatabase, "$dbname$");
  RegisterHostPath(Path("conf/.hidden"));
  const std::pair<const char*, bool> cases[] = {
      {"conf/site.json~", true},
      {"conf/site.json.~3~", true},
      {"conf/site.json-", true},
      {"conf/.site.json.swp", true},
      {"conf/.site.json.swo", true},
      {"conf/.site.json.saa", true},
      {"conf/.site.json.kate-swp", true},
      {"conf/#site.json#", true},
      {"conf/.#site.json", true},
      {"conf/.~lock.site.json#", true},
      {"conf/site.json___jb_old___", true},
      {"conf/site.json.bak", true},
      {"conf/site.json.BAK", true},
      {"conf/site.json.bak2", true},
      {"conf/site.json.orig", true},
      {"conf/site.json.old", true},
      {"conf/site.json.save", true},
      {"conf/site.json.save.1", true},
      {"conf/site.json.backup", true},
      {"conf/site.json.tmp", true},
      {"conf/site.json.new", true},
      {"conf/site.json.rej", true},
      {"conf/site.json.dpkg-old", true},
      {"conf/site.json.dpkg-dist", true},
      {"conf/site.json.ucf-old", true},
      {"conf/site.json.rpmnew", true},
      {"conf/site.json.bak~", true},   // a copy of a copy
      {"conf/later.json.orig", true},  // registered, never made
      {"conf/.hidden.swp", true},      // the swap file of a name that starts with a dot
      {"data/main.db.bak", true},      // a database
      {"data/main.db-wal.old", true},  // and its companion
      {"dbs/x.db.bak", true},          // a name a pattern names
      {"dbs/.x.db.swp", true},
      {"conf/site.json.txt", false},
      {"conf/site.jsonx", false},
      {"conf/site.json.bakery", false},
      {"conf/site.json.swp.txt", false},
      {"conf/other.json~", false},  // a copy of a file that is not the host's
      {"conf/#site.json", false},
      {"conf/notes.swp", false},
      {"dbs/x.txt.bak", false},
      {"free/site.json~", false},  // beside no host file
  };
  for (const auto& [name, host] : cases)
    std::ofstream(Path(name)) << name;
  const auto listing = [&](const char* folder) {
    const int fd = ::open(Path(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << folder;
    HostNamesIn names(fd);
    ::close(fd);
    return names;
  };
  const HostNamesIn in_conf = listing("conf");
  const HostNamesIn in_data = listing("data");
  const HostNamesIn in_dbs = listing("dbs");
  const HostNamesIn in_free = listing("free");
  for (const auto& [name, host] : cases) {
    EXPECT_EQ(HostFile(name), host) << name;
    const std::filesystem::path path(name);
    const std::string folder = path.parent_path().string();
    const HostNamesIn& in = folder == "conf"   ? in_conf
                            : folder == "data" ? in_data
                            : folder == "dbs"  ? in_dbs
                                               : in_free;
    EXPECT_EQ(in.Holds(path.filename().string()), host) << name << " in the listing";
  }
  // The host's files themselves, and what lies in a host's folder, are left out too.
  EXPECT_TRUE(in_conf.Holds("site.json"));
  EXPECT_TRUE(in_data.Holds("main.db-journal"));
  EXPECT_FALSE(in_free.Holds("page.html"));
  EXPECT_TRUE(listing("logs").Holds("anything"));
  const HostNamesIn in_top = listing(".");
  EXPECT_TRUE(in_top.Holds("logs"));
  EXPECT_FALSE(in_top.Holds("free"));
}

// A path registered while files are being looked at is the host's from the registration on,
// however many were registered before it.
TEST_F(HostPathsTest, APathRegisteredLaterIsTheHostsFromThenOn) {
  std::filesystem::create_directories(Dir() / "many");
  const int fd = ::open(Path("free/page.html").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int dirfd = ::open(Path("free").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  EXPECT_FALSE(IsHostFile(fd));
  EXPECT_FALSE(HostNamesIn(dirfd).Holds("page.html"));

  std::atomic<bool> done{false};
  std::thread registrar([&] {
    for (int i = 0; i < 500; ++i)
      RegisterHostPath(Path("many/f" + std::to_string(i) + ".json"));
    RegisterHostPath(Path("free/page.html"));
    done = true;
  });
  // Looked at all along: each answer is whole, and the last registration shows.
  EXPECT_TRUE(testutil::Eventually([&] { return IsHostFile(fd) && done.load(); }));
  registrar.join();
  EXPECT_TRUE(IsHostFile(fd));
  EXPECT_TRUE(HostNamesIn(dirfd).Holds("page.html"));
  EXPECT_TRUE(HostNamesIn(dirfd).Holds("page.html~"));
  EXPECT_FALSE(HostNamesIn(dirfd).Holds("deep"));
  ::close(dirfd);
  ::close(fd);
}

}  // namespace
}  // namespace ostrel
