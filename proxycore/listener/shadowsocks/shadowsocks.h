// The Shadowsocks server: TCP on every listen address and, unless turned
// off, Shadowsocks datagrams on a UDP socket of the same address. Streams
// and datagrams go to the routing engine with the client's requested
// destination.
//
//   listener::ShadowsocksServer s{.Enable = true, .Listen = "127.0.0.1:8388",
//                                 .Password = "pw", .Cipher = "aes-256-gcm", .Udp = true};
//   auto l = listener::shadowsocks::New(s, tunnel, {});   // accepting
//   l.value()->Close();
//
// Methods: "none", the AEAD methods, the 2022 methods (password: a base64
// key; "iPSK:uPSK1[:uPSK2...]" asks every client for an identity header
// naming one of the user keys) and, by the cipher registry's names, the
// classic stream ciphers.
//
// For "none", the AEAD and the 2022 methods the streams may sit behind a
// ShadowTLS front (`ShadowTLS.Enable`; datagrams still come straight to
// the UDP socket) or be carried over KCP sessions on the UDP sockets
// (`KcpTun.Enable`: no TCP listeners, and the UDP sockets carry only KCP);
// with both, every KCP stream passes the ShadowTLS front. The classic
// stream ciphers ignore both.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/listener.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/config/servers.h"
#include "proxycore/listener/handler/handler.h"
#include "proxycore/transport/kcptun/kcptun.h"
#include "proxycore/transport/shadowtls/server.h"

namespace quarl::listener::shadowsocks {

// The method that serves one listener's streams and datagrams.
class Service {
 public:
  virtual ~Service() = default;
  // Reads the request from `conn` (bounded by the handshake time-out) and
  // hands the stream on; a refused stream is closed.
  // `additions` go with the stream to the routing engine.
  virtual boost::asio::awaitable<void> NewConnection(net::ConnPtr conn,
                                                     handler::ListenerHandlerPtr h,
                                                     inbound::Additions additions = {}) = 0;
  // One received datagram from `from` on `sock`; bad ones are dropped.
  virtual void NewPacket(std::span<uint8_t> data, const net::Socksaddr& from,
                         const net::PacketConnPtr& sock, const handler::ListenerHandlerPtr& h) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// "cipher not supported" for a method no table knows; a key the 2022
// methods refuse fails with its own error.
Result<ServicePtr> NewService(const std::string& method, const std::string& password);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  ~Listener();
  // Stops accepting and reading; streams already handed on go on.
  Result<void> Close();
  std::string Config() const { return config_.String(); }
  // TCP addresses in order, then UDP addresses in order.
  std::vector<std::string> AddrList() const;
  boost::asio::awaitable<void> HandleConn(net::ConnPtr conn);

 private:
  friend Result<std::shared_ptr<Listener>> New(const ShadowsocksServer&, constant::TunnelPtr,
                                               inbound::Additions, boost::asio::any_io_executor);
  Listener() = default;
  // The loops take what they use as arguments, taken when they are
  // spawned: they may first run after the listener is gone.
  static boost::asio::awaitable<void> ServeAccepted(std::shared_ptr<Listener> self,
                                                    net::ConnPtr c);
  static boost::asio::awaitable<void> ServeKcp(std::weak_ptr<Listener> weak,
                                               std::shared_ptr<kcptun::Server> kcp,
                                               net::PacketConnPtr pc);
  static boost::asio::awaitable<void> ReadLoop(std::shared_ptr<std::atomic<bool>> closed, ServicePtr service,
                                               handler::ListenerHandlerPtr h, net::EnhancePacketConnPtr pc);

  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  ShadowsocksServer config_;
  std::vector<net::ListenerPtr> listeners_;
  std::vector<net::EnhancePacketConnPtr> udp_;
  ServicePtr service_;
  handler::ListenerHandlerPtr handler_;
  shadowtls::ServerPtr shadowtls_;  // the streams' front, when on
  std::shared_ptr<kcptun::Server> kcp_;  // the UDP sockets' KCP server, when on
};
using ListenerPtr = std::shared_ptr<Listener>;

// No additions: in-name "DEFAULT-SHADOWSOCKS". `ex` empty:
// inbound::DefaultExecutor(). A failure closes what was opened.
Result<ListenerPtr> New(const ShadowsocksServer& config, constant::TunnelPtr tunnel,
                        inbound::Additions additions, boost::asio::any_io_executor ex = {});

}  // namespace quarl::listener::shadowsocks
