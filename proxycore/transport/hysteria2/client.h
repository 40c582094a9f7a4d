// The Hysteria 2 client: one QUIC connection to the server at a time
// (opened on first use and again after it ends), authenticated with
// `POST /auth` over HTTP/3; TCP connections on bidirectional streams and UDP
// in datagrams. Salamander wraps every socket when a password is given;
// with server ports the socket hops among them.
//
//   auto c = hysteria2::Client::New({.open = ..., .server = ..., .password = "pw"});
//   auto s = co_await c->DialTCP("example.com:443");
//   auto u = co_await c->ListenUDP();
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxycore/common/net/async_lock.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/transport/hysteria2/common.h"
#include "proxycore/transport/quic/endpoint/endpoint.h"

namespace quarl::hysteria2 {

// The server did not answer the authentication with 233.
inline const Error ErrAuth = Error::Sentinel("authentication failed");

struct ClientOptions {
  // A new local UDP socket for datagrams to `server`.
  std::function<asio::awaitable<Result<net::PacketConnPtr>>(netip::AddrPort server)> open;
  // The server's address, resolved anew for every connection; its port is
  // used when `ports` is empty.
  std::function<asio::awaitable<Result<netip::AddrPort>>()> server;
  std::vector<uint16_t> ports;
  std::chrono::milliseconds hop_interval{30000};
  uint64_t send_bps = 0;  // 0: unknown
  uint64_t recv_bps = 0;  // 0: unknown
  std::string salamander;  // empty: no obfuscation
  std::string password;
  quic::tls::ClientConfig tls;  // ALPN empty: "h3"
  quic::TransportConfig transport;
  int64_t cwnd = 0;
  size_t udp_mtu = 1197;
  // Where a new QUIC connection runs: an executor other than its first
  // caller's, and each stream's relay then runs on its caller's executor, so
  // the QUIC connection's thread moves only the streams' bytes. None: on the
  // first caller's, with the relays.
  ExecutorPicker executors;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientOptions o);
  ~Client();
  // A stream to `address` ("host:port") once the server said yes.
  asio::awaitable<Result<net::ConnPtr>> DialTCP(std::string address);
  // A UDP session: WriteTo sends to any destination, ReadFrom gives the
  // replies with their sources.
  asio::awaitable<Result<net::PacketConnPtr>> ListenUDP();
  // Ends the connection; later calls connect again.
  Result<void> Close(const Error& why);

  struct Session;

 private:
  explicit Client(ClientOptions o) : o_(std::move(o)) {}
  asio::awaitable<Result<std::shared_ptr<Session>>> Get();
  asio::awaitable<Result<std::shared_ptr<Session>>> Connect(asio::any_io_executor caller);

  ClientOptions o_;
  net::AsyncLock connect_mu_;
  std::mutex mu_;
  std::shared_ptr<Session> s_;
};
using ClientPtr = std::shared_ptr<Client>;

// Sends `m` as datagrams of at most `mtu` bytes (and what the connection
// allows), on the connection's executor; a packet needing more than 255
// fragments is dropped.
asio::awaitable<Result<size_t>> SendUDP(quic::QuicConnPtr q, size_t mtu, UDPMessage m);

}  // namespace quarl::hysteria2
