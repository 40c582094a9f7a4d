// gRPC tunnel ("gun"): each stream is one gRPC call to "/<service>/Tun"
// whose messages carry the stream's bytes, over an HTTP/2 transport shared
// by an adapter's streams.
//
//   auto t = gun::NewHTTP2Client(dial, tls_cfg, "chrome", nullptr, std::nullopt);
//   auto c = gun::StreamGunWithTransport(t, {.ServiceName = "svc", .Host = "example.org"});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/transport/vmess/tls.h"

namespace quarl::gun {

struct Config {
  std::string ServiceName;
  std::string UserAgent;
  std::string Host;  // request authority
  std::string ClientFingerprint;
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

}  // namespace quarl::gun
