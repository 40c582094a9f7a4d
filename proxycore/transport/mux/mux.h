// The multiplexing layer that proxy clients put in front of a session
// protocol: a client dials its proxy for the reserved destination
// `kDestination`, writes a preface (version, protocol, optional padding),
// optionally pads the first frames of each direction, and then runs smux,
// yamux or HTTP/2 in the client role. Every logical stream starts with a
// request (flags and a SOCKS-style address); the server answers with a
// status byte before its first payload.
//
//   auto client = mux::NewClient({.dial = dial_reserved_destination,
//                                 .protocol = "smux", .min_streams = 8});
//   auto conn = co_await (*client)->DialContext(ctx, net::Socksaddr::FromFqdn("example.org", 443));
//
//   mux::Service service({.padding = false});
//   co_await service.NewConnection(carrier, on_stream, on_packet);  // server side
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/transport/mux/session.h"

namespace quarl::mux {

// The destination a carrier is dialled for.
inline constexpr std::string_view kDestination = "sp.mux.sing-box.arpa";
inline constexpr uint16_t kDestinationPort = 444;
// The stream of the bandwidth exchange inside a session.
inline constexpr std::string_view kBrutalExchangeDestination = "_BrutalBwExchange";
// How long a server waits for the preface, and a client for the answer of
// the Brutal exchange.
inline constexpr std::chrono::seconds kSetupTimeout{5};
// The lowest Brutal rate, bytes per second.
inline constexpr uint64_t kBrutalMinSpeed = 65536;

enum class Protocol : uint8_t { kSmux = 0, kYamux = 1, kH2Mux = 2 };
// "smux", "yamux", "h2mux"; empty is "h2mux"; anything else fails with
// "unknown protocol: <name>" (letter case counts).
Result<Protocol> ParseProtocol(std::string_view name);

// ---- preface ----

struct Preface {
  Protocol protocol = Protocol::kSmux;
  bool padding = false;
};
// Version 0 (two bytes) without padding; version 1 with the padding flag
// and 256..767 random bytes when padding.
std::vector<uint8_t> EncodePreface(const Preface& p);
// Versions 0 and 1 (with or without padding); a version above 1 or a
// protocol above 2 fails.
asio::awaitable<Result<Preface>> ReadPreface(net::Conn& c);

// The first 16 frames each way carry a length, a pad length, the payload
// and random padding; after them bytes pass through unchanged. A write
// over 65535 bytes becomes several frames.
inline constexpr int kPaddingFrames = 16;
net::ConnPtr NewPaddingConn(net::ConnPtr inner);

// ---- stream request and status ----

inline constexpr uint16_t kFlagUDP = 0x0001;
inline constexpr uint16_t kFlagAddr = 0x0002;

struct StreamRequest {
  uint16_t flags = 0;
  net::Socksaddr destination;
};
Result<std::vector<uint8_t>> EncodeStreamRequest(const StreamRequest& r);
asio::awaitable<Result<StreamRequest>> ReadStreamRequest(net::Conn& c);

// Unsigned LEB128.
void AppendUvarint(std::vector<uint8_t>& out, uint64_t v);
asio::awaitable<Result<uint64_t>> ReadUvarint(net::Conn& c);
// The longest error message read from a peer.
inline constexpr uint64_t kMaxMessageLen = 65535;

// The client side of a stream: the request goes out at once, the status is
// taken off the first read; status 1 fails the read with "remote error:
// <message>".
net::ConnPtr NewClientStream(net::ConnPtr stream);
// The server side: a success status goes out in front of the first write.
net::ConnPtr NewServerStream(net::ConnPtr stream);

// Datagrams over a stream: each one a 2-byte length and the payload, with
// its own address in front when `per_packet_addr`. `destination` is the
// peer of every datagram otherwise.
net::PacketConnPtr NewStreamPacketConn(net::ConnPtr stream, bool per_packet_addr,
                                       net::Socksaddr destination);

// ---- Brutal ----

struct BrutalOptions {
  bool enabled = false;
  uint64_t send_bps = 0;     // what this side may send at most
  uint64_t receive_bps = 0;  // what this side can receive, told to the peer
};
// Switches the TCP socket under `c` (through its wrappers) to the Brutal
// congestion control at `bps` bytes per second.
Result<void> SetBrutal(net::Conn* c, uint64_t bps);

// ---- client ----

struct ClientOptions {
  // Dials a carrier to the given destination (the reserved one).
  std::function<asio::awaitable<Result<net::ConnPtr>>(ContextPtr, net::Socksaddr)> dial{};
  std::string protocol;
  int64_t max_connections = 0;
  int64_t min_streams = 0;
  int64_t max_streams = 0;
  bool padding = false;
  BrutalOptions brutal{};
};

// With Brutal on, every stream goes to the one carrier while it lasts.
//
// Which carrier a new stream goes to: the index into `streams` (the stream
// counts of the usable carriers), or -1 for a new carrier.
int ChooseSession(const std::vector<size_t>& streams, int64_t max_connections,
                  int64_t min_streams, int64_t max_streams);

class Client {
 public:
  virtual ~Client() = default;
  // A TCP stream to `destination`.
  virtual asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx,
                                                            net::Socksaddr destination) = 0;
  // A packet stream; every datagram carries its own address.
  virtual asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                   net::Socksaddr destination) = 0;
  // Ends every carrier and stream; later dials open new carriers.
  virtual void Reset() = 0;
  // Carriers open now.
  virtual size_t NumSessions() const = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// Fails with "unknown protocol: <name>".
Result<ClientPtr> NewClient(ClientOptions opt);

// Makes a session of that protocol over a carrier after its preface (and
// padding) in the client or server role.
Result<SessionPtr> NewSession(Protocol p, net::ConnPtr carrier, bool client);

// ---- server ----

struct ServiceOptions {
  bool padding = false;  // refuse carriers that are not padded
  BrutalOptions brutal{};
};

class Service {
 public:
  using StreamHandler = std::function<asio::awaitable<void>(net::ConnPtr, net::Socksaddr)>;
  using PacketHandler = std::function<asio::awaitable<void>(net::PacketConnPtr, net::Socksaddr)>;

  explicit Service(ServiceOptions opt) : opt_(std::move(opt)) {}
  // Serves one carrier until its session ends: every stream goes to
  // `on_stream` or `on_packet` with its destination. A bad preface or a
  // broken session fails with its reason; a bad stream request ends only
  // that stream.
  asio::awaitable<Result<void>> NewConnection(net::ConnPtr carrier, StreamHandler on_stream,
                                              PacketHandler on_packet) const;

 private:
  // The carrier's socket under its wrappers, and whether its one Brutal
  // exchange happened.
  struct CarrierState {
    net::ConnPtr conn;
    std::atomic<bool> brutal_exchanged{false};
  };
  static asio::awaitable<void> ServeStream(ServiceOptions opt, net::ConnPtr stream,
                                           std::shared_ptr<CarrierState> carrier,
                                           StreamHandler on_stream, PacketHandler on_packet);
  ServiceOptions opt_;
};

}  // namespace quarl::mux
