#include "proxycore/listener/listener.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "proxycore/listener/auth/auth.h"
#include "proxycore/listener/http/http.h"
#include "proxycore/listener/mixed/mixed.h"
#include "proxycore/listener/redir/redir.h"
#include "proxycore/listener/shadowsocks/shadowsocks.h"
#include "proxycore/listener/socks/socks.h"
#include "proxycore/listener/tproxy/tproxy.h"
#include "proxycore/listener/tuic/tuic.h"
#include "proxycore/listener/tun/tun.h"
#include "proxycore/listener/tunnel/tunnel.h"
#include "proxycore/listener/vmess/vmess.h"
#include "proxycore/log/log.h"

namespace quarl::listener {

namespace {

struct Settings {
  std::mutex mu;
  bool allow_lan = false;
  std::string bind = "*";
};
Settings& G() {
  static Settings s;
  return s;
}

struct Slots {
  std::mutex http_mu, socks_mu, redir_mu, tproxy_mu, mixed_mu, tunnel_mu;
  std::mutex ss_mu, vmess_mu, tuic_mu, tun_mu;
  Tun last_tun;
  tuninbound::ListenerPtr tun;
  TuicServer last_tuic;
  tuic::ListenerPtr tuic;
  ProxyListenerPtr http;
  ProxyListenerPtr socks;
  socks::UDPListenerPtr socks_udp;
  redir::ListenerPtr redir;
  ProxyListenerPtr mixed;
  socks::UDPListenerPtr mixed_udp;
  shadowsocks::ListenerPtr ss;
  vmess::ListenerPtr vmess;
};
Slots& S() {
  static Slots s;
  return s;
}

AuthServer DefaultSettings(const std::string& addr) {
  AuthServer s;
  s.Enable = true;
  s.Listen = addr;
  s.AuthStore = auth::DefaultStore();
  return s;
}

// The listen address for a port, or nothing (logged) when it cannot work.
std::optional<std::string> WantedAddr(int port) {
  std::string addr = GenAddr(BindAddress(), port, AllowLan());
  if (port != 0 && !netip::SplitHostPort(addr)) {
    log::Errorln("invalid listen address {}", addr);
  }
  return addr;
}

template <typename T>
void CloseSlot(std::shared_ptr<T>& slot) {
  if (slot) (void)slot->Close();
  slot.reset();
}

int PortOf(const std::string& addr) {
  auto hp = netip::SplitHostPort(addr);
  if (!hp) return 0;
  int port = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || p != hp->port.data() + hp->port.size()) return 0;
  return port;
}

// Shared shape of the SOCKS and mixed ports: a stream listener and its UDP
// relay, both or neither.
template <typename Open>
void ReCreatePaired(int port, constant::TunnelPtr tunnel, std::mutex& mu, ProxyListenerPtr& tcp,
                    socks::UDPListenerPtr& udp, Open open, std::string_view listening,
                    std::string_view start_error) {
  std::lock_guard lk(mu);
  auto addr = *WantedAddr(port);
  if (tcp && tcp->RawAddress() != addr) CloseSlot(tcp);
  if (udp && udp->RawAddress() != addr) CloseSlot(udp);
  if (tcp && udp) return;
  CloseSlot(tcp);
  CloseSlot(udp);
  if (PortIsZero(addr)) return;
  auto l = open(DefaultSettings(addr), tunnel);
  if (!l) {
    log::Errorln("{}{}", start_error, l.error().Message());
    return;
  }
  auto u = socks::NewUDP(addr, tunnel, {});
  if (!u) {
    (void)(*l)->Close();
    log::Errorln("{}{}", start_error, u.error().Message());
    return;
  }
  tcp = *l;
  udp = *u;
  log::Infoln("{}{}", listening, tcp->Address());
}

}  // namespace

void SetAllowLan(bool on) {
  std::lock_guard lk(G().mu);
  G().allow_lan = on;
}
bool AllowLan() {
  std::lock_guard lk(G().mu);
  return G().allow_lan;
}
void SetBindAddress(std::string addr) {
  std::lock_guard lk(G().mu);
  G().bind = std::move(addr);
}
std::string BindAddress() {
  std::lock_guard lk(G().mu);
  return G().bind;
}

std::string GenAddr(std::string_view bind, int port, bool allow_lan) {
  if (!allow_lan) return fmt::format("127.0.0.1:{}", port);
  if (bind == "*") return fmt::format(":{}", port);
  // An IPv6 literal must be bracketed or the address does not split and the
  // port silently stays closed.
  if (bind.find(':') != std::string_view::npos && !bind.starts_with('[')) {
    return fmt::format("[{}]:{}", bind, port);
  }
  return fmt::format("{}:{}", bind, port);
}

