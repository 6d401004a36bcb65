// pexhost as a process with what strangers upload: a stored file is sent sandboxed on either of
// its marks and one with a single mark is logged once, a root whose file system keeps only the
// sticky bit is said to, and a form paused mid-body for over a minute is still answered.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "program_fixture.h"
#include "testutil/loopback.h"

namespace pexhost::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPage =
    "<html><body><script>document.body.dataset.ran = 'yes'</script></body></html>";

class UploadsTest : public PexhostTest {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-up"})");
    WriteFile("appconf.json", R"([
      {"id":"up","type":"net.http.fileupload",
       "conf":{"pattern":"/up","root":"pub","allow-anonymous":1}},
      {"id":"pubfs","type":"net.http.filesvr","conf":{"pattern":"/pubfs/","path":"pub"}},
      {"id":"site","type":"net.http.filesvr","conf":{"pattern":"/site/","path":"site"}}])");
    fs::create_directories(Dir() / "pub");
    fs::create_directories(Dir() / "site");
    WriteFile("page.html", kPage);
  }

  // Waits until the declared upload plug-in stores.
  void AwaitUploads() {
    ASSERT_TRUE(testutil::Eventually([&] { return Upload("/up", "ready.html").status == 200; }))
        << proc_->Output();
  }
  Reply Upload(const std::string& pattern, const std::string& name) {
    return Curl("-F 'upfile=@" + Path("page.html") + "' " + Url(pattern + "?filename=" + name));
  }
  // Loads a declaration through the console: "loaded", else the reply's text.
  std::string Declare(const std::string& declaration) {
    const std::string file = Path("decl-" + std::to_string(++decls_) + ".json");
    std::ofstream(file) << declaration;
    const Reply reply = Curl("-u admin:pw-up -H 'Content-Type: application/json' --data-binary @" +
                             file + " " + Url("/sys/cmd"));
    if (reply.status == 200 && reply.body.find("\"code\":-1") == std::string::npos) {
      return "loaded";
    }
    return reply.body;
  }
  // The times the text is in the output, once a line logged now is there.
  int LoggedTimes(std::string_view text) {
    const std::string marker = "marker-" + std::to_string(++decls_);
    EXPECT_EQ(
        Declare(R"({"id":")" + marker + R"(","type":"net.http.filesvr","conf":{"pattern":"/)" +
                marker + R"(/","path":"site"}})"),
        "loaded");
    EXPECT_TRUE(testutil::Eventually([&] { return proc_->OutputHas("[/" + marker + "/]"); }))
        << proc_->Output();
    const std::string out = proc_->Output();
    int n = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
      ++n;
    return n;
  }

  int decls_ = 0;
};

// Either mark keeps a file sandboxed, and a file sent so on one mark alone is logged once, by
// name: a stranger's file whose sticky bit a chmod dropped, and an operator's own file that has
// the bit (as files stored by earlier versions have) and no attribute.
TEST_F(UploadsTest, AFileWithOneMarkIsSentSandboxedAndLoggedOnce) {
  WriteFile("site/own.html", kPage);
  fs::permissions(Path("site/own.html"), fs::perms::sticky_bit, fs::perm_options::add);
  WriteFile("site/plain.html", kPage);
  Start({"-configfile", "appconf.json"});
  AwaitUploads();
  ASSERT_EQ(Upload("/up", "evil.html").status, 200);
  // No upload plug-in stores into the folder any more: its files go by their marks.
  ASSERT_EQ(Declare(R"({"id":"up","type":"NONE"})"), "loaded");
  fs::permissions(Path("pub/evil.html"), fs::perms(0644));
  struct stat st {};
  ASSERT_EQ(::stat(Path("pub/evil.html").c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 0644);

  struct Row {
    std::string path;
    bool sandboxed;
    std::string logged;
  };
  const Row rows[] = {
      {"/pubfs/evil.html", true,
       "[/pubfs/]pub/evil.html is sent sandboxed for its attribute user.pexhost.stranger, the "
       "mark of a file a stranger uploaded, though its sticky bit is gone"},
      {"/site/own.html", true,
       "[/site/]site/own.html is sent sandboxed for its sticky bit, a mark of a file a stranger "
       "uploaded, though it has no attribute user.pexhost.stranger"},
      {"/site/plain.html", false, ""},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Row& row : rows) {
      const Reply reply = Curl(Url(row.path));
      EXPECT_EQ(reply.status, 200) << row.path;
      EXPECT_EQ(reply.body, kPage) << row.path;
      EXPECT_EQ(reply.head.find("Content-Security-Policy: sandbox") != std::string::npos,
                row.sandboxed)
          << row.path << ": " << reply.head;
    }
  }
  for (const Row& row : rows) {
    if (!row.logged.empty()) {
      EXPECT_EQ(LoggedTimes(row.logged), 1) << proc_->Output();
    }
  }
  EXPECT_EQ(LoggedTimes("site/plain.html"), 0);
}

