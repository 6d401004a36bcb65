// Host paths: folders that are, hold or lie in a registered path, and open files that are a
// registered file, a database's companion, a copy of one by its name in any folder, another name
// of a host file, or a registered open file; what a listing leaves out; paths registered while
// files are looked at, and paths whose folder comes later through a link.
#include "ostrel/host_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "ostrel/copy_names.h"
#include "ostrel/folder_files.h"
#include "ostrel/unicode.h"
#include "testutil/files.h"
#include "testutil/threads.h"

namespace ostrel {
namespace {

using Relation = HostPathConflict::Relation;
using namespace std::chrono_literals;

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
      {"conf/site.json", "free/hard-site"},    {"conf/site.json.bak", "free/hard-bak"},
      {"logs/day/app.log", "free/hard-log"},   {"free/page.html", "free/deep/hard-page"},
      {"conf/pair.txt", "conf/pair-link.txt"},
  };
  std::ofstream(Path("conf/pair.txt")) << "an ordinary file beside a host file";
  for (const auto& [from, to] : links)
    ASSERT_EQ(::link(Path(from).c_str(), Path(to).c_str()), 0) << to;

  const std::pair<const char*, bool> cases[] = {
      {"conf/site.json", true},
      {"free/alias", true},
      {"free/hard-site", true},
      {"data/main.db", true},
      {"data/main.db-wal", true},
      {"data/main.db-journal", true},  // known as a companion: it has one name
      {"free/hard-bak", true},         // another name of a host file's copy
      {"free/hard-log", true},         // another name of a file in a host's folder
      {"free/page.html", false},
      {"free/deep/hard-page", false},  // two names, both outside every host folder
      {"free/deep/x.txt", false},
      {"conf/pair.txt", false},  // two names beside a host file, neither the host's
      {"conf/pair-link.txt", false},
  };
  for (const auto& [name, host] : cases)
    EXPECT_EQ(HostFile(name), host) << name;
}

