#include "proxycore/adapter/outbound/tuic.h"

#include "proxycore/common/utils/uuid.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/transport/socks5/socks5.h"
#include "proxycore/transport/tuic/v4/protocol.h"
#include "proxycore/transport/tuic/v5/protocol.h"
#include "proxycore/transport/uot/uot.h"

namespace quarl::outbound {

const structure::Record<TuicOption>& TuicOption::Fields() {
  using O = TuicOption;
  static const auto r =
      structure::Record<O>("TuicOption")
          .Embed("BasicOption", &O::Basic)
          .Field("Name", &O::Name, R"(proxy:"name")")
          .Field("Server", &O::Server, R"(proxy:"server")")
          .Field("Port", &O::Port, R"(proxy:"port")")
          .Field("Token", &O::Token, R"(proxy:"token,omitempty")")
          .Field("UUID", &O::UUID, R"(proxy:"uuid,omitempty")")
          .Field("Password", &O::Password, R"(proxy:"password,omitempty")")
          .Field("Ip", &O::Ip, R"(proxy:"ip,omitempty")")
          .Field("HeartbeatInterval", &O::HeartbeatInterval, R"(proxy:"heartbeat-interval,omitempty")")
          .Field("ALPN", &O::ALPN, R"(proxy:"alpn,omitempty")")
          .Field("ReduceRtt", &O::ReduceRtt, R"(proxy:"reduce-rtt,omitempty")")
          .Field("RequestTimeout", &O::RequestTimeout, R"(proxy:"request-timeout,omitempty")")
          .Field("UdpRelayMode", &O::UdpRelayMode, R"(proxy:"udp-relay-mode,omitempty")")
          .Field("CongestionController", &O::CongestionController,
                 R"(proxy:"congestion-controller,omitempty")")
          .Field("DisableSni", &O::DisableSni, R"(proxy:"disable-sni,omitempty")")
          .Field("MaxUdpRelayPacketSize", &O::MaxUdpRelayPacketSize,
                 R"(proxy:"max-udp-relay-packet-size,omitempty")")
          .Field("FastOpen", &O::FastOpen, R"(proxy:"fast-open,omitempty")")
          .Field("MaxOpenStreams", &O::MaxOpenStreams, R"(proxy:"max-open-streams,omitempty")")
          .Field("CWND", &O::CWND, R"(proxy:"cwnd,omitempty")")
          .Field("SkipCertVerify", &O::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")")
          .Field("Fingerprint", &O::Fingerprint, R"(proxy:"fingerprint,omitempty")")
          .Field("Certificate", &O::Certificate, R"(proxy:"certificate,omitempty")")
          .Field("PrivateKey", &O::PrivateKey, R"(proxy:"private-key,omitempty")")
          .Field("ReceiveWindowConn", &O::ReceiveWindowConn, R"(proxy:"recv-window-conn,omitempty")")
          .Field("ReceiveWindow", &O::ReceiveWindow, R"(proxy:"recv-window,omitempty")")
          .Field("DisableMTUDiscovery", &O::DisableMTUDiscovery,
                 R"(proxy:"disable-mtu-discovery,omitempty")")
          .Field("MaxDatagramFrameSize", &O::MaxDatagramFrameSize,
                 R"(proxy:"max-datagram-frame-size,omitempty")")
          .Field("SNI", &O::SNI, R"(proxy:"sni,omitempty")")
          .Field("ECHOpts", &O::ECHOpts, R"(proxy:"ech-opts,omitempty")")
          .Field("UDPOverStream", &O::UDPOverStream, R"(proxy:"udp-over-stream,omitempty")")
          .Field("UDPOverStreamVersion", &O::UDPOverStreamVersion,
                 R"(proxy:"udp-over-stream-version,omitempty")");
  return r;
}

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option) {
  TuicOption o = option;
  if (o.Port < 0 || o.Port > 65535) return Unexpected(Errorf("invalid port: {}", o.Port));
  std::string addr = JoinAddr(o.Server, o.Port);
  const bool v4 = !o.Token.empty();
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

  if (o.RequestTimeout == 0) o.RequestTimeout = 8000;
  if (o.HeartbeatInterval < 1) o.HeartbeatInterval = 10000;
  const auto mode = o.UdpRelayMode == "quic" ? tuic::UdpRelayMode::kQuic : tuic::UdpRelayMode::kDatagram;
  if (o.MaxUdpRelayPacketSize == 0) o.MaxUdpRelayPacketSize = 1252;
  if (o.MaxOpenStreams == 0) o.MaxOpenStreams = 100;
  if (o.CWND == 0) o.CWND = 32;
  const int64_t overhead = static_cast<int64_t>(v4 ? tuic::v4::kPacketOverhead : tuic::v5::kPacketOverhead);
  if (o.MaxDatagramFrameSize == 0) o.MaxDatagramFrameSize = overhead + o.MaxUdpRelayPacketSize;
  if (o.MaxDatagramFrameSize > 1400) o.MaxDatagramFrameSize = 1400;
  o.MaxUdpRelayPacketSize = o.MaxDatagramFrameSize - overhead;
  if (o.MaxUdpRelayPacketSize < 1) return Unexpected(Errorf("tuic {} datagram frame size too small: {}", addr, o.MaxDatagramFrameSize));
  auto ech = ParseECH(o.ECHOpts);
  if (!ech) return Unexpected(ech.error());
  if (o.UDPOverStreamVersion == 0) o.UDPOverStreamVersion = 1;
  if (o.UDPOverStreamVersion != 1 && o.UDPOverStreamVersion != 2) {
    return Unexpected(Errorf("tuic {} unknown udp over stream protocol version: {}", addr, o.UDPOverStreamVersion));
  }

  quic::TransportConfig q;
  const uint64_t extra = static_cast<uint64_t>(o.MaxOpenStreams + (o.MaxOpenStreams + 9) / 10);
  q.max_streams_bidi = q.max_streams_uni = extra;
  q.keep_alive = o.HeartbeatInterval * quic::congestion::kMillisecond;
  q.max_stream_data = o.ReceiveWindowConn > 0 ? static_cast<uint64_t>(o.ReceiveWindowConn) : 1572864;
  q.max_window_stream = o.ReceiveWindowConn > 0 ? static_cast<uint64_t>(o.ReceiveWindowConn) : 15728640;
  q.max_data = o.ReceiveWindow > 0 ? static_cast<uint64_t>(o.ReceiveWindow) : 6710886;
  q.max_window_data = o.ReceiveWindow > 0 ? static_cast<uint64_t>(o.ReceiveWindow) : 67108864;
  q.max_datagram_frame_size = static_cast<uint64_t>(o.MaxDatagramFrameSize);
  if (o.DisableMTUDiscovery) q.max_udp_payload = 1200;

  int64_t streams = o.MaxOpenStreams == 100 ? 90 : o.MaxOpenStreams;
  if (streams < 1) streams = 1;

  tuic::ClientOption co;
  co.version = v4 ? 4 : 5;
  co.tls.TLS = *completed;
  co.tls.ALPN = o.ALPN.empty() ? std::vector<std::string>{"h3"} : o.ALPN;
  co.tls.SendServerName = !o.DisableSni;
  co.tls.Sessions = std::make_shared<quic::tls::SessionCache>();
  // Looked up anew for every connection the pool opens.
  co.tls.ECH = QuicECH(*ech);
  co.quic = q;
  co.udp_relay_mode = mode;
  co.congestion_controller = o.CongestionController;
  co.reduce_rtt = o.ReduceRtt;
  co.max_open_streams = streams;
  co.cwnd = o.CWND;
  if (v4) {
    co.token = tuic::v4::GenTKN(o.Token);
    co.request_timeout = std::chrono::milliseconds(o.RequestTimeout);
    co.fast_open = o.FastOpen;
    co.max_udp_relay_packet_size = o.MaxUdpRelayPacketSize;
  } else {
    co.uuid = utils::UUID::Parse(o.UUID).value_or(utils::UUID{}).bytes;
    co.password = o.Password;
    co.max_udp_relay_packet_size =
        std::min<int64_t>(o.MaxUdpRelayPacketSize, static_cast<int64_t>(tuic::v5::kMaxFragmentSize));
  }

  if (!o.Ip.empty()) addr = JoinAddr(o.Ip, o.Port);
  auto base = BaseFromBasic(o.Name, addr, constant::AdapterType::kTuic, true, o.Basic);
  base.TFO = o.FastOpen;
  base.MPTCP = false;
  auto d = NewDialer(o.Basic, Base(base).DialOptions());
  auto t = std::make_shared<Tuic>(std::move(base), d, std::move(o));
  t->client_option_ = co;
  const std::string server_addr = addr;
  const auto prefer = t->base_option().Prefer;
  tuic::DialFunc dial = [d, server_addr, prefer](ContextPtr ctx) -> asio::awaitable<Result<tuic::DialResult>> {
    auto server = co_await ResolveUDPAddr(ctx, "udp", server_addr, prefer);
    if (!server) co_return Unexpected(server.error());
    auto pc = co_await d->ListenPacket(ctx, "udp", "", *server);
    if (!pc) co_return Unexpected(pc.error());
    co_return tuic::DialResult{*pc, net::Socksaddr::FromAddrPort(*server)};
  };
  t->pool_ = tuic::PoolClient::New(std::move(co), std::move(dial));
  return t;
}

