#include "proxycore/constant/metadata.h"

#include <array>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

namespace quarl::constant {

namespace {

constexpr std::array<std::string_view, 3> kNetWorkNames = {"tcp", "udp", "all"};

// Display name and parse keyword of each inbound kind, by number.
struct TypeName {
  std::string_view name;
  std::string_view keyword;
};
constexpr std::array<TypeName, 18> kTypeNames = {{
    {"HTTP", "HTTP"},
    {"HTTPS", "HTTPS"},
    {"Socks4", "SOCKS4"},
    {"Socks5", "SOCKS5"},
    {"ShadowSocks", "SHADOWSOCKS"},
    {"Vmess", "VMESS"},
    {"Vless", "VLESS"},
    {"Redir", "REDIR"},
    {"TProxy", "TPROXY"},
    {"Trojan", "TROJAN"},
    {"Tunnel", "TUNNEL"},
    {"Tun", "TUN"},
    {"Tuic", "TUIC"},
    {"Hysteria2", "HYSTERIA2"},
    {"AnyTLS", "ANYTLS"},
    {"Mieru", "MIERU"},
    {"Sudoku", "SUDOKU"},
    {"Inner", "INNER"},
}};

constexpr std::array<std::string_view, 4> kDNSModeNames = {"normal", "fake-ip", "redir-host",
                                                           "hosts"};

template <typename E, size_t N>
std::string_view Lookup(E v, const std::array<std::string_view, N>& names,
                        std::string_view fallback) {
  auto i = static_cast<int64_t>(v);
  if (i < 0 || i >= static_cast<int64_t>(N)) return fallback;
  return names[static_cast<size_t>(i)];
}

// The host part of an address for "host:port" texts: `Host`, else the IP.
std::string DestinationHost(const Metadata& m) {
  if (!m.Host.empty()) return m.Host;
  if (m.DstIP.IsValid()) return m.DstIP.String();
  return "<nil>";
}

// The toolkit's address answers two of the capabilities.
class SocksaddrView final : public SocketAddr {
 public:
  explicit SocksaddrView(const net::Socksaddr& a) : a_(a) {}
  std::string String() const override { return a_.String(); }
  std::optional<netip::AddrPort> AddrPort() const override {
    return netip::AddrPort(a_.addr, a_.port);
  }
  std::optional<std::string> HostText() const override {
    if (a_.IsFqdn()) return a_.fqdn;
    return std::nullopt;
  }

 private:
  const net::Socksaddr& a_;
};

}  // namespace

std::string_view String(NetWork n) { return Lookup(n, kNetWorkNames, "invalid"); }

std::string_view String(Type t) {
  auto i = static_cast<int64_t>(t);
  if (i < 0 || i >= static_cast<int64_t>(kTypeNames.size())) return "Unknown";
  return kTypeNames[static_cast<size_t>(i)].name;
}

Result<Type> ParseType(std::string_view text) {
  for (size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i].keyword == text) return static_cast<Type>(i);
  }
  return Unexpected(Errorf("unknown type: {}", text));
}

std::string_view String(AddrType a) {
  switch (a) {
    case AddrType::kIPv4:
      return "IPv4";
    case AddrType::kDomainName:
      return "DomainName";
    case AddrType::kIPv6:
      return "IPv6";
  }
  return "Unknown";
}

std::string_view String(DNSMode m) { return Lookup(m, kDNSModeNames, "unknown"); }

std::string Metadata::RemoteAddress() const {
  return netip::JoinHostPort(DestinationHost(*this), std::to_string(DstPort));
}

std::string Metadata::SourceAddress() const {
  return netip::JoinHostPort(SrcIP.String(), std::to_string(SrcPort));
}

std::string Metadata::SourceDetail() const {
  if (Type == constant::Type::kInner) return "pandro";
  if (!Process.empty() && Uid != 0) {
    return fmt::format("{}({}, uid={})", SourceAddress(), Process, Uid);
  }
  if (Uid != 0) return fmt::format("{}(uid={})", SourceAddress(), Uid);
  if (!Process.empty()) return fmt::format("{}({})", SourceAddress(), Process);
  return SourceAddress();
}

constant::AddrType Metadata::AddrType() const {
  if (!Host.empty() || !DstIP.IsValid()) return constant::AddrType::kDomainName;
  if (DstIP.Is4()) return constant::AddrType::kIPv4;
  return constant::AddrType::kIPv6;
}

netip::AddrPort Metadata::AddrPort() const { return {DstIP.Unmap(), DstPort}; }

netip::AddrPort Metadata::SourceAddrPort() const { return {SrcIP.Unmap(), SrcPort}; }

std::optional<netip::AddrPort> Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::kUDP || !DstIP.IsValid()) return std::nullopt;
  return netip::AddrPort(DstIP.Unmap(), DstPort);
}

std::string Metadata::String() const { return DestinationHost(*this); }

