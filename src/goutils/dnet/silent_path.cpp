// The socket options with which every dialled link finds a silent path: keep-alive probes and a
// time-out on unacknowledged data.
#include "goutils/dnet/silent_path.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "ostrel/format.h"

namespace goutils::dnet {

ostrel::Error GuardSilentPath(int fd) {
  struct Option {
    int level;
    int name;
    const char* text;
    int value;
  };
  const Option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", static_cast<int>(kSilentPathIdle.count())},
      {IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", static_cast<int>(kSilentPathProbeGap.count())},
      {IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", kSilentPathProbes},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT",
       static_cast<int>(std::chrono::milliseconds(kSilentPathUnacked).count())},
  };
  for (const Option& o : options) {
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof(o.value)) != 0) {
      return ostrel::NewError(ostrel::Sprintf("setsockopt %s: %s", o.text, std::strerror(errno)));
    }
  }
  return nullptr;
}

}  // namespace goutils::dnet
