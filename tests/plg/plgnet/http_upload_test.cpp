// The upload plug-in through the console's listener with curl as the client: access by
// token, name policies, confinement below the root and the body caps.
#include "plg/plgnet/http_upload.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "console_fixture.h"
#include "goutils/dnet/memory_budget.h"
#include "goutils/gohttp/recorder.h"
#include "goutils/httpfs/dir.h"
#include "ostrel/host_paths.h"
#include "ostrel/io.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/registry.h"
#include "tcp_peer.h"
#include "testutil/files.h"
#include "testutil/threads.h"

namespace plg::plgnet {
namespace {

namespace fs = std::filesystem;
using testing::ConsoleUrl;
using testing::Curl;
using testutil::ReadWholeFile;

// The body cap of the console's server in these tests (the default, 32 MiB, is the same
// code; a smaller one keeps the uploads that pass it small).
constexpr std::uint64_t kServerCap = 4u << 20;

class UploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ctrl_ = testing::StartConsole("upload", R"("ratelimit":"0/0","ratelimit-per":"0/0")",
                                  ostrel::SystemClock(), kServerCap);
  }
  static void TearDownTestSuite() {
    (void)ctrl_->Close();
    ctrl_.reset();
  }
  void SetUp() override {
    root_ = tmp_.Path("root");
    fs::create_directories(root_);
  }
  void TearDown() override { Stop(); }

