// The mieru server inbound: the mieru server of proxycore/transport/mieru
// on every port of the listener, one transport (TCP or UDP), its users from
// the entry; each accepted request (a connect or a UDP association) goes to
// the routing engine with the session's user as the inbound user.
//
//   listener::mieru::MieruServer s{.Listen = "127.0.0.1", .Ports = {{2000, 2010}},
//                                  .Transport = "TCP", .Users = {{"alice", "pw"}}};
//   auto l = listener::mieru::New(s, tunnel, additions);   // accepting
//   l.value()->Close();
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/error/error.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/transport/mieru/mieru.h"

namespace quarl::listener::mieru {

struct MieruServer {
  std::string Listen{};  // the address the sockets are bound on
  std::vector<std::pair<uint16_t, uint16_t>> Ports{};  // first and last port of each entry
  std::string Transport{};                              // "TCP" or "UDP"
  std::map<std::string, std::string> Users{};           // user name to password
  // JSON text, member names as keys.
  std::string String() const;
};

// The first failed check: transport, then users, names, passwords.
Result<void> validateMieruOption(const MieruServer& s);
// The server configuration, with the core's listen settings for its
// sockets (`ex` runs them).
Result<::quarl::mieru::ServerConfig> buildMieruServerConfig(const MieruServer& s,
                                                            boost::asio::any_io_executor ex);

class Listener {
 public:
  ~Listener();
  // Stops the server; no error when it was not running.
  Result<void> Close();
  // The bound addresses.
  std::vector<std::string> AddrList() const;

 private:
  friend Result<std::shared_ptr<Listener>> New(const MieruServer&, constant::TunnelPtr,
                                               inbound::Additions, boost::asio::any_io_executor);
  Listener() = default;
  struct State;
  std::shared_ptr<State> st_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Builds, stores and starts the server; with no additions the inbound name
// is "DEFAULT-MIERU".
Result<ListenerPtr> New(const MieruServer& s, constant::TunnelPtr tunnel,
                        inbound::Additions additions, boost::asio::any_io_executor ex = {});

// Serves one accepted request: the SOCKS5 success reply, then the
// connection or the association's datagrams to `tunnel`.
boost::asio::awaitable<void> Handle(::quarl::mieru::Accepted a, constant::TunnelPtr tunnel,
                                    inbound::Additions additions);

}  // namespace quarl::listener::mieru
