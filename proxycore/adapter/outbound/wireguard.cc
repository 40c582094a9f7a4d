#include "proxycore/adapter/outbound/wireguard.h"

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/dns/resolver.h"
#include "proxycore/component/resolver/front/front.h"
#include "proxycore/component/resolver/resolver.h"
#include "proxycore/log/log.h"

namespace quarl::outbound {
namespace {

// Standard Base64 with padding, as the profile gives keys.
Result<std::vector<uint8_t>> DecodeBase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0)
    return Unexpected(Errorf("illegal base64 data at input byte {}", s.size() / 4 * 4));
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = s[i + j];
      bool last = i + 4 == s.size();
      if (c == '=' && last && j >= 2 && (j == 3 || s[i + 3] == '=')) {
        ++pad;
        v <<= 6;
        continue;
      }
      int d = val(c);
      if (d < 0 || pad) return Unexpected(Errorf("illegal base64 data at input byte {}", i + j));
      v = v << 6 | uint32_t(d);
    }
    out.push_back(uint8_t(v >> 16));
    if (pad < 2) out.push_back(uint8_t(v >> 8));
    if (pad < 1) out.push_back(uint8_t(v));
  }
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Result<std::string> HexKey(std::string_view b64) {
  auto k = DecodeBase64(b64);
  if (!k) return Unexpected(k.error());
  return Hex(*k);
}

std::string Key(const net::Socksaddr& a) { return a.String(); }

}  // namespace

const structure::Record<WireGuardPeerOption>& WireGuardPeerOption::Fields() {
  using O = WireGuardPeerOption;
  static const auto r = structure::Record<O>("WireGuardPeerOption")
                            .Field("Server", &O::Server, R"(proxy:"server")")
                            .Field("Port", &O::Port, R"(proxy:"port")")
                            .Field("PublicKey", &O::PublicKey, R"(proxy:"public-key,omitempty")")
                            .Field("PreSharedKey", &O::PreSharedKey, R"(proxy:"pre-shared-key,omitempty")")
                            .Field("Reserved", &O::Reserved, R"(proxy:"reserved,omitempty")")
                            .Field("AllowedIPs", &O::AllowedIPs, R"(proxy:"allowed-ips,omitempty")");
  return r;
}

net::Socksaddr WireGuardPeerOption::Addr() const {
  uint16_t port = uint16_t(Port);
  if (auto ip = netip::Addr::Parse(Server)) return net::Socksaddr::FromAddrPort({ip->Unmap(), port});
  return net::Socksaddr::FromFqdn(Server, port);
}

const structure::Record<AmneziaWGOption>& AmneziaWGOption::Fields() {
  using O = AmneziaWGOption;
  static const auto r = structure::Record<O>("AmneziaWGOption")
                            .Field("JC", &O::JC, R"(proxy:"jc,omitempty")")
                            .Field("JMin", &O::JMin, R"(proxy:"jmin,omitempty")")
                            .Field("JMax", &O::JMax, R"(proxy:"jmax,omitempty")")
                            .Field("S1", &O::S1, R"(proxy:"s1,omitempty")")
                            .Field("S2", &O::S2, R"(proxy:"s2,omitempty")")
                            .Field("S3", &O::S3, R"(proxy:"s3,omitempty")")
                            .Field("S4", &O::S4, R"(proxy:"s4,omitempty")")
                            .Field("H1", &O::H1, R"(proxy:"h1,omitempty")")
                            .Field("H2", &O::H2, R"(proxy:"h2,omitempty")")
                            .Field("H3", &O::H3, R"(proxy:"h3,omitempty")")
                            .Field("H4", &O::H4, R"(proxy:"h4,omitempty")")
                            .Field("I1", &O::I1, R"(proxy:"i1,omitempty")")
                            .Field("I2", &O::I2, R"(proxy:"i2,omitempty")")
                            .Field("I3", &O::I3, R"(proxy:"i3,omitempty")")
                            .Field("I4", &O::I4, R"(proxy:"i4,omitempty")")
                            .Field("I5", &O::I5, R"(proxy:"i5,omitempty")")
                            .Field("J1", &O::J1, R"(proxy:"j1,omitempty")")
                            .Field("J2", &O::J2, R"(proxy:"j2,omitempty")")
                            .Field("J3", &O::J3, R"(proxy:"j3,omitempty")")
                            .Field("ITime", &O::ITime, R"(proxy:"itime,omitempty")");
  return r;
}

