// The file service against curl: listings byte for byte, canonical-path redirects, index
// pages, byte ranges (multipart bodies parsed by Python's email package), conditional
// requests, names that try to leave the root, and names that are no files.
#include "goutils/httpfs/file_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"
#include "ostrel/format.h"

namespace goutils::httpfs {
namespace {

namespace fs = std::filesystem;
using gohttp::testing::Curl;
using gohttp::testing::RunCommand;
using gohttp::testing::ShellQuote;
using gohttp::testing::TestServer;

constexpr std::int64_t kMtime = 1700000000;

class FileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::path(::testing::TempDir()) / ("httpfs_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub" / "deeper");
    fs::create_directories(root_ / "empty");
    fs::create_directories(root_ / "site");
    Write(root_ / "a.txt", "0123456789");
    Write(root_ / "sub" / "a.txt", "hello world!");
    Write(root_ / "a&b.txt", "x");
    Write(root_ / "x y", "x");
    Write(root_ / "a:b", "x");
    Write(root_ / "page", "<html><body>sniffed</body></html>");
    Write(root_ / "empty.bin", "");
    Write(root_ / "site" / "index.html", "<html>index</html>");
    Write(base_ / "secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", root_ / "out-link");
    fs::create_symlink("a.txt", root_ / "in-link");
    for (const auto& e : fs::recursive_directory_iterator(root_))
      Stamp(e.path());
    Stamp(root_);
  }
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static void Stamp(const fs::path& p) {
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  // The file service alone, or mounted under a prefix of a root mux on a standard one.
  std::shared_ptr<FileHandler> Files(std::int64_t listtype = 0) {
    return FileServer(std::make_shared<Dir>(root_.string()), listtype,
                      [](ResponseWriter&, Request&) { return true; });
  }
  std::shared_ptr<gohttp::StdServeMux> Mounted(const std::string& prefix, gohttp::HandlerRef h) {
    auto std_mux = std::make_shared<gohttp::StdServeMux>();
    auto mux = gohttp::NewGoHttpServeMux("/", *std_mux);
    mux->RegisterHandler(prefix, gohttp::StripPrefix(prefix, std::move(h)));
    return std::shared_ptr<gohttp::StdServeMux>(std_mux.get(), [std_mux, mux](auto*) {});
  }

  fs::path base_, root_;
};

std::string LocalStamp() {
  return ostrel::Time::Unix(kMtime, 0).Local().Format("2006-01-02 15:04:05");
}

TEST_F(FileServiceTest, HtmlListingByteForByte) {
  TestServer s(Files());
  auto r = Curl({s.Url("/sub/")});
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.Get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Get("cache-control"), "no-cache;no-store");
  EXPECT_FALSE(r.Has("last-modified"));
  const std::string head =
      "<head><meta http-equiv=\"pragma\" content=\"no-cache\">\n"
      "<meta http-equiv=\"cache-control\" content=\"no-cache\">\n"
      "<meta http-equiv=\"expires\" content=\"0\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, "
      "minimum-scale=1.0, user-scalable=no\">\n"
      "<style>.fs-row {width: 100%}\n.fs-col-xs20 {display: inline-block; width: 20%}\n"
      ".fs-col-xs50 {display: inline-block; width: 50%}\n</style>\n</head><body><pre>\n";
  EXPECT_EQ(r.body,
            head +
                "<div class=\"fs-row fs-dirrow\"><div class=\"fs-col-xs50 fs-lable-file\"><a "
                "href=\"../\">..</a></div></div>"
                "<div class=\"fs-row fs-dirrow\"><div class=\"fs-col-xs50 fs-lable-file\"><a "
                "href=\"deeper/\">deeper/</a></div>  </div>"
                "<div class=\"fs-row fs-filerow\"><div class=\"fs-col-xs50 fs-lable-file\"><a "
                "href=\"a.txt\">a.txt</a></div> <div class=\"fs-col-xs20 fs-lable-size\">12 "
                "B</div> <div class=\"fs-col-xs20 fs-lable-modtime\">" +
                LocalStamp() + "</div></div></pre></body>\n");
  // The root has no parent row; names are escaped and linked.
  auto top = Curl({s.Url("/")});
  EXPECT_EQ(top.body.find("href=\"../\""), std::string::npos);
  EXPECT_NE(top.body.find("<a href=\"a&b.txt\">a&amp;b.txt</a>"), std::string::npos);
  EXPECT_NE(top.body.find("<a href=\"x%20y\">x y</a>"), std::string::npos);
  EXPECT_NE(top.body.find("<a href=\"./a:b\">a:b</a>"), std::string::npos);
}

