// The file server plug-in through the console's listener: files, listings, re-registration
// on change, a refused pattern, names that try to leave the folder, and the sandbox of folders
// that meet an upload root.
#include "plg/plgnet/http_filesvr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "console_fixture.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgnet/http_upload.h"
#include "testutil/files.h"

namespace plg::plgnet {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleUrl;
using testing::Curl;

class FileSvrTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ctrl_ = testing::StartConsole("filesvr", R"("ratelimit":"0/0","ratelimit-per":"0/0")");
  }
  static void TearDownTestSuite() {
    (void)ctrl_->Close();
    ctrl_.reset();
  }
  void SetUp() override {
    fs::create_directories(tmp_.Path("data/sub"));
    std::ofstream(tmp_.Path("data/a.txt")) << "file a";
    std::ofstream(tmp_.Path("secret.txt")) << "outside";
  }
  static std::shared_ptr<NetHttpFileSvrPlugin> Make(std::string id) {
    auto plug = std::make_shared<NetHttpFileSvrPlugin>(std::move(id));
    return plug;
  }
  static ostrel::Error Configure(myproj::wrapper::IReloadConf& plug, const std::string& conf) {
    auto [doc, err] = myproj::wrapper::NewSVFromBuf(conf);
    EXPECT_FALSE(err) << conf;
    return plug.ReloadConf(*doc);
  }
  static std::string Url(std::string_view path) { return ConsoleUrl(*ctrl_, path); }

  static inline std::shared_ptr<NetHttpPlgCtrl> ctrl_;
  testutil::TempFolder tmp_;
};

TEST_F(FileSvrTest, ServesTheFolderWithListingsThatFollowTheSettings) {
  auto plug = Make("fs-1");
  const std::string conf = R"({"pattern":"/files28/","path":")" + tmp_.Path("data") + "\"";
  ASSERT_FALSE(Configure(*plug, conf + "}"));
  auto file = Curl(Url("/files28/a.txt"));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "file a");
  EXPECT_NE(file.head.find("Access-Control-Allow-Origin"), std::string::npos) << file.head;
  auto html = Curl(Url("/files28/"));
  EXPECT_EQ(html.status, 200);
  EXPECT_NE(html.body.find("a.txt"), std::string::npos) << html.body;
  EXPECT_NE(html.body.find('<'), std::string::npos);

  ASSERT_FALSE(Configure(*plug, conf + R"(,"listtype":"JSON"})"));
  auto json = Curl(Url("/files28/"));
  EXPECT_TRUE(json.body.starts_with("[")) << json.body;
  EXPECT_NE(json.body.find("a.txt"), std::string::npos);

  ASSERT_FALSE(Configure(*plug, conf + R"(,"listfiles":"false"})"));
  auto off = Curl(Url("/files28/"));
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "404 not found\n");
  EXPECT_EQ(Curl(Url("/files28/a.txt")).body, "file a");

  for (std::string_view escape :
       {"/files28/../secret.txt", "/files28/%2e%2e/secret.txt", "/files28/sub/../../secret.txt"}) {
    auto reply = Curl("--path-as-is " + Url(escape));
    EXPECT_EQ(reply.body.find("outside"), std::string::npos) << escape;
  }

  (void)plug->OnObjectNotify(ostrel::Value(), 1, ostrel::Value());
  EXPECT_EQ(Curl(Url("/files28/a.txt")).status, 404) << "released";
}

TEST_F(FileSvrTest, ATakenPatternFailsTheConfigurationAndStaysWithItsOwner) {
  auto first = Make("fs-2");
  auto second = Make("fs-3");
  const std::string conf = R"({"pattern":"/files28b/","path":")" + tmp_.Path("data") + "\"}";
  ASSERT_FALSE(Configure(*first, conf));
  auto err = Configure(*second, conf);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "pattern:[/files28b/], path:[" + tmp_.Path("data") +
                              "], listtype:html, listfiles:true, 注册失败, 请检查是否启用http插件");
  (void)second->Close();
  EXPECT_EQ(Curl(Url("/files28b/a.txt")).body, "file a") << "the refused plug-in removed nothing";
  (void)first->Close();
  EXPECT_EQ(Curl(Url("/files28b/a.txt")).status, 404);
}

// An operator's folder is served as written. While an upload plug-in stores into a root that
// the folder is, holds or lies in, every reply of it is sandboxed; once that plug-in goes, the
// folder is served as written again.
TEST_F(FileSvrTest, OnlyAFolderThatMeetsAnUploadRootIsSandboxed) {
  auto plug = Make("fs-sandbox");
  ASSERT_FALSE(
      Configure(*plug, R"({"pattern":"/files28s/","path":")" + tmp_.Path("data") + R"("})"));
  auto sandboxed = [](const testing::CurlReply& reply) {
    const bool csp = reply.head.find("Content-Security-Policy: sandbox") != std::string::npos;
    const bool nosniff = reply.head.find("X-Content-Type-Options: nosniff") != std::string::npos;
    EXPECT_EQ(csp, nosniff) << reply.head;
    return csp;
  };
  EXPECT_FALSE(sandboxed(Curl(Url("/files28s/a.txt"))));
  EXPECT_FALSE(sandboxed(Curl(Url("/files28s/"))));
  struct Row {
    std::string root;
    bool sandboxed;
  };
  for (const Row& row : {Row{tmp_.Path("data"), true}, Row{tmp_.Path("data/sub/up"), true},
                         Row{tmp_.Path(""), true}, Row{tmp_.Path("other"), false}}) {
    SCOPED_TRACE(row.root);
    auto upload = std::make_shared<NetHttpUploadPlg>();
    ASSERT_FALSE(Configure(
        *upload, R"({"pattern":"/up28s","allow-anonymous":1,"root":")" + row.root + R"("})"));
    EXPECT_EQ(sandboxed(Curl(Url("/files28s/a.txt"))), row.sandboxed);
    EXPECT_EQ(sandboxed(Curl(Url("/files28s/"))), row.sandboxed);
    (void)upload->OnObjectNotify(ostrel::Value(), 1, ostrel::Value());
    EXPECT_FALSE(sandboxed(Curl(Url("/files28s/a.txt")))) << "the plug-in went";
  }
  (void)plug->Close();
}

TEST_F(FileSvrTest, TheHostLoadsItByTypeName) {
  auto loaded = plgbase::PlgCheckReloadFromJSONStr(
      R"({"id":"fs-host","type":"net.http.filesvr","conf":{"pattern":"/files28c/","path":")" +
      tmp_.Path("data") + "\"}}");
  ASSERT_FALSE(loaded.err);
  EXPECT_EQ(Curl(Url("/files28c/a.txt")).body, "file a");
  plgbase::PlgLoadCloseConfEx("fs-host", 0);
  EXPECT_EQ(Curl(Url("/files28c/a.txt")).status, 404);
}

}  // namespace
}  // namespace plg::plgnet
