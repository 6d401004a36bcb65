// pexhost as a process: each kind of host file (declaration files, variables, data sources,
// the console password, databases, the log folder, the web root, plug-ins' own files) is out of
// reach of the file server and the upload plug-in, whichever way they are pointed at it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "program_fixture.h"

namespace pexhost::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOwnFolder = ": give the plug-in a folder of its own";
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
    {"a copy beside them", "host/conf/datasources.json~", "host/conf/datasources.json~"},
    {"console password", "host/conf/webctrl.password", "host/conf/webctrl.password"},
    {"database", "host/db/ds1.db", "host/db/ds1.db"},
    {"database -wal", "host/db/ds1.db-wal", "host/db/ds1.db-wal"},
    {"database -journal", "host/db/ds1.db-journal", "host/db/ds1.db-journal"},
    {"log folder", "log", "log/app.log"},
    {"web root", "webroot", "webroot/index.html"},
    {"object pool's local-file", "host/pool/accounts.json", "host/pool/accounts.json"},
    {"maker's filename-json", "host/maker/rows.json", "host/maker/rows.json"},
};

class HostPathsTest : public PexhostTest {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* dir : {"host/conf", "host/loader", "host/db", "host/pool", "host/maker", "log",
                            "webroot", "pub", "late"}) {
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
      {"id":"ds1reader","type":"utils.extract.list",
       "conf":{"load-delay-secs":0,"interval":0,"datasource":"ds1",
               "sql":"select count(*) as n from sqlite_master"}}])");
    WriteFile("host/conf/datasources.json",
              R"([{"id":"ds1","connstring":"host/db/ds1.db","drivername":"sqlite3",)"
              R"("dbtype":"sqlite"}])");
    WriteFile("host/conf/datasources.json~", R"([{"id":"old","connstring":"x"}])");
    WriteFile("host/loader/extra.json", R"([{"id":"hello2","type":"plg.hello","conf":{}}])");
    WriteFile("host/pool/accounts.json", "[]");
    WriteFile("host/maker/rows.json", "[]");
    WriteFile("log/app.log", "a log line");
    WriteFile("webroot/index.html", "<p>console page</p>");
    WriteFile("late/free.txt", "free");
    WriteFile("upload.bin", "attack");

    // Flags in the one-word form: the file loader's own parse stops at a separate value.
    proc_ = std::make_unique<PexhostProcess>(
        bin_, Dir(),
        std::vector<std::string>{"-ewsaddr=127.0.0.1:" + std::to_string(port_),
                                 "-configfile=host/conf/appconf.json",
                                 "-config-file=host/loader/extra.json"});
    ASSERT_GT(proc_->Pid(), 0);
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          password_ = testutil::ReadWholeFile(Path("host/conf/webctrl.password"));
          return password_.ends_with('\n');
        },
        std::chrono::seconds(60)))
        << proc_->Output();
    password_.pop_back();
    // The declarations are loaded once the last one answers.
    ASSERT_TRUE(testutil::Eventually([&] { return Curl(Url("/late/free.txt")).status == 200; },
                                     std::chrono::seconds(60)))
        << proc_->Output();
    ASSERT_TRUE(testutil::Eventually([&] { return PlugExists("hello2"); })) << proc_->Output();
    // The reader's query opened ds1, which made the database and its write-ahead log; no
    // connection is opened after that, so a journal beside them stays as written.
    ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(Path("host/db/ds1.db-wal")); }))
        << proc_->Output();
    WriteFile("host/db/ds1.db-journal", "journal");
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
  Reply Upload(const std::string& pattern, const std::string& name) {
    return Curl("-F 'upfile=@" + Path("upload.bin") + "' " + Url(pattern + "?filename=" + name));
  }

  std::string password_;
  std::map<std::string, std::string> before_;
  int decls_ = 0;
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

