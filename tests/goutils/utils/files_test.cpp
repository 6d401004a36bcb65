// File helpers: rotation, copies, sizes, name editing, line reading and MD5 of files, on a
// temporary folder.
#include "goutils/utils/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testutil/files.h"

namespace goutils::utils {
namespace {

namespace fs = std::filesystem;

using testutil::ReadWholeFile;

void WriteWholeFile(const std::string& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

using AppFilesTest = testutil::TempFolderTest;

TEST_F(AppFilesTest, RotateToNumberedCopies) {
  EXPECT_EQ(CheckRotateFile(Path("none.log")), nullptr);
  EXPECT_FALSE(fs::exists(Path("none.log.1")));

  std::string log = Path("run.log");
  WriteWholeFile(log, "current");
  WriteWholeFile(log + ".1", "one");
  WriteWholeFile(log + ".2", "two");
  EXPECT_EQ(CheckRotateFile(log), nullptr);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(ReadWholeFile(log + ".1"), "current");
  EXPECT_EQ(ReadWholeFile(log + ".2"), "one");
  EXPECT_EQ(ReadWholeFile(log + ".3"), "two");

  // The oldest copy, .100, is replaced when .99 exists.
  WriteWholeFile(log, "new");
  WriteWholeFile(log + ".99", "ninety-nine");
  WriteWholeFile(log + ".100", "hundred");
  EXPECT_EQ(CheckRotateFile(log), nullptr);
  EXPECT_EQ(ReadWholeFile(log + ".100"), "ninety-nine");
  EXPECT_EQ(ReadWholeFile(log + ".1"), "new");
}

TEST_F(AppFilesTest, CopyAndSize) {
  std::string text(100000, 'z');
  WriteWholeFile(Path("src"), text);
  auto [n, err] = CopyFile(Path("src"), Path("dst"));
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(n, 100000);
  EXPECT_EQ(ReadWholeFile(Path("dst")), text);
  EXPECT_EQ(FileSize(Path("dst")).value, 100000);

  auto [m, err2] = CopyFile(Path("missing"), Path("dst2"));
  EXPECT_EQ(m, 0);
  EXPECT_EQ(ErrText(err2), "open " + Path("missing") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(Path("dst2")));
  auto [z, err3] = FileSize(Path("missing"));
  EXPECT_EQ(z, 0);
  EXPECT_EQ(ErrText(err3), "stat " + Path("missing") + ": no such file or directory");
}

TEST(AppFiles, HumanFilesizeU) {
  struct Case {
    std::uint64_t size;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {0, "0 B"},
           {1024, "1024 B"},
           {1025, "1.00 KB "},
           {1048577, "1.00 MB "},
           {1048576, "1024.00 KB "},
           {1610612736, "1.50 GB "},
           {1099511627777, "1.00 TB "},
       }) {
    EXPECT_EQ(HumanFilesizeU(c.size), c.want) << c.size;
    EXPECT_EQ(HumanFilesize(static_cast<std::int64_t>(c.size)), c.want) << c.size;
  }
  EXPECT_EQ(HumanFilesize(1536), "1.50 KB ");
  EXPECT_EQ(HumanFilesize(-5), "-5 B");
}

TEST(AppFiles, NameEditing) {
  EXPECT_EQ(DeleteFileNameExt("a/b.c/d"), "a/b.c/d");
  EXPECT_EQ(DeleteFileNameExt("a/b.tar.gz"), "a/b.tar");
  EXPECT_EQ(DeleteFileNameExt(".profile"), "");
  EXPECT_EQ(Split2PathAndFileName("a\\b/c.txt"),
            std::make_pair(std::string("a\\b\\"), std::string("c.txt")));
  EXPECT_EQ(Split2PathAndFileName("x/y/z"), std::make_pair(std::string("x/y/"), std::string("z")));
  EXPECT_EQ(Split2PathAndFileName("z"), std::make_pair(std::string(""), std::string("z")));
  EXPECT_EQ(FileNameAddfix("log/run.txt", "old_", "_1"), "log/old_run_1.txt");
  EXPECT_EQ(FileNameAddfix("run", "", "_2"), "run_2");
  EXPECT_EQ(FileNameAddfix("c:\\logs\\a.b.log", "x", ""), "c:\\logs\\xa.b.log");
}

TEST_F(AppFilesTest, NewFileNameIfExistsThenIncSN) {
  fs::create_directories(Path("data"));
  std::string csv = Path("data/x.csv");
  EXPECT_EQ(NewFileNameIfExistsThenIncSN(csv), csv);
  WriteWholeFile(csv, "");
  WriteWholeFile(Path("data/x.1.csv"), "");
  EXPECT_EQ(NewFileNameIfExistsThenIncSN(csv), Path("data/x.2.csv"));
  WriteWholeFile(Path("data/noext"), "");
  EXPECT_EQ(NewFileNameIfExistsThenIncSN(Path("data/noext")), Path("data/noext.1"));
}

// Hands out its text a few bytes at a time, then an error or the end.
class DripReader : public ostrel::Reader {
 public:
  DripReader(std::string text, ostrel::Error end) : text_(std::move(text)), end_(std::move(end)) {}
  ostrel::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == text_.size()) return {0, end_};
    std::size_t n = std::min({buf.size(), text_.size() - pos_, std::size_t{1000}});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, nullptr};
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
  ostrel::Error end_;
};

