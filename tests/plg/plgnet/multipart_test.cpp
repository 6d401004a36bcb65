// The multipart form parser: values and files, spills to temporary files, the memory a form
// holds from the budget, and bodies that must fail leaving nothing open or on disk.
#include "plg/plgnet/multipart.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plg/plgnet/upload_store.h"
#include "testutil/files.h"

namespace plg::plgnet {
namespace {

using namespace std::chrono_literals;

// Hands the body out a few bytes at a time, so delimiters straddle reads.
class TrickleReader final : public ostrel::Reader {
 public:
  TrickleReader(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  ostrel::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, pos_ == data_.size() ? ostrel::ErrEOF() : nullptr};
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

std::string Part(std::string_view head, std::string_view body) {
  return "--BnD\r\n" + std::string(head) + "\r\n\r\n" + std::string(body) + "\r\n";
}
std::string Value(std::string_view name, std::string_view body) {
  return Part("Content-Disposition: form-data; name=\"" + std::string(name) + "\"", body);
}
std::string File(std::string_view name, std::string_view file, std::string_view body) {
  return Part("Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
                  std::string(file) + "\"\r\nContent-Type: application/octet-stream",
              body);
}

std::string Content(const FilePart& part) {
  const int fd = ::memfd_create("part", MFD_CLOEXEC);
  auto [n, err] = part.Open().CopyTo(fd);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, part.size);
  std::string out(static_cast<std::size_t>(n), '\0');
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), n);
  ::close(fd);
  return out;
}

// The descriptors of the process open on files of the folder (unnamed ones included), so
// descriptors that other threads of the test program open and close do not count.
std::size_t SpoolFds(const std::filesystem::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir.string() + "/")) ++n;
  }
  return n;
}

TEST(MultipartTest, ReadsValuesAndFilesWhateverTheReadSizes) {
  const std::string binary("a\r\n--BnX\r\n\0\xff--BnD", 18);
  const std::string body = "preamble\r\n" + Value("filename", "a.txt") + Value("filename", "") +
                           File("upfile", "dir/x.bin", binary) + Value("q\\\"x", "v") +
                           "--BnD--\r\nepilogue";
  for (std::size_t step : {1, 2, 7, 64, 1 << 20}) {
    TrickleReader reader(body, step);
    auto [form, err] = ParseMultipartForm(reader, "BnD", {});
    ASSERT_FALSE(err) << step << ": " << err->Error();
    EXPECT_EQ(form.Values("filename"), (std::vector<std::string>{"a.txt", ""})) << step;
    ASSERT_NE(form.File("upfile"), nullptr);
    EXPECT_EQ(form.File("upfile")->filename, "dir/x.bin");
    EXPECT_EQ(Content(*form.File("upfile")), binary) << step;
    EXPECT_EQ(form.File("file"), nullptr);
    EXPECT_TRUE(form.HasValue("q\"x")) << "quoted names are unescaped";
  }
}

TEST(MultipartTest, PartsBeyondTheMemoryBudgetSpillToFilesThatNeverShowOnDisk) {
  testutil::TempFolder spool;
  const std::string big(200000, 'z');
  const std::string body = File("small", "s", "tiny") + File("upfile", "b", big) + "--BnD--";
  MultipartLimits limits;
  limits.max_memory = 1000;
  limits.spool_dir = spool.Dir().string();
  {
    TrickleReader reader(body, 4096);
    auto [form, err] = ParseMultipartForm(reader, "BnD", limits);
    ASSERT_FALSE(err) << err->Error();
    EXPECT_FALSE(form.File("small")->Spilled());
    ASSERT_TRUE(form.File("upfile")->Spilled());
    EXPECT_EQ(Content(*form.File("upfile")), big);
    EXPECT_TRUE(std::filesystem::is_empty(spool.Dir())) << "temporary files have no name";
    EXPECT_EQ(SpoolFds(spool.Dir()), 1u);
  }
  EXPECT_EQ(SpoolFds(spool.Dir()), 0u) << "the spilled part's file is closed with the form";
}

// Hands the body out in blocks and, where it ends (a client that stalls there), notes what
// `look` sees before it tells the end.
class StallReader final : public ostrel::Reader {
 public:
  StallReader(std::string data, std::function<std::size_t()> look)
      : data_(std::move(data)), look_(std::move(look)) {}
  ostrel::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == data_.size()) {
      at_stall = look_();
      return {0, ostrel::ErrEOF()};
    }
    const std::size_t n = std::min({buf.size(), std::size_t{4096}, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, nullptr};
  }
  std::size_t at_stall = 0;

 private:
  std::string data_;
  std::function<std::size_t()> look_;
  std::size_t pos_ = 0;
};

