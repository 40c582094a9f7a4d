// Address reuse on packet sockets, for listeners that share a port.
//
//   if (auto e = sockopt::UDPReuseaddr(pc.get()); !e) log::Warnln("reuse: {}", e.error());
#pragma once

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"

namespace quarl::sockopt {
using net::PacketConn;

// Raw access to the socket under a connection, for socket options.
class SyscallConn {
 public:
  virtual ~SyscallConn() = default;
  // The descriptor, or an error when there is none (closed).
  virtual Result<int> NativeFd() const = 0;
};

// Sets SO_REUSEADDR and then SO_REUSEPORT; both are tried, the first
// failure is reported.
Result<void> ReuseControl(int fd);
Result<void> RawConnReuseaddr(const SyscallConn& raw);
// A connection without raw socket access is left alone (no error).
Result<void> UDPReuseaddr(PacketConn* pc);

}  // namespace quarl::sockopt
