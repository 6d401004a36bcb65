// Path helpers on a table of examples, and the existence, folder and reader helpers
// against a temporary folder.
#include "ostrel/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testutil/files.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(Files, PathNames) {
  struct Case {
    std::string name, path, base, stem;
  };
  std::vector<Case> cases = {
      {"a\\b\\c.txt", "a/b", "c.txt", "c"},
      {"c.txt", ".", "c.txt", "c"},
      {"/c.txt", "/", "c.txt", "c"},
      {"a/b/", "a/b", "b", "b"},
      {"", ".", ".", ""},
      {"///", "/", "/", "/"},
      {"/x/y/prog.exe", "/x/y", "prog.exe", "prog"},
      {"/x/.rc", "/x", ".rc", ""},
      {"a//b/./c/../d.tar.gz", "a/b", "d.tar.gz", "d.tar"},
      {"../../x", "../..", "x", "x"},
      {"a\\b/", "a/b", "b", "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractFilePath(c.name), c.path) << c.name;
    EXPECT_EQ(PathBase(c.name), c.base) << c.name;
    EXPECT_EQ(ExtractFileNameWithOutPathAndExt(c.name), c.stem) << c.name;
  }
  EXPECT_EQ(CleanPath("/../a/./b//"), "/a/b");
  EXPECT_EQ(CleanPath("a/../.."), "..");
}

TEST(Files, ProgramFolder) {
  std::string dir = GetCurrentDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir[0], '/');
  EXPECT_TRUE(FileIsExists(dir + "/" + PathBase(ProgramPath())));
  EXPECT_EQ(GetExecuteFileDirectory(), dir);
}

using FilesInTempDir = testutil::TempFolderTest;

TEST_F(FilesInTempDir, ExistenceAndFolders) {
  EXPECT_EQ(PathExists(Path("none")).value, false);
  EXPECT_EQ(PathExists(Path("none")).err, nullptr);
  EXPECT_FALSE(FileIsExists(Path("none")));

  EXPECT_TRUE(ForceCreatePath(Path("a/b/c")));
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  EXPECT_TRUE(ForceCreatePath(Path("a/b/c")));  // already there
  EXPECT_TRUE(PathExists(Path("a/b")).value);

  std::ofstream(Path("file")) << "x";
  EXPECT_FALSE(ForceCreatePath(Path("file")));  // a file, not a folder
  auto [exists, err] = PathExists(Path("file/sub"));
  EXPECT_FALSE(exists);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "stat " + Path("file/sub") + ": not a directory");

  EXPECT_EQ(ForceCreateFilePath(Path("x/y/z.log")), nullptr);
  EXPECT_TRUE(fs::is_directory(Path("x/y")));
  EXPECT_FALSE(fs::exists(Path("x/y/z.log")));
  Error bad = ForceCreateFilePath(Path("file/q/z.log"));
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->Error(), "mkdir " + Path("file") + ": not a directory");
}

// A reader that hands out its text in small pieces and then an error or the end.
class PieceReader : public Reader {
 public:
  PieceReader(std::string text, Error end) : text_(std::move(text)), end_(std::move(end)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::size_t n = std::min({buf.size(), text_.size() - pos_, std::size_t{700}});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    // The last bytes come together with the end report.
    return {n, pos_ == text_.size() ? end_ : nullptr};
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
  Error end_;
};

TEST_F(FilesInTempDir, NewFileFromReader) {
  std::string text(3000, 'x');
  text += "tail";
  PieceReader ok(text, ErrEOF());
  auto [n, err] = NewFileFromReader(Path("copy"), ok);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(n, 3004);
  EXPECT_EQ(testutil::ReadWholeFile(Path("copy")), text);
  struct stat st;
  ASSERT_EQ(::stat(Path("copy").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0666 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  Error broken = NewError("broken pipe");
  PieceReader bad("abcdef", broken);
  auto [m, err2] = NewFileFromReader(Path("copy"), bad);
  EXPECT_EQ(err2, broken);
  EXPECT_EQ(m, 6);

  StringReader empty("");
  auto [z, err3] = NewFileFromReader(Path("no/such/dir"), empty);
  EXPECT_EQ(z, 0);
  ASSERT_NE(err3, nullptr);
  EXPECT_EQ(err3->Error(), "open " + Path("no/such/dir") + ": no such file or directory");
}

}  // namespace
}  // namespace ostrel
