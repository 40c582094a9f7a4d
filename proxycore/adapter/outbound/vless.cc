#include "proxycore/adapter/outbound/vless.h"

#include "proxycore/common/convert/convert.h"
#include "proxycore/component/http/http.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/vmess/h2.h"
#include "proxycore/transport/vmess/http.h"
#include "proxycore/transport/vmess/packetaddr.h"
#include "proxycore/transport/vmess/tls.h"
#include "proxycore/transport/vmess/websocket.h"
#include "proxycore/transport/vmess/xudp.h"

namespace quarl::outbound {

namespace {

// The host an HTTP/2 carrier names when the entry gives none.
constexpr const char* kH2PlaceholderHost = "www.example.com";

// A connection to the server for the shared gRPC transport.
asio::awaitable<Result<net::ConnPtr>> DialServer(std::weak_ptr<Vless> weak, ContextPtr ctx) {
  auto self = weak.lock();
  if (!self) co_return Unexpected(ErrClosed);
  auto c = co_await self->dialer()->DialContext(ctx, "tcp", self->Addr());
  if (!c) co_return Unexpected(Wrapf(c.error(), "{} connect error: {}", self->Addr(), c.error()));
  co_return net::ConnPtr(*c);
}

}  // namespace

const structure::Record<VlessOption>& VlessOption::Fields() {
  using O = VlessOption;
  static const auto r =
      structure::Record<O>("VlessOption")
          .Embed("BasicOption", &O::Basic)
          .Field("Name", &O::Name, R"(proxy:"name")")
          .Field("Server", &O::Server, R"(proxy:"server")")
          .Field("Port", &O::Port, R"(proxy:"port")")
          .Field("UUID", &O::UUID, R"(proxy:"uuid")")
          .Field("Flow", &O::Flow, R"(proxy:"flow,omitempty")")
          .Field("TLS", &O::TLS, R"(proxy:"tls,omitempty")")
          .Field("ALPN", &O::ALPN, R"(proxy:"alpn,omitempty")")
          .Field("UDP", &O::UDP, R"(proxy:"udp,omitempty")")
          .Field("PacketAddr", &O::PacketAddr, R"(proxy:"packet-addr,omitempty")")
          .Field("XUDP", &O::XUDP, R"(proxy:"xudp,omitempty")")
          .Field("PacketEncoding", &O::PacketEncoding, R"(proxy:"packet-encoding,omitempty")")
          .Field("Encryption", &O::Encryption, R"(proxy:"encryption,omitempty")")
          .Field("Network", &O::Network, R"(proxy:"network,omitempty")")
          .Field("ECHOpts", &O::ECHOpts, R"(proxy:"ech-opts,omitempty")")
          .Field("RealityOpts", &O::RealityOpts, R"(proxy:"reality-opts,omitempty")")
          .Field("HTTPOpts", &O::HTTPOpts, R"(proxy:"http-opts,omitempty")")
          .Field("HTTP2Opts", &O::HTTP2Opts, R"(proxy:"h2-opts,omitempty")")
          .Field("GrpcOpts", &O::GrpcOpts, R"(proxy:"grpc-opts,omitempty")")
          .Field("WSOpts", &O::WSOpts, R"(proxy:"ws-opts,omitempty")")
          .Field("WSHeaders", &O::WSHeaders, R"(proxy:"ws-headers,omitempty")")
          .Field("SkipCertVerify", &O::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")")
          .Field("Fingerprint", &O::Fingerprint, R"(proxy:"fingerprint,omitempty")")
          .Field("Certificate", &O::Certificate, R"(proxy:"certificate,omitempty")")
          .Field("PrivateKey", &O::PrivateKey, R"(proxy:"private-key,omitempty")")
          .Field("ServerName", &O::ServerName, R"(proxy:"servername,omitempty")")
          .Field("ClientFingerprint", &O::ClientFingerprint,
                 R"(proxy:"client-fingerprint,omitempty")");
  return r;
}

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option) {
  VlessOption o = option;
  std::optional<vless::Addons> addons;
  if (o.Flow.size() >= 16) {
    o.Flow = o.Flow.substr(0, 16);
    if (o.Flow != vless::kXRV) return Unexpected(Errorf("unsupported xtls flow type: {}", o.Flow));
    addons = vless::Addons{.Flow = o.Flow, .Seed = {}};
  }
  bool packet_addr = o.PacketAddr;
  if (o.PacketEncoding == "packet" || o.PacketEncoding == "packetaddr") {
    packet_addr = true;
    o.XUDP = false;
  } else if (!o.PacketAddr) {
    o.XUDP = true;
  }
  if (o.XUDP) packet_addr = false;

  auto client = vless::NewClient(o.UUID, addons);
  if (!client) return Unexpected(client.error());

  std::string addr = JoinAddr(o.Server, o.Port);
  auto base = BaseFromBasic(o.Name, addr, constant::AdapterType::kVless, o.UDP, o.Basic);
  base.XUDP = o.XUDP;
  auto d = NewDialer(o.Basic, Base(base).DialOptions());

  auto encryption = vless::encryption::NewClient(o.Encryption);
  if (!encryption) return Unexpected(encryption.error());
  auto reality = ParseReality(o.RealityOpts);
  if (!reality) return Unexpected(reality.error());
  auto ech = ParseECH(o.ECHOpts);
  if (!ech) return Unexpected(ech.error());
  if (o.Network == "h2" && o.HTTP2Opts.Host.empty()) o.HTTP2Opts.Host = {kH2PlaceholderHost};
  // Without either the user id and every byte travel in the clear.
  if (!o.TLS && !*encryption) {
    log::Warnln("[VLESS] {}: neither tls nor encryption is on: the user id and the traffic are "
                "readable on the way",
                o.Name);
  }

  auto v = std::make_shared<Vless>(std::move(base), std::move(d), o, std::move(*client));
  v->packet_addr_ = packet_addr;
  v->encryption_ = std::move(*encryption);
  v->reality_ = std::move(*reality);
  v->ech_ = std::move(*ech);
  if (o.Network == "grpc") {
    v->gun_config_ = gun::Config{.ServiceName = o.GrpcOpts.GrpcServiceName,
                                 .UserAgent = o.GrpcOpts.GrpcUserAgent,
                                 .Host = o.ServerName.empty() ? addr : o.ServerName,
                                 .ClientFingerprint = o.ClientFingerprint};
    std::optional<vmess::TLSConfig> tls;
    if (o.TLS) {
      auto check = std::make_shared<ca::TLSConfig>();
      check->InsecureSkipVerify = o.SkipCertVerify;
      auto c = ca::GetTLSConfig({.TLSConfig = check,
                                 .Fingerprint = o.Fingerprint,
                                 .ZeroTrust = false,
                                 .Certificate = o.Certificate,
                                 .PrivateKey = o.PrivateKey});
      if (!c) return Unexpected(c.error());
      tls = vmess::TLSConfig{.Host = o.ServerName.empty() ? v->ServerHost() : o.ServerName,
                             .SkipCertVerify = o.SkipCertVerify,
                             .FingerPrint = o.Fingerprint,
                             .Certificate = o.Certificate,
                             .PrivateKey = o.PrivateKey,
                             .ClientFingerprint = o.ClientFingerprint,
                             .NextProtos = {},
                             .ECH = CarrierECH(v->ech_),
                             .Reality = CarrierReality(v->reality_),
                             .Completed = nullptr};
    }
    v->gun_tls_ = tls;
    std::weak_ptr<Vless> weak = v;
    // The coroutine takes its arguments by value: the closure may be gone
    // before it ends.
    gun::DialFunc dial = [weak](ContextPtr ctx, std::string, std::string) {
      return DialServer(weak, std::move(ctx));
    };
    v->transport_ = gun::NewHTTP2Client(std::move(dial), tls);
  } else if (o.Network == "ws" && o.TLS) {
    // Trust settings are checked here; the carrier makes its own from them.
    auto check = std::make_shared<ca::TLSConfig>();
    auto c = ca::GetTLSConfig({.TLSConfig = check,
                               .Fingerprint = o.Fingerprint,
                               .ZeroTrust = false,
                               .Certificate = o.Certificate,
                               .PrivateKey = o.PrivateKey});
    if (!c) return Unexpected(c.error());
  }
  return v;
}

