// Starting, stopping and probing the servers and clients of the broker tests.
#include "sp/mqttv5/broker_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "testutil/files.h"
#include "testutil/threads.h"

extern char** environ;

namespace sp::testservers {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::vector<char*> CArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv)
    out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool InCi() {
  return Env("CI") == "true";
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool PortOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = Loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

Process::Process(const std::vector<std::string>& argv, const std::string& logfile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args = CArgv(argv);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

void Process::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool Process::Wait(int seconds) {
  if (pid_ <= 0) return true;
  const bool ended = testutil::Eventually(
      [&] {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == pid_;
      },
      std::chrono::seconds(seconds));
  if (ended) pid_ = -1;
  return ended;
}

std::string RunOutput(const std::vector<std::string>& argv) {
  testutil::TempFolder dir("run");
  const std::string out = dir.Path("out");
  Process proc(argv, out);
  if (!proc.Wait(30)) return "";
  return testutil::ReadWholeFile(out);
}

PrivateServer::PrivateServer(Kind kind, std::string dir)
    : kind_(kind), dir_(std::move(dir)), port_(FreePort()) {
  if (kind_ == Kind::kMosquitto) {
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\nlog_dest stderr\n"
         << "log_type all\n";
  }
}

bool PrivateServer::Start() {
  const std::string port = std::to_string(port_);
  std::vector<std::string> argv;
  if (kind_ == Kind::kMosquitto) {
    argv = {"mosquitto", "-c", dir_ + "/mosquitto.conf"};
  } else {
    argv = {"redis-server", "--port", port,    "--bind", "127.0.0.1", "--save", "",
            "--appendonly", "no",     "--dir", dir_};
  }
  proc_ = Process(argv, dir_ + "/server.log");
  return proc_.Running() && testutil::Eventually([&] { return PortOpen(port_); });
}

std::string PrivateServer::Log() const {
  return testutil::ReadWholeFile(dir_ + "/server.log");
}

}  // namespace sp::testservers
