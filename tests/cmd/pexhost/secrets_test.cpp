// pexhost as a process: the host's own secret files (the generated console password, the
// variable, data-source and declaration files, the databases) are out of reach of a file
// server with an empty path and of an upload with an empty root, and log lines cannot be
// forged through an uploaded file name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "program_fixture.h"

namespace pexhost::testing {
namespace {

class SecretFilesTest : public PexhostTest {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Everything in the working folder, which both plug-ins reach.
    WriteFile("appconf.json", R"([
      {"id":"fs","type":"net.http.filesvr","conf":{"pattern":"/files/"}},
      {"id":"up","type":"net.http.fileupload","conf":{"pattern":"/up","allow-anonymous":1}}])");
    WriteFile(
        "datasources.json",
        R"([{"id":"ds1","connstring":"data/ds1.db","drivername":"sqlite3","dbtype":"sqlite"}])");
    WriteFile("appvars.json", R"({"db.pass":"hunter2"})");
    WriteFile("notes.txt", "plain file");
    std::filesystem::create_directories(Dir() / "data");
    WriteFile("data/ds1.db", "database");
    Start();
    // The console answers before the declarations are loaded: wait for the upload (the
    // last one), which answers a post without a form 503 itself.
    ASSERT_TRUE(testutil::Eventually([&] { return Curl("-X POST " + Url("/up")).status == 503; }))
        << proc_->Output();
    ASSERT_TRUE(
        testutil::Eventually([&] { return std::filesystem::exists(Path("webctrl.password")); }));
    password_ = testutil::ReadWholeFile(Path("webctrl.password"));
    while (!password_.empty() && password_.back() == '\n')
      password_.pop_back();
    ASSERT_FALSE(password_.empty());
  }
  Reply Upload(const std::string& query, const std::string& content = "attack") {
    WriteFile("upload.bin", content);
    return Curl("-F 'upfile=@" + Path("upload.bin") + "' " + Url("/up?" + query));
  }
  int ConsoleStatus() { return Curl("-u admin:" + password_ + " " + Url("/plug/status")).status; }

  std::string password_;
};

TEST_F(SecretFilesTest, AFileServerWithAnEmptyPathRefusesTheHostsSecrets) {
  ASSERT_EQ(Curl(Url("/files/notes.txt")).body, "plain file");
  std::filesystem::create_symlink("webctrl.password", Dir() / "alias.txt");
  ASSERT_EQ(::link(Path("datasources.json").c_str(), Path("hard.txt").c_str()), 0);
  for (const char* name : {"webctrl.password", "datasources.json", "appvars.json", "appconf.json",
                           "data/ds1.db", "alias.txt", "hard.txt"}) {
    const Reply reply = Curl(Url(std::string("/files/") + name));
    EXPECT_EQ(reply.status, 403) << name;
    EXPECT_EQ(reply.body.find(password_), std::string::npos) << name;
    EXPECT_EQ(reply.body.find("ds1.db"), std::string::npos) << name;
  }
  EXPECT_EQ(ConsoleStatus(), 200);
}

TEST_F(SecretFilesTest, AnUploadWithAnEmptyRootCannotReplaceTheHostsSecrets) {
  const std::string sources = testutil::ReadWholeFile(Path("datasources.json"));
  for (const char* query :
       {"filename=webctrl.password", "filename=webctrl.password&existsflag=2",
        "filename=datasources.json", "filename=appconf.json", "filename=appvars.json",
        "filename=data/ds1.db", "filename=data/new.db", "filename=../webctrl.password"}) {
    const Reply reply = Upload(query);
    EXPECT_EQ(reply.status, 503) << query << ": " << reply.body;
    EXPECT_NE(reply.body.find("存储文件异常"), std::string::npos) << query << ": " << reply.body;
  }
  EXPECT_EQ(testutil::ReadWholeFile(Path("webctrl.password")), password_ + "\n");
  EXPECT_EQ(testutil::ReadWholeFile(Path("datasources.json")), sources);
  EXPECT_FALSE(std::filesystem::exists(Path("data/new.db")));
  EXPECT_EQ(Upload("filename=ordinary.txt").status, 200);
  EXPECT_EQ(ConsoleStatus(), 200) << "the console still takes its own password";
}

// The attack: a CR LF in an uploaded file name wrote a line of the attacker's into the log.
TEST_F(SecretFilesTest, ALineBreakInAnUploadNameCannotForgeALogLine) {
  const Reply reply = Upload("filename=evil%0D%0A2030-01-01%20FORGED%20line");
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(testutil::Eventually([&] { return proc_->OutputHas("FORGED line"); }))
      << proc_->Output();
  const std::string out = proc_->Output();
  EXPECT_EQ(out.find("\n2030-01-01 FORGED"), std::string::npos) << out;
  EXPECT_NE(out.find("evil\\r\\n2030-01-01 FORGED line"), std::string::npos) << out;
}

}  // namespace
}  // namespace pexhost::testing