Vless::Vless(BaseOption base, std::shared_ptr<constant::Dialer> d, VlessOption opt,
             vless::Client client)
    : Base(std::move(base), std::move(d)), option_(std::move(opt)), client_(std::move(client)) {}

constant::ProxyInfo Vless::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Result<void> Vless::Close() {
  if (transport_) return transport_->Close();
  return {};
}

std::string Vless::ServerHost() const {
  std::string host = option_.Server;
  return host;
}

asio::awaitable<Result<net::ConnPtr>> Vless::StreamTLSConn(ContextPtr ctx, net::ConnPtr c,
                                                           bool h2) {
  if (!option_.TLS) co_return c;
  vmess::TLSConfig cfg{.Host = option_.ServerName.empty() ? ServerHost() : option_.ServerName,
                       .SkipCertVerify = option_.SkipCertVerify,
                       .FingerPrint = option_.Fingerprint,
                       .Certificate = option_.Certificate,
                       .PrivateKey = option_.PrivateKey,
                       .ClientFingerprint = option_.ClientFingerprint,
                       .NextProtos = option_.ALPN,
                       .ECH = CarrierECH(ech_),
                       .Reality = CarrierReality(reality_),
                       .Completed = nullptr};
  if (h2) cfg.NextProtos = {"h2"};
  co_return co_await vmess::StreamTLSConn(ctx, c, std::move(cfg));
}

