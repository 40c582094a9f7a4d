// Option records that several proxy types share: Encrypted Client Hello,
// REALITY, the WebSocket / HTTP / HTTP/2 / gRPC transport settings and the
// stream-multiplexing settings. They are decoded from a proxy entry like any
// other option record; ECH and REALITY also turn into client configurations.
//
//   struct VlessOption { ...; RealityOptions Reality; };   // .Field(..., R"(proxy:"reality-opts")")
//   auto reality = outbound::ParseReality(opt.Reality);    // Result<std::optional<RealityConfig>>
//   if (!reality) return Unexpected(reality.error());
//   if (*reality) { /* REALITY on */ }
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/structure/structure.h"
#include "proxycore/component/ech/ech.h"
#include "proxycore/component/tls/reality.h"
#include "proxycore/transport/vmess/tls.h"
#include "proxycore/transport/vmess/websocket.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace quarl::outbound {

struct ECHOptions {
  bool Enable = false;
  std::string Config;
  static const structure::Record<ECHOptions>& Fields();
};

// The ECH configuration list a client offers: a fixed one from the entry, or
// the one in the DNS HTTPS record of the server name, looked up at dial time
// through the proxy-server resolver.
class ECHConfig {
 public:
  static ECHConfig Fixed(std::vector<uint8_t> list);
  static ECHConfig FromDNS();
  bool fixed() const { return fixed_.has_value(); }
  boost::asio::awaitable<Result<std::vector<uint8_t>>> ConfigList(ContextPtr ctx,
                                                                  std::string server_name) const;

 private:
  std::optional<std::vector<uint8_t>> fixed_;
};

// Nothing when ECH is off; "base64 decode ech config string failed: ..." for
// a configuration text that is not standard padded base64.
Result<std::optional<ECHConfig>> ParseECH(const ECHOptions& o);

struct RealityOptions {
  std::string PublicKey;
  std::string ShortID;
  bool SupportX25519MLKEM768 = false;
  static const structure::Record<RealityOptions>& Fields();
};

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};
  std::shared_ptr<EVP_PKEY> Key;  // X25519 public key of PublicKey
  std::array<uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};

// Nothing when REALITY is off (no public key).
Result<std::optional<RealityConfig>> ParseReality(const RealityOptions& o);

// The two settings in the form the TLS carrier takes them (empty / absent
// when off).
vmess::ECHConfigSource CarrierECH(const std::optional<ECHConfig>& ech);
// The same for the QUIC handshake (quic::tls::ClientConfig::ECH): nullptr
// when off.
ech::ConfigPtr QuicECH(const std::optional<ECHConfig>& ech);
std::optional<tls::RealityConfig> CarrierReality(const std::optional<RealityConfig>& reality);

struct WSOptions {
  std::string Path{};
  std::map<std::string, std::string> Headers{};
  int64_t MaxEarlyData = 0;
  std::string EarlyDataHeaderName{};
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  static const structure::Record<WSOptions>& Fields();
};

// The carrier settings every WebSocket entry shares, without TLS: the
// server's host and port, `ws-opts` with each header appended under its
// canonical name, the browser hello and ECH.
vmess::WebsocketConfig WebsocketBase(const std::string& host, int64_t port, const WSOptions& ws,
                                     const std::string& client_fingerprint,
                                     const vmess::ECHConfigSource& ech);

// What a VMess or VLESS entry with network "ws" gives its WebSocket carrier.
// Every member has an initializer, so designated initializers may leave any out.
struct WebsocketEntry {
  std::string Host{};  // the server's host
  int64_t Port = 0;
  WSOptions WS{};
  bool TLS = false;
  bool SkipCertVerify = false;
  std::string Fingerprint{};
  std::string Certificate{};
  std::string PrivateKey{};
  std::string ServerName{};
  std::string ClientFingerprint{};
  vmess::ECHConfigSource ECH{};
};

// The carrier settings: WebsocketBase's. With TLS: ALPN "http/1.1" and
// the trust settings made by `GetTLSConfig` (its error is returned); the
// server name is `servername` when set, else a non-empty "Host" header, else
// the server's host.
Result<vmess::WebsocketConfig> WebsocketCarrier(const WebsocketEntry& e);

struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
  static const structure::Record<HTTPOptions>& Fields();
};

struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
  static const structure::Record<HTTP2Options>& Fields();
};

struct GrpcOptions {
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  static const structure::Record<GrpcOptions>& Fields();
};

struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  static const structure::Record<BrutalOption>& Fields();
};

struct SmuxOption {
  bool Enabled = false;
  std::string Protocol;
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;
  static const structure::Record<SmuxOption>& Fields();
};

}  // namespace quarl::outbound