TEST_F(FileServiceTest, JsonListingByteForByte) {
  TestServer s(Files(1));
  auto r = Curl({s.Url("/sub/")});
  EXPECT_EQ(r.Get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            "[{\"url\":\"../\", \"type\":0, \"name\":\"..\"},"
            "{\"url\":\"deeper/\",\"type\":0, \"name\":\"deeper/\"},"
            "{\"url\":\"a.txt\",\"type\":1, \"name\":\"a.txt\",\"szie\":12, \"modtime\":\"" +
                LocalStamp() + "\"}]");
  EXPECT_EQ(Curl({s.Url("/empty/")}).body, "[{\"url\":\"../\", \"type\":0, \"name\":\"..\"}]");
  fs::path bare = base_ / "bare";
  fs::create_directories(bare);
  TestServer empty(FileServer(std::make_shared<Dir>(bare.string()), 1, nullptr));
  EXPECT_EQ(Curl({empty.Url("/")}).body, "[]");
}

TEST_F(FileServiceTest, JsonListingEscapesAwkwardNames) {
  Write(root_ / "empty" / "q\"\\\x01.txt", "x");
  TestServer s(Files(1));
  auto r = Curl({s.Url("/empty/")});
  std::string script =
      "import json,sys; d=json.load(sys.stdin); print(d[1]['name']); print(d[1]['url'])";
  std::string out = RunCommand("printf %s " + ShellQuote(r.body) + " | /usr/bin/python3 -c " +
                               ShellQuote(script));
  EXPECT_EQ(out, "q&#34;\\\x01.txt\nq%22%5C%01.txt\n") << r.body;
}

TEST_F(FileServiceTest, CanonicalRedirectsAndIndexPages) {
  TestServer s(Files());
  struct Case {
    const char* path;
    const char* location;
  };
  for (const Case& c : std::vector<Case>{
           {"/index.html", "./"},
           {"/sub/index.html?x=1", "./?x=1"},
           {"/sub", "sub/"},
           {"/a.txt/", "../a.txt"},
       }) {
    auto r = Curl({s.Url(c.path)});
    EXPECT_EQ(r.code, 301) << c.path;
    EXPECT_EQ(r.Get("location"), c.location) << c.path;
  }
  auto index = Curl({s.Url("/site/")});
  EXPECT_EQ(index.body, "<html>index</html>");
  EXPECT_EQ(index.Get("last-modified"), gohttp::FormatHTTPDate(ostrel::Time::Unix(kMtime, 0)));
  EXPECT_EQ(index.Get("content-type"), "text/html; charset=utf-8");
  auto sniffed = Curl({s.Url("/page")});
  EXPECT_EQ(sniffed.Get("content-type"), "text/html; charset=utf-8");
  auto nolist = Files();
  nolist->ListFiles = false;
  TestServer quiet(nolist);
  auto r = Curl({quiet.Url("/sub/")});
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.body, "404 not found\n");
  TestServer none(std::make_shared<FileHandler>());
  EXPECT_EQ(Curl({none.Url("/")}).body, "404 fs page not found\n");
}