  void Stop() {
    if (plug_) plgbase::PlgLoadCloseConfEx(plug_->GetPlugID(), 0);
    plug_.reset();
  }
  // A plug-in loaded by the host under a pattern of its own; `extra` adds configuration keys.
  void Start(std::string_view extra) {
    Stop();
    pattern_ = "/up-" + std::to_string(++serial_) + "/";
    Declare(extra);
    plug_ = ostrel::As<NetHttpUploadPlg>(plgbase::FindPluginByID(Id()));
    ASSERT_TRUE(plug_);
  }
  std::string Id() const { return "upload-" + std::to_string(serial_); }
  // Declares the current plug-in again (a new configuration of the running plug-in).
  void Declare(std::string_view extra) {
    const std::string decl = ostrel::Sprintf(
        R"({"id":"%s","type":"net.http.fileupload","conf":{"pattern":"%s","root":"%s"%s%s}})", Id(),
        pattern_, root_, extra.empty() ? "" : ",", extra);
    auto loaded = plgbase::PlgCheckReloadFromJSONStr(decl);
    ASSERT_FALSE(loaded.err) << decl;
  }
  testing::CurlReply Upload(std::string_view args, std::string_view query = "",
                            std::string_view token = "tok-28") {
    std::string auth =
        token.empty() ? "" : "-H 'Authorization: Bearer " + std::string(token) + "' ";
    return Curl(
        auth + std::string(args) + " " +
        ConsoleUrl(*ctrl_, pattern_ + std::string(query.empty() ? "" : "?") + std::string(query)));
  }
  std::string Src(std::string_view name, std::string_view content) {
    const std::string path = tmp_.Path(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static inline std::shared_ptr<NetHttpPlgCtrl> ctrl_;
  static inline int serial_ = 0;
  // The names in the root, temporary files included.
  std::vector<std::string> RootNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      names.push_back(e.path().lexically_relative(root_).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testutil::TempFolder tmp_;
  std::string root_;
  std::string pattern_;
  std::shared_ptr<NetHttpUploadPlg> plug_;
};

const std::string kToken = R"("auth-token":"tok-28")";

TEST_F(UploadTest, OnlyHoldersOfTheTokenMayUploadUnlessAnonymousIsAllowed) {
  Start(kToken);
  const std::string src = Src("a.txt", "hello");
  for (std::string_view token : {"", "wrong", "tok-2"}) {
    auto reply = Upload("-F upfile=@" + src, "", token);
    EXPECT_EQ(reply.status, 401) << token;
    EXPECT_NE(reply.head.find("Www-Authenticate: Bearer"), std::string::npos) << reply.head;
  }
  EXPECT_FALSE(fs::exists(root_ + "/a.txt"));
  auto ok = Upload("-F upfile=@" + src);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"filename":"a.txt","filesize":5,"fullname":")" + root_ +
                         R"(/a.txt","existsflag":0,"code":0})");
  EXPECT_EQ(ReadWholeFile(root_ + "/a.txt"), "hello");

  Start("");  // no token at all: nobody
  EXPECT_EQ(Upload("-F upfile=@" + src).status, 401);
  Start(R"("allow-anonymous":1)");
  EXPECT_EQ(Upload("-F upfile=@" + src, "", "").status, 200);
}

TEST_F(UploadTest, AnExistingNameIsNumberedOverwrittenOrMovedAside) {
  Start(kToken);
  const std::string first = Src("first", "one");
  const std::string second = Src("second", "two!");
  ASSERT_EQ(Upload("-F upfile=@" + first + " -F filename=d.txt").status, 200);

  auto numbered = Upload("-F upfile=@" + second + " -F filename=d.txt", "existsflag=0");
  EXPECT_NE(numbered.body.find(R"("filename":"d.1.txt","filesize":4)"), std::string::npos)
      << numbered.body;
  EXPECT_NE(numbered.body.find(R"("existsflag":0)"), std::string::npos);
  ASSERT_EQ(Upload("-F upfile=@" + second + " -F filename=d.txt", "existsflag=x").status, 200);
  EXPECT_EQ(ReadWholeFile(root_ + "/d.2.txt"), "two!") << "a non-integer policy counts as 0";

  auto overwrite = Upload("-F upfile=@" + second, "filename=d.txt");
  EXPECT_NE(overwrite.body.find(R"("existsflag":1)"), std::string::npos) << overwrite.body;
  EXPECT_EQ(ReadWholeFile(root_ + "/d.txt"), "two!");

  ASSERT_EQ(Upload("-F upfile=@" + first, "filename=d.txt&existsflag=2").status, 200);
  EXPECT_EQ(ReadWholeFile(root_ + "/d.txt"), "one");
  int moved = 0;
  for (const auto& e : fs::directory_iterator(root_)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("d_") && n.ends_with(".txt") && n.size() == 23) {
      ++moved;
      EXPECT_EQ(ReadWholeFile(e.path()), "two!");
    }
  }
  EXPECT_EQ(moved, 1) << "d_<yymmddhhmmss>_<4 random>.txt";
}

// Whatever an upload stores carries the stranger's mark, however it is written: from memory,
// a spooled part named in place, a copy, a new numbered name, or over the operator's own file.
TEST_F(UploadTest, EveryStoredFileCarriesTheStrangersMark) {
  Start(kToken);
  const std::string src = Src("x", "data");
  const std::string own = root_ + "/own.txt";
  std::ofstream(own) << "the operator's";
  // Both marks: the attribute and the sticky bit.
  const auto marked = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    const bool attr = ::getxattr(path.c_str(), goutils::httpfs::kStrangersAttr, nullptr, 0) >= 0;
    return attr && (st.st_mode & S_ISVTX) != 0;
  };
  ASSERT_FALSE(marked(own));
  struct Row {
    std::int64_t memory;  // the form parser's memory: 0 spools every part
    std::string args, query, stored;
  };
  for (const Row& row : {
           Row{NetHttpUploadPlg::kMaxSize, "-F upfile=@" + src, "filename=mem.txt", "mem.txt"},
           Row{0, "-F upfile=@" + src, "filename=spooled.txt", "spooled.txt"},
           Row{0, "-F upfile=@" + src + " -F copyfile=copy.txt", "filename=s2.txt", "copy.txt"},
           Row{NetHttpUploadPlg::kMaxSize, "-F upfile=@" + src, "filename=mem.txt&existsflag=0",
               "mem.1.txt"},
           Row{0, "-F upfile=@" + src, "filename=own.txt", "own.txt"},
       }) {
    plug_->SetMemoryLimit(row.memory);
    const auto reply = Upload(row.args, row.query);
    ASSERT_EQ(reply.status, 200) << row.query << ": " << reply.body;
    EXPECT_TRUE(marked(root_ + "/" + row.stored)) << row.stored;
    EXPECT_EQ(ReadWholeFile(root_ + "/" + row.stored), "data");
  }
}

