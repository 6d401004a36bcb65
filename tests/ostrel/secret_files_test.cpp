// The host's secret files: found by device and inode after opening (links and other names
// included), by name in their folder before they exist, and by the database name patterns.
#include "ostrel/secret_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testutil/files.h"

namespace ostrel {
namespace {

class SecretFilesTest : public testutil::TempFolderTest {
 protected:
  bool SecretPath(const std::string& name) {
    const int fd = ::open(Path(name).c_str(), O_PATH | O_CLOEXEC);
    EXPECT_GE(fd, 0) << name;
    const bool secret = IsSecretFile(fd);
    ::close(fd);
    return secret;
  }
  bool SecretEntry(const std::string& dir, const std::string& name) {
    const int fd = ::open(Path(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << dir;
    const bool secret = IsSecretEntry(fd, name);
    ::close(fd);
    return secret;
  }
};

TEST_F(SecretFilesTest, FilesAreKnownByInodeAndByName) {
  std::filesystem::create_directories(Dir() / "conf");
  std::filesystem::create_directories(Dir() / "data");
  std::ofstream(Path("conf/site.password")) << "pw";
  std::ofstream(Path("conf/other.txt")) << "x";
  AddSecretFile(Path("conf/site.password"));
  AddSecretFile(Path("conf/later.json"));
  AddSecretFilePattern(Path("data"), "", ".db");
  std::filesystem::create_symlink(Path("conf/site.password"), Path("alias"));
  ASSERT_EQ(::link(Path("conf/site.password").c_str(), Path("hard").c_str()), 0);
  for (const char* name : {"data/a.db", "data/a.db-wal", "data/x.txt"})
    std::ofstream(Path(name)) << "d";

  EXPECT_TRUE(SecretPath("conf/site.password"));
  EXPECT_TRUE(SecretPath("alias")) << "a link resolves to the secret";
  EXPECT_TRUE(SecretPath("hard")) << "another name of the same inode";
  EXPECT_TRUE(SecretPath("data/a.db"));
  EXPECT_TRUE(SecretPath("data/a.db-wal"));
  EXPECT_FALSE(SecretPath("data/x.txt"));
  EXPECT_FALSE(SecretPath("conf/other.txt"));

  EXPECT_TRUE(SecretEntry("conf", "later.json")) << "a name registered before it exists";
  EXPECT_TRUE(SecretEntry("conf", "site.password"));
  EXPECT_TRUE(SecretEntry(".", "hard"));
  EXPECT_TRUE(SecretEntry("data", "new.db"));
  EXPECT_FALSE(SecretEntry("conf", "free.json"));
  EXPECT_FALSE(SecretEntry(".", "later.json")) << "the same name in another folder";
}

}  // namespace
}  // namespace ostrel
