// The TUIC server: a QUIC listener whose connections are served by a
// handler per configured version (tokens: version 4, users: version 5),
// chosen by the first byte of every stream and datagram. A connection must
// authenticate within the time-out; streams and packets that arrive before
// wait for the decision. Each Connect becomes a relayed stream through
// `handle_tcp`, each UDP payload an inbound packet through `handle_udp`
// whose replies go back on the association.
//
//   auto s = tuic::Server::New(option, udp_socket);
//   co_spawn(ex, (*s)->Serve(), detached);
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxycore/constant/tunnel.h"
#include "proxycore/transport/quic/endpoint/endpoint.h"
#include "proxycore/transport/socks5/socks5.h"
#include "proxycore/transport/tuic/common/address.h"

namespace quarl::tuic {

// `user` is the authenticated UUID's text in version 5 and empty in version 4.
using HandleTcpFn = std::function<Result<void>(net::ConnPtr conn, socks5::Addr target, std::string user)>;
using HandleUdpFn =
    std::function<Result<void>(socks5::Addr target, constant::UDPPacketPtr packet, std::string user)>;

struct ServerOption {
  HandleTcpFn handle_tcp;
  HandleUdpFn handle_udp;
  quic::tls::ServerConfig tls;
  quic::TransportConfig quic;
  std::vector<std::array<uint8_t, 32>> tokens;               // version 4
  std::map<std::array<uint8_t, 16>, std::string> users;      // version 5
  std::string congestion_controller;
  std::chrono::milliseconds authentication_timeout{1000};
  int64_t max_udp_relay_packet_size = 1500;
  int64_t cwnd = 32;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static Result<std::shared_ptr<Server>> New(ServerOption opt, net::PacketConnPtr pc);
  ~Server();
  // Accepts until the listener closes; run it on the socket's executor.
  asio::awaitable<Result<void>> Serve();
  void Close();
  net::Socksaddr Addr() const { return listener_->Addr(); }

  struct Handler;

 private:
  Server() = default;
  std::shared_ptr<const ServerOption> opt_;
  quic::QuicListenerPtr listener_;
  std::once_flag close_once_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace quarl::tuic
