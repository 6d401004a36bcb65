// The folder an upload plug-in stores into: refused at load while it is, holds or lies in one
// of the host's paths, and its uploads refused when one is registered there later.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <sys/types.h>

#include "ostrel/error.h"
#include "ostrel/host_paths.h"
#include "ostrel/mutex.h"

namespace plg::plgnet {

class ServedFolder {
 public:
  // Takes the text of a refusal found after the load, once per host path.
  using LogFunc = std::function<void(const std::string& text)>;

  // `folder` as configured: empty is the working folder.
  ServedFolder(std::string folder, LogFunc log);

  // The refusal at load: "<folder> holds the host's file <path>: give the plug-in a folder of
  // its own"; null when the folder is free.
  ostrel::Error CheckAtLoad() const;

  // Whether a request may use the folder now. The verdict is kept while no path is registered
  // and the folder stays the same; a host path found anew is logged once.
  bool Admit();

 private:
  std::string folder_;
  LogFunc log_;

  ostrel::Mutex mu_;
  bool judged_ PEX_GUARDED_BY(mu_) = false;
  std::uint64_t generation_ PEX_GUARDED_BY(mu_) = 0;
  dev_t dev_ PEX_GUARDED_BY(mu_) = 0;
  ino_t ino_ PEX_GUARDED_BY(mu_) = 0;
  std::optional<ostrel::HostPathConflict> conflict_ PEX_GUARDED_BY(mu_);
  std::set<std::string> logged_ PEX_GUARDED_BY(mu_);
};

}  // namespace plg::plgnet
