// Listings of large folders: every entry of a folder that fits, the first ones and a count of
// the rest past the bound on names, and a body that leaves in pieces whatever the folder holds.
#include "goutils/httpfs/dir_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "goutils/httpfs/file_handler.h"
#include "ostrel/format.h"
#include "testutil/files.h"

namespace goutils::httpfs {
namespace {

namespace fs = std::filesystem;

// Keeps the body and the largest single write of it.
class PieceRecorder final : public gohttp::ResponseWriter {
 public:
  gohttp::Header& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (code == 0) code = status;
  }
  ostrel::Result<std::size_t> Write(ostrel::ByteView data) override {
    WriteHeader(200);
    body.append(data.view());
    largest = std::max(largest, data.size());
    ++writes;
    return {data.size(), nullptr};
  }
  bool Written() const override { return code != 0; }

  int code = 0;
  std::string body;
  std::size_t largest = 0;
  int writes = 0;

 private:
  gohttp::Header header_;
};

// A write is a piece and at most one row more.
constexpr std::size_t kLargestWrite = kListPieceBytes + 1024;

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

class DirListTest : public testutil::TempFolderTest {
 protected:
  // `files` empty files "f<number>" and `dirs` folders "d<number>"; the names in listing order.
  std::vector<std::string> Fill(int files, int dirs) {
    std::vector<std::string> dir_names, file_names;
    for (int i = 0; i < dirs; ++i) {
      dir_names.push_back(ostrel::Sprintf("d%06d", i));
      fs::create_directory(Dir() / dir_names.back());
    }
    for (int i = 0; i < files; ++i) {
      file_names.push_back(ostrel::Sprintf("f%06d", i));
      const int fd = ::open(Path(file_names.back()).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      EXPECT_GE(fd, 0);
      ::close(fd);
    }
    dir_names.insert(dir_names.end(), file_names.begin(), file_names.end());
    return dir_names;
  }
  std::unique_ptr<File> OpenRoot() {
    auto [f, err] = httpfs::Dir(Path("")).Open("/");
    EXPECT_FALSE(err);
    return std::move(f);
  }
  PieceRecorder Served(std::int64_t listtype) {
    auto files = FileServer(std::make_shared<httpfs::Dir>(Path("")), listtype, nullptr);
    PieceRecorder w;
    gohttp::Request r;
    r.method = "GET";
    r.url.Path = "/";
    files->ServeHTTP(w, r);
    return w;
  }
};

TEST_F(DirListTest, AFolderThatFitsIsListedWholeInPieces) {
  Fill(20000, 3);
  struct Row {
    std::int64_t listtype;
    std::string_view dir_row, file_row, last_row;
  };
  for (const Row& row : {Row{0, "fs-dirrow\"><div class=\"fs-col-xs50 fs-lable-file\"><a href=\"d",
                             "fs-filerow\"><div class=\"fs-col-xs50 fs-lable-file\"><a href=\"f",
                             "f019999</a></div> "},
                         Row{1, "\"type\":0, \"name\":\"d", "\"type\":1, \"name\":\"f",
                             "\"type\":1, \"name\":\"f019999\""}}) {
    SCOPED_TRACE(row.listtype);
    const PieceRecorder w = Served(row.listtype);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(Count(w.body, row.dir_row), 3u);
    EXPECT_EQ(Count(w.body, row.file_row), 20000u);
    EXPECT_LT(w.body.find("d000002"), w.body.find("f000000")) << "folders first";
    EXPECT_LT(w.body.find("f000000"), w.body.find("f000001"));
    EXPECT_NE(w.body.find(row.last_row), std::string::npos);
    EXPECT_EQ(w.body.find("not listed"), std::string::npos);
    EXPECT_LE(w.largest, kLargestWrite);
    EXPECT_GT(w.writes, static_cast<int>(w.body.size() / kLargestWrite));
  }
}

TEST_F(DirListTest, PastTheBoundTheFirstEntriesAreListedAndTheRestCounted) {
  const std::vector<std::string> all = Fill(3000, 5);
  constexpr std::size_t kBound = 50u << 10;
  auto [names, err] = DirNames::Read(*OpenRoot(), kBound);
  ASSERT_FALSE(err);
  const auto& kept = names.Entries();
  EXPECT_LE(names.Bytes(), kBound);
  EXPECT_GT(names.Bytes(), kBound - kListEntryCost - 16) << "the bound is used up";
  ASSERT_GT(kept.size(), 5u);
  ASSERT_LT(kept.size(), all.size());
  EXPECT_EQ(names.LeftOut(), static_cast<std::int64_t>(all.size() - kept.size()));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i].name, all[i]) << i;
    EXPECT_EQ(kept[i].is_dir, i < 5) << i;
  }
  const std::string left = ostrel::Sprintf("%d more entries not listed", names.LeftOut());
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "html");
    PieceRecorder w;
    WriteDirList(w, "/", *OpenRoot(), json, kBound);
    EXPECT_NE(w.body.find(all[kept.size() - 1]), std::string::npos) << "the last kept";
    EXPECT_EQ(w.body.find(all[kept.size()]), std::string::npos) << "the first left out";
    EXPECT_TRUE(w.body.ends_with(
        json ? ostrel::Sprintf(",{\"url\":\"\", \"type\":2, \"name\":\"%s\", \"leftout\":%d}]",
                               left, names.LeftOut())
             : "<div class=\"fs-row fs-leftout\">" + left + "</div></pre></body>\n"))
        << w.body.substr(w.body.size() - 200);
  }
}

