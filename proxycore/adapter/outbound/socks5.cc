#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/adapter/outbound/outbound.h"

namespace quarl::outbound {

const structure::Record<Socks5Option>& Socks5Option::Fields() {
  static const auto r =
      structure::Record<Socks5Option>("Socks5Option")
          .Embed("BasicOption", &Socks5Option::Basic)
          .Field("Name", &Socks5Option::Name, R"(proxy:"name")")
          .Field("Server", &Socks5Option::Server, R"(proxy:"server")")
          .Field("Port", &Socks5Option::Port, R"(proxy:"port")")
          .Field("UserName", &Socks5Option::UserName, R"(proxy:"username,omitempty")")
          .Field("Password", &Socks5Option::Password, R"(proxy:"password,omitempty")")
          .Field("TLS", &Socks5Option::TLS, R"(proxy:"tls,omitempty")")
          .Field("UDP", &Socks5Option::UDP, R"(proxy:"udp,omitempty")")
          .Field("SkipCertVerify", &Socks5Option::SkipCertVerify,
                 R"(proxy:"skip-cert-verify,omitempty")")
          .Field("Fingerprint", &Socks5Option::Fingerprint, R"(proxy:"fingerprint,omitempty")")
          .Field("Certificate", &Socks5Option::Certificate, R"(proxy:"certificate,omitempty")")
          .Field("PrivateKey", &Socks5Option::PrivateKey, R"(proxy:"private-key,omitempty")");
  return r;
}

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& o) {
  ca::TLSConfigPtr tls;
  if (o.TLS) {
    auto cfg = ServerTLSConfig(o, o.Server);
    if (!cfg) return Unexpected(cfg.error());
    tls = *cfg;
  }
  auto base = BaseFromBasic(o.Name, JoinAddr(o.Server, o.Port), constant::AdapterType::kSocks5,
                            o.UDP, o.Basic);
  auto d = NewDialer(o.Basic, Base(base).DialOptions());
  return std::make_shared<Socks5>(std::move(base), std::move(d), o, std::move(tls));
}

Socks5::Socks5(BaseOption base, std::shared_ptr<constant::Dialer> d, Socks5Option opt,
               ca::TLSConfigPtr tls)
    : StreamProxy(std::move(base), std::move(d), opt.Basic.DialerProxy, std::move(tls)),
      option_(std::move(opt)) {}

std::optional<socks5::User> Socks5::User() const {
  if (option_.UserName.empty()) return std::nullopt;
  return socks5::User{option_.UserName, option_.Password};
}

asio::awaitable<Result<net::ConnPtr>> Socks5::StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                                constant::MetadataPtr m) {
  auto t = co_await ServerTLS(ctx, std::move(c));
  if (!t) co_return Unexpected(t.error());
  c = *t;
  auto target = SerializesSocksAddr(*m);
  if (!target) co_return Unexpected(target.error());
  auto user = User();
  auto shake = [&]() -> asio::awaitable<Result<void>> {
    auto r = co_await socks5::ClientHandshake(*c, *target, socks5::kCmdConnect, user);
    if (!r) co_return Unexpected(r.error());
    co_return Result<void>{};
  };
  if (auto r = co_await WithContextWatch(ctx, *c, shake()); !r) co_return Unexpected(r.error());
  co_return c;
}

namespace {

// Datagrams to and from the relay the server named; the association lives as
// long as its control connection.
class SocksPacketConn final : public net::PacketConn {
 public:
  SocksPacketConn(net::PacketConnPtr pc, net::Socksaddr relay, net::ConnPtr tcp)
      : pc_(std::move(pc)), relay_(std::move(relay)), tcp_(std::move(tcp)) {}

  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b,
                                          const net::Socksaddr& to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to);
    if (!addr) co_return Unexpected(Error("address is invalid"));
    auto pkt = socks5::EncodeUDPPacket(*addr, b);
    if (!pkt) co_return Unexpected(pkt.error());
    auto n = co_await pc_->WriteTo(*pkt, relay_);
    if (!n) co_return Unexpected(n.error());
    // The caller wrote its payload; the header is ours.
    co_return b.size();
  }

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    auto r = co_await pc_->ReadFrom(buf);
    if (!r) co_return Unexpected(r.error());
    auto d = socks5::DecodeUDPPacket(buf.first(r->n));
    if (!d) co_return Unexpected(d.error());
    auto from = d->addr.UDPAddr();
    if (!from) co_return Unexpected(Error("parse udp addr error"));
    size_t n = d->payload.size();
    std::memmove(buf.data(), d->payload.data(), n);
    co_return Packet{n, *from};
  }

  Result<void> Close() override {
    (void)tcp_->Close();
    return pc_->Close();
  }
  net::Socksaddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline d) override { return pc_->SetDeadline(d); }
  Result<void> SetReadDeadline(net::Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return pc_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return pc_->GetExecutor(); }

 private:
  net::PacketConnPtr pc_;
  net::Socksaddr relay_;
  net::ConnPtr tcp_;
};

asio::awaitable<void> DrainControl(net::ConnPtr tcp, net::PacketConnPtr pc) {
  std::array<uint8_t, 512> buf;
  while (co_await tcp->Read(buf)) {
  }
  (void)tcp->Close();
  (void)pc->Close();
}

}  // namespace

asio::awaitable<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  auto dialed = co_await dialer_->DialContext(ctx, "tcp", Addr());
  if (!dialed) {
    co_return Unexpected(Wrapf(dialed.error(), "{} connect error: {}", Addr(), dialed.error()));
  }
  net::ConnPtr c = *dialed;
  auto fail = [&](Error e) -> Result<constant::PacketConnPtr> {
    (void)c->Close();
    return Unexpected(std::move(e));
  };
  if (tls_) {
    // Its own bound: the association outlives the caller's dial context.
    auto [tctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    auto t = co_await ServerTLS(tctx, c);
    cancel();
    if (!t) co_return fail(t.error());
    c = *t;
  }
  auto any = socks5::AddrFromStdAddrPort(netip::Addr::IPv4Unspecified(), 0);
  auto bound = co_await socks5::ClientHandshake(*c, any, socks5::kCmdUDPAssociate, User());
  if (!bound) {
    co_return fail(Wrapf(bound.error(), "client hanshake error: {}", bound.error()));
  }
  auto relay = bound->UDPAddr();
  if (!relay) co_return fail(Error("invalid UDP bind address"));
  if (relay->addr.IsUnspecified()) {
    auto server = co_await ResolveUDPAddr(ctx, "udp", Addr(), constant::DNSPrefer::kIPv4Prefer);
    if (!server) co_return fail(server.error());
    relay->addr = server->addr();
  }
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", relay->AddrPort());
  if (!pc) co_return fail(pc.error());
  asio::co_spawn(c->GetExecutor(), DrainControl(c, *pc), asio::detached);
  co_return NewPacketConn(std::make_shared<SocksPacketConn>(*pc, *relay, c), *this);
}

}  // namespace quarl::outbound
