#include "proxycore/component/dialer/sockopt.h"

#include <sys/socket.h>

#include <cerrno>

#include "proxycore/common/net/packet.h"

namespace quarl::sockopt {
using net::PacketConn;
using net::EnhanceUDPConn;

Result<void> ReuseControl(int fd) {
  int one = 1;
  int e1 = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 0 : errno;
  int e2 = ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0 ? 0 : errno;
  if (e1) return Unexpected(Error::FromErrno(e1));
  if (e2) return Unexpected(Error::FromErrno(e2));
  return {};
}

Result<void> RawConnReuseaddr(const SyscallConn& raw) {
  auto fd = raw.NativeFd();
  if (!fd) return Unexpected(fd.error());
  return ReuseControl(*fd);
}

Result<void> UDPReuseaddr(PacketConn* pc) {
  for (PacketConn* c = pc; c; c = c->Upstream()) {
    if (auto* raw = dynamic_cast<SyscallConn*>(c)) return RawConnReuseaddr(*raw);
    if (auto* udp = dynamic_cast<EnhanceUDPConn*>(c)) {
      if (!udp->Socket().is_open()) return Unexpected(ErrClosed);
      return ReuseControl(udp->Socket().native_handle());
    }
  }
  return {};
}

}  // namespace quarl::sockopt
