// The reduction of a copy's name to its original's, one addition of a copying tool at a time,
// the outermost first.
#include "ostrel/copy_names.h"

#include <algorithm>
#include <unordered_set>

#include "ostrel/unicode.h"

namespace ostrel {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

// A number, or a date and time as dated copies write them ("20261217", "2026-12-17",
// "2026-12-17t10:30:00").
bool IsNumberOrDate(std::string_view s) {
  return !s.empty() && IsDigit(s.front()) && std::all_of(s.begin(), s.end(), [](char c) {
    return IsDigit(c) || c == '-' || c == '_' || c == ':' || c == 't';
  });
}

// What editors, backups, downloads, patches and package managers put after a copy's name.
constexpr std::string_view kCopyWords[] = {
    "bak",        "backup",   "bk",       "bkp",      "bck",     "old",     "orig",   "original",
    "prev",       "previous", "copy",     "default",  "dist",    "save",    "saved",  "sav",
    "tmp",        "temp",     "new",      "rej",      "swp",     "swo",     "part",   "partial",
    "crdownload", "download", "filepart", "pacnew",   "pacsave", "pacorig", "rpmnew", "rpmsave",
    "rpmorig",    "ucf-old",  "ucf-new",  "ucf-dist",
};

// A copy word, numbered or not ("bak", "bak2"), and the package manager's "dpkg-<word>".
bool IsCopyWord(std::string_view s) {
  static const std::unordered_set<std::string_view> words(std::begin(kCopyWords),
                                                          std::end(kCopyWords));
  while (!s.empty() && IsDigit(s.back()))
    s.remove_suffix(1);
  if (s.size() > 5 && s.starts_with("dpkg-")) {
    return std::all_of(s.begin() + 5, s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  }
  // Most extensions start with a letter no copy word starts with: no hash for them.
  return s.size() >= 2 && s.size() <= 10 &&
         std::string_view("bcdfnoprstu").find(s.front()) != std::string_view::npos &&
         words.contains(s);
}

constexpr std::string_view kArchives[] = {
    "gz", "gzip", "bz2", "bz",  "xz",  "lz",  "lz4", "lzma", "lzo", "zst", "zstd", "z",
    "br", "zip",  "7z",  "rar", "tar", "tgz", "tbz", "tbz2", "txz", "tlz", "tzst", "cpio",
};

bool IsArchive(std::string_view s) {
  static const std::unordered_set<std::string_view> archives(std::begin(kArchives),
                                                             std::end(kArchives));
  return !s.empty() && s.size() <= 4 &&
         std::string_view("bcglrtxz7").find(s.front()) != std::string_view::npos &&
         archives.contains(s);
}

// A swap file's extension: "s" and two small letters, from ".swp" down to ".saa".
bool IsSwapExtension(std::string_view s) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  return s.size() == 3 && s[0] == 's' && lower(s[1]) && lower(s[2]);
}

constexpr std::size_t kNone = std::string_view::npos;

// Where a copying tool's addition at the end of `t` (a whole name, or a stem when not `whole`)
// starts; kNone when it ends with none.
std::size_t TailStart(std::string_view t, bool whole) {
  // " (2)", " (copy)", " (copy 2)" of file managers and downloads.
  if (t.ends_with(')')) {
    const std::size_t open = t.rfind('(');
    if (open != kNone && open > 0) {
      std::string_view inner = t.substr(open + 1, t.size() - open - 2);
      if (inner.starts_with("copy")) {
        inner.remove_prefix(4);
        if (inner.starts_with(' ')) inner.remove_prefix(1);
        if (inner.empty()) inner = "0";
      }
      if (IsDigits(inner)) return t[open - 1] == ' ' ? open - 1 : open;
    }
  }
  if (t.size() > 7 && t.ends_with(" - copy")) return t.size() - 7;
  // A merge tool's "<stem>_BACKUP_1234".
  if (const std::size_t last = t.rfind('_'); last != kNone && IsDigits(t.substr(last + 1))) {
    for (std::string_view side : {"_backup", "_base", "_local", "_remote"}) {
      const std::string_view head = t.substr(0, last);
      if (head.size() > side.size() && head.ends_with(side)) return last - side.size();
    }
  }
  // The last extension as a whole ("dpkg-old", "2026-12-17").
  if (const std::size_t dot = t.rfind('.'); dot != kNone && dot > 0) {
    const std::string_view ext = t.substr(dot + 1);
    if (IsCopyWord(ext) || IsNumberOrDate(ext)) return dot;
    if (whole && (IsArchive(ext) || (t.front() == '.' && IsSwapExtension(ext)))) return dot;
  }
  // What follows the last separator.
  if (const std::size_t sep = t.find_last_of("._- "); sep != kNone && sep > 0 && t[sep] != '.') {
    const std::string_view word = t.substr(sep + 1);
    if (IsCopyWord(word) || IsNumberOrDate(word)) return sep;
  }
  return kNone;
}

// Takes `count` bytes off `s` from `from`, unless nothing would be left but "", "." or "..".
bool Erase(std::string& s, std::size_t from, std::size_t count) {
  const std::size_t left = s.size() - count;
  if (left == 0) return false;
  if (left <= 2) {
    const std::string next = s.substr(0, from) + s.substr(from + count);
    if (next == "." || next == "..") return false;
  }
  s.erase(from, count);
  return true;
}
// Takes `left` bytes off its start and `right` off its end, as above.
bool Trim(std::string& s, std::size_t left, std::size_t right) {
  const std::size_t keep = s.size() - left - right;
  if (keep == 0 || (keep <= 2 && s.compare(left, keep, std::string_view("..", keep)) == 0))
    return false;
  s.erase(s.size() - right);
  s.erase(0, left);
  return true;
}

// Small letters; names in ASCII, most of them, without decoding.
std::string Lower(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; }))
    return ToLower(name);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Takes one addition off `s`, at its end, then its stem's end, then its start; false when it
