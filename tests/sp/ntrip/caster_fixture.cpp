// The NTRIP tests' scripted caster, which runs a test's script on every connection, and
// their counter stream, which checks that every byte arrives in order.
#include "caster_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "goutils/gnss/rtcm_frame.h"
#include "ostrel/crc24q.h"

namespace sp::ntrip::testing {
namespace {

int ListenLoopback(int port, int& bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bound = ntohs(a.sin_port);
  return fd;
}

bool WaitReadable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

}  // namespace

CasterConn::~CasterConn() {
  Close();
}

std::string CasterConn::ReadHead() {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!WaitReadable(fd_, std::chrono::seconds(20)) || ::read(fd_, &c, 1) != 1) break;
    head.push_back(c);
  }
  return head;
}

std::string CasterConn::ReadSome(std::chrono::milliseconds wait, std::size_t max) {
  if (fd_ < 0 || !WaitReadable(fd_, wait)) return {};
  std::string out(max, '\0');
  const ssize_t n = ::read(fd_, out.data(), max);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string CasterConn::ReadN(std::size_t n, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    std::string piece = ReadSome(std::chrono::milliseconds(50), n - out.size());
    if (piece.empty() && WaitReadable(fd_, std::chrono::milliseconds(0))) break;  // closed
    out += piece;
  }
  return out;
}

bool CasterConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool CasterConn::SendByteByByte(std::string_view bytes) {
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (char c : bytes) {
    if (!Send(std::string_view(&c, 1))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool CasterConn::WaitPeerClose(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    if (!WaitReadable(fd_, std::chrono::milliseconds(50))) continue;
    if (::read(fd_, buf, sizeof buf) <= 0) return true;
  }
  return false;
}

bool CasterConn::HoldUnreadUntilPeerClose(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
  }
  return false;
}

void CasterConn::Close() {
  if (fd_ < 0) return;
  owner_->Forget(fd_);
  ::close(fd_);
  fd_ = -1;
}

void CasterConn::ShrinkReceiveBuffer() {
  int small = 4096;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

ScriptedCaster::ScriptedCaster(Script script) : script_(std::move(script)) {
  fd_ = ListenLoopback(0, port_);
  loop_ = std::thread([this] { Loop(); });
}

ScriptedCaster::~ScriptedCaster() {
  stop_ = true;
  loop_.join();
  ::close(fd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : live_)
      ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conns_)
    t.join();
}

void ScriptedCaster::Forget(int fd) {
  std::lock_guard lock(mu_);
  std::erase(live_, fd);
}

void ScriptedCaster::Loop() {
  while (!stop_) {
    if (!WaitReadable(fd_, std::chrono::milliseconds(20))) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    {
      std::lock_guard lock(mu_);
      accepts_.push_back(std::chrono::steady_clock::now());
      live_.push_back(c);
    }
    accepted_++;
    conns_.emplace_back([this, c] {
      CasterConn conn(c, this);
      script_(conn);
    });
  }
}

std::vector<std::chrono::steady_clock::time_point> ScriptedCaster::AcceptTimes() const {
  std::lock_guard lock(mu_);
  return accepts_;
}

std::vector<std::string> ScriptedCaster::Heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void ScriptedCaster::Record(std::string head) {
  std::lock_guard lock(mu_);
  heads_.push_back(std::move(head));
}

std::string RtcmCounterStream::Next() {
  const std::uint32_t n = ++next_;
  std::string payload(payload_, '\0');
  payload[0] = static_cast<char>(n >> 24);
  payload[1] = static_cast<char>(n >> 16);
  payload[2] = static_cast<char>(n >> 8);
  payload[3] = static_cast<char>(n);
  for (std::size_t i = 4; i < payload_; ++i)
    payload[i] = static_cast<char>((n + i) & 0xFF);
  ostrel::BytesBuilder b;
  (void)goutils::gnss::EncodeGnssRtcmAny(goutils::gnss::GnssRtcmAny{1029, 0, payload}, b, 0);
  return std::string(b.String());
}

void RtcmCounterCheck::Take(std::string_view bytes) {
  std::lock_guard lock(mu_);
  bytes_ += bytes.size();
  pending_ += bytes;
  std::size_t i = 0;
  while (i < pending_.size()) {
    if (static_cast<std::uint8_t>(pending_[i]) != 0xD3) {
      ++junk_;
      ++i;
      continue;
    }
    if (pending_.size() - i < 3) break;
    const std::size_t len = ((static_cast<std::uint8_t>(pending_[i + 1]) << 8) |
                             static_cast<std::uint8_t>(pending_[i + 2])) &
                            0x3FF;
    if (pending_.size() - i < len + 6) break;
    const std::string_view f(pending_.data() + i, len + 6);
    const std::uint32_t want = (std::uint32_t{static_cast<std::uint8_t>(f[len + 3])} << 16) |
                               (std::uint32_t{static_cast<std::uint8_t>(f[len + 4])} << 8) |
                               static_cast<std::uint8_t>(f[len + 5]);
    if (ostrel::CRC24Q(f, static_cast<std::int64_t>(len + 3)) != want || len < 6) {
      ++junk_;
      ++i;
      continue;
    }
    const std::uint32_t n = (std::uint32_t{static_cast<std::uint8_t>(f[5])} << 24) |
                            (std::uint32_t{static_cast<std::uint8_t>(f[6])} << 16) |
                            (std::uint32_t{static_cast<std::uint8_t>(f[7])} << 8) |
                            static_cast<std::uint8_t>(f[8]);
    if (frames_ == 0) first_ = n;
    if (!new_run_ && n != last_ + 1) ++gaps_;
    new_run_ = false;
    last_ = n;
    ++frames_;
    i += len + 6;
  }
  pending_.erase(0, i);
}

void RtcmCounterCheck::NewRun() {
  std::lock_guard lock(mu_);
  new_run_ = true;
}

std::uint32_t RtcmCounterCheck::First() const {
  std::lock_guard lock(mu_);
  return first_;
}

std::uint32_t RtcmCounterCheck::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

std::uint64_t RtcmCounterCheck::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::uint64_t RtcmCounterCheck::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::uint64_t RtcmCounterCheck::Gaps() const {
  std::lock_guard lock(mu_);
  return gaps_;
}

std::uint64_t RtcmCounterCheck::Junk() const {
  std::lock_guard lock(mu_);
  return junk_;
}

}  // namespace sp::ntrip::testing
