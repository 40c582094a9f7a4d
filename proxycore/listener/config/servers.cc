#include "proxycore/listener/config/servers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quarl::listener {

using nlohmann::ordered_json;

namespace {

template <typename T>
void SortList(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
}

// By family (invalid, IPv4, IPv6), then prefix length, then address.
void SortList(std::vector<netip::Prefix>& v) {
  auto family = [](const netip::Prefix& p) { return !p.IsValid() ? 0 : p.addr().Is4() ? 1 : 2; };
  std::sort(v.begin(), v.end(), [&](const netip::Prefix& a, const netip::Prefix& b) {
    if (family(a) != family(b)) return family(a) < family(b);
    if (a.bits() != b.bits()) return a.bits() < b.bits();
    return a.addr() < b.addr();
  });
}

ordered_json MuxJson(const MuxOption& m) {
  ordered_json j = ordered_json::object();
  if (m.Padding) j["padding"] = true;
  ordered_json b = ordered_json::object();
  b["enabled"] = m.Brutal.Enabled;
  if (!m.Brutal.Up.empty()) b["up"] = m.Brutal.Up;
  if (!m.Brutal.Down.empty()) b["down"] = m.Brutal.Down;
  if (m.Brutal.Enabled || !m.Brutal.Up.empty() || !m.Brutal.Down.empty()) j["brutal"] = b;
  return j;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) {
      return Unexpected(Errorf("invalid URL escape \"{}\"", s.substr(i)));
    }
    int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
    if (hi < 0 || lo < 0) {
      return Unexpected(Errorf("invalid URL escape \"{}\"", s.substr(i, 3)));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// scheme://[user[:password]@]host[:port][/path][?query][#fragment]
Result<ServerURL> ParseURL(std::string_view text) {
  ServerURL u;
  size_t colon = text.find(':');
  if (colon == 0) return Unexpected(Errorf("parse \"{}\": missing protocol scheme", text));
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return u;
  std::string_view rest = text.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t c = info.find(':');
    auto user = Unescape(info.substr(0, c));
    if (!user) return Unexpected(user.error());
    u.username = *user;
    if (c != std::string_view::npos) {
      auto pw = Unescape(info.substr(c + 1));
      if (!pw) return Unexpected(pw.error());
      u.password = *pw;
    }
  }
  u.host = std::string(rest);
  return u;
}

}  // namespace

void TunSettings::Sort() {
  SortList(DNSHijack);
  SortList(Inet4Address);
  SortList(Inet6Address);
  SortList(RouteAddress);
  SortList(RouteAddressSet);
  SortList(RouteExcludeAddress);
  SortList(RouteExcludeAddressSet);
  SortList(IncludeInterface);
  SortList(ExcludeInterface);
  SortList(IncludeUID);
  SortList(IncludeUIDRange);
  SortList(ExcludeUID);
  SortList(ExcludeUIDRange);
  SortList(IncludeAndroidUser);
  SortList(IncludePackage);
  SortList(ExcludePackage);
  SortList(Inet4RouteAddress);
  SortList(Inet6RouteAddress);
  SortList(Inet4RouteExcludeAddress);
  SortList(Inet6RouteExcludeAddress);
}

bool Tun::Equal(const Tun& o) const {
  // The port lists are left out: changing only them keeps the device.
  TunSettings a = *this, b = o;
  for (auto* t : {&a, &b}) {
    t->ExcludeSrcPort.clear();
    t->ExcludeSrcPortRange.clear();
    t->ExcludeDstPort.clear();
    t->ExcludeDstPortRange.clear();
  }
  return Enable == o.Enable && Stack == o.Stack && a == b;
}

