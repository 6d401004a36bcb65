// The closed-window test from the kernel's own counts: bytes held for the peer (SIOCOUTQ) and
// segments sent and not yet acknowledged (TCP_INFO). A probe of a closed window is no segment
// of data, so a window kept closed shows as bytes held and none on the way.
#include "goutils/dnet/peer_window.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace goutils::dnet {

bool PeerWindowClosed(int fd) {
  int held = 0;
  if (::ioctl(fd, SIOCOUTQ, &held) != 0 || held <= 0) return false;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked)
    return false;
  return info.tcpi_unacked == 0;
}

}  // namespace goutils::dnet
