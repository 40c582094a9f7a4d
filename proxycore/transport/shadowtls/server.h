// ShadowTLS server: relays a client's TLS handshake to a real TLS server
// (the handshake server) and, once the client proved itself, hands the
// stream that follows to an inner handler (the Shadowsocks service).
// Everything else is relayed to the handshake server, which answers it as
// it would answer anyone.
//
//   shadowtls::ServerOptions o{.Version = 3, .Users = {{"alice", "pw"}},
//                              .Handshake = {{"example.org:443", dial}}};
//   auto s = shadowtls::Server::New(std::move(o));
//   co_await (*s)->Serve(accepted, [](net::ConnPtr inner) -> asio::awaitable<void> {...});
//
// Version 1: the handshake (TLS 1.2) is relayed until both sides sent
// ChangeCipherSpec and Finished; the bytes after it are the inner stream.
// Version 2: the handshake server's records are hashed (HMAC-SHA1 keyed
// with the password); the client's first ApplicationData record that starts
// with the hash at a record boundary switches to the inner stream, which
// travels in bare `17 03 03 len data` records.
// Version 3: the ClientHello's session id carries a tag of one user's
// password; the handshake server's ApplicationData records are masked and
// tagged; the client's records go to the handshake server until one carries
// the client tag, then every record in either direction is checked and
// tagged (a bad client record gets bad_record_mac). In strict mode a
// handshake server that does not pick TLS 1.3 leaves the connection a plain
// relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"

namespace quarl::shadowtls {

// Opens a connection to a handshake server ("host:port").
using HandshakeDialFunc =
    std::function<boost::asio::awaitable<Result<net::ConnPtr>>(const std::string& address)>;

struct HandshakeServer {
  std::string Address;  // "host:port"
  HandshakeDialFunc Dial;
};

struct ServerUser {
  std::string Name;
  std::string Password;
};

enum class WildcardSNI {
  kOff,     // the configured handshake servers only
  kAuthed,  // a proven client's server name (port 443) is its handshake server
  kAll,     // every client's server name is its handshake server
};

struct ServerOptions {
  int64_t Version = 0;
  std::string Password;          // versions 1 and 2
  std::vector<ServerUser> Users;  // version 3
  std::optional<HandshakeServer> Handshake;
  // By the ClientHello's server name; versions 2 and 3.
  std::map<std::string, HandshakeServer> HandshakeForServerName;
  bool StrictMode = false;
  WildcardSNI Wildcard = WildcardSNI::kOff;
  // Dials "name:443" for the wildcard modes (defaults to the default
  // handshake server's dial).
  HandshakeDialFunc WildcardDial;
  // The time a client has for its ClientHello and, once it proved itself,
  // for the rest of its handshake.
  std::chrono::milliseconds HandshakeTimeout{std::chrono::seconds(10)};
};

// The inner stream of a proven client and the name of its user (version 3;
// empty otherwise).
using InnerHandler =
    std::function<boost::asio::awaitable<void>(net::ConnPtr stream, std::string user)>;

class Server {
 public:
  // "unknown protocol version: N", "missing users" (version 3 without
  // users), "missing default handshake information" (no default handshake
  // server and no wildcard mode).
  static Result<std::shared_ptr<Server>> New(ServerOptions options);

  // Serves one accepted connection until it is relayed or handed on.
  boost::asio::awaitable<void> Serve(net::ConnPtr client, InnerHandler inner) const;

  const ServerOptions& options() const { return opt_; }

 private:
  explicit Server(ServerOptions o) : opt_(std::move(o)) {}
  ServerOptions opt_;
};
using ServerPtr = std::shared_ptr<const Server>;

namespace internal {
// Whether a ServerHello handshake body (type byte first) selects TLS 1.3
// through its supported_versions extension.
bool ServerHelloIsTLS13(std::span<const uint8_t> body);
// The server_name of a ClientHello handshake body (type byte first); empty
// when it has none or the message is malformed.
std::string ClientHelloServerName(std::span<const uint8_t> body);
}  // namespace internal

}  // namespace quarl::shadowtls
