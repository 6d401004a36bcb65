// pexhost as a process: each kind of host file (declaration files, variables, data sources,
// the console password, databases opened or only declared, the log folder, the web root,
// plug-ins' own files), its editors' and backups' copies and a log's rotations are out of reach
// of the file server and the upload plug-in, whichever way they are pointed at it, while the
// rest of a served folder is served; a file server over a host's folder is refused at load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>

#include "ostrel/format.h"
#include "program_fixture.h"

namespace pexhost::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOwnFolder = ": give the plug-in a folder of its own";

// The answer to an upload under a name the file servers refuse.
std::string Refused(const std::string& name) {
  return "refused \"" + name +
         "\": the name of one of the host's files, of a copy of one or of a link to one, which "
         "no file server serves\n";
}
// A path no plug-in took reaches the console's web root, which asks for its login.
constexpr int kNotServed = 401;

// A kind of host file, with the file a link is made to (for a folder, a file in it).
struct HostKind {
  const char* kind;
  const char* path;
  const char* target;
};

const HostKind kKinds[] = {
    {"declaration file", "host/conf/appconf.json", "host/conf/appconf.json"},
    {"file loader's file", "host/loader/extra.json", "host/loader/extra.json"},
    {"variables", "appvars.json", "appvars.json"},
    {"data sources", "host/conf/datasources.json", "host/conf/datasources.json"},
    {"console password", "host/conf/webctrl.password", "host/conf/webctrl.password"},
    {"database", "host/db/ds1.db", "host/db/ds1.db"},
    {"database -wal", "host/db/ds1.db-wal", "host/db/ds1.db-wal"},
    {"database -journal", "host/db/ds1.db-journal", "host/db/ds1.db-journal"},
    {"log folder", "log", "log/app.log"},
    {"web root", "webroot", "webroot/page.html"},
    {"object pool's local-file", "host/pool/accounts.json", "host/pool/accounts.json"},
    {"maker's filename-json", "host/maker/rows.json", "host/maker/rows.json"},
};

std::string FolderOf(const HostKind& k) {
  const std::string path = k.path;
  if (path == k.target && path.find('/') == std::string::npos) return ".";
  if (path != k.target) return path;  // a folder kind
  return fs::path(path).parent_path().string();
}

std::string ParentOf(const std::string& folder) {
  return folder == "."                            ? ".."
         : fs::path(folder).parent_path().empty() ? "."
                                                  : fs::path(folder).parent_path().string();
}

// A folder kind: the host's folder with all it holds.
bool IsFolderKind(const HostKind& k) {
  return std::string_view(k.path) != k.target;
}

