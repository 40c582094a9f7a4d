#include "proxycore/adapter/outbound/vmess.h"

#include <algorithm>
#include <cctype>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/component/http/http.h"
#include "proxycore/component/tls/uclient.h"
#include "proxycore/log/log.h"
#include "proxycore/ntp/ntp.h"
#include "proxycore/transport/vmess/h2.h"
#include "proxycore/transport/vmess/http.h"
#include "proxycore/transport/vmess/packetaddr.h"
#include "proxycore/transport/vmess/tls.h"
#include "proxycore/transport/vmess/websocket.h"
#include "proxycore/transport/vmess/xudp.h"

namespace quarl::outbound {

namespace {

// The request authority of HTTP/2 streams when the entry names no host.
constexpr const char* kH2PlaceholderHost = "www.example.com";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

const structure::Record<VmessOption>& VmessOption::Fields() {
  using O = VmessOption;
  static const auto r =
      structure::Record<O>("VmessOption")
          .Embed("BasicOption", &O::Basic)
          .Field("Name", &O::Name, R"(proxy:"name")")
          .Field("Server", &O::Server, R"(proxy:"server")")
          .Field("Port", &O::Port, R"(proxy:"port")")
          .Field("UUID", &O::UUID, R"(proxy:"uuid")")
          .Field("AlterID", &O::AlterID, R"(proxy:"alterId")")
          .Field("Cipher", &O::Cipher, R"(proxy:"cipher")")
          .Field("UDP", &O::UDP, R"(proxy:"udp,omitempty")")
          .Field("Network", &O::Network, R"(proxy:"network,omitempty")")
          .Field("TLS", &O::TLS, R"(proxy:"tls,omitempty")")
          .Field("ALPN", &O::ALPN, R"(proxy:"alpn,omitempty")")
          .Field("SkipCertVerify", &O::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")")
          .Field("Fingerprint", &O::Fingerprint, R"(proxy:"fingerprint,omitempty")")
          .Field("Certificate", &O::Certificate, R"(proxy:"certificate,omitempty")")
          .Field("PrivateKey", &O::PrivateKey, R"(proxy:"private-key,omitempty")")
          .Field("ServerName", &O::ServerName, R"(proxy:"servername,omitempty")")
          .Field("ECHOpts", &O::ECHOpts, R"(proxy:"ech-opts,omitempty")")
          .Field("RealityOpts", &O::RealityOpts, R"(proxy:"reality-opts,omitempty")")
          .Field("HTTPOpts", &O::HTTPOpts, R"(proxy:"http-opts,omitempty")")
          .Field("HTTP2Opts", &O::HTTP2Opts, R"(proxy:"h2-opts,omitempty")")
          .Field("GrpcOpts", &O::GrpcOpts, R"(proxy:"grpc-opts,omitempty")")
          .Field("WSOpts", &O::WSOpts, R"(proxy:"ws-opts,omitempty")")
          .Field("PacketAddr", &O::PacketAddr, R"(proxy:"packet-addr,omitempty")")
          .Field("XUDP", &O::XUDP, R"(proxy:"xudp,omitempty")")
          .Field("PacketEncoding", &O::PacketEncoding, R"(proxy:"packet-encoding,omitempty")")
          .Field("GlobalPadding", &O::GlobalPadding, R"(proxy:"global-padding,omitempty")")
          .Field("AuthenticatedLength", &O::AuthenticatedLength,
                 R"(proxy:"authenticated-length,omitempty")")
          .Field("ClientFingerprint", &O::ClientFingerprint,
                 R"(proxy:"client-fingerprint,omitempty")");
  return r;
}

Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option) {
  VmessOption o = option;
  o.Cipher = Lower(o.Cipher);
  if (o.AuthenticatedLength) {
    log::Warnln("[Vmess] {}: authenticated-length is not supported, sending plain masked lengths",
                o.Name);
  }
  auto client = vmess::Client::New(o.UUID, o.Cipher, int(o.AlterID),
                                   {.GlobalPadding = o.GlobalPadding,
                                    .AuthenticatedLength = o.AuthenticatedLength,
                                    .Now = [] { return ntp::Now(); }});
  if (!client) return Unexpected(client.error());
  if (o.PacketEncoding == "xudp") {
    o.XUDP = true;
  } else if (o.PacketEncoding == "packetaddr" || o.PacketEncoding == "packet") {
    o.PacketAddr = true;
  }
  if (o.XUDP) o.PacketAddr = false;
  std::string addr = JoinAddr(o.Server, o.Port);
  auto base = BaseFromBasic(o.Name, addr, constant::AdapterType::kVmess, o.UDP, o.Basic);
  base.XUDP = o.XUDP;
  auto d = NewDialer(o.Basic, Base(base).DialOptions());
  auto reality = ParseReality(o.RealityOpts);
  if (!reality) return Unexpected(reality.error());
  auto ech = ParseECH(o.ECHOpts);
  if (!ech) return Unexpected(ech.error());
  if (o.Network == "h2" && o.HTTP2Opts.Host.empty()) o.HTTP2Opts.Host = {kH2PlaceholderHost};
  auto v = std::make_shared<Vmess>(std::move(base), std::move(d), std::move(o), *client);
  v->reality_ = CarrierReality(*reality);
  v->ech_ = CarrierECH(*ech);
  if (v->option_.Network == "grpc") {
    const auto& opt = v->option_;
    v->gun_config_ = {.ServiceName = opt.GrpcOpts.GrpcServiceName,
                      .UserAgent = opt.GrpcOpts.GrpcUserAgent,
                      .Host = opt.ServerName.empty() ? addr : opt.ServerName,
                      .ClientFingerprint = opt.ClientFingerprint};
    std::optional<vmess::TLSConfig> tls;
    if (opt.TLS) {
      // Its trust settings must hold now: the transport dials later.
      auto check = ca::GetTLSConfig({.TLSConfig = std::make_shared<ca::TLSConfig>(),
                                     .Fingerprint = opt.Fingerprint,
                                     .ZeroTrust = false,
                                     .Certificate = opt.Certificate,
                                     .PrivateKey = opt.PrivateKey});
      if (!check) return Unexpected(check.error());
      tls = v->CarrierTLS({"h2"});
    }
    std::weak_ptr<Vmess> self = v;
    auto dial = [self, addr](ContextPtr ctx, std::string,
                             std::string) -> asio::awaitable<Result<net::ConnPtr>> {
      auto me = self.lock();
      if (!me) co_return Unexpected(ErrClosed);
      auto c = co_await me->dialer_->DialContext(ctx, "tcp", addr);
      if (!c) co_return Unexpected(Errorf("{} connect error: {}", addr, c.error().Message()));
      co_return net::ConnPtr(*c);
    };
    v->transport_ = gun::NewHTTP2Client(std::move(dial), std::move(tls));
  }
  return v;
}

Vmess::Vmess(BaseOption base, std::shared_ptr<constant::Dialer> d, VmessOption opt,
             std::shared_ptr<vmess::Client> client)
    : Base(std::move(base), std::move(d)), option_(std::move(opt)), client_(std::move(client)) {}

constant::ProxyInfo Vmess::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Result<void> Vmess::Close() {
  if (transport_) return transport_->Close();
  return {};
}

std::string Vmess::HostPart() const { return option_.Server; }

vmess::TLSConfig Vmess::CarrierTLS(std::vector<std::string> alpn) const {
  return {.Host = option_.ServerName.empty() ? HostPart() : option_.ServerName,
          .SkipCertVerify = option_.SkipCertVerify,
          .FingerPrint = option_.Fingerprint,
          .Certificate = option_.Certificate,
          .PrivateKey = option_.PrivateKey,
          .ClientFingerprint = option_.ClientFingerprint,
          .NextProtos = std::move(alpn),
          .ECH = ech_,
          .Reality = reality_,
          .Completed = nullptr};
}

asio::awaitable<Result<net::ConnPtr>> Vmess::StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                               constant::MetadataPtr m) {
  auto carrier = co_await Layers(ctx, c);
  if (!carrier) co_return Unexpected(carrier.error());
  co_return co_await Request(ctx, *carrier, *m);
}

