// The core's TCP keep-alive settings, applied to every dialled socket, to
// listen sockets and to accepted connections.
//
//   keepalive::SetKeepAliveIdle(30s);
//   keepalive::SetDisableKeepAlive(false);   // tells DisableKeepAliveCallback
//   keepalive::SetNetDialer(settings);       // before a dial
#pragma once

#include <chrono>

#include "proxycore/common/callback/callback.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/component/dialer/socket_dialer.h"

namespace quarl::keepalive {

// 0: 15 s.
std::chrono::nanoseconds KeepAliveIdle();
void SetKeepAliveIdle(std::chrono::nanoseconds d);
std::chrono::nanoseconds KeepAliveInterval();
void SetKeepAliveInterval(std::chrono::nanoseconds d);
bool DisableKeepAlive();
// Stores the switch, then emits it on DisableKeepAliveCallback.
void SetDisableKeepAlive(bool disabled);
utils::Callback<bool>& DisableKeepAliveCallback();

dialer::KeepAliveConfig KeepAliveConfig();
void SetNetDialer(dialer::SocketDialerSettings& s);
void SetNetListenConfig(dialer::ListenConfig& lc);
// Applies the settings to an open TCP connection (found through wrappers);
// anything else is left alone. A connection accepted from a listening socket
// set up by TCPKeepAliveFd under the current Generation already has them
// (Linux copies the options onto accepted sockets) and is left as it is.
void TCPKeepAlive(net::Conn* c);
// Applies the settings to a socket: a listening socket passes them on to the
// connections it accepts.
void TCPKeepAliveFd(int fd);
// Changes with every change of the settings; never 0.
uint64_t Generation();

}  // namespace quarl::keepalive
