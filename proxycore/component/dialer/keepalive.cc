#include "proxycore/component/dialer/keepalive.h"

#include <sys/socket.h>

#include <atomic>

#include "proxycore/common/net/tcp_conn.h"

namespace quarl::keepalive {

namespace {
std::atomic<int64_t> g_idle{0}, g_interval{0};
std::atomic<bool> g_disabled{false};
}  // namespace

std::chrono::nanoseconds KeepAliveIdle() { return std::chrono::nanoseconds(g_idle.load()); }
void SetKeepAliveIdle(std::chrono::nanoseconds d) { g_idle.store(d.count()); }
std::chrono::nanoseconds KeepAliveInterval() { return std::chrono::nanoseconds(g_interval.load()); }
void SetKeepAliveInterval(std::chrono::nanoseconds d) { g_interval.store(d.count()); }
bool DisableKeepAlive() { return g_disabled.load(); }

utils::Callback<bool>& DisableKeepAliveCallback() {
  static utils::Callback<bool> cb;
  return cb;
}

void SetDisableKeepAlive(bool disabled) {
  g_disabled.store(disabled);
  DisableKeepAliveCallback().Emit(disabled);
}

dialer::KeepAliveConfig KeepAliveConfig() {
  return {.enable = true, .idle = KeepAliveIdle(), .interval = KeepAliveInterval(), .count = 0};
}

void SetNetDialer(dialer::SocketDialerSettings& s) {
  if (DisableKeepAlive()) {
    s.keep_alive = std::chrono::nanoseconds(-1);
    s.keep_alive_config.enable = false;
  } else {
    s.keep_alive = std::chrono::nanoseconds(0);
    s.keep_alive_config = KeepAliveConfig();
  }
}

void SetNetListenConfig(dialer::ListenConfig& lc) {
  if (DisableKeepAlive()) {
    lc.keep_alive = std::chrono::nanoseconds(-1);
    lc.keep_alive_config.enable = false;
  } else {
    lc.keep_alive = std::chrono::nanoseconds(0);
    lc.keep_alive_config = KeepAliveConfig();
  }
}

void TCPKeepAlive(net::Conn* c) {
  auto* tcp = net::Cast<net::TCPConn>(c);
  if (!tcp || tcp->Closed()) return;
  if (DisableKeepAlive()) {
    int off = 0;
    (void)::setsockopt(tcp->NativeHandle(), SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off);
    return;
  }
  dialer::ApplyKeepAlive(tcp->NativeHandle(), std::chrono::nanoseconds(0), KeepAliveConfig());
}

}  // namespace quarl::keepalive
