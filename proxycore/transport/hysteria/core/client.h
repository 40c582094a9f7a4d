// The Hysteria (version 1) client: one QUIC connection to the server,
// opened on first use and again when a stream cannot be opened on it. The
// control stream carries the hellos (rates and auth); every TCP connection
// is a stream headed by a request, every UDP session a stream plus QUIC
// datagrams (split into fragments when too large). Brutal paces the
// connection at the rate the server accepts.
//
//   hysteria::Client c({.server_addr = "h:443", .send_bps = up, .recv_bps = down, ...});
//   auto s = co_await c.DialTCP("example.com", 443, dialer);
//   auto u = co_await c.DialUDP(dialer);        // WriteTo any destination
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "proxycore/common/net/async_lock.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/transport/hysteria/core/protocol.h"
#include "proxycore/transport/hysteria/transport/transport.h"
#include "proxycore/transport/hysteria2/common.h"
#include "proxycore/transport/quic/congestion/controller.h"

namespace quarl::hysteria {

inline const Error ErrClientClosed = Error::Sentinel("closed");
// "auth error: %s" and "connection rejected: %s" wrap these.
inline const Error ErrAuth = Error::Sentinel("auth error");
inline const Error ErrRejected = Error::Sentinel("connection rejected");

// The controller for a connection, given the rate in bytes per second that
// the server is willing to receive.
using CongestionFactory =
    std::function<std::shared_ptr<quic::congestion::CongestionController>(uint64_t bytes_per_second)>;

struct ClientOptions {
  std::string protocol;      // "", "udp", "wechat-video"
  std::string server_addr;   // host:port
  std::string server_ports;  // port-hopping list; empty: the port of server_addr
  uint64_t send_bps = 0;
  uint64_t recv_bps = 0;
  std::string auth;
  CongestionFactory congestion_factory;
  obfs::ObfuscatorPtr obfuscator;
  quic::tls::ClientConfig tls;
  quic::TransportConfig quic;
  std::chrono::milliseconds hop_interval{10000};
  // Streams come back before the server's answer; a refusal shows at the
  // first Read.
  bool fast_open = false;
  // Where a new QUIC connection runs: an executor other than its first
  // caller's, and each stream's relay then runs on its caller's executor, so
  // the QUIC connection's thread moves only the streams' bytes. None: on the
  // first caller's, with the relays.
  hysteria2::ExecutorPicker executors;
};

class Client {
 public:
  explicit Client(ClientOptions o) : o_(std::move(o)) {}
  ~Client();
  asio::awaitable<Result<net::ConnPtr>> DialTCP(std::string host, uint16_t port, PacketDialer dialer);
  asio::awaitable<Result<net::PacketConnPtr>> DialUDP(PacketDialer dialer);
  // Ends the connection; later dials fail with "closed".
  Result<void> Close();

  const ClientOptions& options() const { return o_; }
  struct Session;

 private:
  struct Opened {
    std::shared_ptr<Session> s;
    net::ConnPtr stream;
  };
  asio::awaitable<Result<Opened>> OpenStreamWithReconnect(PacketDialer dialer);
  asio::awaitable<Result<std::shared_ptr<Session>>> ConnectToServer(PacketDialer dialer);
  // Makes `s` the client's session, unless the client closed meanwhile
  // (then `s` is ended).
  Result<void> Adopt(const std::shared_ptr<Session>& s);

  ClientOptions o_;
  net::AsyncLock reconnect_mu_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<Session> s_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace quarl::hysteria