asio::awaitable<Result<net::ConnPtr>> Vmess::Layers(ContextPtr ctx, net::ConnPtr c) {
  const auto& o = option_;
  if (o.Network == "ws") {
    auto cfg = WebsocketCarrier({.Host = HostPart(),
                                 .Port = o.Port,
                                 .WS = o.WSOpts,
                                 .TLS = o.TLS,
                                 .SkipCertVerify = o.SkipCertVerify,
                                 .Fingerprint = o.Fingerprint,
                                 .Certificate = o.Certificate,
                                 .PrivateKey = o.PrivateKey,
                                 .ServerName = o.ServerName,
                                 .ClientFingerprint = o.ClientFingerprint,
                                 .ECH = ech_});
    if (!cfg) co_return Unexpected(cfg.error());
    auto ws = co_await vmess::StreamWebsocketConn(ctx, c, std::move(*cfg));
    if (!ws) co_return Unexpected(ws.error());
    c = *ws;
  } else if (o.Network == "h2") {
    auto t = CarrierTLS({"h2"});
    t.ECH = {};
    auto tc = co_await vmess::StreamTLSConn(ctx, c, t);
    if (!tc) co_return Unexpected(tc.error());
    vmess::H2Config h2cfg{.Hosts = o.HTTP2Opts.Host, .Path = o.HTTP2Opts.Path};
    auto h2 = co_await vmess::StreamH2Conn(ctx, *tc, std::move(h2cfg));
    if (!h2) co_return Unexpected(h2.error());
    c = *h2;
  } else if (o.Network == "http") {
    if (o.TLS) {
      auto t = CarrierTLS(o.ALPN);
      t.FingerPrint.clear();
      t.Certificate.clear();
      t.PrivateKey.clear();
      auto tc = co_await vmess::StreamTLSConn(ctx, c, t);
      if (!tc) co_return Unexpected(tc.error());
      c = *tc;
    }
    c = vmess::NewHTTPConn(c, {.Method = o.HTTPOpts.Method,
                               .Host = HostPart(),
                               .Path = o.HTTPOpts.Path,
                               .Headers = o.HTTPOpts.Headers});
  } else if (o.TLS) {
    auto tc = co_await vmess::StreamTLSConn(ctx, c, CarrierTLS(o.ALPN));
    if (!tc) co_return Unexpected(tc.error());
    c = *tc;
  }
  co_return c;
}