class HostPathsTest : public PexhostTest {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* dir :
         {"host/conf", "host/loader", "host/db", "host/db2", "host/pool", "host/maker", "log",
          "webroot", "pub", "late", "data", "elsewhere/dir"}) {
      fs::create_directories(Dir() / dir);
    }
    // No password in the variables: the console makes its password file.
    WriteFile("appvars.json", R"({"greeting":"hi"})");
    WriteFile("host/conf/appconf.json", R"([
      {"id":"loader","type":"plg.fileloader","conf":{}},
      {"id":"pool","type":"utils.objstorage","conf":{"local-file":"host/pool/accounts.json"}},
      {"id":"maker","type":"utils.plug.maker.mix","conf":{"filename-json":"host/maker/rows.json"}},
      {"id":"pubfs","type":"net.http.filesvr","conf":{"pattern":"/pub/","path":"pub"}},
      {"id":"pubup","type":"net.http.fileupload",
       "conf":{"pattern":"/pubup","root":"pub","allow-anonymous":1}},
      {"id":"latefs","type":"net.http.filesvr","conf":{"pattern":"/late/","path":"late"}},
      {"id":"lateup","type":"net.http.fileupload",
       "conf":{"pattern":"/lateup","root":"late","allow-anonymous":1}},
      {"id":"ds1reader","type":"utils.extract.list",
       "conf":{"load-delay-secs":0,"interval":0,"datasource":"ds1",
               "sql":"select count(*) as n from sqlite_master"}}])");
    // ds1 is opened by the reader; ds2 is declared and never opened.
    WriteFile("host/conf/datasources.json",
              R"([{"id":"ds1","connstring":"host/db/ds1.db","drivername":"sqlite3",)"
              R"("dbtype":"sqlite"},{"id":"ds2","connstring":"host/db2/$dbname$.db",)"
              R"("drivername":"sqlite3"}])");
    WriteFile("host/conf/datasources.json~", R"([{"id":"old","connstring":"x"}])");
    WriteFile("host/loader/extra.json", R"([{"id":"hello2","type":"plg.hello","conf":{}}])");
    WriteFile("host/pool/accounts.json", "[]");
    WriteFile("host/maker/rows.json", "[]");
    WriteFile("log/app.log", "a log line");
    WriteFile("webroot/page.html", "<p>console page</p>");
    WriteFile("late/free.txt", "free");
    WriteFile("upload.bin", "attack");
    // A free file beside each host file: served wherever its folder is not the host's.
    for (const HostKind& k : kKinds)
      WriteFile(FolderOf(k) + "/beside.txt", "beside");
    // Files of data sources that no query opened yet, and of the operator beside them; the
    // default "main" opens "data/.db", which SQLite takes as an empty database.
    for (const char* file : {"data/.db", "data/x.db", "data/x.db-wal", "data/x.db-journal",
                             "data/x.db-shm", "host/db2/.db", "host/db2/x.db", "host/db2/x.db-wal",
                             "host/db2/x.db-journal", "host/db2/x.db-shm"}) {
      WriteFile(file, "");
    }
    WriteFile("data/a.txt", "a text");
    WriteFile("host/db2/notes.txt", "notes");
    WriteFile("elsewhere/page.txt", "elsewhere");
    WriteFile("elsewhere/dir/x.txt", "x in a folder elsewhere");

    ASSERT_NO_FATAL_FAILURE(StartHost());
    // The reader's query opened ds1, which made the database and its write-ahead log; no
    // connection is opened after that, so a journal beside them stays as written.
    ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(Path("host/db/ds1.db-wal")); }))
        << proc_->Output();
    WriteFile("host/db/ds1.db-journal", "journal");
    KeepHostFiles();
  }
  // Starts pexhost (again) with the declarations; `password` when the variables give the
  // console's, else the one the console writes to its password file.
  void StartHost(const std::string& password = "") {
    proc_.reset();
    // Flags in the one-word form: the file loader's own parse stops at a separate value.
    proc_ = std::make_unique<PexhostProcess>(
        bin_, Dir(),
        std::vector<std::string>{"-ewsaddr=127.0.0.1:" + std::to_string(port_),
                                 "-configfile=host/conf/appconf.json",
                                 "-config-file=host/loader/extra.json"});
    ASSERT_GT(proc_->Pid(), 0);
    password_ = password;
    if (password_.empty()) {
      ASSERT_TRUE(testutil::Eventually(
          [&] {
            password_ = testutil::ReadWholeFile(Path("host/conf/webctrl.password"));
            return password_.ends_with('\n');
          },
          std::chrono::seconds(60)))
          << proc_->Output();
      password_.pop_back();
    }
    // The declarations are loaded once the last one answers.
    ASSERT_TRUE(testutil::Eventually([&] { return Curl(Url("/late/free.txt")).status == 200; },
                                     std::chrono::seconds(60)))
        << proc_->Output();
    ASSERT_TRUE(testutil::Eventually([&] { return PlugExists("hello2"); })) << proc_->Output();
  }
  // The host's files as they are now: the test's requests must leave them so.
  void KeepHostFiles() {
    before_.clear();
    for (const HostKind& k : kKinds) {
      if (fs::is_regular_file(Path(k.target)))
        before_[k.target] = testutil::ReadWholeFile(Path(k.target));
    }
  }
  void TearDown() override {
    for (const auto& [file, text] : before_)
      EXPECT_EQ(testutil::ReadWholeFile(Path(file)), text) << file << " changed";
    PexhostTest::TearDown();
  }

  std::string Auth() const { return "-u admin:" + password_ + " "; }
  bool PlugExists(std::string_view id) {
    return Curl(Auth() + Url("/plug/status?id=" + std::string(id))).status == 200;
  }
  // Loads a declaration through the console: "loaded", else the reply's text.
  std::string Declare(const std::string& declaration) {
    const std::string file = Path("decl-" + std::to_string(++decls_) + ".json");
    std::ofstream(file) << declaration;
    const Reply reply = Curl(Auth() + "-H 'Content-Type: application/json' --data-binary @" + file +
                             " " + Url("/sys/cmd"));
    if (reply.status == 200 && reply.body.find("\"code\":-1") == std::string::npos) {
      return "loaded";
    }
    return reply.body;
  }
  std::string FileServer(const std::string& id, const std::string& folder) {
    return Declare(R"({"id":")" + id + R"(","type":"net.http.filesvr","conf":{"pattern":"/)" + id +
                   R"(/","path":")" + folder + R"("}})");
  }
  std::string UploadPlugIn(const std::string& id, const std::string& root) {
    return Declare(R"({"id":")" + id + R"(","type":"net.http.fileupload","conf":{"pattern":"/)" +
                   id + R"(","root":")" + root + R"(","allow-anonymous":1}})");
  }
  // The names a JSON listing of the file server at `pattern` shows.
  std::set<std::string> Listed(const std::string& pattern) {
    const Reply reply = Curl(Url(pattern));
    EXPECT_EQ(reply.status, 200) << pattern << ": " << reply.body;
    std::set<std::string> names;
    const std::string key = "\"name\":\"";
    for (std::size_t at = reply.body.find(key); at != std::string::npos;
         at = reply.body.find(key, at)) {
      at += key.size();
      names.insert(reply.body.substr(at, reply.body.find('"', at) - at));
    }
    return names;
  }
  Reply Upload(const std::string& pattern, const std::string& name) {
    return Curl("-F 'upfile=@" + Path("upload.bin") + "' " + Url(pattern + "?filename=" + name));
  }

  std::string password_;
  std::map<std::string, std::string> before_;
  int decls_ = 0;
};

