// The built-in outbounds and the classic proxy adapters: Direct (DIRECT,
// COMPATIBLE), Reject (REJECT, REJECT-DROP, PASS), Dns (answers queries with
// the core's own DNS service), Http (CONNECT) and Socks5 (CONNECT and UDP
// ASSOCIATE).
//
//   auto direct = outbound::NewDirect(outbound::BuiltinBase("DIRECT", AdapterType::kDirect));
//   auto http = outbound::NewHttp(option);          // Result<std::shared_ptr<Http>>
//   auto conn = co_await (*http)->DialContext(ctx, metadata);
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "proxycore/adapter/outbound/base.h"
#include "proxycore/adapter/outbound/options.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/loopback/loopback.h"
#include "proxycore/transport/gost-plugin/gost.h"
#include "proxycore/transport/gun/gun.h"
#include "proxycore/transport/shadowtls/shadowtls.h"
#include "proxycore/transport/v2ray-plugin/v2ray_plugin.h"

namespace quarl::shadowsocks {
class Method;
}
namespace quarl::core {
class Cipher;
}

namespace quarl::outbound {

// The `Base` of a built-in outbound: name, type, UDP on.
BaseOption BuiltinBase(std::string name, constant::AdapterType type);

// ---- direct ----

struct DirectOption {
  BasicOption Basic;
  std::string Name;
  static const structure::Record<DirectOption>& Fields();
};
using DnsOption = DirectOption;
using RejectOption = DirectOption;

class Direct final : public Base {
 public:
  Direct(BaseOption opt, std::shared_ptr<loopback::Detector> detector);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  asio::awaitable<Result<void>> ResolveUDP(ContextPtr ctx, constant::MetadataPtr m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

 private:
  std::shared_ptr<loopback::Detector> detector_;
};
std::shared_ptr<Direct> NewDirect(BaseOption opt);

// ---- reject ----

class Reject final : public Base {
 public:
  Reject(BaseOption opt, bool drop) : Base(std::move(opt)), drop_(drop) {}
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  asio::awaitable<Result<void>> ResolveUDP(ContextPtr ctx, constant::MetadataPtr m) override;

 private:
  bool drop_;
};
// How long a REJECT-DROP connection holds its reader (60 s); tests only.
void SetRejectDropDelay(std::chrono::nanoseconds d);

// ---- dns ----

class Dns final : public Base {
 public:
  explicit Dns(BaseOption opt) : Base(std::move(opt)) {}
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  asio::awaitable<Result<void>> ResolveUDP(ContextPtr ctx, constant::MetadataPtr m) override;
};

// ---- proxies over one stream: http, socks5 ----

// What the HTTP and SOCKS5 adapters share: one TCP connection to the server,
// TLS over it when the entry asks for it, then the protocol's own handshake.
class StreamProxy : public Base {
 public:
  StreamProxy(BaseOption base, std::shared_ptr<constant::Dialer> d, std::string dialer_proxy,
              ca::TLSConfigPtr tls);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  // TLS and the handshake over an open connection to the server.
  virtual asio::awaitable<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                                  constant::MetadataPtr m) = 0;

 protected:
  // `c` inside TLS when the entry asks for it, else `c` itself.
  asio::awaitable<Result<net::ConnPtr>> ServerTLS(ContextPtr ctx, net::ConnPtr c);
  const ca::TLSConfigPtr tls_;

 private:
  const std::string dialer_proxy_;
};

// The client TLS settings of an entry with `tls: true`: trust as its keys say,
// `server_name` as the name checked and sent.
template <typename Option>
Result<ca::TLSConfigPtr> ServerTLSConfig(const Option& option, std::string server_name);

// ---- http ----

struct HttpOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  static const structure::Record<HttpOption>& Fields();
};

class Http final : public StreamProxy {
 public:
  Http(BaseOption base, std::shared_ptr<constant::Dialer> d, HttpOption opt,
       ca::TLSConfigPtr tls);
  // TLS and CONNECT over an open connection to the server.
  asio::awaitable<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                          constant::MetadataPtr m) override;

 private:
  asio::awaitable<Result<void>> ShakeHand(ContextPtr ctx, net::Conn& c,
                                          const constant::Metadata& m);
  HttpOption option_;
};
Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option);

// ---- socks5 ----

struct Socks5Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  static const structure::Record<Socks5Option>& Fields();
};

class Socks5 final : public StreamProxy {
 public:
  Socks5(BaseOption base, std::shared_ptr<constant::Dialer> d, Socks5Option opt,
         ca::TLSConfigPtr tls);
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  asio::awaitable<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                          constant::MetadataPtr m) override;

 private:
  std::optional<socks5::User> User() const;
  Socks5Option option_;
};
Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

// ---- shadowsocks ----

struct SimpleObfsOption {
  std::string Mode;
  std::string Host;
  static const structure::Record<SimpleObfsOption>& Fields();
};

struct V2rayObfsOption {
  std::string Mode;
  std::string Host;
  std::string Path;
  bool TLS = false;
  ECHOptions ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  static const structure::Record<V2rayObfsOption>& Fields();
};

struct GostObfsOption {
  std::string Mode;
  std::string Host;
  std::string Path;
  bool TLS = false;
  ECHOptions ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  bool Mux = true;
  static const structure::Record<GostObfsOption>& Fields();
};

