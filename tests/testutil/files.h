// Files in tests: a fresh temporary folder per test, removed with its content afterwards,
// and reading a whole file back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace testutil {

// A new, empty folder under the test run's temporary folder, with a name no other test or
// process shares; removed with everything in it when the object goes.
class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "pex") {
    std::string tmpl = (std::filesystem::path(testing::TempDir()) / prefix).string() + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl;
    dir_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;  // best effort: a test may have removed it already
    std::filesystem::remove_all(dir_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  // The path of `name` inside the folder.
  std::string Path(std::string_view name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

// A fixture whose every test gets its own TempFolder.
class TempFolderTest : public testing::Test {
 protected:
  const std::filesystem::path& Dir() const { return tmp_.Dir(); }
  std::string Path(std::string_view name) const { return tmp_.Path(name); }

  TempFolder tmp_;
};

// The file's bytes; empty when it cannot be read.
inline std::string ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testutil
