#include "proxycore/transport/trojan/trojan.h"

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/component/tls/tls.h"
#include "proxycore/component/tls/uclient.h"
#include "proxycore/transport/shadowsocks/core/core.h"

namespace quarl::outbound {

const structure::Record<TrojanSSOption>& TrojanSSOption::Fields() {
  using O = TrojanSSOption;
  static const auto r = structure::Record<O>("TrojanSSOption")
                            .Field("Enabled", &O::Enabled, R"(proxy:"enabled,omitempty")")
                            .Field("Method", &O::Method, R"(proxy:"method,omitempty")")
                            .Field("Password", &O::Password, R"(proxy:"password,omitempty")");
  return r;
}

const structure::Record<TrojanOption>& TrojanOption::Fields() {
  using O = TrojanOption;
  static const auto r =
      structure::Record<O>("TrojanOption")
          .Embed("BasicOption", &O::Basic)
          .Field("Name", &O::Name, R"(proxy:"name")")
          .Field("Server", &O::Server, R"(proxy:"server")")
          .Field("Port", &O::Port, R"(proxy:"port")")
          .Field("Password", &O::Password, R"(proxy:"password")")
          .Field("ALPN", &O::ALPN, R"(proxy:"alpn,omitempty")")
          .Field("SNI", &O::SNI, R"(proxy:"sni,omitempty")")
          .Field("SkipCertVerify", &O::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")")
          .Field("Fingerprint", &O::Fingerprint, R"(proxy:"fingerprint,omitempty")")
          .Field("Certificate", &O::Certificate, R"(proxy:"certificate,omitempty")")
          .Field("PrivateKey", &O::PrivateKey, R"(proxy:"private-key,omitempty")")
          .Field("UDP", &O::UDP, R"(proxy:"udp,omitempty")")
          .Field("Network", &O::Network, R"(proxy:"network,omitempty")")
          .Field("ECHOpts", &O::ECHOpts, R"(proxy:"ech-opts,omitempty")")
          .Field("RealityOpts", &O::RealityOpts, R"(proxy:"reality-opts,omitempty")")
          .Field("GrpcOpts", &O::GrpcOpts, R"(proxy:"grpc-opts,omitempty")")
          .Field("WSOpts", &O::WSOpts, R"(proxy:"ws-opts,omitempty")")
          .Field("SSOpts", &O::SSOpts, R"(proxy:"ss-opts,omitempty")")
          .Field("ClientFingerprint", &O::ClientFingerprint,
                 R"(proxy:"client-fingerprint,omitempty")");
  return r;
}

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option) {
  TrojanOption o = option;
  std::string addr = JoinAddr(o.Server, o.Port);
  if (o.SNI.empty()) o.SNI = o.Server;
  // The digest of an empty password is public knowledge: anyone could use
  // a server that accepted it.
  if (o.Password.empty()) return Unexpected(Error("empty password"));
  auto reality = ParseReality(o.RealityOpts);
  if (!reality) return Unexpected(reality.error());
  auto ech = ParseECH(o.ECHOpts);
  if (!ech) return Unexpected(ech.error());
  std::shared_ptr<const core::Cipher> ss;
  if (o.SSOpts.Enabled) {
    if (o.SSOpts.Password.empty()) return Unexpected(Error("empty password"));
    if (o.SSOpts.Method.empty()) o.SSOpts.Method = "AES-128-GCM";
    auto c = core::PickCipher(o.SSOpts.Method, {}, o.SSOpts.Password);
    if (!c) return Unexpected(c.error());
    ss = *c;
  }
  // Trust settings of TLS straight over TCP; their error shows at dial time.
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = o.SNI;
  cfg->InsecureSkipVerify = o.SkipCertVerify;
  Result<ca::TLSConfigPtr> tls = ca::GetTLSConfig({.TLSConfig = cfg,
                                                   .Fingerprint = o.Fingerprint,
                                                   .ZeroTrust = false,
                                                   .Certificate = o.Certificate,
                                                   .PrivateKey = o.PrivateKey});
  auto base = BaseFromBasic(o.Name, addr, constant::AdapterType::kTrojan, o.UDP, o.Basic);
  auto d = NewDialer(o.Basic, Base(base).DialOptions());
  auto t = std::make_shared<Trojan>(std::move(base), std::move(d), std::move(o), std::move(tls),
                                    std::move(ss));
  t->reality_ = reality->has_value();
  t->ech_ = ech->has_value();
  return t;
}

