// CacheFile: a file opened for appending with a write buffer of its own size, the file
// under the log writers; the host's file by its identity while open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/error.h"
#include "ostrel/host_paths.h"

namespace ostrel {

class CacheFile {
 public:
  CacheFile() = default;
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;
  ~CacheFile() { (void)Close(); }  // a destructor has nobody to report to

  // Opens (creating it with permissions 0664) the file for appending, with a buffer of
  // cachesize bytes (4096 when 0 or less). An open file is closed first.
  Error Open(const std::string& filename, std::int64_t cachesize);
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& FileName() const { return filename_; }
  // Bytes accepted by Write since Open.
  std::int64_t FileSize() const { return filesize_; }

  // Buffers the bytes, writing the buffer out first when they do not fit. Bytes that cannot
  // be written are dropped with the error, so one failure never blocks later writes.
  Error Write(std::string_view data);
  Error Flush();
  // Flushes (its error is ignored) and closes; always succeeds, also when never opened.
  Error Close();

 private:
  Error WriteOut(const char* data, std::size_t size);

  std::string filename_;
  int fd_ = -1;
  HostFileHold held_;  // no file server serves it, under any name
  std::string buf_;
  std::int64_t cachesize_ = 0;
  std::int64_t filesize_ = 0;
};

}  // namespace ostrel