struct ShadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  int64_t Version = 2;
  std::optional<std::vector<std::string>> ALPN;
  static const structure::Record<ShadowTLSOption>& Fields();
};

struct RestlsOption {
  std::string Password;
  std::string Host;
  std::string VersionHint;
  std::string RestlsScript;
  static const structure::Record<RestlsOption>& Fields();
};

struct KcpTunOption {
  std::string Key, Crypt, Mode;
  int64_t Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0,
          RcvWnd = 0, DataShard = 0, ParityShard = 0, DSCP = 0;
  bool NoComp = false, AckNodelay = false;
  int64_t NoDelay = 0, Interval = 0, Resend = 0, NoCongestion = 0, SockBuf = 0, SmuxVer = 0,
          SmuxBuf = 0, FrameSize = 0, StreamBuf = 0, KeepAlive = 0;
  static const structure::Record<KcpTunOption>& Fields();
};

struct ShadowSocksOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  structure::Value PluginOpts;
  bool UDPOverTCP = false;
  int64_t UDPOverTCPVersion = 1;
  std::string ClientFingerprint;
  static const structure::Record<ShadowSocksOption>& Fields();
};

}  // namespace quarl::outbound
namespace quarl::kcptun {
class Client;
}  // namespace quarl::kcptun
namespace quarl::outbound {

class ShadowSocks final : public Base {
 public:
  // The plugin layer's settings, as the constructor function made them.
  struct Plugin {
    std::string mode;  // "tls", "http", "websocket", ... or empty
    SimpleObfsOption obfs;
    std::optional<v2rayplugin::Option> v2ray;
    std::optional<gost::Option> gost;
    std::optional<shadowtls::ShadowTLSOption> shadowTLS;
    std::shared_ptr<kcptun::Client> kcptun;  // plugin "kcptun": the session pool
  };
  ShadowSocks(BaseOption base, std::shared_ptr<constant::Dialer> d, ShadowSocksOption opt,
              std::shared_ptr<shadowsocks::Method> method, Plugin plugin);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  // The plugin layer and the Shadowsocks stream over an open connection.
  asio::awaitable<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                          constant::MetadataPtr m);
  // A stream opened for UDP over TCP as a packet connection.
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketOnStreamConn(
      ContextPtr ctx, net::ConnPtr c, constant::MetadataPtr m);
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  constant::ProxyInfo ProxyInfo() const override;
  // Ends the kcptun client's housekeeping, when there is one.
  Result<void> Close() override;
  const ShadowSocksOption& option() const { return option_; }
  const std::string& obfs_mode() const { return plugin_.mode; }

 private:
  // The error of a dial this build cannot make yet (a plugin or a rare
  // cipher), or nothing.
  std::optional<Error> Unsupported() const;
  ShadowSocksOption option_;
  std::shared_ptr<shadowsocks::Method> method_;
  Plugin plugin_;
};
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

// ---- trojan ----

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  static const structure::Record<TrojanSSOption>& Fields();
};

struct TrojanOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::optional<std::vector<std::string>> ALPN;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
  std::string ClientFingerprint;
  static const structure::Record<TrojanOption>& Fields();
};

// TLS to the server (straight over TCP, under a WebSocket for network
// "ws", or a gRPC tunnel over HTTP/2 for "grpc"; REALITY and ECH through the
// TLS carrier), an optional Shadowsocks layer, then the Trojan request; UDP
// travels framed inside one such stream.
class Trojan final : public Base {
 public:
  Trojan(BaseOption base, std::shared_ptr<constant::Dialer> d, TrojanOption opt,
         Result<ca::TLSConfigPtr> tls, std::shared_ptr<const core::Cipher> ss);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  // The carrier, the Shadowsocks layer and the request over an open
  // connection to the server.
  asio::awaitable<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                          constant::MetadataPtr m);
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Ends the gRPC transport and its streams (network "grpc").
  Result<void> Close() override;
  const TrojanOption& option() const { return option_; }

 private:
  asio::awaitable<Result<net::ConnPtr>> Carrier(ContextPtr ctx, net::ConnPtr c);
  asio::awaitable<Result<net::ConnPtr>> Request(ContextPtr ctx, net::ConnPtr c,
                                                const constant::Metadata& m,
                                                const socks5::Addr& target);
  // A stream to the server ready for the request (all layers below it).
  asio::awaitable<Result<net::ConnPtr>> Open(ContextPtr ctx, const constant::Metadata& m);
  friend Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);
  TrojanOption option_;
  std::array<uint8_t, 56> key_;
  Result<ca::TLSConfigPtr> tls_;
  std::shared_ptr<const core::Cipher> ss_;
  std::optional<tls::RealityConfig> reality_;
  vmess::ECHConfigSource ech_;
  // Network "grpc": the HTTP/2 transport every stream shares, its TLS and
  // tunnel settings.
  gun::TransportPtr transport_;
  std::optional<vmess::TLSConfig> gun_tls_;
  gun::Config gun_config_;
};
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

// Runs `fn` over `c`; when `ctx` ends first the connection is closed and the
// context's error is returned in place of the handshake's.
asio::awaitable<Result<void>> WithContextWatch(ContextPtr ctx, net::Conn& c,
                                               asio::awaitable<Result<void>> op);

}  // namespace quarl::outbound