// A form of a large part and then hundreds of tiny ones past the form's memory, stalled before
// its closing line and then closed: the spilled parts share one descriptor, parts the handler
// does not read take none, and each part kept reads back whole.
TEST(MultipartTest, AFormHoldsOneDescriptorHoweverManyPartsItSpills) {
  testutil::TempFolder spool;
  constexpr int kTiny = 990;
  std::string body = File("upfile", "big", std::string(kFormMemory, 'u'));
  for (int i = 0; i < kTiny; ++i)
    body += File("p" + std::to_string(i), "t", std::to_string(i % 10));
  struct Case {
    std::string name;
    std::vector<std::string> file_fields;
    std::size_t files;        // parts kept
    std::size_t descriptors;  // open on temporary files at the stall
  };
  const Case cases[] = {
      {"every part kept", {}, kTiny + 1, 1},
      {"only the parts the handler reads", {"upfile", "file"}, 1, 0},
  };
  for (const Case& c : cases) {
    MultipartLimits limits;
    limits.spool_dir = spool.Dir().string();
    limits.file_fields = c.file_fields;
    StallReader stalled(body, [&] { return SpoolFds(spool.Dir()); });
    EXPECT_EQ(ParseMultipartForm(stalled, "BnD", limits).err->Error(), "multipart: unexpected EOF")
        << c.name;
    EXPECT_EQ(stalled.at_stall, c.descriptors) << c.name;
    EXPECT_EQ(SpoolFds(spool.Dir()), 0u) << c.name << ": closed with the form";

    StallReader whole(body + "--BnD--", [] { return std::size_t{0}; });
    auto [form, err] = ParseMultipartForm(whole, "BnD", limits);
    ASSERT_FALSE(err) << c.name << ": " << err->Error();
    ASSERT_EQ(form.files.size(), c.files) << c.name;
    EXPECT_EQ(Content(*form.File("upfile")), std::string(kFormMemory, 'u')) << c.name;
    for (std::size_t i = 1; i < form.files.size(); ++i) {
      EXPECT_TRUE(form.files[i].Spilled()) << c.name << " " << i;
      EXPECT_EQ(Content(form.files[i]), std::to_string((i - 1) % 10)) << c.name << " " << i;
    }
    EXPECT_LE(SpoolFds(spool.Dir()), 1u) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(spool.Dir())) << c.name;
  }
}

// A spilled part alone in the form's temporary file may be named in place; one that shares
// it is copied.
TEST(MultipartTest, OnlyASpilledPartAloneInItsFileOffersItsDescriptor) {
  testutil::TempFolder spool;
  const std::string big(200000, 'z');
  MultipartLimits limits;
  limits.max_memory = 1000;
  limits.spool_dir = spool.Dir().string();
  struct Case {
    std::string name;
    std::string body;
    bool alone;
  };
  const Case cases[] = {
      {"one spilled part", File("upfile", "b", big) + "--BnD--", true},
      {"two spilled parts", File("upfile", "b", big) + File("more", "m", big) + "--BnD--", false},
  };
  for (const Case& c : cases) {
    TrickleReader reader(c.body, 65536);
    auto [form, err] = ParseMultipartForm(reader, "BnD", limits);
    ASSERT_FALSE(err) << c.name << ": " << err->Error();
    EXPECT_EQ(form.File("upfile")->Open().Fd() >= 0, c.alone) << c.name;
    EXPECT_EQ(Content(*form.File("upfile")), big) << c.name;
  }
}

// Notes the most bytes the budget held while the body was read.
class PeakReader final : public ostrel::Reader {
 public:
  PeakReader(ostrel::Reader& in, const goutils::dnet::MemoryBudget& budget)
      : in_(in), budget_(budget) {}
  ostrel::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    peak = std::max(peak, budget_.InUse());
    return in_.Read(buf);
  }
  std::int64_t peak = 0;

 private:
  ostrel::Reader& in_;
  const goutils::dnet::MemoryBudget& budget_;
};