bool PortIsZero(std::string_view addr) {
  auto hp = netip::SplitHostPort(addr);
  return !hp || hp->port.empty() || hp->port == "0";
}

void ReCreateHTTP(int port, constant::TunnelPtr tunnel) {
  std::lock_guard lk(S().http_mu);
  auto addr = *WantedAddr(port);
  if (S().http) {
    if (S().http->RawAddress() == addr) return;
    CloseSlot(S().http);
  }
  if (PortIsZero(addr)) return;
  auto l = http::NewWithConfig(DefaultSettings(addr), tunnel, {});
  if (!l) {
    log::Errorln("Start HTTP server error: {}", l.error().Message());
    return;
  }
  S().http = *l;
  log::Infoln("HTTP proxy listening at: {}", S().http->Address());
}

void ReCreateSocks(int port, constant::TunnelPtr tunnel) {
  ReCreatePaired(
      port, tunnel, S().socks_mu, S().socks, S().socks_udp,
      [](const AuthServer& s, constant::TunnelPtr t) { return socks::NewWithConfig(s, t, {}); },
      "SOCKS proxy listening at: ", "Start SOCKS server error: ");
}

void ReCreateMixed(int port, constant::TunnelPtr tunnel) {
  ReCreatePaired(
      port, tunnel, S().mixed_mu, S().mixed, S().mixed_udp,
      [](const AuthServer& s, constant::TunnelPtr t) { return mixed::NewWithConfig(s, t, {}); },
      "Mixed(http+socks) proxy listening at: ", "Start Mixed(http+socks) server error: ");
}

void ReCreateRedir(int port, constant::TunnelPtr tunnel) {
  std::lock_guard lk(S().redir_mu);
  auto addr = *WantedAddr(port);
  if (S().redir) {
    if (S().redir->RawAddress() == addr) return;
    CloseSlot(S().redir);
  }
  if (PortIsZero(addr)) return;
  auto l = redir::New(addr, tunnel, {});
  if (!l) {
    log::Errorln("Start Redir server error: {}", l.error().Message());
    return;
  }
  S().redir = *l;
  // Redirected UDP needs the transparent-proxy socket option.
  log::Warnln("Failed to start Redir UDP Listener: {}", "not supported on current platform");
  log::Infoln("Redirect proxy listening at: {}", S().redir->Address());
}

void ReCreateTProxy(int port, constant::TunnelPtr tunnel) {
  std::lock_guard lk(S().tproxy_mu);
  auto addr = *WantedAddr(port);
  if (PortIsZero(addr)) return;
  auto l = tproxy::New(addr, tunnel, {});
  if (!l) log::Errorln("Start TProxy server error: {}", l.error().Message());
}

void ReCreateShadowSocks(const std::string& config, constant::TunnelPtr tunnel) {
  std::lock_guard lk(S().ss_mu);
  ShadowsocksServer want;
  if (auto u = ParseSSURL(config)) {
    want.Enable = !config.empty();
    want.Listen = u->host;
    want.Password = u->password;
    want.Cipher = u->username;
    want.Udp = true;
  }
  if (S().ss) {
    if (S().ss->Config() == want.String()) return;
    CloseSlot(S().ss);
  }
  if (!want.Enable) return;
  auto l = shadowsocks::New(want, std::move(tunnel), {});
  if (!l) {
    log::Errorln("Start ShadowSocks server error: {}", l.error().Message());
    return;
  }
  S().ss = *l;
  for (const auto& a : S().ss->AddrList()) log::Infoln("ShadowSocks proxy listening at: {}", a);
}

void ReCreateVmess(const std::string& config, constant::TunnelPtr tunnel) {
  std::lock_guard lk(S().vmess_mu);
  VmessServer want;
  if (auto u = ParseVmessURL(config)) {
    want.Enable = !config.empty();
    want.Listen = u->host;
    want.Users = {{.Username = u->username, .UUID = u->password, .AlterID = 1}};
  }
  if (S().vmess) {
    if (S().vmess->Config() == want.String()) return;
    CloseSlot(S().vmess);
  }
  if (!want.Enable) return;
  auto l = vmess::New(want, std::move(tunnel), {});
  if (!l) {
    log::Errorln("Start Vmess server error: {}", l.error().Message());
    return;
  }
  S().vmess = *l;
  for (const auto& a : S().vmess->AddrList()) log::Infoln("Vmess proxy listening at: {}", a);
}