// has none.
bool TakeOne(std::string& s) {
  for (std::string_view suffix : {".un~", ".kate-swp", "___jb_tmp___", "___jb_old___", ",v"}) {
    if (s.ends_with(suffix)) return Trim(s, 0, suffix.size());
  }
  if (s.ends_with('~')) {
    const std::size_t mark = s.rfind(".~");
    if (mark != kNone && mark > 0 &&
        IsDigits(std::string_view(s).substr(mark + 2, s.size() - mark - 3))) {
      return Trim(s, 0, s.size() - mark);
    }
    return Trim(s, 0, 1);
  }
  if (s.ends_with('-')) return Trim(s, 0, 1);
  if (const std::size_t at = TailStart(s, true); at != kNone) return Trim(s, 0, s.size() - at);
  if (const std::size_t dot = s.rfind('.'); dot != kNone && dot > 0) {
    if (const std::size_t at = TailStart(std::string_view(s).substr(0, dot), false); at != kNone)
      return Erase(s, at, dot - at);
  }
  if (s.starts_with("copy of ")) return Trim(s, 8, 0);
  if (s.starts_with("copy (")) {
    const std::size_t close = s.find(") of ");
    if (close != kNone && IsDigits(std::string_view(s).substr(6, close - 6)))
      return Trim(s, close + 5, 0);
  }
  if (s.starts_with(".~lock.") && s.ends_with('#')) return Trim(s, 7, 1);
  if (s.starts_with('#') && s.ends_with('#') && s.size() > 1) return Trim(s, 1, 1);
  if (s.starts_with(".#") || s.starts_with("~$")) return Trim(s, 2, 0);
  if (s.starts_with('.')) return Trim(s, 1, 0);
  return false;
}

}  // namespace

CopyNameForms ReduceCopyName(std::string_view name) {
  CopyNameForms out;
  out.forms.reserve(4);
  std::string s = Lower(name);
  for (;;) {
    if (out.forms.size() == kCopyNameForms) {
      out.cut = true;
      break;
    }
    out.forms.push_back(s);
    if (!TakeOne(s)) break;
  }
  return out;
}

std::string OriginalName(std::string_view name) {
  return ReduceCopyName(name).Original();
}

bool SavedAsTextAddsTxt(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == kNone || dot == 0) return true;
  const std::string ext = ToLower(name.substr(dot + 1));
  for (std::string_view known :
       {"txt", "text", "json", "xml", "html", "htm", "csv", "md", "js", "css"}) {
    if (ext == known) return false;
  }
  return true;
}

}  // namespace ostrel