TEST_F(FileServiceTest, SingleRangesAndErrors) {
  TestServer s(Files());
  struct Case {
    std::string range;
    int code;
    std::string content_range;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"bytes=0-4", 206, "bytes 0-4/10", "01234"},
           {"bytes=-3", 206, "bytes 7-9/10", "789"},
           {"bytes=7-", 206, "bytes 7-9/10", "789"},
           {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
           {"bytes=20-", 416, "bytes */10", "invalid range: failed to overlap\n"},
           {"bytes=--5", 416, "", "invalid range\n"},
           {"items=0-1", 416, "", "invalid range\n"},
           {"bytes=0-4,2-9", 200, "", "0123456789"},
       }) {
    auto r = Curl({"-H", "Range: " + c.range, s.Url("/a.txt")});
    EXPECT_EQ(r.code, c.code) << c.range;
    EXPECT_EQ(r.Get("content-range"), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    if (c.code != 416) {
      EXPECT_EQ(r.Get("content-length"), std::to_string(c.body.size())) << c.range;
    }
  }
  auto empty = Curl({"-H", "Range: bytes=0-", s.Url("/empty.bin")});
  EXPECT_EQ(empty.code, 416);
  EXPECT_EQ(empty.Get("content-range"), "bytes */0");
  auto head = Curl({"-I", s.Url("/a.txt")});
  EXPECT_EQ(head.Get("content-length"), "10");
  EXPECT_EQ(head.Get("accept-ranges"), "bytes");
  EXPECT_EQ(head.Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.body, "");
}

TEST_F(FileServiceTest, MultipleRangesMakeAMultipartBody) {
  TestServer s(Files());
  std::string dir = (base_ / "mp").string();
  fs::create_directories(dir);
  RunCommand("curl -sS -D " + dir + "/head -o " + dir + "/body -H 'Range: bytes=0-1, 5-6,-1' " +
             s.Url("/a.txt"));
  std::string script = R"PY(
import email, sys
d = sys.argv[1]
head = open(d + "/head", "rb").read().split(b"\r\n", 1)[1]
body = open(d + "/body", "rb").read()
msg = email.message_from_bytes(head + body)
import re
length = int(msg["Content-Length"])
print(msg.get_content_type(), length == len(body), len(msg.get_boundary()))
for part in msg.get_payload():
    print(part["Content-Range"], part["Content-Type"], part.get_payload(decode=True).decode())
)PY";
  std::string out = RunCommand("/usr/bin/python3 -c " + ShellQuote(script) + " " + dir);
  EXPECT_EQ(out,
            "multipart/byteranges True 60\n"
            "bytes 0-1/10 text/plain; charset=utf-8 01\n"
            "bytes 5-6/10 text/plain; charset=utf-8 56\n"
            "bytes 9-9/10 text/plain; charset=utf-8 9\n");
}

