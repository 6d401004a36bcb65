// The plug-ins whose release sequence is running, so that a close of the process that does
// not end can say which plug-ins it is still waiting for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plg::plgbase {

struct ClosingPlug {
  std::string id;
  std::string type;
};

// Lists a plug-in as closing while the mark lives.
class ClosingPlugMark {
 public:
  ClosingPlugMark(std::string id, std::string type);
  ~ClosingPlugMark();
  ClosingPlugMark(const ClosingPlugMark&) = delete;
  ClosingPlugMark& operator=(const ClosingPlugMark&) = delete;

 private:
  std::uint64_t seq_;
};

// The plug-ins being closed now, the earliest begun first.
std::vector<ClosingPlug> PlugsStillClosing();

}  // namespace plg::plgbase
