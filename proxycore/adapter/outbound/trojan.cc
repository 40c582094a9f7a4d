#include "proxycore/transport/trojan/trojan.h"

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/transport/vmess/websocket.h"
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
  // Trust settings of every carrier; their error shows at dial time, except
  // for gRPC, whose transport is made here.
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = o.SNI;
  cfg->InsecureSkipVerify = o.SkipCertVerify;
  Result<ca::TLSConfigPtr> tls = ca::GetTLSConfig({.TLSConfig = cfg,
                                                   .Fingerprint = o.Fingerprint,
                                                   .ZeroTrust = false,
                                                   .Certificate = o.Certificate,
                                                   .PrivateKey = o.PrivateKey});
  if (o.Network == "grpc" && !tls) return Unexpected(tls.error());
  auto base = BaseFromBasic(o.Name, addr, constant::AdapterType::kTrojan, o.UDP, o.Basic);
  auto d = NewDialer(o.Basic, Base(base).DialOptions());
  auto t = std::make_shared<Trojan>(std::move(base), d, o, tls, std::move(ss));
  t->reality_ = CarrierReality(*reality);
  t->ech_ = CarrierECH(*ech);
  if (o.Network == "grpc") {
    vmess::TLSConfig gt;
    gt.Host = o.SNI;
    gt.ClientFingerprint = o.ClientFingerprint;
    gt.NextProtos = o.ALPN.value_or(std::vector<std::string>{});  // none of its own when absent
    gt.ECH = t->ech_;
    gt.Reality = t->reality_;
    gt.Completed = *tls;
    t->gun_tls_ = std::move(gt);
    t->gun_config_ = {.ServiceName = o.GrpcOpts.GrpcServiceName,
                      .UserAgent = o.GrpcOpts.GrpcUserAgent,
                      .Host = o.SNI,
                      .ClientFingerprint = o.ClientFingerprint};
    gun::DialFunc dial = [d, addr](ContextPtr ctx, std::string,
                                   std::string) -> asio::awaitable<Result<net::ConnPtr>> {
      auto c = co_await d->DialContext(ctx, "tcp", addr);
      if (!c) {
        co_return Unexpected(Wrapf(c.error(), "{} connect error: {}", addr, c.error().Message()));
      }
      co_return net::ConnPtr(*c);
    };
    t->transport_ = gun::NewHTTP2Client(std::move(dial), t->gun_tls_);
  }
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

Result<void> Trojan::Close() {
  if (transport_) return transport_->Close();
  return {};
}

namespace {
asio::awaitable<Result<void>> OpenCall(net::ConnPtr c) { co_return co_await gun::Init(c); }
}  // namespace

// The layers under the Shadowsocks layer and the request.
asio::awaitable<Result<net::ConnPtr>> Trojan::Carrier(ContextPtr ctx, net::ConnPtr c) {
  if (option_.Network == "ws") {
    if (!tls_) co_return Unexpected(tls_.error());
    auto ws = WebsocketBase(option_.SNI, option_.Port, option_.WSOpts, option_.ClientFingerprint, ech_);
    ws.TLS = true;
    ws.TLSConfig = *tls_;
    ws.NextProtos = option_.ALPN.value_or(std::vector<std::string>{"http/1.1"});
    auto r = co_await vmess::StreamWebsocketConn(ctx, c, std::move(ws));
    if (!r) co_return Unexpected(Wrapf(r.error(), "{} connect error: {}", Addr(), r.error().Message()));
    co_return *r;
  }
  if (option_.Network == "grpc") {
    auto g = gun::StreamGunWithConn(c, gun_tls_, gun_config_);
    auto r = co_await WithContextWatch(ctx, *g, OpenCall(g));
    if (!r) {
      (void)g->Close();
      co_return Unexpected(Wrapf(r.error(), "{} connect error: {}", Addr(), r.error().Message()));
    }
    co_return g;
  }
  if (!tls_) {
    co_return Unexpected(Wrapf(tls_.error(), "{} connect error: {}", Addr(), tls_.error().Message()));
  }
  vmess::TLSConfig cfg;
  cfg.Host = option_.SNI;
  cfg.ClientFingerprint = option_.ClientFingerprint;
  cfg.NextProtos = option_.ALPN.value_or(std::vector<std::string>{"h2", "http/1.1"});
  cfg.ECH = ech_;
  cfg.Reality = reality_;
  cfg.Completed = *tls_;
  auto t = co_await vmess::StreamTLSConn(ctx, c, std::move(cfg));
  if (!t) co_return Unexpected(Wrapf(t.error(), "{} connect error: {}", Addr(), t.error().Message()));
  co_return *t;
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
  // Checked before anything is sent: a name the format cannot carry.
  auto target = SerializesSocksAddr(*m);
  if (!target) co_return Unexpected(target.error());
  auto t = co_await Carrier(ctx, c);
  if (!t) co_return Unexpected(t.error());
  co_return co_await Request(ctx, *t, *m, *target);
}

asio::awaitable<Result<net::ConnPtr>> Trojan::Open(ContextPtr ctx, const constant::Metadata& m) {
  auto target = SerializesSocksAddr(m);
  if (!target) co_return Unexpected(target.error());
  if (transport_) {
    auto g = gun::StreamGunWithTransport(transport_, gun_config_);
    auto r = co_await WithContextWatch(ctx, *g, OpenCall(g));
    if (!r) {
      (void)g->Close();
      co_return Unexpected(r.error());
    }
    auto s = co_await Request(ctx, g, m, *target);
    if (!s) (void)g->Close();
    co_return s;
  }
  auto c = co_await dialer_->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Unexpected(Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
  auto mp = std::make_shared<constant::Metadata>(m);
  auto s = co_await StreamConnContext(ctx, *c, mp);
  if (!s) {
    (void)(*c)->Close();
    co_return Unexpected(s.error());
  }
  co_return s;
}

asio::awaitable<Result<constant::ConnPtr>> Trojan::DialContext(ContextPtr ctx,
                                                               constant::MetadataPtr m) {
  auto s = co_await Open(ctx, *m);
  if (!s) co_return Unexpected(s.error());
  co_return NewConn(*s, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  auto udp = std::make_shared<constant::Metadata>(*m);
  udp->NetWork = constant::NetWork::kUDP;
  auto s = co_await Open(ctx, *udp);
  if (!s) co_return Unexpected(s.error());
  co_return NewPacketConn(trojan::NewPacketConn(*s), *this);
}

}  // namespace quarl::outbound
