// A TUIC client: TCP relay streams or UDP associations (fixed at creation)
// of one outbound over one QUIC connection to a TUIC server, version 4
// (token) or 5 (UUID and password). The connection is dialled on the first
// request; authentication goes out beside it without being waited for; a
// network error tears the connection down and the next request dials anew.
// Each stream or association counts against `max_open_streams` from its
// start until 5 seconds after its close.
//
//   auto c = tuic::Client::New(option, /*udp=*/false, dial);
//   auto s = co_await c->DialContext(ctx, metadata);   // or ErrTooManyOpenStreams
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/async_lock.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/constant/metadata.h"
#include "proxycore/transport/quic/endpoint/endpoint.h"
#include "proxycore/transport/tuic/common/address.h"
#include "proxycore/transport/tuic/packet_conn.h"

namespace quarl::tuic {

struct ClientOption {
  int version = 5;
  quic::tls::ClientConfig tls;  // shared by every connection (session cache included)
  quic::TransportConfig quic;
  std::array<uint8_t, 32> token{};  // version 4: GenTKN of the token text
  std::array<uint8_t, 16> uuid{};   // version 5
  std::string password;             // version 5
  UdpRelayMode udp_relay_mode = UdpRelayMode::kDatagram;
  std::string congestion_controller;
  bool reduce_rtt = false;
  std::chrono::milliseconds request_timeout{0};  // version 4; 0: no limit
  int64_t max_udp_relay_packet_size = 1252;
  bool fast_open = false;  // version 4
  int64_t max_open_streams = 90;
  int64_t cwnd = 32;
  // How long a closed stream still counts.
  std::chrono::milliseconds release_delay{5000};
};
using ClientOptionPtr = std::shared_ptr<const ClientOption>;

// A packet socket for one QUIC connection and the server's address.
struct DialResult {
  net::PacketConnPtr pc;
  net::Socksaddr server;
};
using DialFunc = std::function<asio::awaitable<Result<DialResult>>(ContextPtr)>;

class Client {
 public:
  static std::shared_ptr<Client> New(ClientOptionPtr opt, bool udp, DialFunc dial);
  // The last holder (the pool or a connection) closes the client.
  ~Client();

  asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, const constant::Metadata& m);
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx);
  int64_t OpenStreams() const;
  std::chrono::steady_clock::time_point LastVisited() const;
  void SetLastVisited(std::chrono::steady_clock::time_point t);
  // Closes at once when nothing is counted, else once the last count is back.
  void Close();
  // The current QUIC connection (tests).
  quic::QuicConnPtr Conn() const;

  struct State;

 private:
  Client() = default;
  std::shared_ptr<State> s_;
  std::weak_ptr<Client> self_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace quarl::tuic