TEST_F(UploadTest, NamesStayBelowTheRootAndLinksAreNotFollowed) {
  Start(kToken + R"(,"json-respflag":1)");
  const std::string src = Src("x", "data");
  auto traversal = Upload("-F upfile=@" + src, "filename=../../etc/x");
  EXPECT_EQ(traversal.status, 200);
  EXPECT_NE(traversal.body.find(R"("filename":"etc/x")"), std::string::npos) << traversal.body;
  EXPECT_EQ(ReadWholeFile(root_ + "/etc/x"), "data");

  auto by_part = Upload("-F 'upfile=@" + src + ";filename=../sub/../p.bin'");
  EXPECT_NE(by_part.body.find(R"("filename":"p.bin")"), std::string::npos) << by_part.body;

  const std::string outside = tmp_.Path("outside");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root_ + "/link");
  fs::create_symlink(outside + "/target", root_ + "/leaf");
  auto refused = Upload("-F upfile=@" + src, "filename=link/y&existsflag=1");
  EXPECT_EQ(refused.status, 200) << "failures in JSON";
  EXPECT_NE(refused.body.find(R"({"code":-1,"msg":"存储文件异常:)"), std::string::npos)
      << refused.body;
  EXPECT_TRUE(fs::is_empty(outside));
  // A name that is another name of a file elsewhere is replaced, never written through.
  std::ofstream(outside + "/kept") << "kept";
  ASSERT_EQ(::link((outside + "/kept").c_str(), (root_ + "/hard").c_str()), 0);
  auto replaced = Upload("-F upfile=@" + src, "filename=hard&existsflag=1");
  EXPECT_NE(replaced.body.find(R"("existsflag":1,"code":0)"), std::string::npos) << replaced.body;
  EXPECT_EQ(ReadWholeFile(outside + "/kept"), "kept");
  EXPECT_EQ(ReadWholeFile(root_ + "/hard"), "data");

  // Copies go through the same cleaning.
  ASSERT_EQ(Upload("-F upfile=@" + src + " -F copyfile=../../c/copy.txt", "filename=o.txt").status,
            200);
  EXPECT_EQ(ReadWholeFile(root_ + "/c/copy.txt"), "data");
  EXPECT_EQ(RootNames(), (std::vector<std::string>{"c", "c/copy.txt", "etc", "etc/x", "hard",
                                                   "leaf", "link", "o.txt", "p.bin"}))
      << "no temporary file stays";
}

// Bytes of the whole reply until the server closes; empty after a time-out.
std::string ReadReply(int fd) {
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A store that fails answers as every failure does: its message, status 503.
TEST_F(UploadTest, AFailedStoreAnswers503WithItsMessage) {
  Start(kToken);
  const std::string src = Src("x", "data");
  const std::string outside = tmp_.Path("outside");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root_ + "/link");
  auto refused = Upload("-F upfile=@" + src, "filename=link/y");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            "存储文件异常:open " + root_ + "/link: too many levels of symbolic links\n");
  EXPECT_TRUE(fs::is_empty(outside));
}

