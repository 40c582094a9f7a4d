// The TUIC server: QUIC on every listen address, serving version 4 clients
// (tokens) and version 5 clients (UUID and password) on the same socket;
// their relayed streams and datagrams go to the routing engine.
//
//   listener::tuic::TuicServer s{.Enable = true, .Listen = "127.0.0.1:8443",
//                                .Users = {{uuid, "pw"}}};
//   auto l = listener::tuic::New(s, tunnel, {});
//   l.value()->Close();
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/transport/tuic/server.h"

namespace quarl::listener::tuic {

struct TuicServer {
  bool Enable = false;
  std::string Listen;  // comma-separated addresses
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;  // UUID text to password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 0;
  int64_t AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t MaxDatagramFrameSize = 0;
  int64_t CWND = 0;
  // JSON text, member names as keys.
  std::string String() const;
};

class Listener {
 public:
  ~Listener();
  Result<void> Close();
  std::string Config() const { return config_.String(); }
  std::vector<std::string> AddrList() const;

 private:
  friend Result<std::shared_ptr<Listener>> New(const TuicServer&, constant::TunnelPtr,
                                               inbound::Additions);
  Listener() = default;
  std::atomic<bool> closed_{false};
  TuicServer config_;
  std::vector<net::PacketConnPtr> sockets_;
  std::vector<::quarl::tuic::ServerPtr> servers_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// No additions: in-name "DEFAULT-TUIC".
Result<ListenerPtr> New(const TuicServer& config, constant::TunnelPtr tunnel,
                        inbound::Additions additions);

}  // namespace quarl::listener::tuic
