// gRPC tunnel ("gun"): each stream is one gRPC call to "/<service>/Tun"
// whose messages carry the stream's bytes, over an HTTP/2 transport shared
// by an adapter's streams.
//
//   auto t = gun::NewHTTP2Client(dial, tls_cfg);   // fingerprint, ECH, REALITY in tls_cfg
//   auto c = gun::StreamGunWithTransport(t, {.ServiceName = "svc", .Host = "example.org"});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/transport/http2/session.h"
#include "proxycore/transport/vmess/tls.h"

namespace quarl::gun {

// Every member has an initializer, so designated initializers may leave any out.
struct Config {
  std::string ServiceName{};
  std::string UserAgent{};
  std::string Host{};  // request authority
  std::string ClientFingerprint{};
};

using DialFunc = std::function<boost::asio::awaitable<Result<net::ConnPtr>>(
    ContextPtr ctx, std::string network, std::string address)>;

// The HTTP/2 client transport of an adapter; Close ends it and all its
// streams.
class TransportWrap {
 public:
  virtual ~TransportWrap() = default;
  virtual Result<void> Close() = 0;
};
using TransportPtr = std::shared_ptr<TransportWrap>;

// `tls` absent: cleartext HTTP/2. Its `ClientFingerprint`, `ECH` and
// `Reality` apply to every connection the transport dials.
TransportPtr NewHTTP2Client(DialFunc dial, std::optional<vmess::TLSConfig> tls);

// A tunnelled stream on the transport; the call opens in the background.
net::ConnPtr StreamGunWithTransport(TransportPtr transport, Config cfg);

// A tunnelled stream over a private transport on `conn`, which closes with it.
net::ConnPtr StreamGunWithConn(net::ConnPtr conn, std::optional<vmess::TLSConfig> tls, Config cfg);

// Opens the call of a stream made above now, and reports its error.
boost::asio::awaitable<Result<void>> Init(const net::ConnPtr& conn);

// "/<name>/Tun", "/GunService/Tun" for an empty name; a name beginning with
// "/" is the whole path.
std::string ServicePath(std::string_view service_name);
// The path a server serves: "/<name>/Tun", so "//Tun" for an empty name
// (unlike the client, which has a default name); a name beginning with "/"
// is the whole path.
std::string ServerServicePath(std::string_view service_name);

// One message of the tunnel around `len` payload bytes: 0x00, the
// big-endian message length, the field tag 0x0A and the payload length as
// a varint. Returns the header length (at most kMaxHeader).
inline constexpr size_t kMaxHeader = 16;
size_t EncodeHeader(uint64_t len, uint8_t out[kMaxHeader]);

// Server side: calls to ServerServicePath(service_name) are answered 200
// with content-type application/grpc and te trailers; `handler` gets each
// call as a stream and owns it until it returns; other requests go to
// `fallback` (absent: 404).
using ConnHandler = std::function<boost::asio::awaitable<void>(net::ConnPtr conn)>;
using FallbackHandler = std::function<boost::asio::awaitable<void>(http2::StreamPtr stream)>;
// Serves cleartext HTTP/2 (prior knowledge) on an accepted connection
// until it ends; sessions idle for 30 s are closed.
using ServerHandler = std::function<boost::asio::awaitable<void>(net::ConnPtr accepted)>;
ServerHandler NewServerHandler(std::string service_name, ConnHandler handler,
                               FallbackHandler fallback = {});

// The stream of one call over its body stream (an HTTP/2 stream; any
// stream in tests): what `NewServerHandler` hands on.
net::ConnPtr NewConn(net::ConnPtr body);

}  // namespace quarl::gun
