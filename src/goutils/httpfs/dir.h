// The served tree of the file service: a directory whose files are opened by slash-separated
// names that can never resolve outside it, and the open files with their information and
// directory entries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/error.h"
#include "ostrel/time.h"

namespace goutils::httpfs {

// The extended attribute that marks a file a stranger stored.
inline constexpr const char* kStrangersAttr = "user.pexhost.stranger";

// The marks of a file a stranger stored, each kept with the file through renames, other names
// and restarts, and each enough alone: the attribute kStrangersAttr, which a chmod leaves and
// copies that keep attributes keep (cp -a, rsync -X, tar --xattrs); and the sticky bit, which
// means nothing on a Linux file, is kept by copies that keep modes (cp -p, rsync -a, tar),
// and is the only mark of files stored by earlier versions.
struct StrangersMarks {
  bool attr = false;
  bool sticky = false;
  bool Any() const { return attr || sticky; }
  bool Both() const { return attr && sticky; }
};

// An entry as the file system reports it (a symbolic link is reported as itself).
struct FileInfo {
  std::string name;
  bool is_dir = false;
  std::int64_t size = 0;
  ostrel::Time mod_time;
  // Those of a file a stranger stored (MarkStrangersFile), read by File::Stat: served, it runs
  // no script.
  StrangersMarks marks{};
  // The file's identity (File::Stat).
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

// Marks an open file as a stranger's for as long as it exists, whoever serves it later: the
// attribute and the sticky bit, each where the file system keeps it. Fails when it keeps
// neither, so an unmarked stranger's file is never stored. `name` names the file in errors.
ostrel::Error MarkStrangersFile(int fd, const std::string& name);

// Which of a stranger's marks files made in a folder keep.
struct MarksKept {
  bool attr = true;
  bool sticky = true;
};
// What files made in the folder keep (a missing folder is judged by the nearest folder above
// it, where it will be made); both when no file can be made there to tell, as storing then
// fails on its own. Leaves nothing behind.
MarksKept StrangersMarksKeptIn(const std::string& folder);

// Whether a listing leaves an entry of its folder out, by its name and whether it is a folder.
using EntryFilter = std::function<bool(std::string_view name, bool is_dir)>;

class File {
 public:
  explicit File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  ostrel::Result<FileInfo> Stat() const;
  // Each entry of a folder with whether it is a folder (a symbolic link counts as itself), in
  // the file system's order; on a failure, the entries before it were given.
  using EntryFunc = std::function<void(std::string_view name, bool is_dir)>;
  ostrel::Error ForEachEntry(const EntryFunc& each) const;
  // The information of an entry of a folder, read now (a symbolic link as itself).
  ostrel::Result<FileInfo> StatEntry(const std::string& name) const;
  // Reads at an offset; 0 bytes at the end.
  ostrel::Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) const;
  int Descriptor() const { return fd_; }

 private:
  int fd_;
  std::string name_;
};

// Whether symbolic links in the tree may lead out of it.
enum class LinksOut : bool { kRefused, kFollowed };

class Dir {
 public:
  // Whether an opened file or folder must not be read (it answers as a file one may not read).
  using RefuseFunc = std::function<bool(int fd)>;
  // The entries of an opened folder that its listing leaves out.
  using HideFunc = std::function<EntryFilter(int dirfd)>;

  explicit Dir(std::string root, RefuseFunc refuse = nullptr,
               LinksOut links_out = LinksOut::kRefused, HideFunc hide = nullptr)
      : root_(std::move(root)),
        refuse_(std::move(refuse)),
        links_out_(links_out),
        hide_(std::move(hide)) {}
  const std::string& Root() const { return root_; }

  // Opens a name such as "/a/b.txt" (the leading slash optional) below the root. Names that
  // hold NUL or a ".." element, symbolic links that lead out of the root (unless followed),
  // and what the refusal names, are refused with a permission error.
  ostrel::Result<std::unique_ptr<File>> Open(std::string_view name) const;
  // What the listing of an opened folder leaves out; null when it lists every entry.
  EntryFilter Hidden(const File& dir) const {
    return hide_ ? hide_(dir.Descriptor()) : EntryFilter();
  }

 private:
  std::string root_;
  RefuseFunc refuse_;
  LinksOut links_out_;
  HideFunc hide_;
};

}  // namespace goutils::httpfs