void ReCreateTuic(const TuicServer& config, constant::TunnelPtr tunnel) {
  std::lock_guard lk(S().tuic_mu);
  if (S().tuic) {
    if (config.String() == S().last_tuic.String()) return;
    (void)S().tuic->Close();
    S().tuic.reset();
  }
  S().last_tuic = config;
  if (!config.Enable) return;
  auto l = tuic::New({.Enable = true,
                      .Listen = config.Listen,
                      .Token = config.Token,
                      .Users = config.Users,
                      .Certificate = config.Certificate,
                      .PrivateKey = config.PrivateKey,
                      .ClientAuthType = config.ClientAuthType,
                      .ClientAuthCert = config.ClientAuthCert,
                      .EchKey = config.EchKey,
                      .CongestionController = config.CongestionController,
                      .MaxIdleTime = config.MaxIdleTime,
                      .AuthenticationTimeout = config.AuthenticationTimeout,
                      .ALPN = config.ALPN,
                      .MaxUdpRelayPacketSize = config.MaxUdpRelayPacketSize,
                      .MaxDatagramFrameSize = config.MaxDatagramFrameSize,
                      .CWND = config.CWND},
                     std::move(tunnel), {});
  if (!l) {
    log::Errorln("Start Tuic server error: {}", l.error().Message());
    return;
  }
  S().tuic = *l;
  std::string addrs;
  for (const auto& a : S().tuic->AddrList()) addrs += (addrs.empty() ? "" : ",") + a;
  log::Infoln("Tuic proxy listening at: {}", addrs);
}

void ReCreateTun(Tun config, constant::TunnelPtr tunnel) {
  config.Sort();
  std::lock_guard lk(S().tun_mu);
  if (S().tun) {
    if (config.Equal(S().last_tun)) {
      S().tun->OnReload();
      return;
    }
    (void)S().tun->Close();
    S().tun.reset();
  }
  if (config.Enable) {
    auto l = tuninbound::New(std::move(tunnel), {}, config);
    if (!l) {
      log::Errorln("Start TUN listening error: {}", l.error().Message());
      config.Enable = false;
    } else {
      S().tun = *l;
      log::Infoln("[TUN] Tun adapter listening at: {}", S().tun->Address());
    }
  }
  S().last_tun = std::move(config);
}

Tun GetTunConf() {
  std::lock_guard lk(S().tun_mu);
  if (S().tun) return S().tun->Config();
  return S().last_tun;
}

TuicServer GetTuicConf() {
  std::lock_guard lk(S().tuic_mu);
  if (S().tuic) return S().last_tuic;
  return TuicServer{};
}

void Cleanup() {
  std::lock_guard lk(S().tun_mu);
  if (S().tun) (void)S().tun->Close();
  S().tun.reset();
}

void to_json(nlohmann::json& j, const Ports& p) {
  j = nlohmann::json{{"port", p.Port},
                     {"socks-port", p.SocksPort},
                     {"redir-port", p.RedirPort},
                     {"tproxy-port", p.TProxyPort},
                     {"mixed-port", p.MixedPort},
                     {"ss-config", p.ShadowSocksConfig},
                     {"vmess-config", p.VmessConfig}};
}

Ports GetPorts() {
  Ports p;
  {
    std::lock_guard lk(S().http_mu);
    if (S().http) p.Port = PortOf(S().http->Address());
  }
  {
    std::lock_guard lk(S().socks_mu);
    if (S().socks) p.SocksPort = PortOf(S().socks->Address());
  }
  {
    std::lock_guard lk(S().redir_mu);
    if (S().redir) p.RedirPort = PortOf(S().redir->Address());
  }
  {
    std::lock_guard lk(S().mixed_mu);
    if (S().mixed) p.MixedPort = PortOf(S().mixed->Address());
  }
  return p;
}

void StopListener() {
  Cleanup();
  {
    std::lock_guard lk(S().socks_mu);
    CloseSlot(S().socks);
    CloseSlot(S().socks_udp);
  }
  {
    std::lock_guard lk(S().http_mu);
    CloseSlot(S().http);
  }
  {
    std::lock_guard lk(S().redir_mu);
    CloseSlot(S().redir);
  }
  {
    std::lock_guard lk(S().mixed_mu);
    CloseSlot(S().mixed);
    CloseSlot(S().mixed_udp);
  }
}

// ---- port forwards ----

