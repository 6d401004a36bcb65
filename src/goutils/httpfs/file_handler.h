// FileHandler: serves one directory tree over HTTP with conditional requests and byte
// ranges, and lists directories as an HTML page or a JSON array.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "goutils/gohttp/http.h"
#include "goutils/httpfs/dir.h"
#include "goutils/utils/files.h"

namespace goutils::httpfs {

using goutils::gohttp::Request;
using goutils::gohttp::ResponseWriter;
using goutils::utils::HumanFilesize;

// False means the request is finished (the hook answered or refused it).
using AcceptRequestFunc = std::function<bool(ResponseWriter& w, Request& r)>;

class FileHandler final : public gohttp::Handler {
 public:
  void ServeHTTP(ResponseWriter& w, Request& r) override;

  std::int64_t listtype = 0;  // 0 the HTML listing, else the JSON one
  bool ListFiles = true;
  // Every reply is sandboxed (SandboxReply).
  bool Sandboxed = false;
  std::shared_ptr<Dir> Root;
  AcceptRequestFunc OnAcceptRequest;
  // Told of a file served that carries one of a stranger's marks and not the other (sent
  // sandboxed all the same): its name below the root and its information.
  std::function<void(const std::string& name, const FileInfo& info)> OnOneMark;
};

// Sets "Content-Security-Policy: sandbox" and "X-Content-Type-Options: nosniff" on the reply:
// what is served runs no script in the origin of the server, whatever its type.
void SandboxReply(ResponseWriter& w);

// A handler with ListFiles on.
std::shared_ptr<FileHandler> FileServer(std::shared_ptr<Dir> root, std::int64_t listtype,
                                        AcceptRequestFunc accept);

// Serves a file's content under the name (its extension gives the type) with the
// preconditions and ranges of the request; exposed for the handler and its tests.
void ServeContent(ResponseWriter& w, Request& r, const std::string& name,
                  const ostrel::Time& mod_time, std::int64_t size, const File& content);

// Whether a modification time is unknown: the zero time or the Unix epoch.
bool IsZeroModTime(const ostrel::Time& t);

}  // namespace goutils::httpfs
