// Directory listings written a piece at a time: the names are read first and kept in listing
// order, at most a bound of them, and each entry's size and time are read as its row is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/gohttp/http.h"
#include "goutils/httpfs/dir.h"

namespace goutils::httpfs {

// What the names of one listing may hold (about 58,000 short names, 13,000 of 255 bytes); the
// entries after them in listing order are left out and counted.
inline constexpr std::size_t kListNameBytes = 4u << 20;
// What a name costs beside its bytes: the entry, the slack of the list that holds it and the
// allocator's share.
inline constexpr std::size_t kListEntryCost = 64;
// The body goes out in writes of about this size.
inline constexpr std::size_t kListPieceBytes = 32u << 10;

// The names of a folder in listing order: folders first, then by name in byte order.
class DirNames {
 public:
  struct Entry {
    std::string name;
    bool is_dir = false;
  };

  // Reads the folder, keeping the first entries in listing order that fit `max_bytes`; on a
  // failure, those of the entries read before it that fit, and the error. Entries `hidden`
  // names are passed over as if absent.
  static ostrel::Result<DirNames> Read(const File& dir, std::size_t max_bytes = kListNameBytes,
                                       const EntryFilter& hidden = nullptr);

  const std::vector<Entry>& Entries() const { return entries_; }
  // Entries read but not kept.
  std::int64_t LeftOut() const { return left_out_; }
  // What the kept names cost, counted as kListEntryCost plus the name's bytes each.
  std::size_t Bytes() const { return bytes_; }

 private:
  std::vector<Entry> entries_;
  std::int64_t left_out_ = 0;
  std::size_t bytes_ = 0;
};

// Answers with the listing of the folder `dir` served under `name`: the HTML page, or the JSON
// array when `json`; 500 "Error reading directory" when no entry could be read. Entries
// `hidden` names are left out.
void WriteDirList(gohttp::ResponseWriter& w, const std::string& name, const File& dir, bool json,
                  std::size_t max_bytes = kListNameBytes, const EntryFilter& hidden = nullptr);

}  // namespace goutils::httpfs