// The file server refuses a host's file by its name, whichever folder above it is served, and
// serves the rest; an upload plug-in is refused a root that holds one.
TEST_F(HostPathsTest, NoFileServerOrUploadReachesAHostFile) {
  int n = 0;
  for (const HostKind& k : kKinds) {
    SCOPED_TRACE(k.kind);
    const std::string id = std::to_string(++n);
    const std::string folder = FolderOf(k);
    const std::string name = fs::path(k.target).filename().string();
    // A file server over its folder or a parent of it: the host's file (and all a host's folder
    // holds) answers 403, a file beside it is served.
    for (const auto& [how, over] :
         {std::pair{"fs-own-", folder}, std::pair{"fs-up-", ParentOf(folder)}}) {
      const std::string pattern = "/" + std::string(how) + id + "/";
      if (IsFolderKind(k) && over == folder) {
        // All it holds would answer 403: refused at load.
        EXPECT_NE(FileServer(how + id, over).find(" is the host's folder "), std::string::npos);
        continue;
      }
      ASSERT_EQ(FileServer(how + id, over), "loaded") << over;
      const auto rel = [&](const std::string& path) {
        return fs::relative(Path(path), Path(over)).string();
      };
      const Reply host = Curl(Url(pattern + rel(k.target)));
      EXPECT_EQ(host.status, 403) << over << ": " << host.body;
      EXPECT_EQ(host.body, "403 Forbidden\n");
      const Reply beside = Curl(Url(pattern + rel(folder + "/beside.txt")));
      EXPECT_EQ(beside.status, IsFolderKind(k) ? 403 : 200) << over;
      if (!IsFolderKind(k)) {
        EXPECT_EQ(beside.body, "beside");
      }
      const std::string below = rel(folder);
      const std::string listing = pattern + (below == "." ? "" : below + "/");
      EXPECT_EQ(Curl(Url(listing)).status, IsFolderKind(k) ? 403 : 200) << listing;
    }
    // An upload plug-in with the folder as root is refused: neither the file nor a backup
    // name beside it can be written.
    const std::string up = UploadPlugIn("up-own-" + id, folder);
    EXPECT_NE(up.find(kOwnFolder), std::string::npos) << up;
    for (const std::string& target : {name, name + ".bak"})
      EXPECT_EQ(Upload("/up-own-" + id, target).status, kNotServed) << target;
    EXPECT_FALSE(fs::exists(Path(std::string(k.target) + ".bak")));
    // Links to it in a free folder: 403 to read, and to write by the same rule.
    ASSERT_EQ(::link(Path(k.target).c_str(), Path("pub/hard-" + id).c_str()), 0);
    fs::create_symlink(Path(k.target), Path("pub/sym-" + id));
    for (const std::string& link : {"hard-" + id, "sym-" + id}) {
      const Reply read = Curl(Url("/pub/" + link));
      EXPECT_EQ(read.status, 403) << link << ": " << read.body;
      const Reply write = Upload("/pubup", link);
      EXPECT_EQ(write.status, 403) << link;
      EXPECT_EQ(write.body, Refused(link));
    }
  }
  // A copy an editor or a backup keeps beside a host file holds what it holds: the host's too.
  ASSERT_EQ(FileServer("fs-copy", "host/conf"), "loaded");
  EXPECT_EQ(Curl(Url("/fs-copy/datasources.json~")).status, 403);
  EXPECT_EQ(Curl(Url("/fs-copy/datasources.json")).status, 403);
  // The plug-ins of a free folder serve and store as before.
  EXPECT_EQ(Upload("/pubup", "ordinary.txt").status, 200);
  EXPECT_EQ(Curl(Auth() + Url("/plug/status")).status, 200) << "the console keeps its password";
  // What is served from disk runs no script in the console's origin.
  for (const Reply& reply : {Curl(Url("/pub/ordinary.txt")), Curl(Url("/pub/")),
                             Curl(Url("/pub/hard-1")), Curl(Auth() + Url("/plug/logs/app.log"))}) {
    EXPECT_NE(reply.head.find("Content-Security-Policy: sandbox"), std::string::npos) << reply.head;
    EXPECT_NE(reply.head.find("X-Content-Type-Options: nosniff"), std::string::npos) << reply.head;
  }
  EXPECT_EQ(Curl(Url("/pub/ordinary.txt")).body, "attack");
  EXPECT_EQ(Curl(Auth() + Url("/plug/logs/app.log")).body, "a log line");
}

// An upload under a name the file servers refuse is refused at once, 403 with the rule, and a
// second try answers the same: the variables' name, the stations file a cell-pull loader reads,
// a dated copy of the declaration file, given in the address or as the part's name, into a
// folder not made yet too. Nothing is written; a name that only looks alike is stored.
TEST_F(HostPathsTest, AnUploadUnderAHostFilesNameIsRefusedAndNothingIsWritten) {
  WriteFile("host/conf/stations.txt", "");
  ASSERT_EQ(Declare(R"({"id":"cells","type":"plgs.zavvrs.cellpull.loader",)"
                    R"("conf":{"stationsFile":"host/conf/stations.txt"}})"),
            "loaded");
  const auto held = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(Path("pub")))
      names.insert(e.path().lexically_relative(Path("pub")).string());
    return names;
  };
  const std::set<std::string> before = held();
  const std::string names[] = {"appvars.json", "stations.txt", "appconf-2026.json",
                               "backup/appvars.json"};
  for (int round = 0; round < 2; ++round) {
    for (const std::string& name : names) {
      const Reply by_address = Upload("/pubup", name);
      EXPECT_EQ(by_address.status, 403) << name << ": " << by_address.body;
      EXPECT_EQ(by_address.body, Refused(name));
      const Reply by_part =
          Curl("-F 'upfile=@" + Path("upload.bin") + ";filename=" + name + "' " + Url("/pubup"));
      EXPECT_EQ(by_part.status, 403) << name << ": " << by_part.body;
    }
  }
  EXPECT_EQ(held(), before);
  EXPECT_EQ(Upload("/pubup", "appvars-notes.json").status, 200);
  EXPECT_EQ(Curl(Url("/pub/appvars-notes.json")).body, "attack");
}

