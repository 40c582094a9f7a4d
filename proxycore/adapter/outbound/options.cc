#include "proxycore/adapter/outbound/options.h"

#include <openssl/evp.h>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/common/convert/url.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/http/http.h"
#include "proxycore/component/resolver/resolver.h"
#include "proxycore/dns/resolver.h"

namespace quarl::outbound {

namespace asio = boost::asio;

const structure::Record<ECHOptions>& ECHOptions::Fields() {
  static const auto r = structure::Record<ECHOptions>("ECHOptions")
                            .Field("Enable", &ECHOptions::Enable, R"(proxy:"enable,omitempty")")
                            .Field("Config", &ECHOptions::Config, R"(proxy:"config,omitempty")");
  return r;
}

ECHConfig ECHConfig::Fixed(std::vector<uint8_t> list) {
  ECHConfig c;
  c.fixed_ = std::move(list);
  return c;
}

ECHConfig ECHConfig::FromDNS() { return ECHConfig(); }

asio::awaitable<Result<std::vector<uint8_t>>> ECHConfig::ConfigList(
    ContextPtr ctx, std::string server_name) const {
  if (fixed_) co_return *fixed_;
  // Only the core's own resolver reads HTTPS records; the system resolver
  // cannot, so without a DNS configuration there is nothing to find.
  auto r = resolver::ProxyServerResolver();
  std::shared_ptr<dns::Resolver> dr = std::dynamic_pointer_cast<dns::Resolver>(r);
  if (!dr) {
    if (auto front = std::dynamic_pointer_cast<dns::ResolversFront>(r)) {
      dr = front->resolvers().Main;
    }
  }
  if (!dr) co_return Result<std::vector<uint8_t>>(Unexpected(dns::ErrNoECH));
  co_return co_await dr->ResolveECH(std::move(ctx), std::move(server_name));
}

Result<std::optional<ECHConfig>> ParseECH(const ECHOptions& o) {
  if (!o.Enable) return std::optional<ECHConfig>();
  if (o.Config.empty()) return std::optional<ECHConfig>(ECHConfig::FromDNS());
  auto d = convert::internal::Base64Decode(o.Config, /*url_alphabet=*/false, /*padded=*/true);
  if (!d.ok) {
    return Unexpected(Errorf("base64 decode ech config string failed: illegal base64 data"));
  }
  return std::optional<ECHConfig>(
      ECHConfig::Fixed(std::vector<uint8_t>(d.out.begin(), d.out.end())));
}

vmess::ECHConfigSource CarrierECH(const std::optional<ECHConfig>& ech) {
  if (!ech) return {};
  return [cfg = *ech](ContextPtr ctx, std::string server_name) {
    return cfg.ConfigList(std::move(ctx), std::move(server_name));
  };
}

ech::ConfigPtr QuicECH(const std::optional<ECHConfig>& ech) {
  if (!ech) return nullptr;
  return std::make_shared<const ech::Config>(ech::Config{CarrierECH(ech)});
}

std::optional<tls::RealityConfig> CarrierReality(const std::optional<RealityConfig>& reality) {
  if (!reality) return std::nullopt;
  return tls::RealityConfig{.PublicKey = reality->PublicKey,
                            .ShortID = reality->ShortID,
                            .SupportX25519MLKEM768 = reality->SupportX25519MLKEM768};
}

const structure::Record<RealityOptions>& RealityOptions::Fields() {
  static const auto r =
      structure::Record<RealityOptions>("RealityOptions")
          .Field("PublicKey", &RealityOptions::PublicKey, R"(proxy:"public-key,omitempty")")
          .Field("ShortID", &RealityOptions::ShortID, R"(proxy:"short-id,omitempty")")
          .Field("SupportX25519MLKEM768", &RealityOptions::SupportX25519MLKEM768,
                 R"(proxy:"support-x25519mlkem768,omitempty")");
  return r;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::optional<RealityConfig>> ParseReality(const RealityOptions& o) {
  if (o.PublicKey.empty()) return std::optional<RealityConfig>();
  RealityConfig c;
  auto key = convert::internal::Base64Decode(o.PublicKey, /*url_alphabet=*/true,
                                             /*padded=*/false);
  if (!key.ok || key.out.size() != c.PublicKey.size()) {
    return Unexpected(Error("invalid REALITY public key"));
  }
  std::copy(key.out.begin(), key.out.end(), c.PublicKey.begin());
  EVP_PKEY* pk =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, c.PublicKey.data(), c.PublicKey.size());
  if (!pk) {
    return Unexpected(
        Wrap(Error("x25519 key rejected"), "fail to create REALITY public key"));
  }
  c.Key = std::shared_ptr<EVP_PKEY>(pk, EVP_PKEY_free);
  if (o.ShortID.size() / 2 > c.ShortID.size()) return Unexpected(Error("invalid REALITY short id"));
  if (o.ShortID.size() % 2 != 0) return Unexpected(Error("invalid REALITY short ID"));
  for (size_t i = 0; i < o.ShortID.size(); i += 2) {
    int hi = HexDigit(o.ShortID[i]), lo = HexDigit(o.ShortID[i + 1]);
    if (hi < 0 || lo < 0) return Unexpected(Error("invalid REALITY short ID"));
    c.ShortID[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  c.SupportX25519MLKEM768 = o.SupportX25519MLKEM768;
  return std::optional<RealityConfig>(std::move(c));
}

const structure::Record<WSOptions>& WSOptions::Fields() {
  static const auto r =
      structure::Record<WSOptions>("WSOptions")
          .Field("Path", &WSOptions::Path, R"(proxy:"path,omitempty")")
          .Field("Headers", &WSOptions::Headers, R"(proxy:"headers,omitempty")")
          .Field("MaxEarlyData", &WSOptions::MaxEarlyData, R"(proxy:"max-early-data,omitempty")")
          .Field("EarlyDataHeaderName", &WSOptions::EarlyDataHeaderName,
                 R"(proxy:"early-data-header-name,omitempty")")
          .Field("V2rayHttpUpgrade", &WSOptions::V2rayHttpUpgrade,
                 R"(proxy:"v2ray-http-upgrade,omitempty")")
          .Field("V2rayHttpUpgradeFastOpen", &WSOptions::V2rayHttpUpgradeFastOpen,
                 R"(proxy:"v2ray-http-upgrade-fast-open,omitempty")");
  return r;
}

const structure::Record<HTTPOptions>& HTTPOptions::Fields() {
  static const auto r =
      structure::Record<HTTPOptions>("HTTPOptions")
          .Field("Method", &HTTPOptions::Method, R"(proxy:"method,omitempty")")
          .Field("Path", &HTTPOptions::Path, R"(proxy:"path,omitempty")")
          .Field("Headers", &HTTPOptions::Headers, R"(proxy:"headers,omitempty")");
  return r;
}

const structure::Record<HTTP2Options>& HTTP2Options::Fields() {
  static const auto r = structure::Record<HTTP2Options>("HTTP2Options")
                            .Field("Host", &HTTP2Options::Host, R"(proxy:"host,omitempty")")
                            .Field("Path", &HTTP2Options::Path, R"(proxy:"path,omitempty")");
  return r;
}

const structure::Record<GrpcOptions>& GrpcOptions::Fields() {
  static const auto r = structure::Record<GrpcOptions>("GrpcOptions")
                            .Field("GrpcServiceName", &GrpcOptions::GrpcServiceName,
                                   R"(proxy:"grpc-service-name,omitempty")")
                            .Field("GrpcUserAgent", &GrpcOptions::GrpcUserAgent,
                                   R"(proxy:"grpc-user-agent,omitempty")");
  return r;
}

const structure::Record<BrutalOption>& BrutalOption::Fields() {
  static const auto r =
      structure::Record<BrutalOption>("BrutalOption")
          .Field("Enabled", &BrutalOption::Enabled, R"(proxy:"enabled,omitempty")")
          .Field("Up", &BrutalOption::Up, R"(proxy:"up,omitempty")")
          .Field("Down", &BrutalOption::Down, R"(proxy:"down,omitempty")");
  return r;
}

const structure::Record<SmuxOption>& SmuxOption::Fields() {
  static const auto r =
      structure::Record<SmuxOption>("SmuxOption")
          .Field("Enabled", &SmuxOption::Enabled, R"(proxy:"enabled,omitempty")")
          .Field("Protocol", &SmuxOption::Protocol, R"(proxy:"protocol,omitempty")")
          .Field("MaxConnections", &SmuxOption::MaxConnections,
                 R"(proxy:"max-connections,omitempty")")
          .Field("MinStreams", &SmuxOption::MinStreams, R"(proxy:"min-streams,omitempty")")
          .Field("MaxStreams", &SmuxOption::MaxStreams, R"(proxy:"max-streams,omitempty")")
          .Field("Padding", &SmuxOption::Padding, R"(proxy:"padding,omitempty")")
          .Field("Statistic", &SmuxOption::Statistic, R"(proxy:"statistic,omitempty")")
          .Field("OnlyTcp", &SmuxOption::OnlyTcp, R"(proxy:"only-tcp,omitempty")")
          .Field("BrutalOpts", &SmuxOption::BrutalOpts, R"(proxy:"brutal-opts,omitempty")");
  return r;
}

vmess::WebsocketConfig WebsocketBase(const std::string& host, int64_t port, const WSOptions& ws,
                                     const std::string& client_fingerprint,
                                     const vmess::ECHConfigSource& ech) {
  vmess::WebsocketConfig cfg;
  cfg.Host = host;
  cfg.Port = std::to_string(port);
  cfg.Path = ws.Path;
  cfg.MaxEarlyData = ws.MaxEarlyData;
  cfg.EarlyDataHeaderName = ws.EarlyDataHeaderName;
  cfg.V2rayHttpUpgrade = ws.V2rayHttpUpgrade;
  cfg.V2rayHttpUpgradeFastOpen = ws.V2rayHttpUpgradeFastOpen;
  cfg.ClientFingerprint = client_fingerprint;
  cfg.ECHConfig = ech;
  for (const auto& [k, v] : ws.Headers) cfg.Headers[http::CanonicalHeaderKey(k)].push_back(v);
  return cfg;
}

Result<vmess::WebsocketConfig> WebsocketCarrier(const WebsocketEntry& e) {
  auto cfg = WebsocketBase(e.Host, e.Port, e.WS, e.ClientFingerprint, e.ECH);
  if (!e.TLS) return cfg;
  auto tc = ServerTLSConfig(e, e.Host);
  if (!tc) return Unexpected(tc.error());
  if (!e.ServerName.empty()) {
    (*tc)->ServerName = e.ServerName;
  } else if (auto h = cfg.Headers.find("Host");
             h != cfg.Headers.end() && !h->second.empty() && !h->second.front().empty()) {
    (*tc)->ServerName = h->second.front();
  }
  cfg.TLS = true;
  cfg.TLSConfig = *tc;
  cfg.NextProtos = {"http/1.1"};
  return cfg;
}

}  // namespace quarl::outbound