asio::awaitable<Result<net::ConnPtr>> Vless::StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                               constant::MetadataPtr m) {
  Result<net::ConnPtr> carrier = c;
  const std::string& network = option_.Network;
  if (network == "ws") {
    auto cfg = WebsocketCarrier({.Host = ServerHost(),
                                 .Port = option_.Port,
                                 .WS = option_.WSOpts,
                                 .TLS = option_.TLS,
                                 .SkipCertVerify = option_.SkipCertVerify,
                                 .Fingerprint = option_.Fingerprint,
                                 .Certificate = option_.Certificate,
                                 .PrivateKey = option_.PrivateKey,
                                 .ServerName = option_.ServerName,
                                 .ClientFingerprint = option_.ClientFingerprint,
                                 .ECH = CarrierECH(ech_)});
    if (!cfg) co_return Unexpected(cfg.error());
    if (!option_.TLS && !cfg->Headers.contains("Host")) {
      cfg->Headers["Host"] = {convert::RandHost()};
      convert::SetUserAgent(cfg->Headers);
    }
    carrier = co_await vmess::StreamWebsocketConn(ctx, c, std::move(*cfg));
  } else if (network == "h2") {
    auto t = co_await StreamTLSConn(ctx, c, true);
    if (!t) co_return Unexpected(t.error());
    vmess::H2Config cfg{.Hosts = option_.HTTP2Opts.Host, .Path = option_.HTTP2Opts.Path};
    carrier = co_await vmess::StreamH2Conn(ctx, *t, std::move(cfg));
  } else if (network == "http") {
    auto t = co_await StreamTLSConn(ctx, c, false);
    if (!t) co_return Unexpected(t.error());
    vmess::HTTPConfig cfg{.Method = option_.HTTPOpts.Method,
                          .Host = ServerHost(),
                          .Path = option_.HTTPOpts.Path,
                          .Headers = option_.HTTPOpts.Headers};
    carrier = vmess::NewHTTPConn(*t, std::move(cfg));
  } else if (network == "grpc") {
    if (!gun_tls_) co_return Unexpected(gun_tls_.error());
    carrier = gun::StreamGunWithConn(c, *gun_tls_, gun_config_);
  } else {
    carrier = co_await StreamTLSConn(ctx, c, false);
  }
  if (!carrier) co_return Unexpected(carrier.error());
  co_return co_await StreamConnInner(ctx, *carrier, *m);
}