// The log folder holds 25,000 files: an ordinary hard-linked pair of a served folder is served,
// another name of a log file or of the variables is refused, and so is the pair once one of its
// names is made in the log folder.
TEST_F(HostPathsTest, AHardLinkedPairIsServedBesideTwentyFiveThousandLogFiles) {
  for (int i = 0; i < 25000; ++i) {
    const int fd = ::open(Path("log/old-" + std::to_string(i) + ".log").c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << i;
    ::close(fd);
  }
  WriteFile("pub/shared.txt", "shared");
  for (const auto& [from, to] : {std::pair{"pub/shared.txt", "pub/shared-link.txt"},
                                 {"log/app.log", "pub/log-link.txt"},
                                 {"appvars.json", "pub/vars-link.txt"}}) {
    ASSERT_EQ(::link(Path(from).c_str(), Path(to).c_str()), 0) << to;
  }
  // More files made at once than the kernel queues events for: the table is read again off the
  // requests' path, which meanwhile refuse what it cannot tell.
  ASSERT_TRUE(testutil::Eventually([&] { return Curl(Url("/pub/shared.txt")).status == 200; }))
      << proc_->Output();
  struct Row {
    std::string name;
    int status;
  };
  for (const Row& row : {Row{"shared.txt", 200}, Row{"shared-link.txt", 200},
                         Row{"log-link.txt", 403}, Row{"vars-link.txt", 403}}) {
    const Reply reply = Curl(Url("/pub/" + row.name));
    EXPECT_EQ(reply.status, row.status) << row.name << ": " << reply.body;
    if (row.status == 200) {
      EXPECT_EQ(reply.body, "shared") << row.name;
    }
  }
  ASSERT_EQ(::link(Path("pub/shared.txt").c_str(), Path("log/shared.log").c_str()), 0);
  EXPECT_EQ(Curl(Url("/pub/shared.txt")).status, 403);
  EXPECT_EQ(Curl(Url("/pub/shared-link.txt")).status, 403);
}

// A request path with each byte of a name that is not plain in a URL escaped.
std::string Escaped(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) ||
        std::string_view("/._-~,()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += ostrel::Sprintf("%%%02X", static_cast<unsigned>(c));
    }
  }
  return out;
}

