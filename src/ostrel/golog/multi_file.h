// The process-wide registry of cached log file writers, closed at the very end of the
// process. Only the close path is built: nothing in the system adds a writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ostrel/cache_file.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"

namespace ostrel::golog {

class SingleCacheFileWriter {
 public:
  // sessionid: the key of the writer's periodic item in the default patrol task and of its
  // fixed group in the default group task executor.
  SingleCacheFileWriter(std::string sessionid, std::unique_ptr<CacheFile> cachefile)
      : sessionid_(std::move(sessionid)), cachefile_(std::move(cachefile)) {}
  SingleCacheFileWriter(const SingleCacheFileWriter&) = delete;
  SingleCacheFileWriter& operator=(const SingleCacheFileWriter&) = delete;

  // Removes the periodic item and the fixed group, then closes the file. Only the first
  // call does this; later ones return ErrClosedPipe().
  Error Close();

 private:
  std::atomic<std::int32_t> closedflag_{0};
  const std::string sessionid_;
  std::unique_ptr<CacheFile> cachefile_;
};

class MultiFile {
 public:
  MultiFile() = default;
  MultiFile(const MultiFile&) = delete;
  MultiFile& operator=(const MultiFile&) = delete;

  // Closes every writer and forgets it, under the write lock.
  void Close();
  // The writers registered.
  int Len() const;

 private:
  mutable SharedMutex lk_;
  std::map<std::string, std::shared_ptr<SingleCacheFileWriter>> lst_map_ PEX_GUARDED_BY(lk_);
};

// The process's registry; never destroyed.
MultiFile& DefaultMultiFile();

}  // namespace ostrel::golog
