// The socket-level dialer under the core's dialer: settings that say how a
// socket is prepared (controls, local address, keep-alive, Fast Open,
// multipath TCP) and the connect itself, raced against a context.
//
//   dialer::SocketDialer d;
//   dialer::AddControlToDialer(d.settings, [](auto& net, auto& addr, int fd) { ... });
//   auto c = co_await d.DialContext(ctx, "tcp", "192.0.2.1:443");
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"

namespace quarl::dialer {

// Runs on each new socket after it is made and before it connects or binds:
// (network as the socket's family reports it, such as "tcp4" or "udp6",
// address of the operation, descriptor). An error aborts the dial or listen.
using Control =
    std::function<Result<void>(const std::string& network, const std::string& address, int fd)>;
using ContextControl = std::function<Result<void>(const ContextPtr& ctx, const std::string& network,
                                                  const std::string& address, int fd)>;

struct KeepAliveConfig {
  bool enable = false;
  std::chrono::nanoseconds idle{0};      // 0: 15 s
  std::chrono::nanoseconds interval{0};  // 0: 15 s
  int count = 0;                         // 0: the system's default
};

struct SocketDialerSettings {
  Control control;
  ContextControl control_context;  // runs in place of `control` when set
  std::optional<netip::AddrPort> local_addr;
  std::chrono::nanoseconds keep_alive{0};  // negative: keep-alive off
  KeepAliveConfig keep_alive_config;
  bool mptcp = false;  // acted on by the Fast Open dial only
  bool tfo = false;
};

struct ListenConfig {
  Control control;
  std::chrono::nanoseconds keep_alive{0};
  KeepAliveConfig keep_alive_config;
};

// An inner dialer that can replace the socket dial.
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual boost::asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx,
                                                                   std::string network,
                                                                   std::string address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

// The platform's own dialer. `address` must be an IP literal and a port.
class SocketDialer : public NetDialer {
 public:
  SocketDialer() = default;
  explicit SocketDialer(SocketDialerSettings s) : settings(std::move(s)) {}
  boost::asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                           std::string address) override;
  // Connects with TCP Fast Open, `early` riding in the SYN when the kernel
  // has a cookie for the server (TCP_FASTOPEN_CONNECT); with `mptcp` set a
  // multipath socket is tried first, plain TCP when the kernel refuses it.
  boost::asio::awaitable<Result<net::ConnPtr>> DialTFO(ContextPtr ctx, std::string network,
                                                       std::string address,
                                                       std::vector<uint8_t> early);

  SocketDialerSettings settings;
};

// Applies a keep-alive configuration to a socket (SO_KEEPALIVE, TCP_KEEPIDLE,
// TCP_KEEPINTVL, TCP_KEEPCNT); failures are ignored.
void ApplyKeepAlive(int fd, std::chrono::nanoseconds period, const KeepAliveConfig& cfg);

// Runs the settings' control chain for one socket.
Result<void> RunControls(const SocketDialerSettings& s, const ContextPtr& ctx,
                         const std::string& network, const std::string& address, int fd);

// "tcp4"/"tcp6"/"udp4"/"udp6" for a socket of `addr`'s family.
std::string SocketNetwork(std::string_view base, const netip::Addr& addr);

}  // namespace quarl::dialer