// A name the file servers refuse is refused at once, 403 with the rule, wherever the name comes
// from (the address, the form, the part, a copy's) and in a folder not made yet: a host file's
// name, a copy's of one, another name of one, a link to one. Nothing is written, the host's
// file and the link stay, a second try answers the same; a name that only looks alike is stored.
TEST_F(UploadTest, ANameTheFileServersRefuseIsRefusedBeforeAnythingIsWritten) {
  Start(kToken);
  const std::string src = Src("x", "data");
  const std::string host_file = Src("host-28.json", "{}");
  ostrel::RegisterHostPath(host_file);
  ASSERT_EQ(::link(host_file.c_str(), (root_ + "/hosty").c_str()), 0);
  fs::create_symlink(host_file, root_ + "/hostlink");
  struct Row {
    std::string args, query, name;
  };
  const Row rows[] = {
      {"-F upfile=@" + src, "filename=host-28.json", "host-28.json"},
      {"-F upfile=@" + src, "filename=new/HOST-28.json.bak", "new/HOST-28.json.bak"},
      {"-F upfile=@" + src + " -F 'filename=host-28 (copy).json'", "", "host-28 (copy).json"},
      {"-F 'upfile=@" + src + ";filename=host-28.json.1'", "", "host-28.json.1"},
      {"-F upfile=@" + src + " -F copyfile=new/host-28.json~", "filename=sub/fine.txt",
       "new/host-28.json~"},
      {"-F upfile=@" + src + " -F copyfile=hosty", "filename=sub/fine.txt", "hosty"},
      {"-F upfile=@" + src, "filename=hosty", "hosty"},
      {"-F upfile=@" + src, "filename=hostlink", "hostlink"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Row& row : rows) {
      const auto refused = Upload(row.args, row.query);
      EXPECT_EQ(refused.status, 403) << row.name;
      EXPECT_EQ(refused.body, "refused \"" + row.name +
                                  "\": the name of one of the host's files, of a copy of one or "
                                  "of a link to one, which no file server serves\n");
    }
  }
  EXPECT_EQ(RootNames(), (std::vector<std::string>{"hostlink", "hosty"}));
  EXPECT_EQ(ReadWholeFile(host_file), "{}");
  EXPECT_TRUE(fs::is_symlink(root_ + "/hostlink"));
  EXPECT_EQ(Upload("-F upfile=@" + src, "filename=host-28-notes.json").status, 200);
  // A name in the address is refused before the body is read: the answer comes while the client
  // still holds back all but the first bytes of a large form.
  const int sock = testing::Dial(ctrl_->ListenPort());
  ASSERT_GE(sock, 0);
  testing::WriteAll(sock, ostrel::Sprintf("POST %s?filename=host-28.json HTTP/1.1\r\nHost: t\r\n"
                                          "Authorization: Bearer tok-28\r\nContent-Type: "
                                          "multipart/form-data; boundary=BnD\r\nContent-Length: "
                                          "%d\r\nConnection: close\r\n\r\n--BnD\r\n",
                                          pattern_, 3 << 20));
  const std::string early = ReadReply(sock);
  ::close(sock);
  EXPECT_TRUE(early.starts_with("HTTP/1.1 403")) << early;
  // Answered in JSON where the setting asks for it, with the same status.
  Declare(kToken + R"(,"json-respflag":1)");
  const auto json = Upload("-F upfile=@" + src, "filename=host-28.json");
  EXPECT_EQ(json.status, 403);
  EXPECT_NE(json.body.find(R"("code":-1,"msg":"refused \"host-28.json\": the name of one)"),
            std::string::npos)
      << json.body;
}

