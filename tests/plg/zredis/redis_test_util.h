// Helpers of the Redis plug-in tests: the shared server's address and ACL login, documents
// from JSON, unique names, and redis-cli as a second client.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/strings.h"
#include "testutil/servers.h"

namespace plg::zredis::testing {

inline myproj::wrapper::SuperValue Doc(std::string_view json) {
  return myproj::wrapper::NewSVObjectFromBufIfErrThenNewCache(json, false);
}

// A name no other test or test process uses.
inline std::string Unique(std::string_view base) {
  static std::atomic<int> n{0};
  return std::string(base) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// redis-cli on the server at addr ("host:port") with the arguments; its output.
inline std::string Cli(const std::string& addr, const std::vector<std::string>& args) {
  auto [host, port] = ostrel::Split2Str(addr, ":");
  std::vector<std::string> argv{"redis-cli", "-h", std::string(host), "-p", std::string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = testutil::RunOutput(argv);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

// The shared server: its address, and the ACL user and password it was given.
class SharedRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PEX_SHARED_SERVER_OR_SKIP(addr_, "PEX_REDIS_ADDR");
    const std::string acl = testutil::Env("PEX_REDIS_ACL");
    auto [user, pass] = ostrel::Split2Str(acl, ":");
    acl_user_ = user;
    acl_pass_ = pass;
  }
  std::string addr_, acl_user_, acl_pass_;
};

}  // namespace plg::zredis::testing