TEST(MultipartTest, AFormHoldsLittleMemoryFromTheBudgetAndSpillsTheRest) {
  testutil::TempFolder spool;
  const std::string big(kFormMemory, 'b');
  const std::string small(1000, 's');
  struct Case {
    std::string name;
    std::int64_t budget;
    std::string body;
    std::vector<std::string> kept;     // file fields in memory
    std::vector<std::string> spilled;  // file fields in temporary files
    std::int64_t held;                 // by the parsed form
    std::string error;
  };
  const Case cases[] = {
      {"a part past the form's share is spilled",
       32 << 20,
       File("small", "s", small) + File("big", "b", big) + "--BnD--",
       {"small"},
       {"big"},
       1000,
       ""},
      {"values are held with the form",
       32 << 20,
       Value("v", small) + File("small", "s", small) + "--BnD--",
       {"small"},
       {},
       2000,
       ""},
      {"without room in the budget parts are spilled",
       500,
       File("small", "s", small) + File("tiny", "t", "tiny") + "--BnD--",
       {"tiny"},
       {"small"},
       4,
       ""},
      {"without room in the budget values fail",
       500,
       Value("v", small) + "--BnD--",
       {},
       {},
       0,
       "multipart: no memory left for form values"},
  };
  for (const Case& c : cases) {
    goutils::dnet::MemoryBudget budget(c.budget);
    MultipartLimits limits;
    limits.budget = &budget;
    limits.spool_dir = spool.Dir().string();
    TrickleReader trickle(c.body, 4096);
    PeakReader reader(trickle, budget);
    {
      auto [form, err] = ParseMultipartForm(reader, "BnD", limits);
      EXPECT_LE(reader.peak, kFormMemory + 2000) << c.name;
      if (!c.error.empty()) {
        ASSERT_TRUE(err) << c.name;
        EXPECT_EQ(err->Error(), c.error) << c.name;
      } else {
        ASSERT_FALSE(err) << c.name << ": " << err->Error();
        for (const std::string& f : c.kept)
          EXPECT_FALSE(form.File(f)->Spilled()) << c.name << " " << f;
        for (const std::string& f : c.spilled) {
          EXPECT_TRUE(form.File(f)->Spilled()) << c.name << " " << f;
          EXPECT_EQ(Content(*form.File(f)), f == "big" ? big : small) << c.name;
        }
      }
      EXPECT_EQ(budget.InUse(), c.held) << c.name;
    }
    EXPECT_EQ(budget.InUse(), 0) << c.name << ": given back with the form";
  }
}

// Hands out a body and, once all but its last `tail` bytes are read, runs `hook` once: what a
// form does while its body waits for the rest.
class PausingReader final : public ostrel::Reader {
 public:
  PausingReader(std::string data, std::size_t tail, std::function<void()> hook)
      : data_(std::move(data)), tail_(tail), hook_(std::move(hook)) {}
  ostrel::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t pause = data_.size() - tail_;
    if (pos_ == pause && hook_) std::exchange(hook_, nullptr)();
    const std::size_t end = pos_ < pause ? pause : data_.size();
    const std::size_t n = std::min(buf.size(), end - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, pos_ == data_.size() ? ostrel::ErrEOF() : nullptr};
  }

 private:
  std::string data_;
  std::size_t tail_;
  std::function<void()> hook_;
  std::size_t pos_ = 0;
};

// A form whose body stopped coming keeps its values and file parts in memory: they yield to
// another address's take as any body being received does, the largest first. While its bytes
// keep coming they do not, and the other address is refused; read whole, the form waits on its
// handler alone and yields no more.
TEST(MultipartTest, WhatAStalledFormKeepsInMemoryYieldsToAnotherAddress) {
  testutil::TempFolder spool;
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"a value", Value("v", std::string(400, 'v')) + File("f", "f", "tiny") + "--BnD--"},
      {"a file part", File("f", "f", std::string(400, 'f')) + Value("v", "tiny") + "--BnD--"},
  };
  for (const Case& c : cases) {
    for (const bool stalled : {true, false}) {
      const std::string name = c.name + (stalled ? ", stalled" : ", moving");
      goutils::dnet::MemoryBudget budget(1000);
      int yields = 0;
      MultipartLimits limits;
      limits.budget = &budget;
      limits.peer = goutils::dnet::PeerAddress::Of("10.0.0.1:1");
      limits.spool_dir = spool.Dir().string();
      limits.yield = [&] { ++yields; };
      const auto last = std::chrono::steady_clock::now() -
                        (stalled ? goutils::dnet::ShareHolder::kStalledAfter * 2 : 0s);
      limits.activity = std::make_shared<goutils::dnet::Activity>(last);
      goutils::dnet::BudgetLease other(budget, goutils::dnet::PeerAddress::Of("10.0.0.2:1"));
      goutils::dnet::BudgetLease light(budget, goutils::dnet::PeerAddress::Of("10.0.0.3:1"));
      PausingReader reader(c.body, 7, [&] {
        ASSERT_TRUE(other.GrowTo(480, "other")) << name;
        EXPECT_EQ(light.GrowTo(200, "light"), stalled) << name;
        EXPECT_EQ(yields, stalled ? 1 : 0) << name << ": the form's largest buffer, and only it";
      });
      auto [form, err] = ParseMultipartForm(reader, "BnD", limits);
      ASSERT_FALSE(err) << name << ": " << err->Error();
      goutils::dnet::BudgetLease later(budget, goutils::dnet::PeerAddress::Of("10.0.0.4:1"));
      EXPECT_FALSE(later.GrowTo(400, "later")) << name;
      EXPECT_EQ(yields, stalled ? 1 : 0) << name << ": read whole";
    }
  }
}

