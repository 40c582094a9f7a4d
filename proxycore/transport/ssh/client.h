// An SSH client connection (libssh) carried over any stream the caller
// dialed — a TCP connection or a stream through another proxy — with one
// "direct-tcpip" forwarding channel per `Dial`.
//
// libssh only speaks to a file descriptor, so the session gets one end of a
// socketpair and two coroutines copy between the other end and the stream.
// All libssh calls of a session happen on one strand of a small pool of
// SSH threads (libssh sessions are not safe for concurrent use, and the
// cipher work then runs beside the connections' own I/O threads); channel
// connections, used from any thread, talk to it through locked buffers and
// events.
//
//   auto cfg = std::make_shared<ssh::Config>();  // user, key or password, host-key check
//   auto c = co_await ssh::Client::Handshake(ctx, stream, cfg, "host:22", on_end);
//   auto conn = co_await (*c)->Dial(ctx, "example.org", 443);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"

struct ssh_key_struct;

namespace quarl::ssh {

namespace asio = boost::asio;

using KeyPtr = std::shared_ptr<ssh_key_struct>;

// A private key in OpenSSH, PEM or PKCS#8 form (RSA, ECDSA, Ed25519),
// decrypted with `passphrase` when that is not empty. The error never
// carries the key or the passphrase.
Result<KeyPtr> ParsePrivateKey(std::string_view text, std::string_view passphrase);

// A public key: its type name ("ssh-ed25519", "ecdsa-sha2-nistp256", ...)
// and the Base64 text of its wire encoding.
struct PublicKey {
  std::string type;
  std::string base64;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};
// One line in authorized-keys form: key type, Base64 key, optional comment.
// The type must be the one the encoded key names.
Result<PublicKey> ParseAuthorizedKey(std::string_view line);

// Checks that the library knows every name of `algorithms`.
Result<void> CheckHostKeyAlgorithms(const std::vector<std::string>& algorithms);

// Trust on first use: accepts `key` for `server` ("host:port") when `file`
// (known_hosts lines) holds it, records it when the file holds no key for
// that server, and refuses it with an error naming the server when the file
// holds another one. Safe to call from several threads.
Result<void> CheckKnownHost(const std::string& file, std::string_view server,
                            const PublicKey& key);

// Decides on the server's host key once the key exchange has shown it,
// before any credential is sent; an error ends the handshake with it.
using HostKeyCheck = std::function<Result<void>(const PublicKey& key)>;

struct Config {
  std::string user;
  HostKeyCheck host_key_check;
  // Offered to the server in this order; empty: the library's list.
  std::vector<std::string> host_key_algorithms;
  // Public-key authentication when set, tried before the password.
  KeyPtr key;
  // Password authentication when not empty.
  std::string password;
};

class Client {
 public:
  struct Session;
  explicit Client(std::shared_ptr<Session> s);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Key exchange, host-key check and authentication over `stream`, which
  // the client owns from then on (closed on failure). `server` ("host:port")
  // names the server in errors; `on_end` runs once, on the session's strand,
  // when the connection has ended after a successful handshake. When `ctx`
  // ends first the stream is closed and the context's error returned.
  static asio::awaitable<Result<std::shared_ptr<Client>>> Handshake(
      ContextPtr ctx, net::ConnPtr stream, std::shared_ptr<const Config> cfg, std::string server,
      std::function<void()> on_end);

  // Opens a forwarding channel to host:port (the server resolves names).
  asio::awaitable<Result<net::ConnPtr>> Dial(ContextPtr ctx, std::string host, uint16_t port);

  // Ends the connection and every channel on it. Idempotent.
  Result<void> Close();
  // False once the connection has ended or is ending.
  bool Alive() const;
  // Channels open or opening now.
  size_t Channels() const;

 private:
  std::shared_ptr<Session> s_;
};

}  // namespace quarl::ssh