TEST_F(FileServiceTest, ConditionalRequests) {
  // The owner's accept hook may give the file an entity tag.
  auto tagged = Files();
  tagged->OnAcceptRequest = [](ResponseWriter& w, Request&) {
    w.Header().Set("Etag", "\"v1\"");
    return true;
  };
  TestServer s(tagged);
  std::string last = gohttp::FormatHTTPDate(ostrel::Time::Unix(kMtime, 0));
  std::string later = gohttp::FormatHTTPDate(ostrel::Time::Unix(kMtime + 5, 0));
  std::string earlier = gohttp::FormatHTTPDate(ostrel::Time::Unix(kMtime - 5, 0));
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  for (const Case& c : std::vector<Case>{
           {{"-H", "If-None-Match: *"}, 304},
           {{"-X", "PUT", "-H", "If-None-Match: *"}, 412},
           {{"-H", "If-None-Match: \"x\", W/\"v1\""}, 304},
           {{"-H", "If-None-Match: \"x\""}, 200},
           {{"-H", "If-Modified-Since: " + last}, 304},
           {{"-H", "If-Modified-Since: " + earlier}, 200},
           {{"-H", "If-Match: \"v1\""}, 200},
           {{"-H", "If-Match: W/\"v1\""}, 412},
           {{"-H", "If-Unmodified-Since: " + earlier}, 412},
           {{"-H", "If-Unmodified-Since: " + later}, 200},
           {{"-H", "Range: bytes=0-1", "-H", "If-Range: \"v1\""}, 206},
           {{"-H", "Range: bytes=0-1", "-H", "If-Range: \"v2\""}, 200},
           {{"-H", "Range: bytes=0-1", "-H", "If-Range: " + last}, 206},
       }) {
    std::vector<std::string> args = c.args;
    args.push_back(s.Url("/a.txt"));
    auto r = Curl(args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    if (c.code == 304) {
      EXPECT_FALSE(r.Has("content-type"));
      EXPECT_FALSE(r.Has("last-modified"));  // dropped beside an entity tag
    }
  }
}

TEST_F(FileServiceTest, NamesCannotLeaveTheRoot) {
  TestServer direct(Files());
  struct Case {
    const char* path;
    int code;
  };
  for (const Case& c : std::vector<Case>{
           {"/../secret.txt", 400},
           {"/sub/../../secret.txt", 400},
           {"/%2e%2e/secret.txt", 400},
           {"/%2E%2E/%2e%2e/secret.txt", 400},
           {"/a.txt%00.png", 400},
           {"/out-link", 403},
           {"/in-link", 200},
       }) {
    auto r = Curl({"--path-as-is", direct.Url(c.path)});
    EXPECT_EQ(r.code, c.code) << c.path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.path;
  }
  // Behind the multiplexer such paths are cleaned first and stay below the mount.
  TestServer mounted(Mounted("/files/", Files()));
  auto r = Curl({"--path-as-is", mounted.Url("/files/sub/%2e%2e/a.txt")});
  EXPECT_EQ(r.code, 301);
  EXPECT_EQ(r.Get("location"), "/files/a.txt");
  auto above = Curl({"--path-as-is", mounted.Url("/files/%2e%2e/secret.txt")});
  EXPECT_EQ(above.code, 301);
  EXPECT_EQ(above.Get("location"), "/secret.txt");
  EXPECT_EQ(Curl({mounted.Url("/secret.txt")}).code, 404);
  EXPECT_EQ(Curl({mounted.Url("/files/a.txt")}).body, "0123456789");
}

// Where the owner asks for it, links lead out of the root as the operator placed them; names
// still cannot climb.
TEST_F(FileServiceTest, LinksOutOfTheRootAreFollowedWhereAsked) {
  TestServer s(FileServer(std::make_shared<Dir>(root_.string(), nullptr, LinksOut::kFollowed), 0,
                          [](ResponseWriter&, Request&) { return true; }));
  struct Case {
    const char* path;
    int code;
    const char* body;
  };
  for (const Case& c : std::vector<Case>{{"/out-link", 200, "secret"},
                                         {"/in-link", 200, "0123456789"},
                                         {"/../secret.txt", 400, nullptr},
                                         {"/%2e%2e/secret.txt", 400, nullptr}}) {
    auto r = Curl({"--path-as-is", s.Url(c.path)});
    EXPECT_EQ(r.code, c.code) << c.path;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
}

// A file carrying a stranger's mark is sandboxed wherever it is served, as a page of its own
// or as a folder's index page; the rest is served as written.
TEST_F(FileServiceTest, AStrangersFileIsSandboxed) {
  for (const fs::path& file : {root_ / "page", root_ / "site" / "index.html"}) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(MarkStrangersFile(fd, file.string()));
    ::close(fd);
  }
  TestServer s(Files());
  for (const auto& [path, marked] : std::vector<std::pair<std::string, bool>>{
           {"/page", true}, {"/site/", true}, {"/a.txt", false}, {"/sub/", false}}) {
    auto r = Curl({s.Url(path)});
    EXPECT_EQ(r.code, 200) << path;
    EXPECT_EQ(r.Get("content-security-policy"), marked ? "sandbox" : "") << path;
    EXPECT_EQ(r.Get("x-content-type-options"), marked ? "nosniff" : "") << path;
  }
}

// Either mark alone sandboxes the file: the sticky bit of a file stored by an earlier version
// (or an operator's own file that has it), the attribute of a stranger's file whose bit a
// chmod dropped. The owner is told of each file that has one mark only.
TEST_F(FileServiceTest, EitherMarkAloneSandboxesAndIsTold) {
  struct Case {
    const char* name;
    bool sticky, attr;
  };
  const Case cases[] = {{"none.html", false, false},
                        {"sticky.html", true, false},
                        {"attr.html", false, true},
                        {"both.html", true, true}};
  for (const Case& c : cases) {
    Write(root_ / c.name, "<html>page</html>");
    if (c.sticky) fs::permissions(root_ / c.name, fs::perms::sticky_bit, fs::perm_options::add);
    if (c.attr) {
      ASSERT_EQ(::setxattr((root_ / c.name).c_str(), kStrangersAttr, "1", 1, 0), 0) << c.name;
    }
  }
  std::mutex mu;
  std::vector<std::string> told;
  auto files = Files();
  files->OnOneMark = [&](const std::string& name, const FileInfo& info) {
    EXPECT_NE(info.ino, 0u) << name;
    std::lock_guard lock(mu);
    told.push_back(name);
  };
  TestServer s(files);
  for (const Case& c : cases) {
    auto r = Curl({s.Url("/" + std::string(c.name))});
    EXPECT_EQ(r.code, 200) << c.name;
    const bool marked = c.sticky || c.attr;
    EXPECT_EQ(r.Get("content-security-policy"), marked ? "sandbox" : "") << c.name;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(told, (std::vector<std::string>{"/sticky.html", "/attr.html"}));
}

// An upload root's file system is judged by a file made there, or in the folder it will be
// made in; nothing is left behind either way.
TEST_F(FileServiceTest, TheMarksAreProbedWithoutATrace) {
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(base_))
      out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = names();
  for (const fs::path& folder : {root_, root_ / "later" / "root"}) {
    const MarksKept kept = StrangersMarksKeptIn(folder.string());
    EXPECT_TRUE(kept.attr && kept.sticky) << folder;
  }
  EXPECT_EQ(names(), before);
}

TEST_F(FileServiceTest, OnlyFilesAndFoldersAreOpened) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
  fs::create_directories(root_ / "fifo-site");
  ASSERT_EQ(::mkfifo((root_ / "fifo-site" / "index.html").c_str(), 0644), 0);
  TestServer s(Files());
  // A FIFO without a writer would hold the handler in open() for good.
  auto pipe = Curl({"--max-time", "20", s.Url("/pipe")});
  EXPECT_EQ(pipe.code, 403);
  EXPECT_EQ(pipe.body, "403 Forbidden\n");
  auto site = Curl({"--max-time", "20", s.Url("/fifo-site/")});
  EXPECT_EQ(site.code, 200) << "listed: the index page is no file";
  EXPECT_NE(site.body.find("index.html"), std::string::npos);
}

TEST_F(FileServiceTest, StartHandleFileServMountsOnTheProcessMux) {
  gohttp::CheckDefaultHttpServeMux();
  gohttp::StartHandleFileServ("/plug/testlogs/", root_.string(), 0, true);
  gohttp::StartHandleFileServ("", root_.string(), 0, true);
  TestServer s(nullptr);
  auto r = Curl({s.Url("/plug/testlogs/")});
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("<a href=\"a.txt\">a.txt</a>"), std::string::npos);
  EXPECT_EQ(r.body.find("href=\"../\""), std::string::npos);
  EXPECT_EQ(Curl({s.Url("/plug/testlogs/sub/a.txt")}).body, "hello world!");
  gohttp::UnHandle("/plug/testlogs/");
}

TEST(HumanFilesize, KeepsBytesUpToOneKilobyte) {
  EXPECT_EQ(HumanFilesize(1024), "1024 B");
  EXPECT_EQ(HumanFilesize(1536), "1.50 KB ");
}

}  // namespace
}  // namespace goutils::httpfs
