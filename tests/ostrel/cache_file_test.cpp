// CacheFile: appends through its buffer, pieces larger than the buffer, and closing.
#include "ostrel/cache_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testutil/files.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class CacheFileTest : public testutil::TempFolderTest {
 protected:
  std::string Read(const std::string& name) const { return testutil::ReadWholeFile(Path(name)); }
};

TEST_F(CacheFileTest, BuffersUntilFullOrFlushed) {
  { std::ofstream(Dir() / "a.log") << "old\n"; }
  CacheFile f;
  ASSERT_EQ(f.Open(Path("a.log"), 8), nullptr);
  EXPECT_EQ(f.Write("12345"), nullptr);
  EXPECT_EQ(Read("a.log"), "old\n");    // still in the buffer
  EXPECT_EQ(f.Write("6789"), nullptr);  // does not fit: the first piece goes out
  EXPECT_EQ(Read("a.log"), "old\n12345");
  EXPECT_EQ(f.Write("a piece longer than the buffer"), nullptr);
  EXPECT_EQ(Read("a.log"), "old\n123456789a piece longer than the buffer");
  EXPECT_EQ(f.Write("z"), nullptr);
  EXPECT_EQ(f.Flush(), nullptr);
  EXPECT_EQ(Read("a.log"), "old\n123456789a piece longer than the bufferz");
  EXPECT_EQ(f.FileSize(), 40);

  struct stat st {};
  ASSERT_EQ(::stat(Path("a.log").c_str(), &st), 0);
  ASSERT_EQ(f.Open(Path("b.log"), 0), nullptr);  // closes a.log first
  EXPECT_EQ(f.Write("tail"), nullptr);
  EXPECT_EQ(f.Close(), nullptr);
  EXPECT_EQ(Read("b.log"), "tail");
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.Close(), nullptr);
  EXPECT_NE(f.Write("x"), nullptr);
}

TEST_F(CacheFileTest, NewFilesAre0664AndErrorsNameTheFile) {
  mode_t old = ::umask(0);
  CacheFile f;
  Error err = f.Open(Path("a.log"), 0);
  ::umask(old);
  ASSERT_EQ(err, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(Path("a.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);

  CacheFile never;
  EXPECT_EQ(never.Close(), nullptr);
  err = never.Open(Path("missing/a.log"), 0);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "open " + Path("missing/a.log") + ": no such file or directory");
}

}  // namespace
}  // namespace ostrel
