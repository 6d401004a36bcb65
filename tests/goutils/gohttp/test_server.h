// A server of the tests on a loopback port of its own, and curl as the client: the reply's
// status, header fields and body as curl received them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "goutils/gohttp/server.h"

namespace goutils::gohttp::testing {

class TestServer {
 public:
  // `setup` may change the server's settings before it listens.
  explicit TestServer(HandlerRef handler, const std::function<void(GoHttpServ&)>& setup = nullptr)
      : serv_(NewGoHttpServ("127.0.0.1:0")) {
    serv_->Handler = std::move(handler);
    serv_->ReadTimeout = std::chrono::seconds(120);
    serv_->WriteTimeout = std::chrono::seconds(120);
    if (setup) setup(*serv_);
    std::promise<int> port;
    serv_->OnListenSucc = [&](const Listener& l) { port.set_value(l.port); };
    thread_ = std::thread([this] { result_ = serv_->ServeHttp("tcp4"); });
    port_ = port.get_future().get();
  }
  ~TestServer() {
    serv_->Close();
    thread_.join();
  }
  int Port() const { return port_; }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  GoHttpServ& Serv() { return *serv_; }

 private:
  std::unique_ptr<GoHttpServ> serv_;
  std::thread thread_;
  int port_ = 0;
  ostrel::Error result_;
};

// Runs a command and gives its standard output (standard error too when asked).
inline std::string RunCommand(const std::string& cmd, int* exit_code = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  int status = ::pclose(p);
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

inline std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct CurlReply {
  int code = 0;
  std::multimap<std::string, std::string> header;  // names in lower case
  std::string body;
  std::string Get(const std::string& name) const {
    auto it = header.find(name);
    return it == header.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return header.count(name) > 0; }
};

// One request with curl; the reply of the last exchange (redirects are not followed).
inline CurlReply Curl(const std::vector<std::string>& args) {
  std::string cmd = "curl -sS -i --max-time 60";
  for (const auto& a : args)
    cmd += " " + ShellQuote(a);
  cmd += " 2>/dev/null";
  std::string out = RunCommand(cmd);
  CurlReply r;
  // Interim replies (100 Continue) come first; the last head is the reply's.
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = out.find("\r\n\r\n", pos);
    if (end == std::string::npos) return r;
    std::string head = out.substr(pos, end - pos);
    pos = end + 4;
    std::size_t sp = head.find(' ');
    r.code = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
    if (r.code == 100) continue;
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      std::size_t next = head.find("\r\n", line + 2);
      std::string field =
          head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      std::size_t colon = field.find(':');
      if (colon != std::string::npos) {
        std::string name = field.substr(0, colon);
        for (char& c : name)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t v = field.find_first_not_of(' ', colon + 1);
        r.header.emplace(name, v == std::string::npos ? "" : field.substr(v));
      }
      line = next;
    }
    r.body = out.substr(pos);
    return r;
  }
}

}  // namespace goutils::gohttp::testing