// The names copying tools give a host file's copies ("{}" its name, "{s}" its stem, "{e}" its
// extension, "{U}" its name in capitals) are refused and left out of listings for each host
// file, in the working folder, in the declaration file's folder and in a folder below a served
// one that holds no host file (where the exact name is refused too). The ordinary files beside
// them are served and listed, names that only look alike and a hard-linked pair of ordinary
// files too; the host's own output, redirected to a file of the working folder, is refused.
TEST_F(HostPathsTest, CopiesOfTheHostsFilesAreRefusedAndLeftOutOfListings) {
  // The forms of each family of copies.
  const std::pair<const char*, std::vector<std::string_view>> families[] = {
      {"editors", {"{}~", ".{}.swp", ".{}.swo", "#{}#", ".#{}", ".{}.un~", "{}.~1~"}},
      {"copy words after",
       {"{}.bak", "{}.orig", "{}.old", "{}.save", "{}.backup", "{}.tmp", "{}.rej", "{}.prev",
        "{}.copy", "{}.default", "{}.part", "{}.crdownload"}},
      {"capitals", {"{}.BAK", "{U}.BAK", "{U}"}},
      {"package managers",
       {"{}.dpkg-old", "{}.dpkg-dist", "{}.ucf-old", "{}.pacnew", "{}.pacsave", "{}.rpmnew"}},
      {"numbered and dated",
       {"{}.1", "{}.2", "{}.save.1", "{}.20261217", "{}.2026-12-17", "{}-20261217",
        "{s}.2026-12-17{e}"}},
      {"copy words before", {"{s}.bak{e}", "{s}_backup{e}", "{s}-old{e}", "{s}.orig{e}"}},
      {"file managers",
       {"{s} (copy){e}", "{s} (2){e}", "{s} - Copy{e}", "{s} - Copy (2){e}", "Copy of {}",
        "{s} copy{e}"}},
      {"compressed and archived",
       {"{}.gz", "{}.bak.gz", "{}.1.gz", "{}.zip", "{}.tar.gz", "{}.xz", "{}.7z"}},
      {"merge tools and revision control",
       {"{s}_BACKUP_1234{e}", "{s}_BASE_1234{e}", "{s}_LOCAL_1234{e}", "{s}_REMOTE_1234{e}",
        "{},v"}},
  };
  // A file of an unknown type saved from a browser as text.
  const std::map<std::string, std::vector<std::string_view>> own = {
      {"webctrl.password", {"{}.txt"}}};
  const auto forms = [&](const std::string& file) {
    std::vector<std::string_view> out;
    for (const auto& [family, list] : families)
      out.insert(out.end(), list.begin(), list.end());
    if (const auto it = own.find(file); it != own.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
  };
  const auto copy = [](std::string_view form, const std::string& file) {
    const std::size_t dot = file.rfind('.');
    std::string upper = file;
    for (char& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string name(form);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{U}", upper},
                                     {"{}", file},
                                     {"{s}", file.substr(0, dot)},
                                     {"{e}", file.substr(dot)}}) {
      for (std::size_t at = name.find(key); at != std::string::npos; at = name.find(key))
        name.replace(at, key.size(), value);
    }
    return name;
  };
  struct Folder {
    std::string id, path, below;  // served at `path`, the copies in `below` it
    std::vector<std::string> files;
  };
  const Folder folders[] = {
      {"top", "", "", {"appvars.json"}},
      {"conf", "host/conf", "", {"appconf.json", "datasources.json", "webctrl.password"}},
      {"sub",
       "pub",
       "backup",
       {"appvars.json", "appconf.json", "datasources.json", "webctrl.password"}},
  };
  // Ordinary files of the working folder: names that only look like a copy, and two names of
  // one file.
  const std::string ordinary[] = {"notes.old.txt", "station.json.1", "maintenance.txt",
                                  "shared.txt", "shared-link.txt"};
  for (const std::string& name : ordinary) {
    if (name != "shared-link.txt") WriteFile(name, "ordinary " + name);
  }
  ASSERT_EQ(::link(Path("shared.txt").c_str(), Path("shared-link.txt").c_str()), 0);
  fs::create_directories(Path("pub/backup"));
  WriteFile("pub/backup/beside.txt", "beside");
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.id);
    const std::string here =
        (f.path.empty() ? "" : f.path + "/") + (f.below.empty() ? "" : f.below + "/");
    const std::string url = "/" + f.id + "/" + (f.below.empty() ? "" : f.below + "/");
    for (const std::string& file : f.files) {
      if (!f.below.empty()) WriteFile(here + file, "a copy of " + file);
      for (std::string_view form : forms(file))
        WriteFile(here + copy(form, file), "a copy of " + file);
    }
    ASSERT_EQ(Declare(R"({"id":")" + f.id + R"(","type":"net.http.filesvr","conf":{"pattern":"/)" +
                      f.id + R"(/","path":")" + f.path + R"(","listtype":"json"}})"),
              "loaded");
    const std::set<std::string> listed = Listed(url);
    EXPECT_TRUE(listed.contains("beside.txt")) << ::testing::PrintToString(listed);
    EXPECT_EQ(Curl(Url(url + "beside.txt")).body, "beside");
    for (const std::string& file : f.files) {
      EXPECT_FALSE(listed.contains(file)) << file;
      EXPECT_EQ(Curl(Url(url + file)).status, 403) << file;
      for (std::string_view form : forms(file)) {
        const std::string name = copy(form, file);
        EXPECT_EQ(Curl(Url(url + Escaped(name))).status, 403) << name;
        EXPECT_FALSE(listed.contains(name)) << name;
      }
    }
  }
  const std::set<std::string> top = Listed("/top/");
  for (const std::string& name : ordinary) {
    const std::string text = name == "shared-link.txt" ? "ordinary shared.txt" : "ordinary " + name;
    EXPECT_EQ(Curl(Url("/top/" + name)).body, text) << name;
    EXPECT_TRUE(top.contains(name)) << name;
  }
  // The host's output, which tells of the host and of every plug-in.
  ASSERT_TRUE(fs::is_regular_file(Path("pexhost.out")));
  EXPECT_EQ(Curl(Url("/top/pexhost.out")).status, 403);
  EXPECT_FALSE(top.contains("pexhost.out"));
}

// A password file made by an earlier start stays beside the declaration file when the
// variables give the console's password now: it is still the host's.
TEST_F(HostPathsTest, AStalePasswordFileIsRefusedWhenTheVariablesGiveThePassword) {
  const std::string stale = password_;
  WriteFile("appvars.json", R"({"greeting":"hi","webctrl.auth-password":"pw-vars"})");
  ASSERT_NO_FATAL_FAILURE(StartHost("pw-vars"));
  KeepHostFiles();
  EXPECT_EQ(Curl("-u admin:" + stale + " " + Url("/plug/status")).status, 401)
      << "the file's password no longer opens the console";
  EXPECT_EQ(Curl(Auth() + Url("/plug/status")).status, 200);
  WriteFile("host/conf/webctrl.password~", stale + "\n");
  ASSERT_EQ(Declare(R"({"id":"conf","type":"net.http.filesvr",)"
                    R"("conf":{"pattern":"/conf/","path":"host/conf","listtype":"json"}})"),
            "loaded");
  for (const char* name : {"webctrl.password", "webctrl.password~"}) {
    EXPECT_EQ(Curl(Url(std::string("/conf/") + name)).status, 403) << name;
    EXPECT_FALSE(Listed("/conf/").contains(name)) << name;
  }
  EXPECT_EQ(Curl(Url("/conf/beside.txt")).body, "beside");
}