const structure::Record<WireGuardOption>& WireGuardOption::Fields() {
  using O = WireGuardOption;
  static const auto r =
      structure::Record<O>("WireGuardOption")
          .Embed("BasicOption", &O::Basic)
          .Embed("WireGuardPeerOption", &O::Peer)
          .Field("Name", &O::Name, R"(proxy:"name")")
          .Field("Ip", &O::Ip, R"(proxy:"ip,omitempty")")
          .Field("Ipv6", &O::Ipv6, R"(proxy:"ipv6,omitempty")")
          .Field("PrivateKey", &O::PrivateKey, R"(proxy:"private-key")")
          .Field("Workers", &O::Workers, R"(proxy:"workers,omitempty")")
          .Field("MTU", &O::MTU, R"(proxy:"mtu,omitempty")")
          .Field("UDP", &O::UDP, R"(proxy:"udp,omitempty")")
          .Field("PersistentKeepalive", &O::PersistentKeepalive, R"(proxy:"persistent-keepalive,omitempty")")
          .Field("AmneziaWG", &O::AmneziaWG, R"(proxy:"amnezia-wg-option,omitempty")")
          .Field("Peers", &O::Peers, R"(proxy:"peers,omitempty")")
          .Field("RemoteDnsResolve", &O::RemoteDnsResolve, R"(proxy:"remote-dns-resolve,omitempty")")
          .Field("Dns", &O::Dns, R"(proxy:"dns,omitempty")")
          .Field("RefreshServerIPInterval", &O::RefreshServerIPInterval,
                 R"(proxy:"refresh-server-ip-interval,omitempty")");
  return r;
}

Result<std::vector<netip::Prefix>> WireGuardOption::Prefixes() const {
  std::vector<netip::Prefix> out;
  auto add = [&](std::string text, const char* bits, const char* what) -> Result<void> {
    if (text.empty()) return {};
    if (text.find('/') == std::string::npos) text += bits;
    auto p = netip::Prefix::Parse(text);
    if (!p) {
      Error cause = Errorf("netip.ParsePrefix({:?}): bad prefix", text);
      return Unexpected(Wrapf(cause, "{}: {}", what, cause.Message()));
    }
    out.push_back(*p);
    return {};
  };
  if (auto r = add(Ip, "/32", "ip address parse error"); !r) return Unexpected(r.error());
  if (auto r = add(Ipv6, "/128", "ipv6 address parse error"); !r) return Unexpected(r.error());
  if (out.empty()) return Unexpected(Error("missing local address"));
  return out;
}

Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option) {
  WireGuardOption o = option;
  std::string addr = JoinAddr(o.Peer.Server, o.Peer.Port);
  auto base = BaseFromBasic(o.Name, addr, constant::AdapterType::kWireGuard, o.UDP, o.Basic);
  auto d = NewDialer(o.Basic, Base(base).DialOptions());
  if (!o.Peer.Reserved.empty() && o.Peer.Reserved.size() != 3)
    return Unexpected(Errorf("invalid reserved value, required 3 bytes, got {}", o.Peer.Reserved.size()));
  std::optional<net::Socksaddr> connect;
  if (o.Peers.size() <= 1) connect = o.Peers.size() == 1 ? o.Peers[0].Addr() : o.Peer.Addr();
  auto prefixes = o.Prefixes();
  if (!prefixes) return Unexpected(prefixes.error());
  auto pk = HexKey(o.PrivateKey);
  if (!pk) return Unexpected(Wrapf(pk.error(), "decode private key: {}", pk.error().Message()));
  o.PrivateKey = *pk;
  if (!o.Peers.empty()) {
    for (size_t j = 0; j < o.Peers.size(); ++j) {
      auto& p = o.Peers[j];
      auto k = HexKey(p.PublicKey);
      if (!k) return Unexpected(Wrapf(k.error(), "decode public key for peer {}: {}", j, k.error().Message()));
      p.PublicKey = *k;
      if (!p.PreSharedKey.empty()) {
        auto s = HexKey(p.PreSharedKey);
        if (!s)
          return Unexpected(Wrapf(s.error(), "decode pre shared key for peer {}: {}", j, s.error().Message()));
        p.PreSharedKey = *s;
      }
      if (p.AllowedIPs.empty()) return Unexpected(Errorf("missing allowed_ips for peer {}", j));
      if (!p.Reserved.empty() && p.Reserved.size() != 3)
        return Unexpected(
            Errorf("invalid reserved value for peer {}, required 3 bytes, got {}", j, p.Reserved.size()));
    }
  } else {
    auto k = HexKey(o.Peer.PublicKey);
    if (!k) return Unexpected(Wrapf(k.error(), "decode peer public key: {}", k.error().Message()));
    o.Peer.PublicKey = *k;
    if (!o.Peer.PreSharedKey.empty()) {
      auto s = HexKey(o.Peer.PreSharedKey);
      if (!s) return Unexpected(Wrapf(s.error(), "decode pre shared key: {}", s.error().Message()));
      o.Peer.PreSharedKey = *s;
    }
  }
  std::optional<std::vector<dns::NameServer>> servers;
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    auto ns = dns::ParseNameServers(o.Dns, false);
    if (!ns) return Unexpected(ns.error());
    servers = std::move(*ns);
  }
  bool v6 = std::any_of(prefixes->begin(), prefixes->end(), [](auto& p) { return !p.addr().Is4(); });
  auto a = std::make_shared<WireGuard>(std::move(base), std::move(d), std::move(o), std::move(*prefixes),
                                       std::move(connect));
  if (servers) {
    for (auto& ns : *servers) ns.ProxyAdapter = a;
    dns::Config cfg;
    cfg.NameServer = std::move(*servers);
    cfg.IPv6 = v6;
    a->resolver_ = std::make_shared<dns::ResolversFront>(dns::NewResolver(cfg));
  }
  return a;
}

