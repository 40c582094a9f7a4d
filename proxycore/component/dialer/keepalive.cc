#include "proxycore/component/dialer/keepalive.h"

#include <sys/socket.h>

#include <atomic>

#include "proxycore/common/net/tcp_conn.h"

namespace quarl::keepalive {

namespace {
std::atomic<int64_t> g_idle{0}, g_interval{0};
std::atomic<bool> g_disabled{false};
// Bumped after every change of the settings above.
std::atomic<uint64_t> g_generation{1};
}  // namespace

uint64_t Generation() { return g_generation.load(); }

std::chrono::nanoseconds KeepAliveIdle() { return std::chrono::nanoseconds(g_idle.load()); }
void SetKeepAliveIdle(std::chrono::nanoseconds d) {
  g_idle.store(d.count());
  g_generation.fetch_add(1);
}
std::chrono::nanoseconds KeepAliveInterval() { return std::chrono::nanoseconds(g_interval.load()); }
void SetKeepAliveInterval(std::chrono::nanoseconds d) {
  g_interval.store(d.count());
  g_generation.fetch_add(1);
}
bool DisableKeepAlive() { return g_disabled.load(); }

utils::Callback<bool>& DisableKeepAliveCallback() {
  static utils::Callback<bool> cb;
  return cb;
}

void SetDisableKeepAlive(bool disabled) {
  g_disabled.store(disabled);
  g_generation.fetch_add(1);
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

void TCPKeepAliveFd(int fd) {
  if (DisableKeepAlive()) {
    int off = 0;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off);
    return;
  }
  dialer::ApplyKeepAlive(fd, std::chrono::nanoseconds(0), KeepAliveConfig());
}

void TCPKeepAlive(net::Conn* c) {
  auto* tcp = net::Cast<net::TCPConn>(c);
  if (!tcp || tcp->Closed()) return;
  // Accepted from a listening socket that already carries these settings:
  // the kernel copied them onto the connection.
  if (tcp->KeepAliveTag() != 0 && tcp->KeepAliveTag() == Generation()) return;
  TCPKeepAliveFd(tcp->NativeHandle());
}

}  // namespace quarl::keepalive
