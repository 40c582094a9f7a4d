// The Hysteria 2 server on one UDP socket: a real HTTP/3 server whose
// `POST /auth` with a known password turns the connection into a proxy
// connection; every other request (a wrong password included) gets the
// masquerade answer, 404 unless a handler is given. Only an authenticated
// connection has its TCP request streams and UDP datagrams served.
//
//   auto s = hysteria2::Server::Start(udp_socket, {.tls = cfg, .users = {{"pw", "alice"}},
//                                                  .on_stream = ..., .on_udp = ...});
//   (*s)->Close();
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "proxycore/common/net/conn.h"
#include "proxycore/transport/hysteria2/common.h"
#include "proxycore/transport/quic/endpoint/endpoint.h"
#include "proxycore/transport/quic/http3/http3.h"

namespace quarl::hysteria2 {

struct ServerOptions {
  quic::tls::ServerConfig tls;  // ALPN empty: "h3"
  quic::TransportConfig transport;
  uint64_t send_bps = 0;  // 0: no limit
  uint64_t recv_bps = 0;  // 0: no limit
  bool ignore_client_bandwidth = false;
  std::string salamander;
  std::map<std::string, std::string> users;  // password to user name
  // An authenticated stream to `dest` (its response already sent); the
  // taker owns the stream.
  std::function<void(const std::string& user, net::ConnPtr stream, net::Socksaddr dest,
                     net::Socksaddr src)>
      on_stream;
  // A new UDP session: reads give payloads with their destinations, writes
  // send replies with their sources. The taker owns it.
  std::function<void(const std::string& user, net::PacketConnPtr pc, net::Socksaddr src)> on_udp;
  quic::http3::Handler masquerade;  // empty: 404 for everything
  int64_t cwnd = 0;
  size_t udp_mtu = 1197;
  std::chrono::milliseconds udp_idle{60000};
  // Executors other than the QUIC connection's to hand each stream's taker
  // on (the stream names it as its own, so its relay runs there and the
  // connection's thread moves only the streams' bytes). None: the taker runs
  // on the connection's executor.
  ExecutorPicker executors;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static Result<std::shared_ptr<Server>> Start(net::PacketConnPtr pc, ServerOptions o);
  ~Server();
  // Ends the QUIC listener (and the socket); connections end with it.
  void Close();
  net::Socksaddr Addr() const;

  struct ConnState;

 private:
  Server() = default;
  asio::awaitable<void> AcceptLoop();
  static asio::awaitable<void> ServeConn(std::shared_ptr<ConnState> st, quic::http3::ServerOptions h);

  std::shared_ptr<const ServerOptions> o_;
  quic::QuicListenerPtr l_;
  std::atomic<bool> closed_{false};
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace quarl::hysteria2
