// The Hysteria2 server: one UDP socket and one Hysteria 2 service per listen
// address. Authenticated streams and UDP sessions go to the routing engine
// with the user's name; requests that do not authenticate get the
// masquerade (404, a directory of files, or a reverse proxy).
//
//   listener::hysteria2::Hysteria2Server s{.Enable = true, .Listen = "127.0.0.1:8443",
//                                          .Users = {{"alice", "pw"}}};
//   auto l = listener::hysteria2::New(tunnel, {}, s);
//   (*l)->Close();
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/config/servers.h"
#include "proxycore/transport/hysteria2/server.h"
#include "proxycore/transport/quic/http3/http3.h"

namespace quarl::listener::hysteria2 {

struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;                        // comma-separated addresses
  std::map<std::string, std::string> Users;  // user name to password
  std::string Obfs;
  std::string ObfsPassword;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int64_t MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int64_t CWND = 0;
  int64_t UdpMTU = 0;
  ::quarl::listener::MuxOption MuxOption;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  // JSON text, member names as keys.
  std::string String() const;
};

// The masquerade handler of a URL: "file" serves the files under its path,
// "http" and "https" reverse-proxy to it; empty gives no handler (404).
Result<quic::http3::Handler> NewMasquerade(std::string_view url);

class Listener {
 public:
  ~Listener();
  Result<void> Close();
  std::string Config() const { return config_.String(); }
  std::vector<std::string> AddrList() const;

 private:
  friend Result<std::shared_ptr<Listener>> New(constant::TunnelPtr, inbound::Additions, Hysteria2Server,
                                               boost::asio::any_io_executor);
  Listener() = default;
  std::atomic<bool> closed_{false};
  Hysteria2Server config_;
  std::vector<net::PacketConnPtr> sockets_;
  std::vector<::quarl::hysteria2::ServerPtr> services_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// No additions: in-name "DEFAULT-HYSTERIA2". `ex` empty:
// inbound::DefaultExecutor().
Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, Hysteria2Server server,
                        boost::asio::any_io_executor ex = {});

}  // namespace quarl::listener::hysteria2
