#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/ntp/ntp.h"
#include "proxycore/transport/gost-plugin/gost.h"
#include "proxycore/transport/kcptun/kcptun.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/simple-obfs/obfs.h"
#include "proxycore/transport/shadowtls/shadowtls.h"
#include "proxycore/transport/shadowsocks/method/method.h"
#include "proxycore/transport/uot/uot.h"

namespace quarl::outbound {

namespace {
// The host shown by the obfuscating plugins when the entry names none.
constexpr const char* kDefaultObfsHost = "bing.com";
}  // namespace

const structure::Record<SimpleObfsOption>& SimpleObfsOption::Fields() {
  static const auto r = structure::Record<SimpleObfsOption>("simpleObfsOption")
                            .Field("Mode", &SimpleObfsOption::Mode, R"(obfs:"mode,omitempty")")
                            .Field("Host", &SimpleObfsOption::Host, R"(obfs:"host,omitempty")");
  return r;
}

const structure::Record<V2rayObfsOption>& V2rayObfsOption::Fields() {
  using O = V2rayObfsOption;
  static const auto r =
      structure::Record<O>("v2rayObfsOption")
          .Field("Mode", &O::Mode, R"(obfs:"mode")")
          .Field("Host", &O::Host, R"(obfs:"host,omitempty")")
          .Field("Path", &O::Path, R"(obfs:"path,omitempty")")
          .Field("TLS", &O::TLS, R"(obfs:"tls,omitempty")")
          .Field("ECHOpts", &O::ECHOpts, R"(obfs:"ech-opts,omitempty")")
          .Field("Fingerprint", &O::Fingerprint, R"(obfs:"fingerprint,omitempty")")
          .Field("Certificate", &O::Certificate, R"(obfs:"certificate,omitempty")")
          .Field("PrivateKey", &O::PrivateKey, R"(obfs:"private-key,omitempty")")
          .Field("Headers", &O::Headers, R"(obfs:"headers,omitempty")")
          .Field("SkipCertVerify", &O::SkipCertVerify, R"(obfs:"skip-cert-verify,omitempty")")
          .Field("Mux", &O::Mux, R"(obfs:"mux,omitempty")")
          .Field("V2rayHttpUpgrade", &O::V2rayHttpUpgrade, R"(obfs:"v2ray-http-upgrade,omitempty")")
          .Field("V2rayHttpUpgradeFastOpen", &O::V2rayHttpUpgradeFastOpen,
                 R"(obfs:"v2ray-http-upgrade-fast-open,omitempty")");
  return r;
}

const structure::Record<GostObfsOption>& GostObfsOption::Fields() {
  using O = GostObfsOption;
  static const auto r =
      structure::Record<O>("gostObfsOption")
          .Field("Mode", &O::Mode, R"(obfs:"mode")")
          .Field("Host", &O::Host, R"(obfs:"host,omitempty")")
          .Field("Path", &O::Path, R"(obfs:"path,omitempty")")
          .Field("TLS", &O::TLS, R"(obfs:"tls,omitempty")")
          .Field("ECHOpts", &O::ECHOpts, R"(obfs:"ech-opts,omitempty")")
          .Field("Fingerprint", &O::Fingerprint, R"(obfs:"fingerprint,omitempty")")
          .Field("Certificate", &O::Certificate, R"(obfs:"certificate,omitempty")")
          .Field("PrivateKey", &O::PrivateKey, R"(obfs:"private-key,omitempty")")
          .Field("Headers", &O::Headers, R"(obfs:"headers,omitempty")")
          .Field("SkipCertVerify", &O::SkipCertVerify, R"(obfs:"skip-cert-verify,omitempty")")
          .Field("Mux", &O::Mux, R"(obfs:"mux,omitempty")");
  return r;
}

const structure::Record<ShadowTLSOption>& ShadowTLSOption::Fields() {
  using O = ShadowTLSOption;
  static const auto r =
      structure::Record<O>("shadowTLSOption")
          .Field("Password", &O::Password, R"(obfs:"password,omitempty")")
          .Field("Host", &O::Host, R"(obfs:"host")")
          .Field("Fingerprint", &O::Fingerprint, R"(obfs:"fingerprint,omitempty")")
          .Field("Certificate", &O::Certificate, R"(obfs:"certificate,omitempty")")
          .Field("PrivateKey", &O::PrivateKey, R"(obfs:"private-key,omitempty")")
          .Field("SkipCertVerify", &O::SkipCertVerify, R"(obfs:"skip-cert-verify,omitempty")")
          .Field("Version", &O::Version, R"(obfs:"version,omitempty")")
          .Field("ALPN", &O::ALPN, R"(obfs:"alpn,omitempty")");
  return r;
}

const structure::Record<RestlsOption>& RestlsOption::Fields() {
  using O = RestlsOption;
  static const auto r =
      structure::Record<O>("restlsOption")
          .Field("Password", &O::Password, R"(obfs:"password")")
          .Field("Host", &O::Host, R"(obfs:"host")")
          .Field("VersionHint", &O::VersionHint, R"(obfs:"version-hint")")
          .Field("RestlsScript", &O::RestlsScript, R"(obfs:"restls-script,omitempty")");
  return r;
}

const structure::Record<KcpTunOption>& KcpTunOption::Fields() {
  using O = KcpTunOption;
  static const auto r =
      structure::Record<O>("kcpTunOption")
          .Field("Key", &O::Key, R"(obfs:"key,omitempty")")
          .Field("Crypt", &O::Crypt, R"(obfs:"crypt,omitempty")")
          .Field("Mode", &O::Mode, R"(obfs:"mode,omitempty")")
          .Field("Conn", &O::Conn, R"(obfs:"conn,omitempty")")
          .Field("AutoExpire", &O::AutoExpire, R"(obfs:"autoexpire,omitempty")")
          .Field("ScavengeTTL", &O::ScavengeTTL, R"(obfs:"scavengettl,omitempty")")
          .Field("MTU", &O::MTU, R"(obfs:"mtu,omitempty")")
          .Field("RateLimit", &O::RateLimit, R"(obfs:"ratelimit,omitempty")")
          .Field("SndWnd", &O::SndWnd, R"(obfs:"sndwnd,omitempty")")
          .Field("RcvWnd", &O::RcvWnd, R"(obfs:"rcvwnd,omitempty")")
          .Field("DataShard", &O::DataShard, R"(obfs:"datashard,omitempty")")
          .Field("ParityShard", &O::ParityShard, R"(obfs:"parityshard,omitempty")")
          .Field("DSCP", &O::DSCP, R"(obfs:"dscp,omitempty")")
          .Field("NoComp", &O::NoComp, R"(obfs:"nocomp,omitempty")")
          .Field("AckNodelay", &O::AckNodelay, R"(obfs:"acknodelay,omitempty")")
          .Field("NoDelay", &O::NoDelay, R"(obfs:"nodelay,omitempty")")
          .Field("Interval", &O::Interval, R"(obfs:"interval,omitempty")")
          .Field("Resend", &O::Resend, R"(obfs:"resend,omitempty")")
          .Field("NoCongestion", &O::NoCongestion, R"(obfs:"nc,omitempty")")
          .Field("SockBuf", &O::SockBuf, R"(obfs:"sockbuf,omitempty")")
          .Field("SmuxVer", &O::SmuxVer, R"(obfs:"smuxver,omitempty")")
          .Field("SmuxBuf", &O::SmuxBuf, R"(obfs:"smuxbuf,omitempty")")
          .Field("FrameSize", &O::FrameSize, R"(obfs:"framesize,omitempty")")
          .Field("StreamBuf", &O::StreamBuf, R"(obfs:"streambuf,omitempty")")
          .Field("KeepAlive", &O::KeepAlive, R"(obfs:"keepalive,omitempty")");
  return r;
}

const structure::Record<ShadowSocksOption>& ShadowSocksOption::Fields() {
  using O = ShadowSocksOption;
  static const auto r =
      structure::Record<O>("ShadowSocksOption")
          .Embed("BasicOption", &O::Basic)
          .Field("Name", &O::Name, R"(proxy:"name")")
          .Field("Server", &O::Server, R"(proxy:"server")")
          .Field("Port", &O::Port, R"(proxy:"port")")
          .Field("Password", &O::Password, R"(proxy:"password")")
          .Field("Cipher", &O::Cipher, R"(proxy:"cipher")")
          .Field("UDP", &O::UDP, R"(proxy:"udp,omitempty")")
          .Field("Plugin", &O::Plugin, R"(proxy:"plugin,omitempty")")
          .Field("PluginOpts", &O::PluginOpts, R"(proxy:"plugin-opts,omitempty")")
          .Field("UDPOverTCP", &O::UDPOverTCP, R"(proxy:"udp-over-tcp,omitempty")")
          .Field("UDPOverTCPVersion", &O::UDPOverTCPVersion,
                 R"(proxy:"udp-over-tcp-version,omitempty")")
          .Field("ClientFingerprint", &O::ClientFingerprint,
                 R"(proxy:"client-fingerprint,omitempty")");
  return r;
}

namespace {

template <typename T>
Result<void> DecodePluginOpts(const structure::Value& v, T* out) {
  if (v.IsNull()) return {};
  structure::Decoder d({.TagFamily = "obfs", .WeakTyping = true, .KeyNormalizer = {}});
  return d.Decode(v, out);
}

}  // namespace

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option) {
  ShadowSocksOption o = option;
  std::string addr = JoinAddr(o.Server, o.Port);
  auto method = shadowsocks::CreateMethod(o.Cipher, o.Password, [] { return ntp::Now(); });
  if (!method) {
    return Unexpected(Wrapf(method.error(), "ss {} cipher: {} initialize error: {}", addr, o.Cipher,
                            method.error()));
  }
  ShadowSocks::Plugin plugin;
  std::string& mode = plugin.mode;
  if (o.Plugin == "obfs") {
    SimpleObfsOption so{.Mode = "", .Host = kDefaultObfsHost};
    if (auto r = DecodePluginOpts(o.PluginOpts, &so); !r) {
      return Unexpected(Wrapf(r.error(), "ss {} initialize obfs error: {}", addr, r.error()));
    }
    if (so.Mode != "tls" && so.Mode != "http") {
      return Unexpected(Errorf("ss {} obfs mode error: {}", addr, so.Mode));
    }
    mode = so.Mode;
    plugin.obfs = so;
  } else if (o.Plugin == "v2ray-plugin" || o.Plugin == "gost-plugin") {
    bool v2ray = o.Plugin == "v2ray-plugin";
    std::string wsmode;
    bool tls = false;
    ECHOptions ech;
    Result<void> r;
    V2rayObfsOption vo;
    GostObfsOption go;
    if (v2ray) {
      vo.Host = kDefaultObfsHost;
      r = DecodePluginOpts(o.PluginOpts, &vo);
      wsmode = vo.Mode, tls = vo.TLS, ech = vo.ECHOpts;
    } else {
      go.Host = kDefaultObfsHost;
      r = DecodePluginOpts(o.PluginOpts, &go);
      wsmode = go.Mode, tls = go.TLS, ech = go.ECHOpts;
    }
    if (!r) {
      return Unexpected(
          Wrapf(r.error(), "ss {} initialize {} error: {}", addr, o.Plugin, r.error()));
    }
    if (wsmode != "websocket") {
      return Unexpected(Errorf("ss {} obfs mode error: {}", addr, wsmode));
    }
    vmess::ECHConfigSource ech_source;
    if (tls) {
      auto e = ParseECH(ech);
      if (!e) {
        return Unexpected(
            Wrapf(e.error(), "ss {} initialize {} error: {}", addr, o.Plugin, e.error()));
      }
      ech_source = CarrierECH(*e);
    }
    if (v2ray) {
      v2rayplugin::Option po{.Host = vo.Host,
                             .Port = "",
                             .Path = vo.Path,
                             .Headers = vo.Headers,
                             .TLS = false,
                             .ECHConfig = {},
                             .SkipCertVerify = false,
                             .Fingerprint = "",
                             .Certificate = "",
                             .PrivateKey = "",
                             .Mux = vo.Mux,
                             .V2rayHttpUpgrade = vo.V2rayHttpUpgrade,
                             .V2rayHttpUpgradeFastOpen = vo.V2rayHttpUpgradeFastOpen};
      if (vo.TLS) {
        po.TLS = true;
        po.ECHConfig = ech_source;
        po.SkipCertVerify = vo.SkipCertVerify;
        po.Fingerprint = vo.Fingerprint;
        po.Certificate = vo.Certificate;
        po.PrivateKey = vo.PrivateKey;
      }
      plugin.v2ray = std::move(po);
    } else {
      gost::Option po{.Host = go.Host,
                      .Port = "",
                      .Path = go.Path,
                      .Headers = go.Headers,
                      .TLS = false,
                      .ECHConfig = {},
                      .SkipCertVerify = false,
                      .Fingerprint = "",
                      .Certificate = "",
                      .PrivateKey = "",
                      .Mux = go.Mux};
      if (go.TLS) {
        po.TLS = true;
        po.ECHConfig = ech_source;
        po.SkipCertVerify = go.SkipCertVerify;
        po.Fingerprint = go.Fingerprint;
        po.Certificate = go.Certificate;
        po.PrivateKey = go.PrivateKey;
      }
      plugin.gost = std::move(po);
    }
    mode = "websocket";
  } else if (o.Plugin == "shadow-tls") {
    ShadowTLSOption so;
    if (auto r = DecodePluginOpts(o.PluginOpts, &so); !r) {
      return Unexpected(
          Wrapf(r.error(), "ss {} initialize shadow-tls-plugin error: {}", addr, r.error()));
    }
    plugin.shadowTLS = shadowtls::ShadowTLSOption{.Password = so.Password,
                                                  .Host = so.Host,
                                                  .Fingerprint = so.Fingerprint,
                                                  .Certificate = so.Certificate,
                                                  .PrivateKey = so.PrivateKey,
                                                  .ClientFingerprint = o.ClientFingerprint,
                                                  .SkipCertVerify = so.SkipCertVerify,
                                                  .Version = so.Version,
                                                  .ALPN = so.ALPN.value_or(shadowtls::kDefaultALPN)};
    mode = "shadow-tls";
  } else if (o.Plugin == "restls") {
    RestlsOption ro;
    auto r = DecodePluginOpts(o.PluginOpts, &ro);
    if (r && ro.VersionHint != "tls12" && ro.VersionHint != "tls13") {
      r = Unexpected(Error("invalid version hint: should be either tls12 or tls13"));
    }
    if (!r) {
      return Unexpected(
          Wrapf(r.error(), "ss {} initialize restls-plugin error: {}", addr, r.error()));
    }
    mode = "restls";
  } else if (o.Plugin == "kcptun") {
    KcpTunOption ko;
    if (auto r = DecodePluginOpts(o.PluginOpts, &ko); !r) {
      return Unexpected(
          Wrapf(r.error(), "ss {} initialize kcptun-plugin error: {}", addr, r.error()));
    }
    if (ko.Conn < 0 || ko.Conn > 65535) {
      return Unexpected(Errorf("ss {} initialize kcptun-plugin error: conn {} out of range 1-65535",
                               addr, ko.Conn));
    }
    if (ko.Key.empty() || ko.Key == kcptun::kDefaultKey) {
      log::Warnln("proxy {} uses the built-in kcptun key: set plugin-opts key on both ends", o.Name);
    }
    plugin.kcptun = std::make_shared<kcptun::Client>(kcptun::Config{
        ko.Key, ko.Crypt, ko.Mode, ko.Conn, ko.AutoExpire, ko.ScavengeTTL, ko.MTU, ko.RateLimit,
        ko.SndWnd, ko.RcvWnd, ko.DataShard, ko.ParityShard, ko.DSCP, ko.NoComp, ko.AckNodelay,
        ko.NoDelay, ko.Interval, ko.Resend, ko.NoCongestion, ko.SockBuf, ko.SmuxVer, ko.SmuxBuf,
        ko.FrameSize, ko.StreamBuf, ko.KeepAlive});
    o.UDPOverTCP = true;
    mode = "kcptun";
  }
  if (o.UDPOverTCPVersion == 0) o.UDPOverTCPVersion = 1;
  if (o.UDPOverTCPVersion != 1 && o.UDPOverTCPVersion != 2) {
    return Unexpected(
        Errorf("ss {} unknown udp over tcp protocol version: {}", addr, o.UDPOverTCPVersion));
  }
  auto base = BaseFromBasic(o.Name, addr, constant::AdapterType::kShadowsocks, o.UDP, o.Basic);
  auto d = NewDialer(o.Basic, Base(base).DialOptions());
  return std::make_shared<ShadowSocks>(std::move(base), std::move(d), std::move(o),
                                       std::move(*method), std::move(plugin));
}