asio::awaitable<Result<net::ConnPtr>> Vless::StreamConnInner(ContextPtr ctx, net::ConnPtr c,
                                                             const constant::Metadata& m) {
  if (encryption_) {
    auto e = co_await encryption_->Handshake(ctx, c);
    if (!e) co_return Unexpected(e.error());
    c = *e;
  }
  bool udp = m.NetWork == constant::NetWork::kUDP;
  Result<vless::DstAddr> dst = Unexpected(Error("no destination"));
  if (udp) {
    if (packet_addr_) {
      // Every datagram names its own remote; the request names none.
      dst = vless::NewDstAddr(vmess::kPacketAddrFqdn, {}, vmess::PacketAddrDestination().port,
                              true, false);
    } else {
      dst = vless::NewDstAddr("", m.DstIP.Unmap(), m.DstPort, true, opt_.XUDP);
    }
  } else {
    dst = vless::NewDstAddr(m.Host, m.DstIP.Unmap(), m.DstPort, false, false);
  }
  if (!dst) co_return Unexpected(dst.error());
  co_return client_.StreamConn(c, *dst);
}

asio::awaitable<Result<net::ConnPtr>> Vless::GunStream(ContextPtr) {
  co_return gun::StreamGunWithTransport(transport_, gun_config_);
}

asio::awaitable<Result<constant::ConnPtr>> Vless::DialContext(ContextPtr ctx,
                                                              constant::MetadataPtr m) {
  if (transport_) {
    auto g = co_await GunStream(ctx);
    if (!g) co_return Unexpected(g.error());
    auto s = co_await StreamConnInner(ctx, *g, *m);
    if (!s) {
      (void)(*g)->Close();
      co_return Unexpected(s.error());
    }
    co_return NewConn(*s, *this);
  }
  auto c = co_await dialer_->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Unexpected(Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
  auto s = co_await StreamConnContext(ctx, *c, m);
  if (!s) {
    (void)(*c)->Close();
    co_return Unexpected(Wrapf(s.error(), "{} connect error: {}", Addr(), s.error()));
  }
  co_return NewConn(*s, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  auto udp = std::make_shared<constant::Metadata>(*m);
  udp->NetWork = constant::NetWork::kUDP;
  net::ConnPtr raw;
  Result<net::ConnPtr> s = Unexpected(Error("no stream"));
  if (transport_) {
    auto g = co_await GunStream(ctx);
    if (!g) co_return Unexpected(g.error());
    raw = *g;
    s = co_await StreamConnInner(ctx, raw, *udp);
  } else {
    auto c = co_await dialer_->DialContext(ctx, "tcp", Addr());
    if (!c) co_return Unexpected(Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
    raw = *c;
    s = co_await StreamConnContext(ctx, raw, udp);
  }
  if (!s) {
    (void)raw->Close();
    co_return Unexpected(Wrapf(s.error(), "new vless client error: {}", s.error()));
  }
  co_return co_await ListenPacketOnStreamConn(ctx, *s, udp);
}

asio::awaitable<Result<constant::PacketConnPtr>> Vless::ListenPacketOnStreamConn(
    ContextPtr ctx, net::ConnPtr c, constant::MetadataPtr m) {
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  auto dest = net::Socksaddr::FromAddrPort({m->DstIP.Unmap(), m->DstPort});
  net::PacketConnPtr pc;
  if (opt_.XUDP) {
    vmess::XUDPGlobalID id{};
    if (m->SourceValid()) id = vmess::GlobalID(m->SourceAddress());
    pc = vmess::NewXUDPConn(c, dest, id);
  } else if (packet_addr_) {
    pc = vmess::NewPacketAddrConn(vless::NewPacketConn(c, vmess::PacketAddrDestination()));
  } else {
    pc = vless::NewPacketConn(c, dest);
  }
  co_return NewPacketConn(net::NewThreadSafePacketConn(pc), *this);
}

}  // namespace quarl::outbound
