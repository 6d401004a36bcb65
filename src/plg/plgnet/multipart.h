// A streaming multipart/form-data parser: bounded part headers, part count and body size;
// file parts past the form's small share of memory go to one unnamed file of the form that
// vanishes when closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "goutils/dnet/memory_budget.h"
#include "ostrel/error.h"
#include "ostrel/io.h"

namespace plg::plgnet {

// File part bytes one form keeps in memory at most, whatever max_memory allows: a peer's
// form holds little, and a large part costs a file instead.
inline constexpr std::int64_t kFormMemory = 1 << 20;

struct MultipartLimits {
  // File part bytes kept in memory, all parts together (up to kFormMemory); a part that does
  // not fit is spilled.
  std::int64_t max_memory = 209715200;
  // Bytes of the non-file values, all together.
  std::int64_t max_value_bytes = 10 << 20;
  // Where the bytes kept in memory are held from: a file part without room there is spilled,
  // a value without room fails the form.
  goutils::dnet::MemoryBudget* budget = &goutils::dnet::PeerMemoryBudget();
  // Whose bytes they are: the client holds at most its share of the budget.
  goutils::dnet::PeerAddress peer;
  // How the bytes kept in memory give way when a lighter address needs the room, as a body
  // being received does (the request's connection closes, and the form fails); none: they
  // never yield. Any thread, never waits.
  std::function<void()> yield;
  // When the body's bytes last came: within the client's share only a form whose body stopped
  // coming yields.
  std::shared_ptr<const goutils::dnet::Activity> activity;
  // One part's header block.
  std::size_t max_header_bytes = 16 << 10;
  int max_parts = 1000;
  // The whole body; 0 means no limit of the parser's own.
  std::int64_t max_body_bytes = 0;
  // Folder of the temporary file; empty, or a folder that takes none, means the system's.
  std::string spool_dir;
  // The fields whose first file part the handler reads: any other file part is read past and
  // kept neither in memory nor on disk. Empty: every file part is kept.
  std::vector<std::string> file_fields;
};

// The error of a body beyond max_body_bytes; compared by identity.
const ostrel::Error& ErrMultipartBodyTooLarge();

// The unnamed temporary file that the spilled file parts of one form share, one after
// another: a form holds one descriptor however many parts it spills.
class SpoolFile;

// A file part opened for reading: its bytes in memory (valid while the part lives), or its
// range of the form's temporary file (which the reader keeps open).
class PartReader {
 public:
  PartReader() = default;
  explicit PartReader(std::string_view data) : data_(data) {}
  PartReader(std::shared_ptr<const SpoolFile> spool, std::int64_t offset, std::int64_t size)
      : spool_(std::move(spool)), offset_(offset), size_(size) {}

  // Copies the content to an open file; the bytes written.
  ostrel::Result<std::int64_t> CopyTo(int out_fd) const;
  // The temporary file when the part is all it holds, so that it may be named in place; -1
  // for a part in memory or one that shares its file.
  int Fd() const;

 private:
  std::string_view data_;
  std::shared_ptr<const SpoolFile> spool_;
  std::int64_t offset_ = 0;
  std::int64_t size_ = 0;
};

// One file part, in memory or in a range of the form's temporary file.
class FilePart {
 public:
  // Appends bytes, spilling to the form's temporary file (opened by the first part that
  // spills) once `room` (the form's memory for file parts) or the limits' budget runs out.
  ostrel::Error Append(std::string_view data, std::int64_t& room, const MultipartLimits& limits,
                       std::shared_ptr<SpoolFile>& spool);
  // Opens the content for reading; takes no descriptor.
  PartReader Open() const;
  bool Spilled() const { return spool_ != nullptr; }
  // The body is all read: what the part keeps in memory no longer yields.
  void Keep() { held_.SetRank(goutils::dnet::ShareHolder::kNever); }

  std::string field;
  std::string filename;
  std::string content_type;
  std::int64_t size = 0;

 private:
  std::string data_;
  goutils::dnet::BudgetLease held_;
  std::shared_ptr<SpoolFile> spool_;
  std::int64_t offset_ = 0;  // where the part begins in the spool
};

struct MultipartForm {
  // Values in arrival order, one pair per value part.
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<FilePart> files;
  // The budget the values' bytes are held from.
  goutils::dnet::BudgetLease values_held;

  // The first file part of the field, null when there is none.
  const FilePart* File(std::string_view field) const;
  // Every value of the field, in order.
  std::vector<std::string> Values(std::string_view field) const;
  bool HasValue(std::string_view field) const;
};

// The boundary parameter of a multipart/form-data content type.
ostrel::Result<std::string> MultipartBoundary(std::string_view content_type);

ostrel::Result<MultipartForm> ParseMultipartForm(ostrel::Reader& body, std::string_view boundary,
                                                 const MultipartLimits& limits);

}  // namespace plg::plgnet