// The operator's symbolic link in the root is a name like any other: overwritten, the link
// itself is replaced and its target kept; numbered, it is a name taken even when it leads
// nowhere; moved aside, the link moves.
TEST_F(UploadTest, AnUploadOntoALinkReplacesTheLinkNeverItsTarget) {
  Start(kToken);
  const std::string src = Src("x", "data");
  const std::string outside = tmp_.Path("outside");
  fs::create_directories(outside);
  std::ofstream(outside + "/target") << "kept";
  struct Row {
    const char* policy;  // empty: the default, overwrite
    bool dangling;
    const char* stored;     // where the upload is
    const char* link_left;  // where the link is afterwards, if anywhere ("moved": a new name)
  };
  for (const Row& row :
       {Row{"", false, "leaf", ""}, Row{"1", true, "leaf", ""}, Row{"0", false, "leaf.1", "leaf"},
        Row{"0", true, "leaf.1", "leaf"}, Row{"2", false, "leaf", "moved"}}) {
    SCOPED_TRACE(std::string("existsflag=") + row.policy + (row.dangling ? ", dangling" : ""));
    fs::remove_all(root_);
    fs::create_directories(root_);
    const std::string target = outside + (row.dangling ? "/missing" : "/target");
    fs::create_symlink(target, root_ + "/leaf");
    const std::string query =
        std::string("filename=leaf") + (*row.policy ? "&existsflag=" : "") + row.policy;
    auto reply = Upload("-F upfile=@" + src, query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find(std::string(R"("filename":")") + row.stored + "\""),
              std::string::npos)
        << reply.body;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ + "/" + row.stored)));
    EXPECT_EQ(ReadWholeFile(root_ + "/" + row.stored), "data");
    EXPECT_EQ(ReadWholeFile(outside + "/target"), "kept");
    EXPECT_FALSE(fs::exists(outside + "/missing"));
    std::vector<std::string> links;
    for (const auto& e : fs::directory_iterator(root_)) {
      if (fs::is_symlink(e.symlink_status())) {
        links.push_back(e.path().filename().string());
        EXPECT_EQ(fs::read_symlink(e.path()), target);
      }
    }
    const std::string left = row.link_left;
    if (left.empty()) {
      EXPECT_TRUE(links.empty());
    } else {
      ASSERT_EQ(links.size(), 1u);
      if (left == "moved") {
        EXPECT_TRUE(links[0].starts_with("leaf_")) << links[0];
      } else {
        EXPECT_EQ(links[0], left);
      }
    }
  }
}

// The root takes uploads while it is free; once one of the host's paths is registered in it,
// uploads are refused, as any failure to store, and nothing is written there.
TEST_F(UploadTest, ARootThatComesToHoldAHostPathTakesNoMoreUploads) {
  Start(kToken);
  const std::string src = Src("x", "data");
  ASSERT_EQ(Upload("-F upfile=@" + src, "filename=before.txt").status, 200);
  ostrel::RegisterHostPath(root_ + "/state/rows.json");
  for (int i = 0; i < 2; ++i) {
    auto refused = Upload("-F upfile=@" + src, "filename=after.txt");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "存储文件异常:open " + root_ + ": permission denied\n");
  }
  EXPECT_EQ(RootNames(), std::vector<std::string>{"before.txt"});
}

// No request makes the root but one that stores a file: not the load, not a refused or failed
// upload; a part too large for memory waits elsewhere until then.
TEST_F(UploadTest, TheRootIsMadeByTheFirstFileStored) {
  root_ = tmp_.Path("later/root");
  Start(kToken + R"(,"view-pattern":"/upview-28b/","view-listfiles":"true")");
  const std::string src = Src("x", "data");
  struct Row {
    std::string args, query, token;
    int status;
  };
  for (const Row& row :
       {Row{"-F upfile=@" + src, "", "", 401}, Row{"-F other=@" + src, "", "tok-28", 503},
        Row{"--data-binary abc", "", "tok-28", 503},
        Row{"-F upfile=@" + src, "filename=../", "tok-28", 503}}) {
    EXPECT_EQ(Upload(row.args, row.query, row.token).status, row.status) << row.args << row.query;
    EXPECT_EQ(Curl(ConsoleUrl(*ctrl_, "/upview-28b/")).status, 404);
    EXPECT_FALSE(fs::exists(tmp_.Path("later"))) << row.args << row.query;
  }
  plug_->SetMemoryLimit(0);
  auto stored = Upload("-F upfile=@" + src, "filename=sub/s.txt");
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(ReadWholeFile(root_ + "/sub/s.txt"), "data");
  EXPECT_EQ(RootNames(), (std::vector<std::string>{"sub", "sub/s.txt"}));
}

