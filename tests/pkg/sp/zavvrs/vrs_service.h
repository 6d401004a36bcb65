// The scripted VRS service of the tests (vrs_service.py) as a child process, with the
// requests it logged; and the request client's settings for each transport it serves on.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/utils/wheel_test_clock.h"
#include "ostrel/executor.h"
#include "ostrel/format.h"
#include "ostrel/strmap.h"
#include "testutil/files.h"
#include "testutil/servers.h"

namespace pkg::zavvrs::testing {

// Clients that only check that a link is up number their requests from here; the
// service's request list leaves them out.
inline constexpr std::uint32_t kProbeVrsID = 900000;

// One request as the service read it.
struct ServiceRequest {
  std::string body;
  bool crc_ok = false;
  bool len_ok = false;
  // Fields of the body "e<id>,<week>,<sec>,<l>,<b>,<h>,<flag>,<id>".
  std::vector<std::string> Fields() const {
    std::vector<std::string> out;
    std::stringstream in(body.substr(body.empty() ? 0 : 1));
    for (std::string f; std::getline(in, f, ',');)
      out.push_back(f);
    return out;
  }
  std::string Id() const { return Fields().at(0); }
  std::string Flag() const { return Fields().at(6); }
};

class VrsService {
 public:
  // argv after the script's path: transport, address, names and options.
  explicit VrsService(const std::vector<std::string>& args) : dir_("vrs-service") {
    const std::string src = testutil::Env("PEX_SOURCE_DIR");
    std::vector<std::string> argv{
        "/usr/bin/python3", (src.empty() ? "." : src) + "/tests/pkg/sp/zavvrs/vrs_service.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    log_ = dir_.Path("service.log");
    proc_ = testutil::Process(argv, log_);
  }

  // Waits until the service listens for requests.
  bool Ready() {
    return testutil::Eventually([&] { return Log().find("READY") != std::string::npos; });
  }
  std::string Log() const { return testutil::ReadWholeFile(log_); }

  std::vector<ServiceRequest> Requests() const {
    std::vector<ServiceRequest> out;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("REQ ")) continue;
      ServiceRequest r;
      std::istringstream words(line.substr(4));
      std::string crc, len;
      words >> r.body >> crc >> len;
      r.crc_ok = crc == "crc=ok";
      r.len_ok = len == "len=ok";
      if (r.Fields().size() == 8 && std::stoul(r.Id()) > kProbeVrsID) continue;
      out.push_back(r);
    }
    return out;
  }
  bool WaitRequests(std::size_t n) {
    return testutil::Eventually([&] { return Requests().size() >= n; });
  }
  // Requests of request number `id` with flag `flag`.
  int Count(const std::string& id, const std::string& flag) const {
    int n = 0;
    for (const ServiceRequest& r : Requests())
      n += r.Fields().size() == 8 && r.Id() == id && r.Flag() == flag ? 1 : 0;
    return n;
  }

 private:
  testutil::TempFolder dir_;
  std::string log_;
  testutil::Process proc_;
};

// A reply frame: request number, distance 12345, sites `main`, "S002", "S003", counts G 10,
// R 8, E 6, C3 5, C2 4, J 2, the flag, `rtcm` and a 4-byte trailer.
inline std::string MakeReplyFrame(std::uint32_t id, std::uint8_t flag, std::string_view main,
                                  std::string_view rtcm) {
  std::string b(35, '\0');
  b[0] = '\xDA';
  b[3] = 'h';
  const std::uint32_t dis = 12345;
  for (int i = 0; i < 4; i++) {
    b[4 + static_cast<std::size_t>(i)] = static_cast<char>(id >> (24 - 8 * i));
    b[8 + static_cast<std::size_t>(i)] = static_cast<char>(dis >> (24 - 8 * i));
  }
  b.replace(12, main.size(), main);
  b.replace(16, 4, "S002");
  b.replace(20, 4, "S003");
  const char counts[] = {10, 8, 6, 5, 4, 2};
  b.replace(26, 6, counts, 6);
  b[34] = static_cast<char>(flag);
  return b + std::string(rtcm) + "TAIL";
}

// Runs posted work at once, on the posting thread: posts of a test happen in call order.
class InlineExecutor final : public ostrel::Executor {
 public:
  ostrel::Error Post(ostrel::Closure fn) override {
    fn();
    return nullptr;
  }
};

// A wheel rig whose clock, once started, stands at GPS week 2300, second 1.6.
class GpsWheelRig : public goutils::utils::testing_rig::WheelRig {
 public:
  GpsWheelRig()
      : WheelRig(std::chrono::milliseconds(100),
                 ostrel::Time::Unix(315964800 + 2300LL * 604800 - 18, 0)) {}
  void StartAtGpsSecond16() {
    Start();
    Step(6);
  }
};

}  // namespace pkg::zavvrs::testing