TEST(MultipartTest, AFolderThatTakesNoTemporaryFileLeavesSpillsToTheSystemsFolder) {
  testutil::TempFolder spool;
  const std::string big(200000, 'z');
  MultipartLimits limits;
  limits.max_memory = 1000;
  limits.spool_dir = (spool.Dir() / "missing").string();
  TrickleReader reader(File("upfile", "b", big) + "--BnD--", 65536);
  auto [form, err] = ParseMultipartForm(reader, "BnD", limits);
  ASSERT_FALSE(err) << err->Error();
  ASSERT_TRUE(form.File("upfile")->Spilled());
  EXPECT_EQ(Content(*form.File("upfile")), big);
}

TEST(MultipartTest, MalformedOrOversizedBodiesFailAndReleaseTheirFiles) {
  testutil::TempFolder spool;
  const std::string big(5000, 'b');
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"no boundary", "just text", "multipart: no boundary found"},
      {"cut inside a spilled part", File("upfile", "f", big).substr(0, 3000),
       "multipart: unexpected EOF"},
      {"cut before the closing line", File("upfile", "f", big), "multipart: unexpected EOF"},
      {"header too large",
       Part("Content-Disposition: form-data; name=\"" + std::string(300, 'h') + "\"", "x"),
       "multipart: part header too large"},
      {"header line without colon", Part("garbage", "x") + "--BnD--",
       "multipart: malformed MIME header line"},
      {"bad delimiter line", "--BnDx\r\n", "multipart: bad boundary line"},
      {"too many parts", Value("a", "1") + Value("a", "2") + Value("a", "3") + "--BnD--",
       "multipart: too many parts"},
      {"values too large", Value("a", std::string(200, 'v')) + "--BnD--",
       "multipart: message too large"},
      {"body too large", File("upfile", "f", big + big) + "--BnD--",
       "multipart: request body too large"},
  };
  MultipartLimits limits;
  limits.max_memory = 100;
  limits.max_value_bytes = 100;
  limits.max_header_bytes = 256;
  limits.max_parts = 2;
  limits.max_body_bytes = 8000;
  limits.spool_dir = spool.Dir().string();
  for (const Case& c : cases) {
    TrickleReader reader(c.body, 1000);
    auto [form, err] = ParseMultipartForm(reader, "BnD", limits);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Error(), c.error) << c.name;
    EXPECT_EQ(SpoolFds(spool.Dir()), 0u) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(spool.Dir())) << c.name;
  }
  TrickleReader reader(File("upfile", "f", big + big) + "--BnD--", 1000);
  EXPECT_EQ(ParseMultipartForm(reader, "BnD", limits).err, ErrMultipartBodyTooLarge());
}

TEST(MultipartTest, BoundaryComesFromTheFormContentTypeOnly) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc").value, "abc");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; charset=x; boundary=\"a b\"").value, "a b");
  EXPECT_TRUE(MultipartBoundary("application/json").err);
  EXPECT_TRUE(MultipartBoundary("multipart/form-data").err);
  EXPECT_TRUE(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'x')).err);
}

TEST(UploadNameTest, NamesAreCleanedToStayBelowTheRoot) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"../../etc/x", "etc/x"},
      {"a/./b//c", "a/b/c"},
      {"a/../../b", "b"},
      {"/abs/path", "abs/path"},
      {"..", ""},
      {"x/..", ""},
      {"a.txt", "a.txt"},
  };
  for (auto [in, out] : cases)
    EXPECT_EQ(CleanUploadName(in), out) << in;
  EXPECT_EQ(JoinRoot("up", "a.txt"), "up/a.txt") << "the root is a folder";
  EXPECT_EQ(JoinRoot("up/", "a.txt"), "up/a.txt");
  EXPECT_EQ(JoinRoot("", "a.txt"), "a.txt");
}

}  // namespace
}  // namespace plg::plgnet