Result<void> Metadata::SetRemoteAddr(const SocketAddr* addr) {
  if (addr == nullptr) return {};
  if (const SocketAddr* raw = addr->RawAddr(); raw != nullptr) {
    if (SetRemoteAddr(raw)) return {};
  }
  if (auto ap = addr->AddrPort(); ap && ap->port() != 0) {
    DstPort = ap->port();
    if (ap->addr().IsValid()) {
      DstIP = ap->addr().Unmap();
      return {};
    }
    if (auto host = addr->HostText()) {
      Host = std::move(*host);
      return {};
    }
  }
  return SetRemoteAddress(addr->String());
}

Result<void> Metadata::SetRemoteAddr(const net::Socksaddr& addr) {
  SocksaddrView view(addr);
  return SetRemoteAddr(&view);
}

Result<void> Metadata::SetRemoteAddress(std::string_view hostport) {
  auto hp = netip::SplitHostPort(hostport);
  if (!hp) {
    return Unexpected(Errorf("address {}: missing port in address", hostport));
  }
  uint16_t port = 0;
  const char* first = hp->port.data();
  const char* last = first + hp->port.size();
  if (auto [ptr, ec] = std::from_chars(first, last, port); ec != std::errc() || ptr != last) {
    port = 0;
  }
  if (auto ip = netip::Addr::Parse(hp->host)) {
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    Host = std::move(hp->host);
    DstIP = {};
  }
  DstPort = port;
  return {};
}

void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

MetadataPtr Pure(const MetadataPtr& m) {
  if ((m->DNSMode == DNSMode::kMapping || m->DNSMode == DNSMode::kHosts) && m->DstIP.IsValid()) {
    auto copy = m->Clone();
    copy->Host.clear();
    return copy;
  }
  return m;
}

namespace {

std::string Utf8(const std::string& s);
std::string AddrText(const netip::Addr& a) {
  return a.IsValid() ? Utf8(a.String()) : std::string();
}

// Process names, sniffed hosts and user names come from outside and need not
// be UTF-8; a JSON writer refuses such text, which would take the whole
// connection listing down. Invalid bytes become U+FFFD.
std::string Utf8(const std::string& s) {
  std::string out;
  size_t i = 0;
  const size_t n = s.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = byte(i);
    size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (cont(i + 1) && cont(i + 2)) {
        unsigned char c1 = byte(i + 1);
        bool overlong = c == 0xE0 && c1 < 0xA0;
        bool surrogate = c == 0xED && c1 >= 0xA0;
        len = (overlong || surrogate) ? 0 : 3;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        unsigned char c1 = byte(i + 1);
        bool overlong = c == 0xF0 && c1 < 0x90;
        bool too_big = c == 0xF4 && c1 >= 0x90;
        len = (overlong || too_big) ? 0 : 4;
      }
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

nlohmann::ordered_json GeoIPJSON(const GeoIPList& list) {
  if (!list) return nullptr;
  auto j = nlohmann::ordered_json::array();
  for (const auto& code : *list) j.push_back(Utf8(code));
  return j;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Metadata& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["network"] = String(m.NetWork);
  j["type"] = String(m.Type);
  j["sourceIP"] = AddrText(m.SrcIP);
  j["destinationIP"] = AddrText(m.DstIP);
  j["sourceGeoIP"] = GeoIPJSON(m.SrcGeoIP);
  j["destinationGeoIP"] = GeoIPJSON(m.DstGeoIP);
  j["sourceIPASN"] = Utf8(m.SrcIPASN);
  j["destinationIPASN"] = Utf8(m.DstIPASN);
  j["sourcePort"] = std::to_string(m.SrcPort);
  j["destinationPort"] = std::to_string(m.DstPort);
  j["inboundIP"] = AddrText(m.InIP);
  j["inboundPort"] = std::to_string(m.InPort);
  j["inboundName"] = Utf8(m.InName);
  j["inboundUser"] = Utf8(m.InUser);
  j["host"] = Utf8(m.Host);
  j["dnsMode"] = String(m.DNSMode);
  j["uid"] = m.Uid;
  j["process"] = Utf8(m.Process);
  j["processPath"] = Utf8(m.ProcessPath);
  j["specialProxy"] = Utf8(m.SpecialProxy);
  j["specialRules"] = Utf8(m.SpecialRules);
  j["remoteDestination"] = Utf8(m.RemoteDst);
  j["dscp"] = m.DSCP;
  j["sniffHost"] = Utf8(m.SniffHost);
  return j;
}

void to_json(nlohmann::ordered_json& j, const Metadata& m) { j = ToJSON(m); }

std::string Dump(const Metadata& m) { return ToJSON(m).dump(); }

void to_json(nlohmann::json& j, NetWork n) { j = String(n); }
void to_json(nlohmann::ordered_json& j, NetWork n) { j = String(n); }
void to_json(nlohmann::json& j, Type t) { j = String(t); }
void to_json(nlohmann::ordered_json& j, Type t) { j = String(t); }

}  // namespace quarl::constant