TEST_F(UploadTest, MissingPartsAndBadFormsAreAnsweredAsTheSettingAsks) {
  Start(kToken);
  const std::string src = Src("x", "data");
  auto missing = Upload("-F other=@" + src);
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body, "没有指定上传文件(upfile)参数\n");
  auto not_form = Upload("--data-binary abc");
  EXPECT_EQ(not_form.status, 503);
  EXPECT_TRUE(not_form.body.starts_with("解析MultiPartForm出现异常:")) << not_form.body;

  Start(kToken + R"(,"json-respflag":1)");
  auto json = Upload("-F other=@" + src);
  EXPECT_EQ(json.body, R"({"code":-1,"msg":"没有指定上传文件(upfile)参数"})");

  auto random = Upload("-F file=@" + src + " -F filename=");
  EXPECT_EQ(random.status, 200);
  const std::size_t at = random.body.find(R"("filename":")");
  ASSERT_NE(at, std::string::npos) << random.body;
  const std::string name = random.body.substr(at + 12, 28);
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), 24u) << name;
  EXPECT_EQ(ReadWholeFile(root_ + "/" + name), "data");
}

// The lowest descriptor number not in use.
int LowestFreeFd() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

// With no descriptor left for the spill, or none for storing the spilled part, the upload
// says so and stores nothing.
TEST_F(UploadTest, AnUploadWithoutDescriptorsIsAnsweredAsSuch) {
  Start(R"("allow-anonymous":1)");
  plug_->SetMemoryLimit(0);
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"upfile\"; filename=\"o.txt\"\r\n\r\n"
      "spilled\r\n--B--\r\n";
  auto request = [&] {
    auto r = goutils::gohttp::testing::NewRequest("POST", pattern_ + "?filename=o.txt");
    r.header.Set("Content-Type", "multipart/form-data; boundary=B");
    r.body = std::make_shared<ostrel::StringReader>(body);
    r.content_length = static_cast<std::int64_t>(body.size());
    return r;
  };
  {
    auto r = request();
    goutils::gohttp::testing::ResponseRecorder w;
    plug_->UploadFile(w, r);
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(ReadWholeFile(root_ + "/o.txt"), "spilled");
    EXPECT_EQ(RootNames(), std::vector<std::string>{"o.txt"}) << "the spooled part is gone";
    fs::remove(root_ + "/o.txt");
  }
  struct Case {
    int spare;  // descriptors left
    std::string answer;
  };
  const Case cases[] = {{0, "解析MultiPartForm出现异常:"}, {1, "存储文件异常:"}};
  for (const Case& c : cases) {
    auto r = request();
    goutils::gohttp::testing::ResponseRecorder w;
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(LowestFreeFd() + c.spare);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    plug_->UploadFile(w, r);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(w.code, 503) << c.spare;
    EXPECT_TRUE(w.body.starts_with(c.answer)) << c.spare << ": " << w.body;
    EXPECT_FALSE(fs::exists(root_ + "/o.txt")) << c.spare;
  }
}

// The descriptors of the process open on files below the folder: spooled parts have no name
// there, so only these show them.
std::vector<std::string> SpoolFds(const std::string& dir) {
  std::vector<std::string> fds;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir + "/")) fds.push_back(e.path().string());
  }
  return fds;
}