Tuic::Tuic(BaseOption base, std::shared_ptr<constant::Dialer> d, TuicOption opt)
    : Base(std::move(base), std::move(d)), option_(std::move(opt)) {}

constant::ProxyInfo Tuic::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Result<void> Tuic::Close() { return {}; }

asio::awaitable<Result<constant::ConnPtr>> Tuic::DialContext(ContextPtr ctx, constant::MetadataPtr m) {
  auto c = co_await pool_->DialContext(ctx, *m);
  if (!c) co_return Unexpected(c.error());
  co_return NewConn(*c, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Tuic::ListenPacketContext(ContextPtr ctx,
                                                                           constant::MetadataPtr m) {
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  if (!option_.UDPOverStream) {
    auto pc = co_await pool_->ListenPacket(ctx);
    if (!pc) co_return Unexpected(pc.error());
    co_return NewPacketConn(*pc, *this);
  }
  auto udp = m->UDPAddr();
  if (!udp) co_return Unexpected(Error("invalid UDP destination"));
  auto copy = std::make_shared<constant::Metadata>(*m);
  copy->Host = option_.UDPOverStreamVersion == 2 ? std::string(uot::kMagicAddress)
                                                 : std::string("sp.udp-over-tcp.arpa");
  copy->DstPort = 0;
  auto s = co_await pool_->DialContext(ctx, *copy);
  if (!s) co_return Unexpected(s.error());
  auto pc = uot::NewConn(*s, net::Socksaddr::FromAddrPort(*udp), option_.UDPOverStreamVersion == 2);
  co_return NewPacketConn(std::move(pc), *this);
}

}  // namespace quarl::outbound
