#include "proxycore/adapter/outbound/hysteria2.h"

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/context/context.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/common/utils/ranges.h"
#include "proxycore/component/ca/ca.h"

namespace quarl::outbound {

namespace {

// The package's start-up step: connections the Hysteria 2 library does not
// pace with Brutal get the controller selection by name.
const bool kCongestionHook = [] {
  hysteria2::SetCongestionHook([](quic::QuicConn& c, std::string_view name, int64_t cwnd) {
    c.SetCongestionController(name, cwnd);
  });
  return true;
}();

}  // namespace

const structure::Record<Hysteria2Option>& Hysteria2Option::Fields() {
  using O = Hysteria2Option;
  static const auto r =
      structure::Record<O>("Hysteria2Option")
          .Embed("BasicOption", &O::Basic)
          .Field("Name", &O::Name, R"(proxy:"name")")
          .Field("Server", &O::Server, R"(proxy:"server")")
          .Field("Port", &O::Port, R"(proxy:"port,omitempty")")
          .Field("Ports", &O::Ports, R"(proxy:"ports,omitempty")")
          .Field("HopInterval", &O::HopInterval, R"(proxy:"hop-interval,omitempty")")
          .Field("Up", &O::Up, R"(proxy:"up,omitempty")")
          .Field("Down", &O::Down, R"(proxy:"down,omitempty")")
          .Field("Password", &O::Password, R"(proxy:"password,omitempty")")
          .Field("Obfs", &O::Obfs, R"(proxy:"obfs,omitempty")")
          .Field("ObfsPassword", &O::ObfsPassword, R"(proxy:"obfs-password,omitempty")")
          .Field("SNI", &O::SNI, R"(proxy:"sni,omitempty")")
          .Field("ECHOpts", &O::ECHOpts, R"(proxy:"ech-opts,omitempty")")
          .Field("SkipCertVerify", &O::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")")
          .Field("Fingerprint", &O::Fingerprint, R"(proxy:"fingerprint,omitempty")")
          .Field("Certificate", &O::Certificate, R"(proxy:"certificate,omitempty")")
          .Field("PrivateKey", &O::PrivateKey, R"(proxy:"private-key,omitempty")")
          .Field("ALPN", &O::ALPN, R"(proxy:"alpn,omitempty")")
          .Field("CWND", &O::CWND, R"(proxy:"cwnd,omitempty")")
          .Field("UdpMTU", &O::UdpMTU, R"(proxy:"udp-mtu,omitempty")")
          .Field("InitialStreamReceiveWindow", &O::InitialStreamReceiveWindow,
                 R"(proxy:"initial-stream-receive-window,omitempty")")
          .Field("MaxStreamReceiveWindow", &O::MaxStreamReceiveWindow,
                 R"(proxy:"max-stream-receive-window,omitempty")")
          .Field("InitialConnectionReceiveWindow", &O::InitialConnectionReceiveWindow,
                 R"(proxy:"initial-connection-receive-window,omitempty")")
          .Field("MaxConnectionReceiveWindow", &O::MaxConnectionReceiveWindow,
                 R"(proxy:"max-connection-receive-window,omitempty")");
  return r;
}

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option) {
  Hysteria2Option o = option;
  const std::string addr = JoinAddr(o.Server, o.Port);
  auto base = BaseFromBasic(o.Name, addr, constant::AdapterType::kHysteria2, true, o.Basic);
  base.TFO = false;
  base.MPTCP = false;
  auto d = NewDialer(o.Basic, Base(base).DialOptions());

  hysteria2::ClientOptions c;
  if (!o.Obfs.empty()) {
    if (o.ObfsPassword.empty()) return Unexpected(Error("missing obfs password"));
    if (o.Obfs != "salamander") return Unexpected(Errorf("unknown obfs type: {}", o.Obfs));
    c.salamander = o.ObfsPassword;
  }

  auto check = std::make_shared<ca::TLSConfig>();
  check->ServerName = o.SNI.empty() ? o.Server : o.SNI;
  check->InsecureSkipVerify = o.SkipCertVerify;
  auto tls = ca::GetTLSConfig({.TLSConfig = check,
                               .Fingerprint = o.Fingerprint,
                               .ZeroTrust = false,
                               .Certificate = o.Certificate,
                               .PrivateKey = o.PrivateKey});
  if (!tls) return Unexpected(tls.error());
  c.tls.TLS = *tls;
  c.tls.ALPN = o.ALPN;  // empty: the library's "h3"

  auto ech = ParseECH(o.ECHOpts);
  if (!ech) return Unexpected(ech.error());
  // Looked up anew for every connection the library opens.
  c.tls.ECH = QuicECH(*ech);

  if (o.UdpMTU == 0) o.UdpMTU = 1197;
  c.udp_mtu = static_cast<size_t>(std::max<int64_t>(o.UdpMTU, 1));
  // The library's windows where the entry gives none: 8 MiB per stream and
  // 20 MiB per connection.
  c.transport.max_stream_data = o.InitialStreamReceiveWindow ? o.InitialStreamReceiveWindow : 8 << 20;
  c.transport.max_window_stream = o.MaxStreamReceiveWindow ? o.MaxStreamReceiveWindow : 8 << 20;
  c.transport.max_data = o.InitialConnectionReceiveWindow ? o.InitialConnectionReceiveWindow : 20 << 20;
  c.transport.max_window_data = o.MaxConnectionReceiveWindow ? o.MaxConnectionReceiveWindow : 20 << 20;
  c.transport.idle_timeout = 30 * quic::congestion::kSecond;
  c.transport.keep_alive = 10 * quic::congestion::kSecond;
  c.transport.max_streams_bidi = 1024;

  c.send_bps = StringToBps(o.Up);
  c.recv_bps = StringToBps(o.Down);
  c.password = o.Password;
  c.cwnd = o.CWND;

  if (!o.Ports.empty()) {
    auto ranges = utils::NewUnsignedRanges<uint16_t>(o.Ports);
    if (!ranges) return Unexpected(ranges.error());
    ranges->Range([&](uint16_t p) {
      c.ports.push_back(p);
      return true;
    });
  }
  if (!c.ports.empty()) {
    if (o.HopInterval == 0) o.HopInterval = 30;
    if (o.HopInterval < 5) o.HopInterval = 5;
    c.hop_interval = std::chrono::seconds(o.HopInterval);
  } else {
    c.hop_interval = std::chrono::milliseconds(0);
  }
  if (o.Port == 0 && c.ports.empty()) return Unexpected(Error("invalid port"));

  auto h = std::make_shared<Hysteria2>(std::move(base), d, o);
  c.open = [d](netip::AddrPort server) -> asio::awaitable<Result<net::PacketConnPtr>> {
    co_return co_await d->ListenPacket(Background(), "udp", "", server);
  };
  const std::string server_addr = addr;
  const auto prefer = h->base_option().Prefer;
  c.server = [server_addr, prefer]() -> asio::awaitable<Result<netip::AddrPort>> {
    co_return co_await ResolveUDPAddr(Background(), "udp", server_addr, prefer);
  };
  // The QUIC connection on a connection executor of its own, beside the
  // relays of its streams (a bulk transfer then spreads over two threads).
  c.executors = [] { return inbound::NextConnExecutor(); };
  h->client_opts_ = c;
  h->client_ = hysteria2::Client::New(std::move(c));
  return h;
}

Hysteria2::Hysteria2(BaseOption base, std::shared_ptr<constant::Dialer> d, Hysteria2Option opt)
    : Base(std::move(base), std::move(d)), option_(std::move(opt)) {}

asio::awaitable<Result<constant::ConnPtr>> Hysteria2::DialContext(ContextPtr, constant::MetadataPtr m) {
  auto c = co_await client_->DialTCP(m->RemoteAddress());
  if (!c) co_return Unexpected(c.error());
  co_return NewConn(*c, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Hysteria2::ListenPacketContext(ContextPtr ctx,
                                                                               constant::MetadataPtr m) {
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  auto pc = co_await client_->ListenUDP();
  if (!pc) co_return Unexpected(pc.error());
  if (!*pc) co_return Unexpected(Error("packetConn is nil"));
  co_return NewPacketConn(net::NewThreadSafePacketConn(*pc), *this);
}

constant::ProxyInfo Hysteria2::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Result<void> Hysteria2::Close() {
  if (!client_) return {};
  return client_->Close(Error("proxy removed"));
}

}  // namespace quarl::outbound
