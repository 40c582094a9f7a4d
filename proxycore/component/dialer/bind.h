// Socket controls the dialer puts on a socket before it connects or binds:
// interface binding (SO_BINDTODEVICE, or a local address of the interface),
// control chaining and the host's socket hook.
//
//   dialer::SocketDialerSettings s;
//   if (auto e = dialer::BindIfaceToDialer("eth0", s, "tcp", dest); !e) return e;
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "proxycore/component/dialer/socket_dialer.h"

namespace quarl::dialer {

// The host's hook for every socket the core makes; when installed it
// replaces interface binding. Read atomically at each socket.
using SocketHook = std::function<Result<void>(const std::string& network,
                                              const std::string& address, int fd)>;
std::shared_ptr<const SocketHook> DefaultSocketHook();
void SetDefaultSocketHook(SocketHook hook);  // empty function: clear

// A control binding the socket to the interface `name` (SO_BINDTODEVICE),
// skipped for destinations that are not global unicast.
Control BindControl(std::string name);

// A control putting the routing mark `mark` on the socket (SO_MARK), so that
// policy routing (ip rule fwmark) can steer the core's own traffic around a
// TUN route. Setting it needs CAP_NET_ADMIN; the error says so.
Control MarkControl(int64_t mark);

// Appends `c` to the chain: it runs after every control already there.
void AddControlToDialer(SocketDialerSettings& s, Control c);
void AddControlToListenConfig(ListenConfig& lc, Control c);
void SocketHookToDialer(SocketDialerSettings& s);
void SocketHookToListenConfig(ListenConfig& lc);
void AddrReuseToListenConfig(ListenConfig& lc);

Result<void> BindIfaceToDialer(const std::string& name, SocketDialerSettings& s,
                               const std::string& network, const netip::Addr& dest);
Result<std::string> BindIfaceToListenConfig(const std::string& name, ListenConfig& lc,
                                            const std::string& network,
                                            const std::string& address,
                                            const std::string& remote);
Result<void> FallbackBindIfaceToDialer(const std::string& name, SocketDialerSettings& s,
                                       const std::string& network, const netip::Addr& dest);
Result<std::string> FallbackBindIfaceToListenConfig(const std::string& name, ListenConfig& lc,
                                                    const std::string& network,
                                                    const std::string& address,
                                                    const std::string& remote);
// The interface's address to bind for `network` ("tcp*" or "udp*").
Result<netip::AddrPort> LookupLocalAddrFromIfaceName(const std::string& name,
                                                     const std::string& network,
                                                     const netip::Addr& dest, uint16_t port);

}  // namespace quarl::dialer
