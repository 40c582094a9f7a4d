#include "proxycore/adapter/outbound/hysteria.h"

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/context/context.h"
#include "proxycore/common/convert/url.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/transport/hysteria/congestion/brutal.h"

namespace quarl::outbound {

const structure::Record<HysteriaOption>& HysteriaOption::Fields() {
  using O = HysteriaOption;
  static const auto r =
      structure::Record<O>("HysteriaOption")
          .Embed("BasicOption", &O::Basic)
          .Field("Name", &O::Name, R"(proxy:"name")")
          .Field("Server", &O::Server, R"(proxy:"server")")
          .Field("Port", &O::Port, R"(proxy:"port,omitempty")")
          .Field("Ports", &O::Ports, R"(proxy:"ports,omitempty")")
          .Field("Protocol", &O::Protocol, R"(proxy:"protocol,omitempty")")
          .Field("ObfsProtocol", &O::ObfsProtocol, R"(proxy:"obfs-protocol,omitempty")")
          .Field("Up", &O::Up, R"(proxy:"up")")
          .Field("UpSpeed", &O::UpSpeed, R"(proxy:"up-speed,omitempty")")
          .Field("Down", &O::Down, R"(proxy:"down")")
          .Field("DownSpeed", &O::DownSpeed, R"(proxy:"down-speed,omitempty")")
          .Field("Auth", &O::Auth, R"(proxy:"auth,omitempty")")
          .Field("AuthString", &O::AuthString, R"(proxy:"auth-str,omitempty")")
          .Field("Obfs", &O::Obfs, R"(proxy:"obfs,omitempty")")
          .Field("SNI", &O::SNI, R"(proxy:"sni,omitempty")")
          .Field("ECHOpts", &O::ECHOpts, R"(proxy:"ech-opts,omitempty")")
          .Field("SkipCertVerify", &O::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")")
          .Field("Fingerprint", &O::Fingerprint, R"(proxy:"fingerprint,omitempty")")
          .Field("Certificate", &O::Certificate, R"(proxy:"certificate,omitempty")")
          .Field("PrivateKey", &O::PrivateKey, R"(proxy:"private-key,omitempty")")
          .Field("ALPN", &O::ALPN, R"(proxy:"alpn,omitempty")")
          .Field("ReceiveWindowConn", &O::ReceiveWindowConn, R"(proxy:"recv-window-conn,omitempty")")
          .Field("ReceiveWindow", &O::ReceiveWindow, R"(proxy:"recv-window,omitempty")")
          .Field("DisableMTUDiscovery", &O::DisableMTUDiscovery, R"(proxy:"disable-mtu-discovery,omitempty")")
          .Field("FastOpen", &O::FastOpen, R"(proxy:"fast-open,omitempty")")
          .Field("HopInterval", &O::HopInterval, R"(proxy:"hop-interval,omitempty")");
  return r;
}

Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  const uint64_t up = StringToBps(Up);
  if (up == 0) return Unexpected(Errorf("invaild upload speed: {}", Up));
  const uint64_t down = StringToBps(Down);
  if (down == 0) return Unexpected(Errorf("invaild download speed: {}", Down));
  return std::pair{up, down};
}

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option) {
  HysteriaOption o = option;
  const std::string addr = JoinAddr(o.Server, o.Port);
  auto base = BaseFromBasic(o.Name, addr, constant::AdapterType::kHysteria, true, o.Basic);
  base.TFO = o.FastOpen;
  base.MPTCP = false;
  auto d = NewDialer(o.Basic, Base(base).DialOptions());

  hysteria::ClientOptions c;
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
  c.tls.ALPN = o.ALPN.empty() ? std::vector<std::string>{"hysteria"} : o.ALPN;

  auto ech = ParseECH(o.ECHOpts);
  if (!ech) return Unexpected(ech.error());
  // Looked up anew for every connection the client opens.
  c.tls.ECH = QuicECH(*ech);

  if (!o.ObfsProtocol.empty()) o.Protocol = o.ObfsProtocol;
  if (o.Protocol.empty()) o.Protocol = "udp";
  if (o.HopInterval == 0) o.HopInterval = 10;
  // A period of 0 or below would hop without pause.
  if (o.HopInterval < 0) return Unexpected(Errorf("invalid hop-interval: {}", o.HopInterval));

  c.quic.max_stream_data = o.ReceiveWindowConn ? static_cast<uint64_t>(o.ReceiveWindowConn) : 0x180000;
  c.quic.max_window_stream = o.ReceiveWindowConn ? static_cast<uint64_t>(o.ReceiveWindowConn) : 0xF00000;
  c.quic.max_data = o.ReceiveWindow ? static_cast<uint64_t>(o.ReceiveWindow) : 0x666666;
  c.quic.max_window_data = o.ReceiveWindow ? static_cast<uint64_t>(o.ReceiveWindow) : 0x4000000;
  c.quic.keep_alive = 10 * quic::congestion::kSecond;
  c.quic.idle_timeout = 30 * quic::congestion::kSecond;
  c.quic.max_streams_bidi = 1024;
  if (o.DisableMTUDiscovery) c.quic.max_udp_payload = 1200;

  if (!o.Auth.empty()) {
    auto a = convert::internal::Base64Decode(o.Auth, /*url_alphabet=*/false, /*padded=*/true);
    if (!a.ok) return Unexpected(Errorf("illegal base64 data in auth"));
    c.auth = a.out;
  } else {
    c.auth = o.AuthString;
  }
  // The hello carries the length of the auth bytes in 16 bits.
  if (c.auth.size() > 0xffff) return Unexpected(Errorf("auth too long: {} bytes", c.auth.size()));
  if (!o.Obfs.empty()) c.obfuscator = std::make_shared<hysteria::obfs::XPlusObfuscator>(o.Obfs);

  auto speed = o.Speed();
  if (!speed) return Unexpected(speed.error());
  c.send_bps = o.UpSpeed ? static_cast<uint64_t>(o.UpSpeed) * 125000 : speed->first;
  c.recv_bps = o.DownSpeed ? static_cast<uint64_t>(o.DownSpeed) * 125000 : speed->second;

  c.protocol = o.Protocol;
  c.server_addr = addr;
  c.server_ports = o.Ports;
  c.congestion_factory = [](uint64_t bps) -> std::shared_ptr<quic::congestion::CongestionController> {
    return std::make_shared<hysteria::BrutalSender>(bps);
  };
  c.hop_interval = std::chrono::seconds(o.HopInterval);
  c.fast_open = o.FastOpen;
  // The QUIC connection on a connection executor of its own, beside the
  // relays of its streams (a bulk transfer then spreads over two threads).
  c.executors = [] { return inbound::NextConnExecutor(); };

  auto h = std::make_shared<Hysteria>(std::move(base), d, o);
  h->client_ = std::make_shared<hysteria::Client>(std::move(c));
  return h;
}