ShadowSocks::ShadowSocks(BaseOption base, std::shared_ptr<constant::Dialer> d,
                         ShadowSocksOption opt, std::shared_ptr<shadowsocks::Method> method,
                         Plugin plugin)
    : Base(std::move(base), std::move(d)),
      option_(std::move(opt)),
      method_(std::move(method)),
      plugin_(std::move(plugin)) {}

Result<void> ShadowSocks::Close() {
  if (plugin_.kcptun) plugin_.kcptun->Close();
  return {};
}

constant::ProxyInfo ShadowSocks::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

std::optional<Error> ShadowSocks::Unsupported() const {
  const auto& mode = plugin_.mode;
  if (mode == "restls") return Error("restls not supported yet");
  bool built = mode == "shadow-tls" || mode == "tls" || mode == "http" ||
               (mode == "websocket" && (plugin_.v2ray || plugin_.gost)) ||
               (mode == "kcptun" && plugin_.kcptun);
  if (!mode.empty() && !built) return Errorf("{} plugin not supported yet", option_.Plugin);
  return std::nullopt;
}

asio::awaitable<Result<net::ConnPtr>> ShadowSocks::StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                                     constant::MetadataPtr m) {
  if (auto e = Unsupported()) co_return Unexpected(*e);
  if (plugin_.mode == "tls") {
    c = std::make_shared<obfs::TLSObfs>(std::move(c), plugin_.obfs.Host);
  } else if (plugin_.mode == "http") {
    c = std::make_shared<obfs::HTTPObfs>(std::move(c), plugin_.obfs.Host,
                                         std::to_string(option_.Port));
  } else if (plugin_.mode == "websocket") {
    // The upgrade (and TLS) handshake runs under the dial's context.
    Result<net::ConnPtr> ws = Unexpected(Error("no connection"));
    auto dial = [&]() -> asio::awaitable<Result<void>> {
      if (plugin_.v2ray) {
        ws = co_await v2rayplugin::NewV2rayObfs(ctx, c, *plugin_.v2ray);
      } else {
        ws = co_await gost::NewGostWebsocket(ctx, c, *plugin_.gost);
      }
      if (!ws) co_return Unexpected(ws.error());
      co_return Result<void>{};
    };
    if (auto r = co_await WithContextWatch(ctx, *c, dial()); !r) {
      co_return Unexpected(Wrapf(r.error(), "{} connect error: {}", Addr(), r.error()));
    }
    c = *ws;
  } else if (plugin_.mode == "shadow-tls") {
    // The decoy handshake runs under the dial's context; the request then
    // travels with the first payload.
    auto s = co_await shadowtls::NewShadowTLS(ctx, c, *plugin_.shadowTLS);
    if (!s) co_return Unexpected(s.error());
    c = *s;
  }
  bool early = plugin_.mode == "shadow-tls" || net::NeedHandshake(c.get());
  net::Socksaddr dest;
  if (m->NetWork == constant::NetWork::kUDP && option_.UDPOverTCP) {
    dest = net::Socksaddr::FromFqdn(
        std::string(option_.UDPOverTCPVersion == 2 ? uot::kMagicAddress : uot::kLegacyMagicAddress),
        0);
  } else {
    auto parsed = net::Socksaddr::Parse(JoinAddr(m->String(), m->DstPort));
    if (!parsed) co_return Unexpected(Errorf("invalid destination: {}", m->String()));
    dest = *parsed;
  }
  if (early) co_return method_->DialEarlyConn(std::move(c), dest);
  Result<net::ConnPtr> out = Unexpected(Error("no connection"));
  auto dial = [&]() -> asio::awaitable<Result<void>> {
    out = co_await method_->DialConn(c, dest);
    if (!out) co_return Unexpected(out.error());
    co_return Result<void>{};
  };
  if (auto r = co_await WithContextWatch(ctx, *c, dial()); !r) co_return Unexpected(r.error());
  co_return out;
}