resolver::ResolverPtr WireGuard::Resolver() const {
  std::lock_guard lock(resolver_mu_);
  return resolver_;
}

WireGuard::WireGuard(BaseOption base, std::shared_ptr<constant::Dialer> d, WireGuardOption converted,
                     std::vector<netip::Prefix> prefixes, std::optional<net::Socksaddr> connect)
    : Base(std::move(base), std::move(d)),
      option_(std::move(converted)),
      prefixes_(std::move(prefixes)),
      connect_addr_(std::move(connect)) {
  if (option_.Peer.Reserved.size() == 3)
    std::copy(option_.Peer.Reserved.begin(), option_.Peer.Reserved.end(), reserved_.begin());
  std::string name = option_.Name;
  wireguard::Tunnel::Options to;
  to.mtu = option_.MTU == 0 ? 1408 : int(option_.MTU);
  to.local = prefixes_;
  to.workers = int(std::clamp<int64_t>(option_.Workers, 0, 64));
  to.log = [name](std::string_view m) { log::Debugln("[WG]({}) {}", name, m); };
  to.on_error = [name](const Error& e) {
    if (e.Message().find("closed") != std::string::npos || e.Message().find("cancel") != std::string::npos) {
      log::Debugln("[WG]({}) connection closed: {}", name, e.Message());
    } else {
      log::Errorln("[WG]({}) {}", name, e.Message());
    }
  };
  tunnel_ = wireguard::Tunnel::Make(inbound::DefaultExecutor(), std::move(to));
  // AmneziaWG's header words are whole: no reserved bytes there.
  tunnel_->device().SetReservedHandling(!option_.AmneziaWG.has_value(), reserved_);
  resolve_ = [prefer = opt_.Prefer](ContextPtr ctx, net::Socksaddr a)
      -> asio::awaitable<Result<netip::AddrPort>> {
    co_return co_await ResolveUDPAddr(ctx, "udp", a.String(), prefer);
  };
}

WireGuard::~WireGuard() { tunnel_->Close(); }

Result<void> WireGuard::Close() {
  tunnel_->Close();
  std::lock_guard lock(resolver_mu_);
  resolver_.reset();
  return {};
}

constant::ProxyInfo WireGuard::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

