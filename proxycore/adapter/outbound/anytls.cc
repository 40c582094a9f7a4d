#include "proxycore/adapter/outbound/anytls.h"

#include "proxycore/common/net/packet.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/transport/socks5/socks5.h"
#include "proxycore/transport/uot/uot.h"

namespace quarl::outbound {

const structure::Record<AnyTLSOption>& AnyTLSOption::Fields() {
  using O = AnyTLSOption;
  static const auto r =
      structure::Record<O>("AnyTLSOption")
          .Embed("BasicOption", &O::Basic)
          .Field("Name", &O::Name, R"(proxy:"name")")
          .Field("Server", &O::Server, R"(proxy:"server")")
          .Field("Port", &O::Port, R"(proxy:"port")")
          .Field("Password", &O::Password, R"(proxy:"password")")
          .Field("ALPN", &O::ALPN, R"(proxy:"alpn,omitempty")")
          .Field("SNI", &O::SNI, R"(proxy:"sni,omitempty")")
          .Field("ECHOpts", &O::ECHOpts, R"(proxy:"ech-opts,omitempty")")
          .Field("ClientFingerprint", &O::ClientFingerprint,
                 R"(proxy:"client-fingerprint,omitempty")")
          .Field("SkipCertVerify", &O::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")")
          .Field("Fingerprint", &O::Fingerprint, R"(proxy:"fingerprint,omitempty")")
          .Field("Certificate", &O::Certificate, R"(proxy:"certificate,omitempty")")
          .Field("PrivateKey", &O::PrivateKey, R"(proxy:"private-key,omitempty")")
          .Field("UDP", &O::UDP, R"(proxy:"udp,omitempty")")
          .Field("IdleSessionCheckInterval", &O::IdleSessionCheckInterval,
                 R"(proxy:"idle-session-check-interval,omitempty")")
          .Field("IdleSessionTimeout", &O::IdleSessionTimeout,
                 R"(proxy:"idle-session-timeout,omitempty")")
          .Field("MinIdleSession", &O::MinIdleSession, R"(proxy:"min-idle-session,omitempty")");
  return r;
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option) {
  AnyTLSOption o = option;
  // The digest of an empty password is public knowledge: anyone could use
  // a server that accepted it.
  if (o.Password.empty()) return Unexpected(Error("empty password"));
  if (o.Port < 0 || o.Port > 65535) return Unexpected(Errorf("invalid port: {}", o.Port));
  const std::string addr = JoinAddr(o.Server, o.Port);
  auto base = BaseFromBasic(o.Name, addr, constant::AdapterType::kAnyTLS, o.UDP, o.Basic);
  auto d = NewDialer(o.Basic, Base(base).DialOptions());
  auto ech = ParseECH(o.ECHOpts);
  if (!ech) return Unexpected(ech.error());
  const std::string sni = o.SNI.empty() ? o.Server : o.SNI;
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = sni;
  cfg->InsecureSkipVerify = o.SkipCertVerify;
  auto completed = ca::GetTLSConfig({.TLSConfig = cfg,
                                     .Fingerprint = o.Fingerprint,
                                     .ZeroTrust = false,
                                     .Certificate = o.Certificate,
                                     .PrivateKey = o.PrivateKey});
  if (!completed) return Unexpected(completed.error());
  vmess::TLSConfig tls;
  tls.Host = sni;
  tls.SkipCertVerify = o.SkipCertVerify;
  tls.FingerPrint = o.Fingerprint;
  tls.Certificate = o.Certificate;
  tls.PrivateKey = o.PrivateKey;
  tls.ClientFingerprint = o.ClientFingerprint;
  tls.NextProtos = o.ALPN.value_or(std::vector<std::string>{});
  tls.ECH = CarrierECH(*ech);
  tls.Completed = *completed;
  anytls::StreamDialFunc dial = [d](ContextPtr ctx, std::string network,
                                    net::Socksaddr dest) -> asio::awaitable<Result<net::ConnPtr>> {
    co_return co_await d->DialContext(std::move(ctx), std::move(network), dest.String());
  };
  auto client = anytls::NewClient(
      Background(), {.Password = o.Password,
                     .IdleSessionCheckInterval = std::chrono::seconds(o.IdleSessionCheckInterval),
                     .IdleSessionTimeout = std::chrono::seconds(o.IdleSessionTimeout),
                     .MinIdleSession = o.MinIdleSession,
                     .Server = net::Socksaddr::Parse(addr).value_or(
                         net::Socksaddr::FromFqdn(o.Server, static_cast<uint16_t>(o.Port))),
                     .Dialer = std::move(dial),
                     .TLSConfig = std::move(tls)});
  return std::make_shared<AnyTLS>(std::move(base), d, std::move(o), std::move(client));
}

AnyTLS::AnyTLS(BaseOption base, std::shared_ptr<constant::Dialer> d, AnyTLSOption opt,
               anytls::ClientPtr client)
    : Base(std::move(base), std::move(d)), option_(std::move(opt)), client_(std::move(client)) {}

constant::ProxyInfo AnyTLS::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Result<void> AnyTLS::Close() { return client_->Close(); }

asio::awaitable<Result<constant::ConnPtr>> AnyTLS::DialContext(ContextPtr ctx,
                                                               constant::MetadataPtr m) {
  auto target = socks5::ParseAddr(JoinAddr(m->String(), m->DstPort));
  if (!target) co_return Unexpected(Errorf("invalid destination: {}", m->String()));
  auto s = co_await client_->CreateProxy(ctx, *target);
  if (!s) co_return Unexpected(s.error());
  co_return NewConn(*s, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> AnyTLS::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  auto udp = m->UDPAddr();
  if (!udp) co_return Unexpected(Error("invalid UDP destination"));
  auto magic = socks5::ParseAddr(JoinAddr(uot::kMagicAddress, 0));
  auto s = co_await client_->CreateProxy(ctx, *magic);
  if (!s) co_return Unexpected(s.error());
  auto pc = uot::NewConn(*s, net::Socksaddr::FromAddrPort(*udp), /*lazy_request=*/true);
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(pc)), *this);
}

}  // namespace quarl::outbound