Trojan::Trojan(BaseOption base, std::shared_ptr<constant::Dialer> d, TrojanOption opt,
               Result<ca::TLSConfigPtr> tls, std::shared_ptr<const core::Cipher> ss)
    : Base(std::move(base), std::move(d)),
      option_(std::move(opt)),
      key_(trojan::Key(option_.Password)),
      tls_(std::move(tls)),
      ss_(std::move(ss)) {}

constant::ProxyInfo Trojan::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

std::optional<Error> Trojan::Unsupported() const {
  if (option_.Network == "ws" || option_.Network == "grpc") {
    return Errorf("{} not supported yet", option_.Network);
  }
  if (reality_) return Error("reality not supported yet");
  if (ech_) return Error("ech not supported yet");
  return std::nullopt;
}

asio::awaitable<Result<net::ConnPtr>> Trojan::Handshake(ContextPtr ctx, net::ConnPtr c) {
  if (!tls_) co_return Unexpected(tls_.error());
  std::vector<std::string> alpn =
      option_.ALPN ? *option_.ALPN : std::vector<std::string>{"h2", "http/1.1"};
  if (auto [id, found] = tls::GetFingerprint(option_.ClientFingerprint); found) {
    auto u = tls::UClient(c, tls::UConfig(*tls_, alpn), id);
    if (!u) co_return Unexpected(u.error());
    if (auto r = co_await (*u)->Handshake(ctx); !r) co_return Unexpected(r.error());
    co_return net::ConnPtr(*u);
  }
  co_return co_await tls::Client(ctx, c, *tls_, alpn);
}

asio::awaitable<Result<net::ConnPtr>> Trojan::Request(ContextPtr ctx, net::ConnPtr c,
                                                      const constant::Metadata& m,
                                                      const socks5::Addr& target) {
  if (ss_) c = ss_->StreamConn(c);
  uint8_t command =
      m.NetWork == constant::NetWork::kUDP ? trojan::kCommandUDP : trojan::kCommandTCP;
  auto write = [&]() -> asio::awaitable<Result<void>> {
    co_return co_await trojan::WriteHeader(*c, command, target, key_);
  };
  if (auto r = co_await WithContextWatch(ctx, *c, write()); !r) co_return Unexpected(r.error());
  co_return c;
}

asio::awaitable<Result<net::ConnPtr>> Trojan::StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                                constant::MetadataPtr m) {
  if (auto e = Unsupported()) co_return Unexpected(*e);
  // Checked before anything is sent: a name the format cannot carry.
  auto target = SerializesSocksAddr(*m);
  if (!target) co_return Unexpected(target.error());
  auto t = co_await Handshake(ctx, c);
  if (!t) co_return Unexpected(Wrapf(t.error(), "{} connect error: {}", Addr(), t.error()));
  co_return co_await Request(ctx, *t, *m, *target);
}

asio::awaitable<Result<constant::ConnPtr>> Trojan::DialContext(ContextPtr ctx,
                                                               constant::MetadataPtr m) {
  if (auto e = Unsupported()) co_return Unexpected(*e);
  if (auto t = SerializesSocksAddr(*m); !t) co_return Unexpected(t.error());
  auto c = co_await dialer_->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Unexpected(Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
  auto s = co_await StreamConnContext(ctx, *c, m);
  if (!s) {
    (void)(*c)->Close();
    co_return Unexpected(s.error());
  }
  co_return NewConn(*s, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  if (auto e = Unsupported()) co_return Unexpected(*e);
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  if (auto t = SerializesSocksAddr(*m); !t) co_return Unexpected(t.error());
  auto udp = std::make_shared<constant::Metadata>(*m);
  udp->NetWork = constant::NetWork::kUDP;
  auto c = co_await dialer_->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Unexpected(Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
  auto s = co_await StreamConnContext(ctx, *c, udp);
  if (!s) {
    (void)(*c)->Close();
    co_return Unexpected(s.error());
  }
  co_return NewPacketConn(trojan::NewPacketConn(*s), *this);
}

}  // namespace quarl::outbound