asio::awaitable<Result<netip::AddrPort>> WireGuard::ResolveAddr(ContextPtr ctx, const net::Socksaddr& a) {
  if (a.IsIP()) co_return netip::AddrPort(a.addr.Unmap(), a.port);
  auto r = co_await resolve_(ctx, a);
  if (!r) co_return Unexpected(r.error());
  co_return netip::AddrPort(r->addr().Unmap(), r->port());
}

asio::awaitable<Result<std::string>> WireGuard::GenIpcConf(ContextPtr ctx, bool update) {
  std::string out;
  auto line = [&](std::string_view k, const auto& v) { out += fmt::format("{}={}\n", k, v); };
  if (!update) {
    line("private_key", option_.PrivateKey);
    if (const auto& a = option_.AmneziaWG) {
      for (auto [k, v] : {std::pair{"jc", a->JC}, {"jmin", a->JMin}, {"jmax", a->JMax}, {"s1", a->S1},
                          {"s2", a->S2}, {"s3", a->S3}, {"s4", a->S4}})
        if (v != 0) line(k, v);
      for (auto [k, v] : {std::pair{"h1", &a->H1}, {"h2", &a->H2}, {"h3", &a->H3}, {"h4", &a->H4},
                          {"i1", &a->I1}, {"i2", &a->I2}, {"i3", &a->I3}, {"i4", &a->I4},
                          {"i5", &a->I5}, {"j1", &a->J1}, {"j2", &a->J2}, {"j3", &a->J3}})
        if (!v->empty()) line(k, *v);
      if (a->ITime != 0) line("itime", a->ITime);
    }
  }
  if (!option_.Peers.empty()) {
    for (size_t j = 0; j < option_.Peers.size(); ++j) {
      const auto& p = option_.Peers[j];
      auto sa = p.Addr();
      auto ep = co_await ResolveAddr(ctx, sa);
      if (!ep) co_return Unexpected(Wrapf(ep.error(), "resolve endpoint domain for peer {}: {}", j, ep.error().Message()));
      auto it = server_addr_map_.find(Key(sa));
      if (it != server_addr_map_.end() && it->second == *ep && update) continue;
      server_addr_map_[Key(sa)] = *ep;
      if (option_.Peers.size() == 1) tunnel_->SetConnectAddr(*ep);
      line("public_key", p.PublicKey);
      if (update) line("update_only", "true");
      line("endpoint", ep->String());
      if (!p.Reserved.empty())
        tunnel_->device().SetEndpointReserved(*ep, {p.Reserved[0], p.Reserved[1], p.Reserved[2]});
      if (!update) {
        if (!p.PreSharedKey.empty()) line("preshared_key", p.PreSharedKey);
        for (const auto& a : p.AllowedIPs) line("allowed_ip", a);
        if (option_.PersistentKeepalive != 0) line("persistent_keepalive_interval", option_.PersistentKeepalive);
      }
    }
    co_return out;
  }
  auto ep = co_await ResolveAddr(ctx, *connect_addr_);
  if (!ep) co_return Unexpected(Wrapf(ep.error(), "resolve endpoint domain: {}", ep.error().Message()));
  auto it = server_addr_map_.find(Key(*connect_addr_));
  if (it != server_addr_map_.end() && it->second == *ep && update) co_return std::string();
  server_addr_map_[Key(*connect_addr_)] = *ep;
  tunnel_->SetConnectAddr(*ep);
  line("public_key", option_.Peer.PublicKey);
  if (update) line("update_only", "true");
  line("endpoint", ep->String());
  if (update) co_return out;
  if (!option_.Peer.PreSharedKey.empty()) line("preshared_key", option_.Peer.PreSharedKey);
  bool v4 = false, v6 = false;
  for (const auto& p : prefixes_) (p.addr().Is4() ? v4 : v6) = true;
  if (v4) line("allowed_ip", "0.0.0.0/0");
  if (v6) line("allowed_ip", "::/0");
  if (option_.PersistentKeepalive != 0) line("persistent_keepalive_interval", option_.PersistentKeepalive);
  co_return out;
}