asio::awaitable<Result<net::ConnPtr>> Vmess::Request(ContextPtr ctx, net::ConnPtr c,
                                                     const constant::Metadata& m) {
  bool early = net::NeedHandshake(c.get());
  if (m.NetWork == constant::NetWork::kUDP) {
    if (option_.XUDP) {
      // A Mux.Cool stream; the datagrams travel in XUDP frames over it.
      if (early) co_return client_->DialEarlyMuxConn(c);
      co_return co_await client_->DialMuxConn(ctx, c);
    }
    net::Socksaddr dst;
    if (option_.PacketAddr) {
      // Every datagram names its own remote; the request names none.
      dst = vmess::PacketAddrDestination();
    } else {
      auto ap = m.UDPAddr();
      if (!ap) co_return Unexpected(Error("vmess: udp destination has no address"));
      dst = net::Socksaddr::FromAddrPort(*ap);
    }
    Result<net::PacketConnPtr> p = Unexpected(ErrClosed);
    if (early) {
      p = client_->DialEarlyPacketConn(c, dst);
    } else {
      p = co_await client_->DialPacketConn(ctx, c, dst);
    }
    if (!p) co_return Unexpected(p.error());
    co_return net::ConnPtr(static_cast<vmess::PacketConn&>(**p).stream());
  }
  auto dst = net::Socksaddr::Parse(JoinAddr(m.String(), m.DstPort));
  if (!dst) co_return Unexpected(Errorf("vmess: invalid destination {}", m.String()));
  if (early) co_return client_->DialEarlyConn(c, *dst);
  co_return co_await client_->DialConn(ctx, c, *dst);
}