// Entries the served tree hides are passed over: neither listed nor counted among those left
// out past the bound, whichever the listing.
TEST_F(DirListTest, HiddenEntriesAreNeitherListedNorCounted) {
  const std::vector<std::string> all = Fill(3000, 8);
  const auto hidden = [](std::string_view name, bool) { return name.ends_with('7'); };
  std::vector<std::string> shown;
  for (const std::string& name : all) {
    if (!hidden(name, false)) shown.push_back(name);
  }
  constexpr std::size_t kBound = 50u << 10;
  auto [names, err] = DirNames::Read(*OpenRoot(), kBound, hidden);
  ASSERT_FALSE(err);
  const auto& kept = names.Entries();
  ASSERT_GT(kept.size(), 8u);
  ASSERT_LT(kept.size(), shown.size());
  EXPECT_EQ(names.LeftOut(), static_cast<std::int64_t>(shown.size() - kept.size()));
  for (std::size_t i = 0; i < kept.size(); ++i)
    ASSERT_EQ(kept[i].name, shown[i]) << i;

  auto root = std::make_shared<httpfs::Dir>(Path(""), nullptr, LinksOut::kRefused,
                                            [&](int) -> EntryFilter { return hidden; });
  for (const std::int64_t listtype : {0, 1}) {
    auto files = FileServer(root, listtype, nullptr);
    PieceRecorder w;
    gohttp::Request r;
    r.method = "GET";
    r.url.Path = "/";
    files->ServeHTTP(w, r);
    EXPECT_EQ(w.code, 200);
    EXPECT_NE(w.body.find("f002996"), std::string::npos) << listtype;
    EXPECT_EQ(w.body.find("f002997"), std::string::npos) << listtype;
    EXPECT_NE(w.body.find("d000006"), std::string::npos) << listtype;
    EXPECT_EQ(w.body.find("d000007"), std::string::npos) << listtype;
  }
}

// What one listing of a folder of a hundred thousand entries holds: its names within their
// bound, and a piece of the body at a time.
TEST_F(DirListTest, AHundredThousandEntriesCostABoundedListing) {
  Fill(100000, 0);
  auto [names, err] = DirNames::Read(*OpenRoot());
  ASSERT_FALSE(err);
  EXPECT_LE(names.Bytes(), kListNameBytes);
  EXPECT_GT(names.LeftOut(), 0);
  EXPECT_EQ(names.LeftOut() + static_cast<std::int64_t>(names.Entries().size()), 100000);
  const PieceRecorder w = Served(0);
  EXPECT_EQ(Count(w.body, "fs-filerow"), names.Entries().size());
  EXPECT_NE(w.body.find(ostrel::Sprintf("%d more entries not listed", names.LeftOut())),
            std::string::npos);
  EXPECT_LE(w.largest, kLargestWrite);
}

}  // namespace
}  // namespace goutils::httpfs