std::string ShadowsocksServer::String() const {
  auto hs = [](const ShadowTLSHandshakeOptions& h) {
    return ordered_json{{"Dest", h.Dest}, {"Proxy", h.Proxy}};
  };
  auto users = ordered_json::array();
  for (const auto& u : ShadowTLS.Users) users.push_back({{"Name", u.Name}, {"Password", u.Password}});
  ordered_json per_name = ordered_json::object();
  for (const auto& [name, h] : ShadowTLS.HandshakeForServerName) per_name[name] = hs(h);
  const auto& k = KcpTun;
  return ordered_json{{"Enable", Enable},
                      {"Listen", Listen},
                      {"Password", Password},
                      {"Cipher", Cipher},
                      {"Udp", Udp},
                      {"mux-option", MuxJson(MuxOption)},
                      {"shadow-tls",
                       {{"Enable", ShadowTLS.Enable},
                        {"Version", ShadowTLS.Version},
                        {"Password", ShadowTLS.Password},
                        {"Users", users},
                        {"Handshake", hs(ShadowTLS.Handshake)},
                        {"HandshakeForServerName", per_name},
                        {"StrictMode", ShadowTLS.StrictMode},
                        {"WildcardSNI", ShadowTLS.WildcardSNI}}},
                      {"kcp-tun",
                       {{"enable", k.Enable},       {"key", k.Key},
                        {"crypt", k.Crypt},         {"mode", k.Mode},
                        {"conn", k.Conn},           {"autoexpire", k.AutoExpire},
                        {"scavengettl", k.ScavengeTTL}, {"mtu", k.MTU},
                        {"ratelimit", k.RateLimit}, {"sndwnd", k.SndWnd},
                        {"rcvwnd", k.RcvWnd},       {"datashard", k.DataShard},
                        {"parityshard", k.ParityShard}, {"dscp", k.DSCP},
                        {"nocomp", k.NoComp},       {"acknodelay", k.AckNodelay},
                        {"nodelay", k.NoDelay},     {"interval", k.Interval},
                        {"resend", k.Resend},       {"nc", k.NoCongestion},
                        {"sockbuf", k.SockBuf},     {"smuxver", k.SmuxVer},
                        {"smuxbuf", k.SmuxBuf},     {"framesize", k.FrameSize},
                        {"streambuf", k.StreamBuf}, {"keepalive", k.KeepAlive}}}}
      .dump();
}

std::string VmessServer::String() const {
  auto users = ordered_json::array();
  for (const auto& u : Users) {
    users.push_back({{"Username", u.Username}, {"UUID", u.UUID}, {"AlterID", u.AlterID}});
  }
  return ordered_json{{"Enable", Enable},
                      {"Listen", Listen},
                      {"Users", users},
                      {"WsPath", WsPath},
                      {"GrpcServiceName", GrpcServiceName},
                      {"Certificate", Certificate},
                      {"PrivateKey", PrivateKey},
                      {"ClientAuthType", ClientAuthType},
                      {"ClientAuthCert", ClientAuthCert},
                      {"EchKey", EchKey},
                      {"RealityConfig", RealityConfigJson(RealityConfig)},
                      {"MuxOption", MuxJson(MuxOption)}}
      .dump();
}

ordered_json RealityConfigJson(const reality::Config& c) {
  auto limit = [](const reality::LimitFallback& l) {
    return ordered_json{{"AfterBytes", l.AfterBytes},
                        {"BytesPerSec", l.BytesPerSec},
                        {"BurstBytesPerSec", l.BurstBytesPerSec}};
  };
  auto list = [](const std::vector<std::string>& v) {
    return v.empty() ? ordered_json(nullptr) : ordered_json(v);
  };
  return ordered_json{{"Dest", c.Dest},
                      {"PrivateKey", c.PrivateKey},
                      {"ShortID", list(c.ShortID)},
                      {"ServerNames", list(c.ServerNames)},
                      {"MaxTimeDifference", c.MaxTimeDifference},
                      {"Proxy", c.Proxy},
                      {"LimitFallbackUpload", limit(c.LimitFallbackUpload)},
                      {"LimitFallbackDownload", limit(c.LimitFallbackDownload)}};
}

std::string TuicServer::String() const {
  ordered_json users = ordered_json::object();
  for (const auto& [k, v] : Users) users[k] = v;
  return ordered_json{{"Enable", Enable},
                      {"Listen", Listen},
                      {"Token", Token},
                      {"Users", users},
                      {"Certificate", Certificate},
                      {"PrivateKey", PrivateKey},
                      {"ClientAuthType", ClientAuthType},
                      {"ClientAuthCert", ClientAuthCert},
                      {"EchKey", EchKey},
                      {"CongestionController", CongestionController},
                      {"MaxIdleTime", MaxIdleTime},
                      {"AuthenticationTimeout", AuthenticationTimeout},
                      {"ALPN", ALPN},
                      {"MaxUdpRelayPacketSize", MaxUdpRelayPacketSize},
                      {"MaxDatagramFrameSize", MaxDatagramFrameSize},
                      {"CWND", CWND},
                      {"MuxOption", MuxJson(MuxOption)}}
      .dump();
}

Result<ServerURL> ParseSSURL(std::string_view text) { return ParseURL(text); }
Result<ServerURL> ParseVmessURL(std::string_view text) { return ParseURL(text); }

}  // namespace quarl::listener