// A log file in the working folder is the host's by its names: each type's file, those of
// types that no longer log, and every rotation of them; the operator's other files beside
// them are served.
TEST_F(HostPathsTest, ALogFileInTheWorkingFolderIsRefusedWithItsRotations) {
  WriteFile("log.xml", R"(<logging><filter enabled="true"><tag>file</tag><type>file</type>)"
                       R"(<level>INFO</level><property name="filename">pexhost.log</property>)"
                       R"(</filter></logging>)");
  const std::string old_logs[] = {"pexhost.log.1", "pexhost-pubfs.log.1", "pexhost-gone.log",
                                  "pexhost-gone.log.12"};
  for (const std::string& name : old_logs)
    WriteFile(name, "an old log line");
  WriteFile("pexhost-notes.txt", "notes");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  KeepHostFiles();
  // The file server's own line opens its type's file.
  ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(Path("pexhost-pubfs.log")); }))
      << proc_->Output();
  ASSERT_EQ(Declare(R"({"id":"top","type":"net.http.filesvr",)"
                    R"("conf":{"pattern":"/top/","path":"","listtype":"json"}})"),
            "loaded");
  const std::set<std::string> listed = Listed("/top/");
  for (const std::string& name : old_logs) {
    EXPECT_EQ(Curl(Url("/top/" + name)).status, 403) << name;
    EXPECT_FALSE(listed.contains(name)) << name;
  }
  EXPECT_EQ(Curl(Url("/top/pexhost-pubfs.log")).status, 403);
  EXPECT_FALSE(listed.contains("pexhost-pubfs.log"));
  EXPECT_EQ(Curl(Url("/top/pexhost-notes.txt")).body, "notes");
  EXPECT_TRUE(listed.contains("pexhost-notes.txt")) << ::testing::PrintToString(listed);
}

// The host's log folder renamed while the host runs, a new one made, and the renamed one moved
// into a served folder: the logs in it, the one the host still writes among them, are refused
// by path and by a hard link made at each step, and the written one moved out of it alone too;
// the served folder's own files are served.
TEST_F(HostPathsTest, ARenamedAndMovedLogFolderIsRefusedWhereverItGoes) {
  WriteFile("log.xml", R"(<logging><filter enabled="true"><tag>file</tag><type>file</type>)"
                       R"(<level>INFO</level><property name="filename">log/pexhost.log</property>)"
                       R"(</filter></logging>)");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  KeepHostFiles();
  // The file server's own line opens its type's file.
  ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(Path("log/pexhost-pubfs.log")); }))
      << proc_->Output();
  ASSERT_EQ(FileServer("top", ""), "loaded");
  WriteFile("pub/one.txt", "one");
  WriteFile("pub/pair-a.txt", "pair");
  const auto link = [&](const std::string& from, const std::string& to) {
    ASSERT_EQ(::link(Path(from).c_str(), Path(to).c_str()), 0) << to;
  };
  link("pub/pair-a.txt", "pub/pair-b.txt");
  struct Row {
    std::string url;
    int status;
  };
  const auto check = [&](const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      const Reply reply = Curl(Url(row.url));
      EXPECT_EQ(reply.status, row.status) << row.url << ": " << reply.body;
    }
  };
  fs::rename(Path("log"), Path("log.old"));
  fs::create_directories(Path("log"));
  link("log.old/pexhost-pubfs.log", "pub/renamed-link.log");
  check({{"/top/log.old/pexhost-pubfs.log", 403},
         {"/top/log.old/app.log", 403},
         {"/pub/renamed-link.log", 403},
         {"/pub/one.txt", 200}});

  fs::rename(Path("log.old"), Path("pub/archive"));
  link("pub/archive/pexhost-pubfs.log", "pub/moved-link.log");
  check({{"/pub/archive/pexhost-pubfs.log", 403},
         {"/pub/archive/app.log", 403},
         {"/pub/moved-link.log", 403},
         {"/pub/renamed-link.log", 403},
         {"/pub/one.txt", 200},
         {"/pub/pair-a.txt", 200},
         {"/pub/pair-b.txt", 200}});
  fs::rename(Path("pub/archive/pexhost-pubfs.log"), Path("pub/alone.log"));
  check({{"/pub/alone.log", 403}, {"/pub/moved-link.log", 403}, {"/pub/one.txt", 200}});
  EXPECT_EQ(Curl(Url("/pub/one.txt")).body, "one");
  KeepHostFiles();  // the fixture's log moved with its folder
}

