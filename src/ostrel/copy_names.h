// The names that copying tools give a file's copies, taken back to the original's name: what
// makes a copy of one of the host's files the host's by its name, in any folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Forms kept of one name at most; a name that takes more steps to reduce is cut short.
inline constexpr std::size_t kCopyNameForms = 32;

// The forms a name takes as what copying tools add is taken off, one addition at a time, in
// small letters: the name itself first, the original's name last.
struct CopyNameForms {
  std::vector<std::string> forms;
  bool cut = false;  // it had more additions than kCopyNameForms forms hold
  const std::string& Original() const { return forms.back(); }
};

// What is taken off, at either end of the name or of its stem (the name before its last
// extension), until nothing more is: a leading ".", ".#", "#...#", ".~lock....#", "~$",
// "Copy of " and "Copy (n) of "; a trailing "~", ".~n~", ".un~", ",v", "-", ".kate-swp",
// "___jb_tmp___" and "___jb_old___"; " (n)", " (copy)", " (copy n)" and " - Copy"; a merge
// tool's "_BACKUP_n", "_BASE_n", "_LOCAL_n" and "_REMOTE_n"; after ".", "_", "-" or " ", a
// number or date ("1", "20261217", "2026-12-17") or a copy word, numbered or not ("bak",
// "backup", "old", "orig", "prev", "copy", "default", "save", "tmp", "part", "crdownload",
// "pacnew", "rpmnew", "dpkg-old", "swp", ...); after ".", a compression or archive extension
// ("gz", "zip", "tar", "7z", ...); of a name that starts with ".", a swap file's ".s??" and a
// transfer's ".XXXXXX" of six letters and digits. No step leaves an empty name, "." or "..".
CopyNameForms ReduceCopyName(std::string_view name);

// The original's name alone: the last of the forms.
std::string OriginalName(std::string_view name);

// Whether a browser saving the file as text adds ".txt" to its name: its extension names no
// type the browser knows (so for "webctrl.password", not for "appvars.json").
bool SavedAsTextAddsTxt(std::string_view name);

}  // namespace ostrel