Hysteria::Hysteria(BaseOption base, std::shared_ptr<constant::Dialer> d, HysteriaOption opt)
    : Base(std::move(base), std::move(d)), option_(std::move(opt)) {}

hysteria::PacketDialer Hysteria::Dialer(ContextPtr) const {
  // The connection outlives the call that opened it: background context.
  hysteria::PacketDialer pd;
  auto d = dialer();
  pd.ListenPacket = [d](netip::AddrPort remote) -> asio::awaitable<Result<net::PacketConnPtr>> {
    co_return co_await d->ListenPacket(Background(), "udp", "", remote);
  };
  const auto prefer = base_option().Prefer;
  pd.RemoteAddr = [prefer](std::string address) -> asio::awaitable<Result<netip::AddrPort>> {
    co_return co_await ResolveUDPAddr(Background(), "udp", address, prefer);
  };
  return pd;
}

asio::awaitable<Result<constant::ConnPtr>> Hysteria::DialContext(ContextPtr ctx, constant::MetadataPtr m) {
  const std::string host = m->Host.empty() ? (m->DstIP.IsValid() ? m->DstIP.String() : "<nil>") : m->Host;
  auto c = co_await client_->DialTCP(host, m->DstPort, Dialer(ctx));
  if (!c) co_return Unexpected(c.error());
  co_return NewConn(*c, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Hysteria::ListenPacketContext(ContextPtr ctx,
                                                                              constant::MetadataPtr m) {
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  auto pc = co_await client_->DialUDP(Dialer(ctx));
  if (!pc) co_return Unexpected(pc.error());
  co_return NewPacketConn(net::NewThreadSafePacketConn(*pc), *this);
}

constant::ProxyInfo Hysteria::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Result<void> Hysteria::Close() {
  if (!client_) return {};
  return client_->Close();
}

}  // namespace quarl::outbound