// ramfs keeps the sticky bit and no extended attributes: an upload plug-in takes a root there,
// says that its files are marked by the sticky bit alone, and what it stores is sent
// sandboxed; the probe leaves nothing behind. pexhost runs in a mount namespace of its own
// where "ram" is a ramfs.
TEST_F(UploadsTest, ARootThatKeepsOnlyTheStickyBitTakesUploadsAndSaysSo) {
  fs::create_directories(Dir() / "ram");
  std::string cannot = "mounting a ramfs needs root";
  if (::geteuid() == 0) {
    int code = -1;
    (void)pexhost::testing::Run(
        "/usr/bin/unshare --mount --propagation private /bin/sh -c 'mount -t ramfs ramfs " +
            Path("ram") + "' 2>&1",
        &code);
    cannot = code == 0 ? "" : "no mount namespace with a ramfs can be made here";
  }
  if (!cannot.empty()) {
    if (testutil::InCi()) FAIL() << cannot;
    GTEST_SKIP() << cannot;
  }
  proc_ = std::make_unique<PexhostProcess>(
      "/usr/bin/unshare", Dir(),
      std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c",
                               "mount -t ramfs ramfs ram && exec \"$0\" \"$@\"", bin_, "-ewsaddr",
                               "127.0.0.1:" + std::to_string(port_), "-configfile",
                               "appconf.json"});
  ASSERT_GT(proc_->Pid(), 0);
  AwaitUploads();
  const fs::path seen =
      fs::path("/proc") / std::to_string(proc_->Pid()) / "root" / Dir().relative_path() / "ram";
  ASSERT_TRUE(fs::exists(seen));

  EXPECT_EQ(Declare(R"({"id":"ramup","type":"net.http.fileupload",)"
                    R"("conf":{"pattern":"/ramup","root":"ram/up","allow-anonymous":1}})"),
            "loaded");
  EXPECT_TRUE(testutil::Eventually([&] {
    return proc_->OutputHas(
        "ram/up keeps no extended attribute user.pexhost.stranger: a file a stranger uploads "
        "there is marked by its sticky bit alone");
  })) << proc_->Output();
  EXPECT_TRUE(fs::is_empty(seen)) << "nothing is left of the probe";
  EXPECT_EQ(Declare(R"({"id":"ramfs","type":"net.http.filesvr",)"
                    R"("conf":{"pattern":"/ramfs/","path":"ram/up"}})"),
            "loaded");
  ASSERT_EQ(Upload("/ramup", "evil.html").status, 200);
  struct stat st {};
  ASSERT_EQ(::stat((seen / "up" / "evil.html").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_ISVTX, 0u) << "the stored file carries the sticky bit";
  const Reply served = Curl(Url("/ramfs/evil.html"));
  EXPECT_EQ(served.status, 200);
  EXPECT_NE(served.head.find("Content-Security-Policy: sandbox"), std::string::npos) << served.head;
}

// The console's read and write time-outs are 120 s, no sooner for a pause within a request: a
// form whose client pauses mid-body for 65 s (it was closed at 60 s) is read and answered. The
// time-outs are fixed, so the pause is real; the server closing the connection during it ends
// the wait at once.
TEST_F(UploadsTest, AFormPausedMidBodyForOverAMinuteIsAnswered) {
  Start({"-configfile", "appconf.json"});
  AwaitUploads();
  const std::string boundary = "pausedform";
  const std::string before =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"upfile\"; filename=\"p.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nbefore the pause, ";
  const std::string after = "after it\r\n--" + boundary + "--\r\n";
  const std::string head =
      "POST /up?filename=paused.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: multipart/form-data; boundary=" +
      boundary + "\r\nContent-Length: " + std::to_string(before.size() + after.size()) +
      "\r\nConnection: close\r\n\r\n";
  const int fd = testutil::DialFrom("127.0.0.1", port_);
  ASSERT_GE(fd, 0);
  const auto send_all = [&](std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(send_all(head + before));

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(65);
  int ready = 0;
  for (auto now = std::chrono::steady_clock::now(); ready == 0 && now < end;
       now = std::chrono::steady_clock::now()) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    ready = ::poll(
        &p, 1,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()));
    if (ready < 0 && errno == EINTR) ready = 0;
  }
  EXPECT_EQ(ready, 0) << "the server answered or closed during the pause";

  ASSERT_TRUE(send_all(after));
  timeval wait{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_NE(reply.find(R"("filename":"paused.txt","filesize":26)"), std::string::npos) << reply;
  EXPECT_EQ(testutil::ReadWholeFile(Path("pub/paused.txt")), "before the pause, after it");
}

}  // namespace
}  // namespace pexhost::testing