asio::awaitable<Result<void>> WireGuard::Init0(ContextPtr ctx) {
  if (init_ok_) co_return Result<void>{};
  co_await init_mu_.Lock();
  net::AsyncLock::Guard g{init_mu_};
  if (init_ok_) co_return Result<void>{};
  if (init_err_) co_return Unexpected(*init_err_);
  tunnel_->device().ClearEndpointReserved();
  server_addr_map_.clear();
  auto text = co_await GenIpcConf(ctx, false);
  if (!text) co_return Unexpected(text.error());
  if (auto r = tunnel_->device().IpcSet(*text); !r) {
    init_err_ = Wrapf(r.error(), "setup wireguard: {}", r.error().Message());
    co_return Unexpected(*init_err_);
  }
  server_addr_time_ = std::chrono::steady_clock::now();
  // The bind: one UDP socket from the adapter's dialer, toward the server
  // when there is one.
  netip::AddrPort remote;
  if (!server_addr_map_.empty()) remote = server_addr_map_.begin()->second;
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", remote);
  if (!pc) co_return Unexpected(pc.error());
  tunnel_->Start(*pc);
  init_ok_ = true;
  co_return Result<void>{};
}

asio::awaitable<void> WireGuard::UpdateServerAddr(ContextPtr ctx) {
  if (option_.RefreshServerIPInterval == 0) co_return;
  auto since = std::chrono::steady_clock::now() - server_addr_time_.load();
  if (since <= std::chrono::seconds(option_.RefreshServerIPInterval)) co_return;
  if (refreshing_.exchange(true)) co_return;
  struct Release {
    std::atomic<bool>& f;
    ~Release() { f = false; }
  } release{refreshing_};
  auto text = co_await GenIpcConf(ctx, true);
  if (!text) {
    log::Warnln("[WG]({})UpdateServerAddr failed to generate wireguard ipc conf: {}", Name(), text.error().Message());
    co_return;
  }
  if (auto r = tunnel_->device().IpcSet(*text); !r) {
    log::Warnln("[WG]({})UpdateServerAddr failed to update wireguard ipc conf: {}", Name(), r.error().Message());
    co_return;
  }
  server_addr_time_ = std::chrono::steady_clock::now();
}

asio::awaitable<Result<void>> WireGuard::Init(ContextPtr ctx) {
  if (auto r = co_await Init0(ctx); !r) co_return r;
  co_await UpdateServerAddr(ctx);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> WireGuard::ResolveUDP(ContextPtr ctx, constant::MetadataPtr m) {
  auto own = Resolver();
  if ((!m->DstIP.IsValid() || own) && !m->Host.empty()) {
    auto r = co_await ResolveMetadataIP(ctx, *m, own ? own : resolver::DefaultResolver());
    if (!r) co_return Unexpected(r.error());
  }
  co_return Result<void>{};
}

asio::awaitable<Result<constant::ConnPtr>> WireGuard::DialContext(ContextPtr ctx, constant::MetadataPtr m) {
  if (auto r = co_await Init(ctx); !r) co_return Unexpected(r.error());
  netip::AddrPort dst;
  auto own = Resolver();
  if (m->DstIP.IsValid() && (!own || m->Host.empty())) {
    dst = netip::AddrPort(m->DstIP.Unmap(), m->DstPort);
  } else {
    // A name goes through the tunnel's own name servers when it has them,
    // else through the core's.
    auto copy = std::make_shared<constant::Metadata>(*m);
    copy->DstIP = {};
    auto r = co_await ResolveMetadataIP(ctx, *copy, own ? own : resolver::DefaultResolver());
    if (!r) co_return Unexpected(r.error());
    dst = netip::AddrPort(copy->DstIP.Unmap(), copy->DstPort);
  }
  auto c = co_await tunnel_->DialTcp(dst, std::chrono::seconds(30));
  if (!c) co_return Unexpected(c.error());
  if (!*c) co_return Unexpected(Error("conn is nil"));
  co_return NewConn(*c, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> WireGuard::ListenPacketContext(ContextPtr ctx,
                                                                              constant::MetadataPtr m) {
  if (auto r = co_await Init(ctx); !r) co_return Unexpected(r.error());
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  auto pc = tunnel_->ListenUdp(m->DstIP.Unmap().Is6());
  if (!pc) co_return Unexpected(pc.error());
  if (!*pc) co_return Unexpected(Error("packetConn is nil"));
  co_return NewPacketConn(*pc, *this);
}

}  // namespace quarl::outbound