// A form held before its closing boundary: the large part is in an unnamed file of the root,
// the budget holds only the small part and the value; then the form is either finished, and
// the spooled file itself becomes the stored one, or dropped, and nothing stays.
TEST_F(UploadTest, ALargePartIsSpooledInTheRootWhileTheFormArrives) {
  Start(kToken);
  const auto& budget = goutils::dnet::PeerMemoryBudget();
  std::string data(3u << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7 / 5);
  const std::string head =
      "--BnD\r\nContent-Disposition: form-data; name=\"file\"; filename=\"e\"\r\n\r\n" +
      std::string(1000, 'e') +
      "\r\n--BnD\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\nbig.bin"
      "\r\n--BnD\r\nContent-Disposition: form-data; name=\"upfile\"; filename=\"u\"\r\n\r\n";
  const std::string tail = "\r\n--BnD--\r\n";
  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finished" : "dropped");
    const std::int64_t before = budget.InUse();
    const int sock = testing::Dial(ctrl_->ListenPort());
    ASSERT_GE(sock, 0);
    testing::WriteAll(sock, ostrel::Sprintf("POST %s HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer "
                                            "tok-28\r\nContent-Type: multipart/form-data; "
                                            "boundary=BnD\r\nContent-Length: %d\r\nConnection: "
                                            "close\r\n\r\n",
                                            pattern_, head.size() + data.size() + tail.size()));
    testing::WriteAll(sock, head + data);
    // The parser keeps back fewer bytes than a delimiter line until it sees what follows.
    struct stat spooled {};
    ASSERT_TRUE(testutil::Eventually([&] {
      auto fds = SpoolFds(root_);
      return fds.size() == 1 && ::stat(fds[0].c_str(), &spooled) == 0 &&
             spooled.st_size + 64 >= static_cast<off_t>(data.size());
    })) << "no temporary file in the root";
    EXPECT_GE(budget.InUse() - before, 1007) << "the small part and the value are held";
    EXPECT_LT(budget.InUse() - before, kFormMemory);
    EXPECT_TRUE(RootNames().empty()) << "the temporary file has no name";
    if (finish) {
      testing::WriteAll(sock, tail);
      const std::string reply = ReadReply(sock);
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
      EXPECT_EQ(RootNames(), std::vector<std::string>{"big.bin"});
      EXPECT_TRUE(ReadWholeFile(root_ + "/big.bin") == data);
      struct stat stored {};
      ASSERT_EQ(::stat((root_ + "/big.bin").c_str(), &stored), 0);
      EXPECT_EQ(stored.st_ino, spooled.st_ino) << "stored by a rename, not a copy";
    }
    ::close(sock);
    EXPECT_TRUE(testutil::Eventually([&] {
      return SpoolFds(root_).empty() && budget.InUse() == before;
    })) << budget.InUse() - before
        << " bytes still held";
    if (!finish) {
      EXPECT_TRUE(RootNames().empty());
    }
    fs::remove(root_ + "/big.bin");
  }
}

// With the budget taken by others a file part still arrives (through a file), a value cannot.
TEST_F(UploadTest, WithTheBudgetTakenValuesAreRefusedAndFilesStillStored) {
  Start(kToken);
  const std::string src = Src("x", "data");
  auto& budget = goutils::dnet::PeerMemoryBudget();
  goutils::dnet::BudgetLease others(budget);
  ASSERT_TRUE(others.GrowTo(budget.Limit() - budget.InUse(), "test"));
  auto stored = Upload("-F upfile=@" + src, "filename=f.txt");
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(ReadWholeFile(root_ + "/f.txt"), "data");
  auto refused = Upload("-F upfile=@" + src + " -F filename=g.txt");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "解析MultiPartForm出现异常:multipart: no memory left for form values\n");
  others.Release();
  EXPECT_EQ(Upload("-F upfile=@" + src + " -F filename=g.txt").status, 200);
  EXPECT_EQ(RootNames(), (std::vector<std::string>{"f.txt", "g.txt"}));
}