TEST_F(HostPathsTest, NoFileServerOrUploadReachesAHostFile) {
  int n = 0;
  for (const HostKind& k : kKinds) {
    SCOPED_TRACE(k.kind);
    const std::string id = std::to_string(++n);
    const std::string folder = FolderOf(k);
    const std::string name = fs::path(k.target).filename().string();
    // A file server over its folder or a parent of it is refused at load and serves nothing.
    for (const auto& [how, over] :
         {std::pair{"fs-own-", folder}, std::pair{"fs-up-", ParentOf(folder)}}) {
      const std::string reply = FileServer(how + id, over);
      EXPECT_NE(reply.find(kOwnFolder), std::string::npos) << over << ": " << reply;
      EXPECT_NE(reply.find("\"code\":-1"), std::string::npos) << reply;
      EXPECT_EQ(Curl(Url("/" + std::string(how) + id + "/" + name)).status, kNotServed) << over;
    }
    // An upload plug-in with the folder as root is refused: neither the file nor a backup
    // name beside it can be written.
    const std::string up = UploadPlugIn("up-own-" + id, folder);
    EXPECT_NE(up.find(kOwnFolder), std::string::npos) << up;
    for (const std::string& target : {name, name + ".bak"})
      EXPECT_EQ(Upload("/up-own-" + id, target).status, kNotServed) << target;
    EXPECT_FALSE(fs::exists(Path(std::string(k.target) + ".bak")));
    // Links to it in a free folder: 403 to read; writing fails as any upload failure does.
    ASSERT_EQ(::link(Path(k.target).c_str(), Path("pub/hard-" + id).c_str()), 0);
    fs::create_symlink(Path(k.target), Path("pub/sym-" + id));
    for (const std::string& link : {"hard-" + id, "sym-" + id}) {
      const Reply read = Curl(Url("/pub/" + link));
      EXPECT_EQ(read.status, 403) << link << ": " << read.body;
      const Reply write = Upload("/pubup", link);
      EXPECT_EQ(write.status, 503) << link;
      EXPECT_TRUE(write.body.starts_with("存储文件异常:open " + link + ": ")) << write.body;
    }
  }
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

TEST_F(HostPathsTest, TheWorkingFolderIsRefusedAndTheRefusalNamesTheFile) {
  for (const std::string& reply : {FileServer("fs-empty", ""), UploadPlugIn("up-empty", "")}) {
    EXPECT_NE(reply.find(Dir().string() + " holds the host's "), std::string::npos) << reply;
    EXPECT_NE(reply.find(kOwnFolder), std::string::npos) << reply;
  }
  EXPECT_EQ(Curl(Url("/fs-empty/appvars.json")).status, kNotServed);
  EXPECT_EQ(Upload("/up-empty", "appvars.json").status, kNotServed);
  EXPECT_NE(FileServer("fs-pool", "host/pool")
                .find(Path("host/pool") + " holds the host's file " +
                      Path("host/pool/accounts.json") + std::string(kOwnFolder)),
            std::string::npos);
  EXPECT_NE(FileServer("fs-logsub", "log/sub")
                .find(Path("log/sub") + " lies in the host's folder " + Path("log")),
            std::string::npos);
  // The refusal holds while the folder does; a folder of its own is taken at once.
  EXPECT_NE(FileServer("fs-pool", "host/pool").find(kOwnFolder), std::string::npos)
      << "sent again unchanged";
  EXPECT_EQ(FileServer("fs-pool", "pub"), "loaded");
  EXPECT_EQ(Curl(Url("/fs-pool/upload.bin")).status, 404) << "served by the plug-in now";
  EXPECT_EQ(Curl(Url("/fs-pool/")).status, 200);
}

TEST_F(HostPathsTest, APathRegisteredLaterClosesTheFolderAndIsLoggedOnce) {
  const std::string warning = Path("late") + " holds the host's file " + Path("late/rows.json") +
                              ": its requests are refused";
  WriteFile("late/rows.json", "[]");
  ASSERT_EQ(Curl(Url("/late/rows.json")).status, 200) << "not the host's yet";
  // A maker takes its rows from the folder the file server shows.
  EXPECT_EQ(Declare(R"({"id":"latemaker","type":"utils.plug.maker.mix",)"
                    R"("conf":{"filename-json":"late/rows.json"}})"),
            "loaded");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Curl(Url("/late/rows.json")).status, 403);
    EXPECT_EQ(Curl(Url("/late/free.txt")).status, 403);
  }
  // A line logged after the refusals shows the log has caught up with them.
  EXPECT_EQ(FileServer("marker", "pub"), "loaded");
  ASSERT_TRUE(testutil::Eventually([&] { return proc_->OutputHas("pattern:[/marker/]"); }))
      << proc_->Output();
  const std::string out = proc_->Output();
  const std::size_t first = out.find(warning);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(warning, first + 1), std::string::npos) << "logged once";
}

// A data source's folder is the host's only once a database there is opened: the default
// "main" ("data/$dbname$.db") leaves "data" free until then.
TEST_F(HostPathsTest, ADataSourceFolderIsFreeUntilADatabaseThereIsOpened) {
  fs::create_directories(Dir() / "data");
  WriteFile("data/a.txt", "a text");
  ASSERT_EQ(Declare(R"({"id":"files","type":"net.http.filesvr",)"
                    R"("conf":{"pattern":"/files/","path":"data"}})"),
            "loaded");
  const Reply file = Curl(Url("/files/a.txt"));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "a text");
  const Reply listing = Curl(Url("/files/"));
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("a.txt"), std::string::npos) << listing.body;

  // A query on "main" opens its database in the served folder: from then on the folder's
  // requests are refused, and no plug-in can take the folder.
  ASSERT_EQ(Declare(R"({"id":"mainreader","type":"utils.extract.list",)"
                    R"("conf":{"load-delay-secs":0,"interval":0,"sql":"select 1 as id"}})"),
            "loaded");
  ASSERT_TRUE(testutil::Eventually([&] {
    return !Curl(Auth() + Url("/plug/mainreader/status?type=2")).body.empty();
  })) << proc_->Output();
  EXPECT_EQ(Curl(Url("/files/a.txt")).status, 403);
  EXPECT_EQ(Curl(Url("/files/.db")).status, 403);
  EXPECT_NE(FileServer("files2", "data").find(kOwnFolder), std::string::npos);
}

}  // namespace
}  // namespace pexhost::testing
