// The mieru client and server.
//
// Every session carries a SOCKS5 exchange (RFC 1928, no authentication: the
// session is authenticated already): the client's greeting and request go
// out in the open request, the server answers with the method choice and,
// once the destination is reached, the reply. UDP associations then carry
// SOCKS5 UDP datagrams in the stream, each framed as
// 0x00 | length (2 bytes) | datagram | 0xFF.
//
//   mieru::Client c;
//   c.Store(config);                          // profile, dialers, resolver
//   c.Start();
//   auto conn = co_await c.DialContext(ctx, "tcp", *socks5::ParseAddr("example.com:443"));
//
//   mieru::Server s;
//   s.Store(server_config);                   // bindings, users, listen factories
//   s.Start(ex);
//   auto a = co_await s.Accept();             // a session, its request, its user
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/listener.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/transport/mieru/session.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::mieru {

enum class TransportProtocol : int { kUnknown = 0, kUDP = 1, kTCP = 2 };
enum class MultiplexingLevel : int { kDefault = 0, kOff = 1, kLow = 2, kMiddle = 3, kHigh = 4 };
enum class HandshakeMode : int { kDefault = 0, kStandard = 1, kNoWait = 2 };

struct PortBinding {
  uint16_t port = 0;
  std::string portRange{};  // "begin-end"; wins over `port` when set
  TransportProtocol protocol = TransportProtocol::kTCP;
  friend bool operator==(const PortBinding&, const PortBinding&) = default;
};
// The ports of a binding; an error for a malformed or reversed range.
Result<std::pair<uint16_t, uint16_t>> BindingPorts(const PortBinding& b);

struct ServerEndpoint {
  std::string ipAddress{};  // one of these two
  std::string domainName{};
  std::vector<PortBinding> portBindings{};
};

struct ClientProfile {
  std::string profileName;
  std::string user;
  std::string password;
  std::vector<ServerEndpoint> servers;
  std::optional<MultiplexingLevel> multiplexing;
  std::optional<HandshakeMode> handshakeMode;
};

using StreamDialer = std::function<asio::awaitable<Result<net::ConnPtr>>(
    ContextPtr, std::string network, std::string address)>;
// A packet socket whose datagrams go to `address` (an IP and a port).
using PacketDialer = std::function<asio::awaitable<Result<net::PacketConnPtr>>(
    ContextPtr, std::string network, std::string address)>;
using Resolver =
    std::function<asio::awaitable<Result<std::vector<netip::Addr>>>(ContextPtr, std::string host)>;

struct ClientConfig {
  ClientProfile profile;
  // Server names are resolved with `resolver`, not by the dialer.
  bool bypassDialerDNS = false;
  StreamDialer dialer;
  PacketDialer packetDialer;
  Resolver resolver;
};

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Refuses a profile without user, password or a server endpoint with a
  // usable binding.
  Result<void> Store(ClientConfig c);
  Result<ClientConfig> Load() const;
  // Needs the stored configuration's stream dialer (and the packet dialer
  // for UDP bindings).
  Result<void> Start();
  Result<void> Stop();
  bool IsRunning() const { return running_.load(); }

  // A session to `dest`: "tcp" connects, "udp" opens a UDP association
  // (the stream then carries framed datagrams, see NewPacketConn).
  asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                    const socks5::Addr& dest);
  // Underlays open now (tests).
  size_t UnderlayCount() const;

 private:
  asio::awaitable<Result<SessionPtr>> NewSession(ContextPtr ctx);
  asio::awaitable<Result<std::shared_ptr<UnderlayBase>>> DialUnderlay(ContextPtr ctx);

  mutable std::mutex mu_;
  std::optional<ClientConfig> config_;
  std::shared_ptr<UserKeys> keys_;
  std::vector<std::shared_ptr<UnderlayBase>> underlays_;
  std::atomic<bool> running_{false};
};

// The SOCKS5 request a session made.
struct Request {
  uint8_t command = 0;
  socks5::Addr target;
};

struct Accepted {
  SessionPtr conn;  // its User() is the authenticated user
  Request request;
};

struct ServerUser {
  std::string name;
  std::string password;
};

struct ServerConfig {
  std::vector<PortBinding> portBindings{};
  std::vector<ServerUser> users{};
  // The address the sockets are bound on ("" for every address).
  std::string listenHost{};
  std::function<Result<net::ListenerPtr>(std::string network, std::string address)> listen{};
  std::function<Result<net::PacketConnPtr>(std::string network, std::string address)>
      listenPacket{};
};

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Refuses a configuration without users or bindings, an empty user name
  // or password, or a bad port range.
  Result<void> Store(ServerConfig c);
  bool IsRunning() const { return running_.load(); }
  // Opens every binding's sockets; closes what it opened on failure.
  Result<void> Start(asio::any_io_executor ex);
  Result<void> Stop();
  // The next session whose SOCKS5 request came; ErrClosed once stopped.
  asio::awaitable<Result<Accepted>> Accept();
  // The bound addresses, TCP ones first (tests).
  std::vector<net::Socksaddr> Addrs() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::optional<ServerConfig> config_;
  std::atomic<bool> running_{false};
};

// UDP datagrams in a session: one SOCKS5 UDP datagram (header included)
// per frame.
asio::awaitable<Result<void>> WriteFrame(net::Conn& c, std::span<const uint8_t> datagram);
// Refuses a frame whose markers are wrong.
asio::awaitable<Result<std::vector<uint8_t>>> ReadFrame(net::Conn& c);

// The packet side of a UDP association's stream: WriteTo adds the SOCKS5
// header for the destination, ReadFrom strips it and names the sender.
net::PacketConnPtr NewPacketConn(net::ConnPtr stream);

}  // namespace quarl::mieru