TEST_F(UploadTest, AnOversizeBodyIsAFailureOfTheFormAndLeavesNoFile) {
  Start(kToken + R"(,"max-body-size":4096)");
  const std::string big = Src("big", std::string(20000, 'q'));
  for (std::string_view extra : {"", "-H 'Transfer-Encoding: chunked'"}) {
    auto reply = Upload("-F upfile=@" + big + " " + std::string(extra), "filename=big.bin");
    EXPECT_EQ(reply.status, 503) << extra << reply.body;
    EXPECT_TRUE(reply.body.starts_with("解析MultiPartForm出现异常:")) << extra << reply.body;
    EXPECT_TRUE(fs::is_empty(root_)) << "nothing stored, nothing spooled left";
  }
  EXPECT_EQ(Upload("-F upfile=@" + Src("s", "small"), "filename=s.bin").status, 200);
}

TEST_F(UploadTest, ThePlugInsCapGovernsItsRouteAndTheConsoleKeepsTheServers) {
  // Larger than the console's server takes.
  constexpr std::size_t kSize = kServerCap + (1u << 20);
  const std::string big = Src("big", std::string(kSize, 'q'));
  const std::string k8MiB = R"(,"max-body-size":8388608)";
  auto stored_whole = [&] {
    auto reply = Upload("-H 'Expect:' -F upfile=@" + big, "filename=big.bin");
    const bool whole = reply.status == 200 && fs::exists(root_ + "/big.bin") &&
                       fs::file_size(root_ + "/big.bin") == kSize;
    fs::remove(root_ + "/big.bin");
    return whole ? std::string("stored") : std::to_string(reply.status) + " " + reply.body;
  };
  Start(kToken + R"(,"max-body-size":1048576)");
  auto refused = Upload("-F upfile=@" + big, "filename=big.bin");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_TRUE(fs::is_empty(root_)) << "nothing stored, nothing spooled left";
  // A larger cap given to the running plug-in governs its route from the next request on.
  Declare(kToken + k8MiB);
  EXPECT_EQ(stored_whole(), "stored");
  // So does the cap a plug-in is first declared with.
  Start(kToken + k8MiB);
  EXPECT_EQ(stored_whole(), "stored");
  auto console = Curl(testing::Creds() + "--data-binary @" + big + " " +
                      ConsoleUrl(*ctrl_, "/plug/status?id=" + Id() + "&type=99"));
  EXPECT_EQ(console.status, 413) << "the console keeps the server's cap";
}

TEST_F(UploadTest, TheViewServesTheRootAndTheStatusPageDescribesThePlugIn) {
  Start(kToken + R"(,"view-pattern":"/upview-28/","view-listfiles":"true")");
  ASSERT_EQ(Upload("-F upfile=@" + Src("v", "view me"), "filename=v.txt").status, 200);
  EXPECT_EQ(Curl(ConsoleUrl(*ctrl_, "/upview-28/v.txt")).body, "view me");
  auto status = Curl(testing::Creds() + ConsoleUrl(*ctrl_, "/plug/status?id=" + plug_->GetPlugID() +
                                                               "&type=99&json=1"));
  EXPECT_NE(status.body.find("\"home\":\"" + root_ + "\""), std::string::npos) << status.body;
  auto list = Curl(testing::Creds() +
                   ConsoleUrl(*ctrl_, "/plug/status?id=" + plug_->GetPlugID() + "&type=98"));
  EXPECT_NE(list.body.find("存储文件:" + root_ + "/v.txt,  文件大小:7, existsflag:0"),
            std::string::npos)
      << list.body;
  (void)plug_->OnObjectNotify(ostrel::Value(), 1, ostrel::Value());
  EXPECT_EQ(Curl(ConsoleUrl(*ctrl_, "/upview-28/v.txt")).status, 404) << "released";
  EXPECT_EQ(Upload("-F upfile=@" + Src("w", "w")).status, 404);
}

}  // namespace
}  // namespace plg::plgnet