namespace {

std::string_view TrimWS(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

struct AddrProxy {
  std::string network, addr, target, proxy;
  friend bool operator==(const AddrProxy&, const AddrProxy&) = default;
};

struct Forward {
  AddrProxy element;
  tunnel::ListenerPtr tcp;
  tunnel::PacketConnPtr udp;
};

std::vector<Forward>& Forwards() {
  static std::vector<Forward> f;
  return f;
}

}  // namespace

Result<TunnelConfig> ParseTunnelText(std::string_view text) {
  auto raw = Split(text, ',');
  std::vector<std::string_view> parts;
  for (auto p : raw) parts.push_back(TrimWS(p));
  if (parts.size() != 3 && parts.size() != 4) {
    return Unexpected(Errorf("invalid tunnel config {}", text));
  }
  TunnelConfig t;
  for (auto n : Split(parts[0], '/')) {
    if (n != "tcp" && n != "udp") return Unexpected(Errorf("invalid tunnel network {}", n));
    t.Network.emplace_back(n);
  }
  for (auto a : {parts[1], parts[2]}) {
    if (!netip::SplitHostPort(a)) {
      return Unexpected(Errorf("invalid tunnel target or address {}", a));
    }
  }
  t.Address = std::string(parts[1]);
  t.Target = std::string(parts[2]);
  if (parts.size() == 4) t.Proxy = std::string(parts[3]);
  return t;
}

namespace {

struct TunnelMap {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;
  static const structure::Record<TunnelMap>& Fields() {
    static const auto r = structure::Record<TunnelMap>("Tunnel")
                              .Field("Network", &TunnelMap::Network, R"(yaml:"network,omitempty")")
                              .Field("Address", &TunnelMap::Address, R"(yaml:"address,omitempty")")
                              .Field("Target", &TunnelMap::Target, R"(yaml:"target,omitempty")")
                              .Field("Proxy", &TunnelMap::Proxy, R"(yaml:"proxy,omitempty")");
    return r;
  }
};

}  // namespace

Result<TunnelConfig> ParseTunnel(const structure::Value& entry) {
  if (entry.IsString()) return ParseTunnelText(entry.AsString());
  TunnelMap m;
  structure::DecoderSettings settings;
  settings.TagFamily = "yaml";
  structure::Decoder d(settings);
  if (auto r = d.Decode(entry, &m); !r) return Unexpected(r.error());
  return TunnelConfig{.Network = std::move(m.Network),
                      .Address = std::move(m.Address),
                      .Target = std::move(m.Target),
                      .Proxy = std::move(m.Proxy)};
}

void PatchTunnel(const std::vector<TunnelConfig>& tunnels, constant::TunnelPtr engine) {
  std::lock_guard lk(S().tunnel_mu);
  auto& running = Forwards();
  std::vector<AddrProxy> wanted;
  for (const auto& t : tunnels) {
    for (const auto& n : t.Network) wanted.push_back({n, t.Address, t.Target, t.Proxy});
  }
  std::erase_if(running, [&](Forward& f) {
    if (std::find(wanted.begin(), wanted.end(), f.element) != wanted.end()) return false;
    if (f.tcp) (void)f.tcp->Close();
    if (f.udp) (void)f.udp->Close();
    return true;
  });
  std::vector<AddrProxy> before;
  for (const auto& f : running) before.push_back(f.element);
  for (const auto& e : wanted) {
    if (std::find(before.begin(), before.end(), e) != before.end()) continue;
    Forward f{e, nullptr, nullptr};
    std::string address;
    if (e.network == "tcp") {
      auto l = tunnel::New(e.addr, e.target, e.proxy, engine, {});
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", e.target, l.error().Message());
        continue;
      }
      f.tcp = *l;
      address = f.tcp->Address();
      log::Infoln("Tunnel(tcp/{}) proxy {} listening at: {}", e.target, e.proxy, address);
    } else {
      auto l = tunnel::NewUDP(e.addr, e.target, e.proxy, engine, {});
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", e.target, l.error().Message());
        continue;
      }
      f.udp = *l;
      address = f.udp->Address();
      log::Infoln("Tunnel(udp/{}) proxy {} listening at: {}", e.target, e.proxy, address);
    }
    running.push_back(std::move(f));
  }
}

std::vector<std::vector<std::string>> RunningTunnels() {
  std::lock_guard lk(S().tunnel_mu);
  std::vector<std::vector<std::string>> out;
  for (const auto& f : Forwards()) {
    out.push_back({f.element.network, f.element.addr, f.element.target, f.element.proxy,
                   f.tcp ? f.tcp->Address() : f.udp->Address()});
  }
  return out;
}

}  // namespace quarl::listener