// A file server over one of the host's folders, or a folder in one, would answer 403 to every
// request: it is refused at load with the folder it met, as the answer, on the warning list
// and in the log, and again when sent unchanged; one moved onto such a folder stops serving.
TEST_F(HostPathsTest, AFileServerOverAHostsFolderIsRefusedAtLoad) {
  struct Row {
    std::string id, folder, relation, host_path;
  };
  const Row rows[] = {
      {"log-fs", "log", " is the host's folder ", "log"},
      {"webroot-fs", "webroot", " is the host's folder ", "webroot"},
      {"logsub-fs", "log/sub", " lies in the host's folder ", "log"},
  };
  for (const Row& row : rows) {
    const std::string want = Path(row.folder) + row.relation + Path(row.host_path) +
                             ": give the plug-in a folder of its own";
    EXPECT_NE(FileServer(row.id, row.folder).find(want), std::string::npos) << row.id;
    EXPECT_NE(FileServer(row.id, row.folder).find(want), std::string::npos) << "sent again";
    EXPECT_EQ(Curl(Url("/" + row.id + "/")).status, kNotServed) << row.id;
    EXPECT_TRUE(testutil::Eventually([&] { return proc_->OutputHas(want); })) << proc_->Output();
  }
  const std::string warnings = Curl(Auth() + Url("/plug/warning")).body;
  for (const Row& row : rows)
    EXPECT_NE(warnings.find(row.id), std::string::npos) << warnings;

  ASSERT_EQ(FileServer("moving-fs", "late"), "loaded");
  EXPECT_EQ(Curl(Url("/moving-fs/free.txt")).body, "free");
  EXPECT_NE(FileServer("moving-fs", "log").find(" is the host's folder "), std::string::npos);
  EXPECT_EQ(Curl(Url("/moving-fs/free.txt")).status, kNotServed);
}

// An empty "path" is the working folder: served without the host's files, which answer 403
// by name. An upload plug-in is still refused the working folder, and the refusal names the
// file.
TEST_F(HostPathsTest, AnEmptyPathServesTheWorkingFolderWithoutTheHostsFiles) {
  ASSERT_EQ(FileServer("fs-empty", ""), "loaded");
  struct Row {
    std::string name;
    int status;
  };
  for (const Row& row :
       {Row{"upload.bin", 200}, Row{"late/free.txt", 200}, Row{"", 200}, Row{"data/a.txt", 200},
        Row{"appvars.json", 403}, Row{"host/conf/webctrl.password", 403},
        Row{"host/conf/appconf.json", 403}, Row{"host/db/ds1.db", 403}, Row{"host/db2/x.db", 403},
        Row{"data/.db", 403}, Row{"log/", 403}, Row{"log/app.log", 403},
        Row{"webroot/page.html", 403}, Row{"host/pool/accounts.json", 403}}) {
    EXPECT_EQ(Curl(Url("/fs-empty/" + row.name)).status, row.status) << row.name;
  }
  EXPECT_EQ(Curl(Url("/fs-empty/upload.bin")).body, "attack");

  const std::string reply = UploadPlugIn("up-empty", "");
  EXPECT_NE(reply.find(Dir().string() + " holds the host's "), std::string::npos) << reply;
  EXPECT_NE(reply.find(kOwnFolder), std::string::npos) << reply;
  EXPECT_EQ(Upload("/up-empty", "appvars.json").status, kNotServed);
  EXPECT_NE(UploadPlugIn("up-pool", "host/pool")
                .find(Path("host/pool") + " holds the host's file " +
                      Path("host/pool/accounts.json") + std::string(kOwnFolder)),
            std::string::npos);
  EXPECT_NE(UploadPlugIn("up-logsub", "log/sub")
                .find(Path("log/sub") + " lies in the host's folder " + Path("log")),
            std::string::npos);
  EXPECT_NE(UploadPlugIn("up-db2", "host/db2")
                .find(Path("host/db2") + " holds the host's file " + Path("host/db2/$dbname$.db")),
            std::string::npos)
      << "a data source's files are the host's from its declaration";
  // The refusal holds while the folder does; a folder of its own is taken at once.
  EXPECT_NE(UploadPlugIn("up-pool", "host/pool").find(kOwnFolder), std::string::npos)
      << "sent again unchanged";
  EXPECT_EQ(UploadPlugIn("up-pool", "elsewhere"), "loaded");
  EXPECT_EQ(Upload("/up-pool", "new.txt").status, 200);
  EXPECT_EQ(testutil::ReadWholeFile(Path("elsewhere/new.txt")), "attack");
}

// A path registered later is refused by its name ("rows.json", the name of the fixture's maker
// file, would be from the start); the rest of the folder is served. An upload plug-in whose root
// comes to hold it takes no more uploads, which is logged once.
TEST_F(HostPathsTest, APathRegisteredLaterIsRefusedByNameAndClosesAnUploadRoot) {
  const std::string warning = Path("late") + " holds the host's file " +
                              Path("late/stations.json") + ": its requests are refused";
  WriteFile("late/stations.json", "[]");
  ASSERT_EQ(Curl(Url("/late/stations.json")).status, 200) << "not the host's yet";
  ASSERT_EQ(Upload("/lateup", "before.txt").status, 200);
  // A maker takes its rows from the folder the file server shows.
  EXPECT_EQ(Declare(R"({"id":"latemaker","type":"utils.plug.maker.mix",)"
                    R"("conf":{"filename-json":"late/stations.json"}})"),
            "loaded");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Curl(Url("/late/stations.json")).status, 403);
    const Reply free = Curl(Url("/late/free.txt"));
    EXPECT_EQ(free.status, 200);
    EXPECT_EQ(free.body, "free");
    EXPECT_EQ(Curl(Url("/late/before.txt")).status, 200);
    const Reply refused = Upload("/lateup", "after.txt");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "存储文件异常:open late: permission denied\n");
  }
  EXPECT_FALSE(fs::exists(Path("late/after.txt")));
  // A line logged after the refusals shows the log has caught up with them.
  EXPECT_EQ(FileServer("marker", "pub"), "loaded");
  ASSERT_TRUE(testutil::Eventually([&] { return proc_->OutputHas("pattern:[/marker/]"); }))
      << proc_->Output();
  const std::string out = proc_->Output();
  const std::size_t first = out.find(warning);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(warning, first + 1), std::string::npos) << "logged once";
}