asio::awaitable<Result<net::ConnPtr>> Vmess::Dial(ContextPtr ctx, const constant::MetadataPtr& m) {
  // A packet session's request failures read "new vmess client error: ...".
  bool udp = m->NetWork == constant::NetWork::kUDP;
  // A name the request cannot carry fails before anything is dialled.
  if (!udp && m->String().size() > 255) {
    co_return Unexpected(Errorf("vmess: domain name too long: {} bytes", m->String().size()));
  }
  auto request = [&](net::ConnPtr carrier) -> asio::awaitable<Result<net::ConnPtr>> {
    auto s = co_await Request(ctx, carrier, *m);
    if (!s && udp) {
      co_return Unexpected(Wrapf(s.error(), "new vmess client error: {}", s.error().Message()));
    }
    co_return s;
  };
  if (transport_) {
    auto c = gun::StreamGunWithTransport(transport_, gun_config_);
    auto s = co_await request(c);
    if (!s) (void)c->Close();
    co_return s;
  }
  auto tcp = co_await dialer_->DialContext(ctx, "tcp", Addr());
  if (!tcp) co_return Unexpected(Errorf("{} connect error: {}", Addr(), tcp.error().Message()));
  net::ConnPtr c = *tcp;
  auto carrier = co_await Layers(ctx, c);
  if (!carrier) {
    (void)c->Close();
    co_return Unexpected(carrier.error());
  }
  auto s = co_await request(*carrier);
  if (!s) (void)c->Close();
  co_return s;
}

asio::awaitable<Result<constant::ConnPtr>> Vmess::DialContext(ContextPtr ctx,
                                                              constant::MetadataPtr m) {
  auto s = co_await Dial(ctx, m);
  if (!s) co_return Unexpected(s.error());
  co_return NewConn(*s, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  auto udp = std::make_shared<constant::Metadata>(*m);
  udp->NetWork = constant::NetWork::kUDP;
  auto s = co_await Dial(ctx, udp);
  if (!s) co_return Unexpected(s.error());
  auto pc = co_await ListenPacketOnStreamConn(ctx, *s, udp);
  if (!pc) (void)(*s)->Close();
  co_return pc;
}

asio::awaitable<Result<constant::PacketConnPtr>> Vmess::ListenPacketOnStreamConn(
    ContextPtr ctx, net::ConnPtr c, constant::MetadataPtr m) {
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  if (auto v = std::dynamic_pointer_cast<vmess::Conn>(c); v && v->command() == vmess::kCommandUDP) {
    net::PacketConnPtr pc = std::make_shared<vmess::PacketConn>(v, v->destination());
    if (vmess::IsPacketAddrDestination(v->destination())) pc = vmess::NewPacketAddrConn(pc);
    co_return NewPacketConn(net::NewThreadSafePacketConn(pc), *this);
  }
  auto ap = m->UDPAddr();
  if (!ap) co_return Unexpected(Error("vmess: udp destination has no address"));
  auto dest = net::Socksaddr::FromAddrPort(*ap);
  if (auto v = std::dynamic_pointer_cast<vmess::Conn>(c); v && v->command() == vmess::kCommandMux) {
    vmess::XUDPGlobalID id{};
    if (m->SourceValid()) id = vmess::GlobalID(m->SourceAddress());
    co_return NewPacketConn(net::NewThreadSafePacketConn(vmess::NewXUDPConn(c, dest, id)), *this);
  }
  auto pc = std::make_shared<VmessPacketConn>(c, dest);
  co_return NewPacketConn(net::NewThreadSafePacketConn(pc), *this);
}

asio::awaitable<Result<net::PacketConn::Packet>> VmessPacketConn::ReadFrom(
    std::span<uint8_t> buf) {
  auto n = co_await conn_->Read(buf);
  if (!n) co_return Unexpected(n.error());
  co_return Packet{*n, remote_};
}

asio::awaitable<Result<size_t>> VmessPacketConn::WriteTo(std::span<const uint8_t> buf,
                                                         const net::Socksaddr& to) {
  if (to.String() != remote_.String()) {
    co_return Unexpected(Error("udp packet dropped due to mismatched remote address"));
  }
  co_return co_await conn_->Write(buf);
}

}  // namespace quarl::outbound
