// The REALITY front of the protocol servers: a TLS 1.3 server without a
// certificate of its own. A client that proves it knows the server's X25519
// key and one of its short ids (a token sealed into the hello's session id)
// gets a TLS session under a temporary Ed25519 certificate whose signature
// is an HMAC of its key under the shared secret; every other connection is
// relayed byte for byte to `Dest`, so the port answers as that site would.
//
//   auto b = reality::Build(tunnel, cfg);           // once per server
//   auto c = co_await reality::Handshake(conn, *b);  // per accepted stream
//   if (!c && reality::IsRelayed(c.error())) ...   // served by Dest, closed
//   if (c) serve(*c);                              // the inner protocol
//
// A hello that was seen before (replayed) or whose time stamp is further
// off than MaxTimeDifference is relayed like any other stranger.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/listener.h"
#include "proxycore/constant/tunnel.h"

namespace quarl::listener::reality {

using Bytes = std::vector<uint8_t>;

// Rate limit of one direction of the relay to Dest: BytesPerSec 0 is no
// limit; AfterBytes pass freely first; a burst below the rate is the rate.
struct LimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};

struct Config {
  std::string Dest;                      // host:port strangers are relayed to
  std::string PrivateKey;                // X25519, unpadded URL-safe base64
  std::vector<std::string> ShortID;      // 0 to 16 hex digits each
  std::vector<std::string> ServerNames;  // accepted SNI
  int64_t MaxTimeDifference = 0;         // microseconds; 0 accepts any time
  std::string Proxy;                     // how relayed connections leave
  LimitFallback LimitFallbackUpload;
  LimitFallback LimitFallbackDownload;
};

// Opens a connection to a host:port for the relay.
using DialFunc = std::function<boost::asio::awaitable<Result<net::ConnPtr>>(std::string address)>;

// What a client hello says that the front looks at: views into its own
// copy of the message (they stay valid when the record is moved, not when
// it is copied).
struct ClientHello {
  Bytes owned;
  std::span<const uint8_t> message;  // the handshake message, header included
  std::span<const uint8_t> random;
  std::span<const uint8_t> session_id;
  size_t session_id_offset = 0;  // in `message`
  std::string server_name;
  std::optional<std::array<uint8_t, 32>> x25519;  // the client's X25519 share
};

// The client's first flight as read so far: a whole hello, "need more"
// (nullopt and no error), or a malformed record stream.
Result<std::optional<ClientHello>> ParseClientHello(std::span<const uint8_t> records);

// What an observer sees of dest's first flight to a client: its
// ServerHello (TLS 1.3 only), whether a change_cipher_spec follows, and the
// lengths on the wire of the encrypted records after it.
struct DestFlight {
  bool hello = false;  // the ServerHello is whole
  uint16_t suite = 0;
  uint16_t group = 0;                // of its key share
  std::vector<uint16_t> extensions;  // the ServerHello's, in its order
  bool ccs = false;
  std::vector<size_t> records;  // encrypted records' lengths (their header's)
  // The last record is the size of an unpadded Finished under the suite's
  // hash and follows at least three others (EncryptedExtensions,
  // Certificate, CertificateVerify): the flight is whole.
  bool finished = false;
  bool partial = false;  // a record not yet whole follows
};

// dest's answer as read so far, or why it cannot be mirrored (not TLS 1.3,
// a HelloRetryRequest, an alert, malformed).
Result<DestFlight> ParseDestFlight(std::span<const uint8_t> bytes);

class Builder {
 public:
  // The server configuration; fails as the option is wrong.
  static Result<std::shared_ptr<Builder>> New(const Config& cfg, DialFunc dial);
  ~Builder();

  // The time the hello time stamps are compared with (ntp::Now by default).
  std::function<std::chrono::system_clock::time_point()> Now;
  // The application protocols a proven client's session may agree on, in
  // the listener's preference order (the carriers': "h2" for gRPC-style
  // calls, "http/1.1" for WebSocket); empty agrees on none. Set before the
  // first handshake.
  std::vector<std::string> ALPN;

  const Config& Options() const { return cfg_; }
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  Builder() = default;
  Config cfg_;
  std::unique_ptr<Impl> impl_;
};
using BuilderPtr = std::shared_ptr<Builder>;

// The configuration with the relay leaving through the routing engine as an
// inner connection (by `Proxy` when set).
Result<BuilderPtr> Build(constant::TunnelPtr tunnel, const Config& cfg);

// The front's handshake over an accepted stream: the decrypted stream of an
// authenticated client, or an error. "REALITY: processed invalid
// connection" (IsRelayed) means the connection was relayed to Dest and is
// closed; "REALITY: failed to dial dest: ..." that Dest could not be
// reached. On every error `conn` is closed. The handshake is bounded by the
// deadlines of `conn`.
boost::asio::awaitable<Result<net::ConnPtr>> Handshake(net::ConnPtr conn, const BuilderPtr& b);
bool IsRelayed(const Error& e);

// Every accepted connection passes the front before Accept gives it.
net::ListenerPtr NewListener(const BuilderPtr& b, net::ListenerPtr inner);

}  // namespace quarl::listener::reality
