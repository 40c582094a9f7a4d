// QUIC over a packet connection, in the core's style: a client dials over
// the packet connection it is handed (the dialer's UDP socket, a socket
// through a proxy, a wrapped one), a server listens on one and accepts
// connections; either side opens and accepts streams as net::Conns, sends
// and receives datagrams, closes with an application error code and
// reason, and reads the exporter, the RTT statistics and the state. Every
// connection of an endpoint runs on the packet connection's executor, one
// coroutine per connection (timers and sending) and one reader for the
// endpoint: no thread per connection.
//
//   auto c = co_await quic::Dial(pc, server, {.tls = cfg});
//   auto s = co_await (*c)->OpenStream();            // net::ConnPtr
//   co_await (*s)->Write(request);
//
//   auto l = quic::Listen(pc, {.tls = server_cfg});
//   auto c = co_await (*l)->Accept();
//   auto s = co_await (*c)->AcceptStream();
//
// The caller uses a connection and its streams from the packet
// connection's executor; Close may come from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <string>

#include "proxycore/common/net/conn.h"
#include "proxycore/transport/quic/connection/connection.h"

namespace quarl::quic {

namespace asio = boost::asio;

// A datagram larger than the connection's current limit, which the error
// message names ("datagram too large: limit N").
inline const Error ErrDatagramTooLarge = Error::Sentinel("datagram too large");
// The connection ended; the message carries the error code and reason.
inline const Error ErrConnectionClosed = Error::Sentinel("quic connection closed");
// The peer's stream limit is reached for now (TryOpenStream); temporary.
inline const Error ErrStreamLimit = Error::Sentinel("too many open streams");

struct DialOptions {
  tls::ClientConfig tls;
  TransportConfig transport;
  // A controller by name (congestion::NewCongestionController); empty: the
  // transport's own.
  std::string congestion;
  int64_t cwnd = 0;
  // Early dial: return as soon as 0-RTT can carry streams (a cached ticket
  // allowing it), without waiting for the handshake.
  bool early = false;
  // How long the handshake may take.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  // A NEW_TOKEN of an earlier connection to this server.
  Bytes token;
};

struct ListenOptions {
  tls::ServerConfig tls;
  TransportConfig transport;
  std::string congestion;
  int64_t cwnd = 0;
  // Every new client proves its address with a Retry first. Without it a
  // Retry is still asked for once too many handshakes are in progress.
  bool retry = false;
  size_t max_handshakes = 256;
  // Early listen: a connection is handed to Accept at its first Initial
  // (0-RTT streams can be accepted before the handshake ends).
  bool early = false;
};

class Endpoint;
struct ConnEntry;

// A QUIC connection as the core uses it.
class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  QuicConn(std::shared_ptr<Endpoint> ep, std::shared_ptr<ConnEntry> entry);
  ~QuicConn();

  asio::awaitable<Result<net::ConnPtr>> OpenStream(bool bidi = true);
  // OpenStream without waiting: ErrStreamLimit at once while the peer
  // allows no more streams.
  Result<net::ConnPtr> TryOpenStream(bool bidi = true);
  asio::awaitable<Result<net::ConnPtr>> AcceptStream();
  Result<void> SendDatagram(std::span<const uint8_t> payload);
  asio::awaitable<Result<Bytes>> ReceiveDatagram();
  // Waits for the handshake (a no-op once complete).
  asio::awaitable<Result<void>> HandshakeComplete();
  void Close(uint64_t app_code, std::string_view reason);
  // The server's NEW_TOKEN (a client's, once): DialOptions::token of a
  // later connection to the same server, which then needs no Retry.
  std::optional<Bytes> TakeNewToken();
  // Starts a 1-RTT key update; false while one may not start yet.
  bool InitiateKeyUpdate();

  Result<Bytes> ExportKeyingMaterial(std::string_view label, View context, size_t length) const;
  const congestion::RTTStats& RTT() const;
  void SetCongestionController(std::shared_ptr<congestion::CongestionController> cc);
  void SetCongestionController(std::string_view name, int64_t cwnd);
  ConnState State() const;
  std::optional<CloseReason> CloseError() const;
  size_t MaxDatagramPayload() const;
  const std::string& ALPN() const;
  net::Socksaddr RemoteAddr() const;
  net::Socksaddr LocalAddr() const;
  asio::any_io_executor GetExecutor() const;

  Connection& Raw();

 private:
  std::shared_ptr<Endpoint> ep_;
  std::shared_ptr<ConnEntry> entry_;
};
using QuicConnPtr = std::shared_ptr<QuicConn>;

class QuicListener {
 public:
  explicit QuicListener(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  ~QuicListener();
  asio::awaitable<Result<QuicConnPtr>> Accept();
  // Ends the endpoint: its connections close and the packet connection too.
  void Close();
  net::Socksaddr Addr() const;

 private:
  std::shared_ptr<Endpoint> ep_;
};
using QuicListenerPtr = std::shared_ptr<QuicListener>;

// The QUIC stream ID of a stream of OpenStream or AcceptStream; nothing for
// any other connection.
std::optional<uint64_t> StreamID(const net::Conn& stream);

asio::awaitable<Result<QuicConnPtr>> Dial(net::PacketConnPtr pc, net::Socksaddr server, DialOptions opts);
Result<QuicListenerPtr> Listen(net::PacketConnPtr pc, ListenOptions opts);

}  // namespace quarl::quic