struct SeenLine {
  std::int64_t index;
  std::string text;
};

TEST(AppFiles, ReadPerLine) {
  std::vector<SeenLine> seen;
  auto collect = [&](std::int64_t i, std::string_view line) {
    seen.push_back({i, std::string(line)});
    return true;
  };

  ostrel::StringReader three("a\r\nb\nc");  // the last line has no line end
  auto [n, err] = ReadPerLine(three, collect);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(n, 3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].text, "a");
  EXPECT_EQ(seen[1].text, "b");
  EXPECT_EQ(seen[2].text, "c");

  seen.clear();
  ostrel::StringReader stop("a\nb\nc\n");
  auto [k, err2] = ReadPerLine(stop, [&](std::int64_t i, std::string_view line) {
    collect(i, line);
    return i != 1;
  });
  EXPECT_EQ(k, 1);
  EXPECT_EQ(err2, nullptr);
  EXPECT_EQ(seen.size(), 2u);

  // A long line comes in 4096-byte pieces; a "\r\n" on the border is not split.
  seen.clear();
  std::string long_line(4095, 'x');
  DripReader pieces(long_line + "\r\n" + std::string(5000, 'y') + "\nend", ostrel::ErrEOF());
  auto [p, err3] = ReadPerLine(pieces, collect);
  EXPECT_EQ(err3, nullptr);
  ASSERT_EQ(p, 5);
  EXPECT_EQ(seen[0].text, long_line);
  EXPECT_EQ(seen[1].text, "");
  EXPECT_EQ(seen[2].text, std::string(4096, 'y'));
  EXPECT_EQ(seen[3].text, std::string(904, 'y'));
  EXPECT_EQ(seen[4].text, "end");

  ostrel::Error broken = ostrel::NewError("broken");
  DripReader failing("one\ntwo", broken);
  auto [f, err4] = ReadPerLine(failing, [](std::int64_t, std::string_view) { return true; });
  EXPECT_EQ(f, 2);
  EXPECT_EQ(err4, broken);
}

TEST(AppFiles, ReadPerLineEx) {
  std::vector<SeenLine> seen;
  auto collect = [&](std::int64_t i, std::string_view line) {
    seen.push_back({i, std::string(line)});
    return true;
  };
  std::string big(9000, 'q');
  DripReader joined("a\n" + big + "\r\nb", ostrel::ErrEOF());
  auto [n, err] = ReadPerLineEx(joined, collect);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(n, 3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].text, big);
  EXPECT_EQ(seen[2].text, "b");

  // The input ends inside a long line: its pieces are handed over once more, uncounted.
  seen.clear();
  ostrel::Error broken = ostrel::NewError("broken");
  DripReader cut(std::string(4096, 'w'), broken);
  auto [m, err2] = ReadPerLineEx(cut, collect);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(err2, broken);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text.size(), 4096u);

  seen.clear();
  ostrel::StringReader stop("a\nb\n");
  auto [k, err3] = ReadPerLineEx(stop, [&](std::int64_t i, std::string_view line) {
    collect(i, line);
    return false;
  });
  EXPECT_EQ(k, 0);
  EXPECT_EQ(err3, nullptr);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(AppFilesTest, MD5SumFile) {
  WriteWholeFile(Path("empty"), "");
  EXPECT_EQ(MD5SumFile(Path("empty")), "d41d8cd98f00b204e9800998ecf8427e");
  WriteWholeFile(Path("abc"), "abc");
  EXPECT_EQ(MD5SumFile(Path("abc")), "900150983cd24fb0d6963f7d28e17f72");
  // More than one 8192-byte block: the digest of a million "a".
  WriteWholeFile(Path("million"), std::string(1000000, 'a'));
  EXPECT_EQ(MD5SumFile(Path("million")), "7707d6ae4e027c70eea2a935c2296f21");
  EXPECT_EQ(MD5SumFile(Path("nope")), "open " + Path("nope") + ": no such file or directory");
}

}  // namespace
}  // namespace goutils::utils