asio::awaitable<Result<constant::ConnPtr>> ShadowSocks::DialContext(ContextPtr ctx,
                                                                    constant::MetadataPtr m) {
  if (auto e = Unsupported()) co_return Unexpected(*e);
  Result<net::ConnPtr> c = Unexpected(Error("no connection"));
  if (plugin_.kcptun) {
    kcptun::DialFunc dial = [this, ctx, m]() -> asio::awaitable<Result<kcptun::PacketDial>> {
      if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
      auto server = co_await ResolveUDPAddr(ctx, "udp", Addr(), base_option().Prefer);
      if (!server) co_return Unexpected(server.error());
      auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", *server);
      if (!pc) co_return Unexpected(pc.error());
      co_return kcptun::PacketDial{*pc, net::Socksaddr::FromAddrPort(*server)};
    };
    c = co_await plugin_.kcptun->OpenStream(ctx, dial);
  } else {
    c = co_await dialer_->DialContext(ctx, "tcp", Addr());
  }
  if (!c) co_return Unexpected(Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
  auto s = co_await StreamConnContext(ctx, *c, m);
  if (!s) {
    (void)(*c)->Close();
    co_return Unexpected(s.error());
  }
  co_return NewConn(*s, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  if (auto e = Unsupported()) co_return Unexpected(*e);
  if (option_.UDPOverTCP) {
    auto c = co_await DialContext(ctx, m);
    if (!c) co_return Unexpected(c.error());
    auto pc = co_await ListenPacketOnStreamConn(ctx, *c, m);
    if (!pc) (void)(*c)->Close();
    co_return pc;
  }
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  auto server = co_await ResolveUDPAddr(ctx, "udp", Addr(), base_option().Prefer);
  if (!server) co_return Unexpected(server.error());
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return Unexpected(pc.error());
  auto ss = method_->DialPacketConn(*pc, net::Socksaddr::FromAddrPort(*server));
  co_return NewPacketConn(std::move(ss), *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketOnStreamConn(
    ContextPtr ctx, net::ConnPtr c, constant::MetadataPtr m) {
  if (!option_.UDPOverTCP) co_return Unexpected(ErrNoSupport);
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  auto udp = m->UDPAddr();
  if (!udp) co_return Unexpected(Error("invalid UDP destination"));
  auto dest = net::Socksaddr::FromAddrPort(*udp);
  net::PacketConnPtr pc;
  if (option_.UDPOverTCPVersion == 1) {
    pc = uot::NewConn(std::move(c), dest, /*lazy_request=*/false);
  } else {
    pc = uot::NewConn(std::move(c), dest, /*lazy_request=*/true);
  }
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(pc)), *this);
}

}  // namespace quarl::outbound