// A data source's database files, with "$dbname$" standing for any name and their companions,
// are the host's from its declaration, opened or not; the rest of their folder is served.
// The default "main" is "data/$dbname$.db": "data" serves its other files before and after a
// query opens "main".
TEST_F(HostPathsTest, ADataSourcesFilesAreTheHostsFromItsDeclarationOpenedOrNot) {
  ASSERT_EQ(Declare(R"({"id":"files","type":"net.http.filesvr",)"
                    R"("conf":{"pattern":"/files/","path":"data"}})"),
            "loaded");
  ASSERT_EQ(FileServer("db2", "host/db2"), "loaded");
  struct Row {
    std::string path;
    int status;
    std::string body;
  };
  const Row rows[] = {
      {"/files/a.txt", 200, "a text"},  {"/files/.db", 403, ""},
      {"/files/x.db", 403, ""},         {"/files/x.db-wal", 403, ""},
      {"/files/x.db-journal", 403, ""}, {"/files/x.db-shm", 403, ""},
      {"/db2/notes.txt", 200, "notes"}, {"/db2/.db", 403, ""},
      {"/db2/x.db", 403, ""},           {"/db2/x.db-wal", 403, ""},
      {"/db2/x.db-journal", 403, ""},   {"/db2/x.db-shm", 403, ""},
  };
  const auto check = [&](std::string_view when) {
    SCOPED_TRACE(when);
    for (const Row& row : rows) {
      const Reply reply = Curl(Url(row.path));
      EXPECT_EQ(reply.status, row.status) << row.path;
      if (row.status == 200) {
        EXPECT_EQ(reply.body, row.body) << row.path;
      }
    }
    const Reply listing = Curl(Url("/files/"));
    EXPECT_EQ(listing.status, 200);
    EXPECT_NE(listing.body.find("a.txt"), std::string::npos) << listing.body;
  };
  check("no query opened \"main\"");

  ASSERT_EQ(Declare(R"({"id":"mainreader","type":"utils.extract.list",)"
                    R"("conf":{"load-delay-secs":0,"interval":0,"sql":"select 1 as id"}})"),
            "loaded");
  ASSERT_TRUE(testutil::Eventually([&] {
    return !Curl(Auth() + Url("/plug/mainreader/status?type=2")).body.empty();
  })) << proc_->Output();
  check("a query opened \"main\"");
  EXPECT_EQ(FileServer("files2", "data"), "loaded");
  EXPECT_EQ(Curl(Url("/files2/a.txt")).body, "a text");
}

// The operator's links are followed as a standard file server does, also out of the folder;
// a link to one of the host's files answers 403 (NoFileServerOrUploadReachesAHostFile).
TEST_F(HostPathsTest, TheOperatorsLinksOutOfTheFolderAreFollowed) {
  fs::create_symlink(Path("elsewhere/page.txt"), Path("pub/page-link"));
  fs::create_symlink("../elsewhere/dir", Path("pub/dir-link"));
  fs::create_symlink(Path("host/db2/x.db"), Path("pub/db-link"));
  fs::create_symlink(Path("log"), Path("pub/log-link"));
  struct Row {
    std::string path;
    int status;
    std::string body;
  };
  for (const Row& row : {Row{"/pub/page-link", 200, "elsewhere"},
                         Row{"/pub/dir-link/x.txt", 200, "x in a folder elsewhere"},
                         Row{"/pub/dir-link/", 200, ""}, Row{"/pub/db-link", 403, ""},
                         Row{"/pub/log-link/app.log", 403, ""}, Row{"/pub/log-link/", 403, ""}}) {
    const Reply reply = Curl(Url(row.path));
    EXPECT_EQ(reply.status, row.status) << row.path << ": " << reply.body;
    if (!row.body.empty()) {
      EXPECT_EQ(reply.body, row.body) << row.path;
    }
  }
  // An upload never writes through a link: with the default policy, overwrite, the link
  // itself is replaced; a link on the way is refused.
  EXPECT_EQ(Upload("/pubup", "page-link").status, 200);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path("pub/page-link"))));
  EXPECT_EQ(testutil::ReadWholeFile(Path("pub/page-link")), "attack");
  EXPECT_EQ(Upload("/pubup", "dir-link/y.txt").status, 503);
  EXPECT_EQ(testutil::ReadWholeFile(Path("elsewhere/page.txt")), "elsewhere");
  EXPECT_FALSE(fs::exists(Path("elsewhere/dir/y.txt")));
}

}  // namespace
}  // namespace pexhost::testing
