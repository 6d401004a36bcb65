// The kernel's unacknowledged bytes of a socket, and the block ends that turn them into
// blocks a link's end lost.
#include "goutils/dnet/unacked_blocks.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

#include "goutils/dnet/silent_path.h"

namespace goutils::dnet {

std::uint64_t KernelUnacked(int fd) {
  if (const std::optional<std::uint64_t> held = SilentPathHeld(fd)) return *held;
  int held = 0;
  if (::ioctl(fd, SIOCOUTQ, &held) != 0 || held <= 0) return 0;
  // A FIN sent and not yet acknowledged counts as one byte more.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      (info.tcpi_state == TCP_FIN_WAIT1 || info.tcpi_state == TCP_CLOSING ||
       info.tcpi_state == TCP_LAST_ACK))
    --held;
  return static_cast<std::uint64_t>(held);
}

std::uint64_t KernelAcked(int fd) {
  // The C library's tcp_info ends before the kernel's count of acknowledged bytes.
  struct WithAcked {
    tcp_info info;
    std::uint64_t pacing_rate;
    std::uint64_t max_pacing_rate;
    std::uint64_t bytes_acked;
  };
  static_assert(offsetof(WithAcked, bytes_acked) == 120);
  WithAcked got{};
  socklen_t len = sizeof got;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &got, &len) != 0 ||
      len < offsetof(WithAcked, bytes_acked) + sizeof got.bytes_acked)
    return 0;
  return got.bytes_acked;
}

void BlockEnds::Forget(std::uint64_t acked) {
  while (!ends_.empty() && ends_.front() <= acked)
    ends_.pop_front();
  // The next look once as many again were added: a look per block added at most, on average.
  look_at_ = std::max(kFirstLook, 2 * ends_.size());
  if (ends_.empty()) ends_.shrink_to_fit();
}

std::uint64_t BlockEnds::TakeUpTo(std::uint64_t to) {
  std::uint64_t n = 0;
  while (!ends_.empty() && ends_.front() <= to) {
    ends_.pop_front();
    ++n;
  }
  return n;
}

std::uint64_t BlockEnds::TakeAll() {
  const std::uint64_t n = ends_.size();
  ends_.clear();
  ends_.shrink_to_fit();
  look_at_ = kFirstLook;
  return n;
}

std::uint64_t BlockEnds::TakeUnacked(int fd, std::uint64_t sent) {
  const std::uint64_t held = KernelUnacked(fd);
  Forget(sent - std::min(sent, held));
  return TakeUpTo(sent);
}

}  // namespace goutils::dnet