// Another name of a file is found by the file's identity among the files of the host's folders
// as those folders change after the first question: names made and removed there, folders made,
// moved out and moved back, the host's folder removed and made again, a host file replaced by a
// rename. An ordinary pair beside them stays the operator's throughout.
TEST_F(HostPathsTest, AFilesOtherNamesAreFoundAsTheHostsFoldersChange) {
  namespace fs = std::filesystem;
  for (const char* name : {"free/a.txt", "free/b.txt", "conf/site.json.next"})
    std::ofstream(Path(name)) << name;
  const auto link = [&](const char* from, const char* to) {
    ASSERT_EQ(::link(Path(from).c_str(), Path(to).c_str()), 0) << to;
  };
  link("free/a.txt", "free/a-pair.txt");
  link("free/b.txt", "free/b-pair.txt");
  link("conf/site.json", "free/old-site");
  // The first question watches the host's folders; every change below comes after it.
  EXPECT_FALSE(HostFile("free/a.txt"));
  struct Step {
    const char* what;
    std::function<void()> change;
    bool host;  // whether "free/a.txt" is the host's after it
  };
  const Step steps[] = {
      {"a name made in a host's folder", [&] { link("free/a.txt", "logs/a.log"); }, true},
      {"that name removed", [&] { fs::remove(Path("logs/a.log")); }, false},
      {"a name in folders made in a host's folder",
       [&] {
         fs::create_directories(Path("logs/new/deeper"));
         link("free/a.txt", "logs/new/deeper/a.log");
       },
       true},
      {"those folders moved out", [&] { fs::rename(Path("logs/new"), Path("free/new")); }, false},
      {"and moved back in", [&] { fs::rename(Path("free/new"), Path("logs/back")); }, true},
      {"the host's folder removed", [&] { fs::remove_all(Path("logs")); }, false},
      {"made again with a name of the file",
       [&] {
         fs::create_directories(Path("logs"));
         link("free/a.txt", "logs/again.log");
       },
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(HostFile("free/a.txt"), step.host);
    EXPECT_EQ(HostFile("free/a-pair.txt"), step.host);
    EXPECT_FALSE(HostFile("free/b.txt"));
  }
  // Replaced by a rename, the host file is the new one: its other name is refused, and the old
  // file, given a second name, is the operator's.
  fs::rename(Path("conf/site.json.next"), Path("conf/site.json"));
  link("conf/site.json", "free/new-site");
  link("free/old-site", "free/old-site-2");
  EXPECT_TRUE(HostFile("free/new-site"));
  EXPECT_FALSE(HostFile("free/old-site"));
}

// Threads ask about a file of two names while names of it come and go in a host's folder, and
// folders with them: each question is answered, and the last change shows once it is made.
TEST_F(HostPathsTest, OtherNamesAreAskedForFromSeveralThreadsWhileTheFoldersChange) {
  namespace fs = std::filesystem;
  std::ofstream(Path("free/a.txt")) << "a";
  ASSERT_EQ(::link(Path("free/a.txt").c_str(), Path("free/a-pair.txt").c_str()), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 2; ++i) {
    askers.emplace_back([&] {
      while (!stop.load()) {
        (void)HostFile("free/a.txt");
        asked.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    const std::string sub = "logs/day/sub-" + std::to_string(i);
    fs::create_directories(Path(sub));
    ASSERT_EQ(::link(Path("free/a.txt").c_str(), Path(sub + "/a.log").c_str()), 0);
    fs::remove_all(Path(sub));
  }
  ASSERT_EQ(::link(Path("free/a.txt").c_str(), Path("logs/day/last.log").c_str()), 0);
  EXPECT_TRUE(testutil::Eventually([&] { return asked.load() > 0; }));
  stop = true;
  for (std::thread& t : askers)
    t.join();
  EXPECT_TRUE(HostFile("free/a.txt"));
  fs::remove(Path("logs/day/last.log"));
  EXPECT_FALSE(HostFile("free/a.txt"));
}

// More changes between two questions than the kernel queues for the watch: the host's folders
// are read again, so a name made among them is found and an ordinary pair is still served.
TEST_F(HostPathsTest, AnotherNameIsFoundAfterMoreChangesThanTheQueueHolds) {
  int queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued <= 0 || queued > 100000) {
    GTEST_SKIP() << "the kernel queues " << queued << " events a watch: too many to overflow here";
  }
  std::filesystem::create_directories(Dir() / "logs/many");
  for (const char* name : {"free/a.txt", "free/b.txt"})
    std::ofstream(Path(name)) << name;
  ASSERT_EQ(::link(Path("free/a.txt").c_str(), Path("free/a-pair.txt").c_str()), 0);
  ASSERT_EQ(::link(Path("free/b.txt").c_str(), Path("free/b-pair.txt").c_str()), 0);
  EXPECT_FALSE(HostFile("free/a.txt"));
  for (int i = 0; i <= queued; ++i) {
    const int fd = ::open(Path("logs/many/" + std::to_string(i) + ".log").c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << i;
    ::close(fd);
  }
  ASSERT_EQ(::link(Path("free/a.txt").c_str(), Path("logs/many/a.log").c_str()), 0);
  // The question that finds the events lost is not kept waiting while the folders are read
  // again: it cannot tell, and refuses.
  EXPECT_TRUE(HostFile("free/b.txt"));
  EXPECT_TRUE(testutil::Eventually([&] { return !HostFile("free/b.txt"); }));
  EXPECT_TRUE(HostFile("free/a.txt"));
}

// Past the table's bounds (folders or files), a file of two names cannot be told apart: it is
// refused, a host file's other name the table had no room for too. Once the host's folders are
// back within the bounds, the operator's pair is served again and the host file's other name is
// still refused, with no restart.
TEST_F(HostPathsTest, PastTheBoundsAFileOfTwoNamesIsRefusedUntilTheFoldersShrink) {
  struct Case {
    const char* bound;
    std::size_t count;
    bool folders;
  };
  const Case cases[] = {
      {"folders", FolderFiles::kMaxFolders + 1, true},
      {"files", FolderFiles::kMaxFiles + 1, false},
  };
  for (const char* name : {"free/a.txt", "free/secret.txt"})
    std::ofstream(Path(name)) << name;
  ASSERT_EQ(::link(Path("free/a.txt").c_str(), Path("free/a-pair.txt").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    // A host's folder filled before it is registered: read whole by the next question.
    const std::string host = std::string("full-") + c.bound;
    const std::string extra = host + "/extra";
    std::filesystem::create_directories(Path(extra));
    for (std::size_t i = 0; i < c.count; ++i) {
      const std::string path = Path(extra + "/" + std::to_string(i));
      if (c.folders) {
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
      } else {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
      }
    }
    RegisterHostPath(Path(host), HostPathKind::kFolder);
    EXPECT_TRUE(HostFile("free/a.txt"));
    // Made in the host's folder once the table is full: it has no room for it.
    const std::string secret = host + "/secret";
    std::filesystem::create_directories(Path(secret));
    ASSERT_EQ(::link(Path("free/secret.txt").c_str(), Path(secret + "/s.log").c_str()), 0);
    EXPECT_TRUE(HostFile("free/secret.txt"));
    EXPECT_TRUE(HostFile("free/a-pair.txt"));

    // A few removed, fewer than the events the kernel queues: the table sees each go.
    for (std::size_t i = 0; i < 32; ++i)
      ASSERT_TRUE(std::filesystem::remove(Path(extra + "/" + std::to_string(i))));
    EXPECT_TRUE(testutil::Eventually([&] { return !HostFile("free/a.txt"); }, 60s));
    EXPECT_FALSE(HostFile("free/a-pair.txt"));
    EXPECT_TRUE(HostFile("free/secret.txt"));
    // Removed whole (the table read again), the next case starts from a table that tells.
    std::filesystem::remove_all(Path(host));
    ASSERT_TRUE(testutil::Eventually([&] { return !HostFile("free/a.txt"); }, 60s));
  }
}

// A host's folder renamed, then moved into another folder while another is made at its path,
// is followed: what it holds is the host's under each of its paths and by another name made
// anywhere, and the files beside it are not.
TEST_F(HostPathsTest, AHostsFolderRenamedOrMovedIsFollowed) {
  namespace fs = std::filesystem;
  fs::create_directories(Path("free/archive"));
  EXPECT_TRUE(HostFile("logs/day/app.log"));
  fs::rename(Path("logs"), Path("logs.old"));
  fs::create_directories(Path("logs"));
  ASSERT_EQ(::link(Path("logs.old/day/app.log").c_str(), Path("free/renamed-link").c_str()), 0);
  EXPECT_TRUE(HostFile("logs.old/day/app.log"));
  EXPECT_TRUE(HostFile("free/renamed-link"));
  fs::rename(Path("logs.old"), Path("free/archive/logs.old"));
  for (const char* name : {"free/archive/logs.old/day/app.log", "free/renamed-link"})
    EXPECT_TRUE(HostFile(name)) << name;
  ASSERT_EQ(
      ::link(Path("free/archive/logs.old/day/app.log").c_str(), Path("free/moved-link").c_str()),
      0);
  EXPECT_TRUE(HostFile("free/moved-link"));
  std::ofstream(Path("free/archive/beside.txt")) << "beside";
  EXPECT_FALSE(HostFile("free/archive/beside.txt"));
  EXPECT_FALSE(HostFile("free/page.html"));
  // The folder made at the registered path is the host's too.
  std::ofstream(Path("logs/new.log")) << "new";
  EXPECT_TRUE(HostFile("logs/new.log"));
}

// A file held open by the host (a log it writes) is the host's by what it is while held:
// under any name and in any folder it is moved to; let go of, it is the operator's again.
TEST_F(HostPathsTest, AHeldFileIsTheHostsWhereverItIsMovedOrLinked) {
  const int fd = ::open(Path("free/deep/x.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(HostFile("free/deep/x.txt"));
  auto hold = std::make_unique<HostFileHold>(fd);
  ::close(fd);
  std::filesystem::rename(Path("free/deep/x.txt"), Path("free/moved.txt"));
  ASSERT_EQ(::link(Path("free/moved.txt").c_str(), Path("free/deep/link.txt").c_str()), 0);
  for (const char* name : {"free/moved.txt", "free/deep/link.txt"})
    EXPECT_TRUE(HostFile(name)) << name;
  EXPECT_FALSE(HostFile("free/page.html"));
  HostFileHold moved = std::move(*hold);
  hold.reset();
  EXPECT_TRUE(HostFile("free/moved.txt"));
  moved.Release();
  EXPECT_FALSE(HostFile("free/moved.txt"));
  EXPECT_FALSE(HostFile("free/deep/link.txt"));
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

// The forms copying tools give a name go back to the original's name, one addition at a time,
// in small letters; names that only look like copies keep what is not an addition.
TEST(CopyNamesTest, ACopysNameGoesBackToItsOriginals) {
  const std::pair<const char*, const char*> cases[] = {
      {"appvars.json", "appvars.json"},
      {"APPVARS.JSON.BAK", "appvars.json"},
      {"appvars.json~", "appvars.json"},
      {"appvars.json.~2~", "appvars.json"},
      {".appvars.json.un~", "appvars.json"},
      {".appvars.json.swp", "appvars.json"},
      {".appvars.json.sab", "appvars.json"},
      {"#appvars.json#", "appvars.json"},
      {".#appvars.json", "appvars.json"},
      {".~lock.appvars.json#", "appvars.json"},
      {"~$appvars.json", "appvars.json"},
      {".appvars.json", "appvars.json"},
      {"appvars.json-", "appvars.json"},
      {"appvars.json.1", "appvars.json"},
      {"appvars.json.save.1", "appvars.json"},
      {"appvars.json.20261217", "appvars.json"},
      {"appvars.json.2026-12-17", "appvars.json"},
      {"appvars.json-20261217", "appvars.json"},
      {"appvars.2026-12-17.json", "appvars.json"},
      {"appvars.json.bak2", "appvars.json"},
      {"appvars.json.prev", "appvars.json"},
      {"appvars.json.default", "appvars.json"},
      {"appvars.json.part", "appvars.json"},
      {"appvars.json.crdownload", "appvars.json"},
      {"appvars.json.pacnew", "appvars.json"},
      {"appvars.json.dpkg-old", "appvars.json"},
      {"appvars.json.ucf-dist", "appvars.json"},
      {"appvars.bak.json", "appvars.json"},
      {"appvars_backup.json", "appvars.json"},
      {"appvars-old.json", "appvars.json"},
      {"appvars (copy).json", "appvars.json"},
      {"appvars (copy 2).json", "appvars.json"},
      {"appvars (2).json", "appvars.json"},
      {"appvars - Copy.json", "appvars.json"},
      {"appvars - Copy (3).json", "appvars.json"},
      {"appvars copy 2.json", "appvars.json"},
      {"Copy of appvars.json", "appvars.json"},
      {"Copy (2) of Copy of appvars.json", "appvars.json"},
      {"appvars.json.gz", "appvars.json"},
      {"appvars.json.1.gz", "appvars.json"},
      {"appvars.json.tar.zst", "appvars.json"},
      {"appvars.json.7z", "appvars.json"},
      {"appvars_BACKUP_1234.json", "appvars.json"},
      {"appvars_LOCAL_1234.json", "appvars.json"},
      {"appvars.json,v", "appvars.json"},
      {"webctrl.password (1).txt", "webctrl.password.txt"},
      {"data.db-wal.old", "data.db-wal"},
      // Look-alikes keep their own names.
      {"notes.old.txt", "notes.txt"},
      {"station.json.1", "station.json"},
      {"maintenance.txt", "maintenance.txt"},
      {"appvars.json.txt", "appvars.json.txt"},
      {"appvars.jsonx", "appvars.jsonx"},
      {"appvars.json.bakery", "appvars.json.bakery"},
      {"appvars-notes.json", "appvars-notes.json"},
      {"appvars_local.json", "appvars_local.json"},
      {"#appvars.json", "#appvars.json"},
      {"notes.swp", "notes"},
      {"~", "~"},
      {".", "."},
      {"..", ".."},
      {".bak", "bak"},
  };
  for (const auto& [name, original] : cases) {
    const CopyNameForms forms = ReduceCopyName(name);
    EXPECT_EQ(forms.Original(), original) << name;
    EXPECT_FALSE(forms.cut) << name;
    EXPECT_EQ(forms.forms.front(), ToLower(name)) << name;
  }
  // A name deeper in copies than the forms hold is cut short.
  EXPECT_TRUE(ReduceCopyName("appvars.json" + std::string(kCopyNameForms, '~')).cut);
  EXPECT_FALSE(ReduceCopyName("appvars.json" + std::string(kCopyNameForms - 2, '~')).cut);
}

// Copies that editors, backups, downloads, archives, merge tools and package managers make of a
// host file are the host's by their names, in any folder, whether the file exists or not, and so
// are copies of the files a pattern names in its folder, or anywhere for a pattern that starts
// with a text of its own; other names are not, nor folders. A listing leaves out what
// IsHostFile refuses.
TEST_F(HostPathsTest, CopiesOfAHostFileAreTheHostsByName) {
  std::filesystem::create_directories(Dir() / "dbs");
  RegisterHostPath(Path("dbs/$dbname$.db"), HostPathKind::kDatabase, "$dbname$");
  RegisterHostPath(Path("conf/.hidden"));
  RegisterHostPath(Path("conf/key.password"));
  RegisterHostPath(Path("conf/relay-%.log"), HostPathKind::kFile, "%");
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
      {"dbs/X.DB.1", true},
      {"conf/site.json.txt", false},
      {"conf/site.jsonx", false},
      {"conf/site.json.bakery", false},
      {"conf/site.json.swp.txt", false},
      {"conf/other.json~", false},  // a copy of a file that is not the host's
      {"conf/#site.json", false},
      {"conf/notes.swp", false},
      {"dbs/x.txt.bak", false},
      // In folders that hold no host file: the host files' names and their copies, of every
      // family, in any case.
      {"free/site.json~", true},
      {"free/site.json", true},
      {"free/deep/site.json", true},
      {"free/SITE.JSON.BAK", true},
      {"free/site.json.1", true},
      {"free/site.json.2026-12-17", true},
      {"free/site.2026-12-17.json", true},
      {"free/site.json.prev", true},
      {"free/site.json.crdownload", true},
      {"free/site.json.pacnew", true},
      {"free/site.bak.json", true},
      {"free/site_backup.json", true},
      {"free/site (copy).json", true},
      {"free/site (2).json", true},
      {"free/site - Copy.json", true},
      {"free/Copy of site.json", true},
      {"free/site.json.bak.gz", true},
      {"free/site.json.zip", true},
      {"free/site_BASE_4321.json", true},
      {"free/site.json,v", true},
      {"free/.site.json.un~", true},
      {"free/deep/later.json.bak", true},
      {"free/key.password.txt", true},  // saved from a browser as text
      {"free/main.db", true},
      {"free/main.db-wal", true},
      {"free/relay-north.log", true},  // a pattern that starts with a text of its own
      {"free/relay-north.log.1.gz", true},
      {"free/site.json.txt", false},  // a browser keeps a known type's name
      {"free/notes.old.txt", false},
      {"free/station.json.1", false},
      {"free/maintenance.txt", false},
      {"free/site-notes.json", false},
      {"free/mysite.json", false},
      {"free/x.db", false},  // a pattern of any name names its own folder's files only
      {"free/deep/x.db.bak", false},
      {"free/relay.log", false},
  };
  for (const auto& [name, host] : cases)
    std::ofstream(Path(name)) << name;
  // A folder named as a host file is not one.
  std::filesystem::create_directories(Dir() / "free/site.json.old");
  EXPECT_FALSE(HostFile("free/site.json.old"));
  std::map<std::string, HostNamesIn> listings;
  const auto listing = [&](const std::string& folder) -> const HostNamesIn& {
    auto it = listings.find(folder);
    if (it == listings.end()) {
      const int fd = ::open(Path(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      EXPECT_GE(fd, 0) << folder;
      it = listings.emplace(folder, HostNamesIn(fd)).first;
      ::close(fd);
    }
    return it->second;
  };
  for (const auto& [name, host] : cases) {
    EXPECT_EQ(HostFile(name), host) << name;
    const std::filesystem::path path(name);
    EXPECT_EQ(listing(path.parent_path().string()).Holds(path.filename().string()), host)
        << name << " in the listing";
  }
  EXPECT_FALSE(listing("free").Holds("site.json.old", true));
  // The host's files themselves, and what lies in a host's folder, are left out too.
  EXPECT_TRUE(listing("conf").Holds("site.json"));
  EXPECT_TRUE(listing("data").Holds("main.db-journal"));
  EXPECT_FALSE(listing("free").Holds("page.html"));
  EXPECT_TRUE(listing("logs").Holds("anything"));
  EXPECT_TRUE(listing(".").Holds("logs", true));
  EXPECT_FALSE(listing(".").Holds("free", true));
}

// A file registered as open (the host's output redirected to it) is the host's by what it is,
// under each of its names in any folder, and left out of their listings; nothing else is.
TEST_F(HostPathsTest, AnOpenFileIsTheHostsWhateverItsNames) {
  // Held open for the life of the process, as the host's output is: its identity stays its own.
  const int out = ::open(Path("free/out.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  ASSERT_EQ(::link(Path("free/out.log").c_str(), Path("free/deep/out-link").c_str()), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  EXPECT_FALSE(HostFile("free/out.log"));
  const std::uint64_t before = HostPathsGeneration();
  RegisterHostPath("/proc/self/fd/" + std::to_string(out), HostPathKind::kOpenFile);
  RegisterHostPath("/proc/self/fd/" + std::to_string(pipe_ends[1]), HostPathKind::kOpenFile);
  EXPECT_GT(HostPathsGeneration(), before);
  for (const auto& [name, host] : {std::pair{"free/out.log", true},
                                   {"free/deep/out-link", true},
                                   {"free/page.html", false},
                                   {"free/deep/x.txt", false}}) {
    EXPECT_EQ(HostFile(name), host) << name;
    const std::filesystem::path path(name);
    const int fd =
        ::open(Path(path.parent_path().string()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const HostNamesIn in(fd);
    ::close(fd);
    EXPECT_EQ(in.Holds(path.filename().string()), host) << name << " in the listing";
  }
  // The upload roots' check knows nothing of it: it has no folder of the host's.
  EXPECT_FALSE(FindHostPathConflict(Path("free")));
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

// A registered path whose folder is missing is the host's where its folder comes to be, made
// through a link that leads elsewhere, whether the link's target came before it or after.
TEST_F(HostPathsTest, APathWhoseFolderComesLaterThroughALinkIsTheHosts) {
  for (const bool target_first : {true, false}) {
    SCOPED_TRACE(target_first ? "the target first" : "the link first");
    const std::string link = target_first ? "made" : "dangling";
    const std::string target = link + "-target";
    RegisterHostPath(Path(link + "/logs"), HostPathKind::kFolder);
    RegisterHostPath(Path(link + "/dbs/$x$.db"), HostPathKind::kDatabase, "$x$");
    const auto make_target = [&] {
      for (const char* dir : {"/logs", "/dbs"})
        std::filesystem::create_directories(Dir() / (target + dir));
      for (const char* file : {"/logs/a.log", "/dbs/a.db", "/dbs/a.txt"})
        std::ofstream(Path(target + file)) << file;
    };
    if (target_first) {
      make_target();
      EXPECT_FALSE(HostFile(target + "/logs/a.log"));
      EXPECT_FALSE(HostFile(target + "/dbs/a.db"));
    }
    EXPECT_FALSE(FindHostFolderConflict(Path(target + "/logs")));
    const std::uint64_t before = HostPathsGeneration();
    std::filesystem::create_directory_symlink(Path(target), Path(link));
    if (!target_first) make_target();
    EXPECT_GT(HostPathsGeneration(), before);
    EXPECT_TRUE(HostFile(target + "/logs/a.log"));
    EXPECT_TRUE(HostFile(target + "/dbs/a.db"));
    EXPECT_FALSE(HostFile(target + "/dbs/a.txt"));
    const auto conflict = FindHostFolderConflict(Path(target + "/logs"));
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->relation, Relation::kIsFolder);
    EXPECT_EQ(conflict->host_path, Path(link + "/logs"));
    const int fd = ::open(Path(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const HostNamesIn in(fd);
    ::close(fd);
    EXPECT_TRUE(in.Holds("logs", true));
    EXPECT_FALSE(in.Holds("dbs", true));
  }
}

// A path registered while files are being looked at is the host's from the registration on,
// however many were registered before it.
TEST_F(HostPathsTest, APathRegisteredLaterIsTheHostsFromThenOn) {
  std::filesystem::create_directories(Dir() / "many");
  // A registered name is the host's in every folder for the life of the process: this one is
  // the run's own.
  const std::string page = "late-" + Dir().filename().string() + ".html";
  std::ofstream(Path("free/" + page)) << "page";
  const int fd = ::open(Path("free/" + page).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int dirfd = ::open(Path("free").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  EXPECT_FALSE(IsHostFile(fd));
  EXPECT_FALSE(HostNamesIn(dirfd).Holds(page));

  std::atomic<bool> done{false};
  std::thread registrar([&] {
    for (int i = 0; i < 500; ++i)
      RegisterHostPath(Path("many/f" + std::to_string(i) + ".json"));
    RegisterHostPath(Path("free/" + page));
    done = true;
  });
  // Looked at all along: each answer is whole, and the last registration shows.
  EXPECT_TRUE(testutil::Eventually([&] { return IsHostFile(fd) && done.load(); }));
  registrar.join();
  EXPECT_TRUE(IsHostFile(fd));
  EXPECT_TRUE(HostNamesIn(dirfd).Holds(page));
  EXPECT_TRUE(HostNamesIn(dirfd).Holds(page + "~"));
  EXPECT_FALSE(HostNamesIn(dirfd).Holds("page.html"));
  EXPECT_FALSE(HostNamesIn(dirfd).Holds("deep", true));
  ::close(dirfd);
  ::close(fd);
}

}  // namespace
}  // namespace ostrel
