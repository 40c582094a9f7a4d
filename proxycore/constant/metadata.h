// The description of one routed connection, and the enumerations it carries.
//
// Every inbound fills a zero `Metadata` for each TCP connection or UDP flow and
// hands it, with the connection, to the routing engine, which repairs it,
// matches rules against it and passes it to the chosen outbound:
//
//   auto m = std::make_shared<constant::Metadata>();
//   m->NetWork = constant::NetWork::kTCP;
//   m->Type = constant::Type::kSocks5;
//   if (auto r = m->SetRemoteAddress("example.org:443"); !r) return Unexpected(r.error());
//   m->RemoteAddress();            // "example.org:443"
//   constant::Dump(*m);            // the JSON object of the connection listing
//
// A record has no lock: one task owns it at a time. Code that wants a variant
// it may change while others read takes `Clone` or `Pure`. Copies share the two
// GeoIP lists (which are immutable once set; replace the pointer to change
// them) and the raw socket addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/netip/netip.h"

namespace quarl::constant {

// The transport of a connection.
enum class NetWork : int64_t {
  kTCP = 0,
  kUDP = 1,
  kAll = 2,
};
// "tcp", "udp", "all"; "invalid" for any other number.
std::string_view String(NetWork n);

// The kind of inbound that accepted a connection.
enum class Type : int64_t {
  kHTTP = 0,
  kHTTPS = 1,
  kSocks4 = 2,
  kSocks5 = 3,
  kShadowsocks = 4,
  kVmess = 5,
  kVless = 6,
  kRedir = 7,
  kTProxy = 8,
  kTrojan = 9,
  kTunnel = 10,
  kTun = 11,
  kTuic = 12,
  kHysteria2 = 13,
  kAnyTLS = 14,
  kMieru = 15,
  kSudoku = 16,
  // Connections the core opens for itself and routes through its own engine.
  kInner = 17,
};
// "HTTP", "Socks5", "ShadowSocks", ...; "Unknown" for any other number.
std::string_view String(Type t);
// Exactly the upper-case keyword ("SOCKS5", "SHADOWSOCKS", ...). Anything else,
// lower case included, fails with "unknown type: <text>"; callers that accept
// other spellings upper-case the text first.
Result<Type> ParseType(std::string_view text);

// The destination address kind, numbered like SOCKS5's address types.
enum class AddrType : uint8_t {
  kIPv4 = 1,
  kDomainName = 3,
  kIPv6 = 4,
};
// "IPv4", "DomainName", "IPv6"; "Unknown" for any other number.
std::string_view String(AddrType a);

// How the destination was obtained from DNS.
enum class DNSMode : int64_t {
  kNormal = 0,
  kFakeIP = 1,
  kMapping = 2,  // "redir-host"
  kHosts = 3,
};
// "normal", "fake-ip", "redir-host", "hosts"; "unknown" for any other number.
std::string_view String(DNSMode m);

// A socket address with the capabilities an inbound's address type may have.
// `SetRemoteAddr` reads whichever of them an implementation answers.
class SocketAddr {
 public:
  virtual ~SocketAddr() = default;
  // The text form ("host:port").
  virtual std::string String() const = 0;
  // The raw address this one wraps, or nullptr.
  virtual const SocketAddr* RawAddr() const { return nullptr; }
  // The address as IP and port; the IP is absent when it names a host.
  virtual std::optional<netip::AddrPort> AddrPort() const { return std::nullopt; }
  // The host name, when the address carries one instead of an IP.
  virtual std::optional<std::string> HostText() const { return std::nullopt; }
};

// Country codes found for an address. Null means the list was never filled;
// a present empty list means the lookup found nothing. Shared between copies
// and never changed in place: store a new list to change it.
using GeoIPList = std::shared_ptr<const std::vector<std::string>>;
inline GeoIPList MakeGeoIPList(std::vector<std::string> codes) {
  return std::make_shared<const std::vector<std::string>>(std::move(codes));
}

struct Metadata;
using MetadataPtr = std::shared_ptr<Metadata>;

// One record per TCP connection or UDP flow. The fields are in the order of
// the record's JSON form.
struct Metadata {
  constant::NetWork NetWork = constant::NetWork::kTCP;
  constant::Type Type = constant::Type::kHTTP;
  netip::Addr SrcIP;  // absent when unknown
  netip::Addr DstIP;  // absent while only a host name is known
  GeoIPList SrcGeoIP;
  GeoIPList DstGeoIP;
  std::string SrcIPASN;  // "<AS number> <organisation>"
  std::string DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  netip::Addr InIP;  // local address of the inbound listener
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string Host;  // empty when the destination is an address
  constant::DNSMode DNSMode = constant::DNSMode::kNormal;
  uint32_t Uid = 0;  // 0 when no owning process was found
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;  // forced proxy or group; rules are not consulted
  std::string SpecialRules;  // forced sub-rules
  std::string RemoteDst;     // what the outbound actually reached
  uint8_t DSCP = 0;
  std::optional<net::Socksaddr> RawSrcAddr;  // as received; not serialised
  std::optional<net::Socksaddr> RawDstAddr;  // as received; not serialised
  std::string SniffHost;

  // "host:port" of the destination: `Host`, else `DstIP`, else "<nil>"; a
  // host containing a colon is bracketed.
  std::string RemoteAddress() const;
  // "ip:port" of the source; an absent `SrcIP` prints as "invalid IP".
  std::string SourceAddress() const;
  // The source as log lines show it, with process and user id when known.
  std::string SourceDetail() const;
  bool SourceValid() const { return SrcPort != 0 && SrcIP.IsValid(); }
  // DomainName when `Host` is set or `DstIP` is absent, else by `DstIP`'s
  // family (an IPv4-mapped IPv6 address counts as IPv6).
  constant::AddrType AddrType() const;
  bool Resolved() const { return DstIP.IsValid(); }
  // The host name domain rules match: `SniffHost` when set, else `Host`.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
  // A new record with every field copied (the lists and raw addresses shared).
  MetadataPtr Clone() const { return std::make_shared<Metadata>(*this); }
  // `DstIP` (unmapped) with `DstPort`; the address stays absent when absent.
  netip::AddrPort AddrPort() const;
  netip::AddrPort SourceAddrPort() const;
  // The UDP destination; nothing unless `NetWork` is udp and `DstIP` is present.
  std::optional<netip::AddrPort> UDPAddr() const;
  // `Host`, else the text of `DstIP`, else "<nil>".
  std::string String() const;
  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }

  // Sets the destination from a socket address (null: nothing happens). Fails
  // only when it falls back to the address's text and that cannot be split.
  Result<void> SetRemoteAddr(const SocketAddr* addr);
  Result<void> SetRemoteAddr(const net::Socksaddr& addr);
  // Sets the destination from "host:port" (IPv6 hosts in brackets). An IP
  // literal goes to `DstIP` (unmapped) and clears `Host`; anything else goes to
  // `Host` and clears `DstIP`. A port that is not a 16-bit decimal number
  // becomes 0. Fails, changing nothing, when host and port cannot be split.
  Result<void> SetRemoteAddress(std::string_view hostport);
  // Exchanges source and destination addresses, ports, ASN texts and GeoIP
  // lists; nothing else changes.
  void SwapSrcDst();
};

// When the host name came from a DNS mapping (redir-host or hosts) and the
// address is known, a copy without the host name, so the connection is dialled
// by address; otherwise `m` itself.
MetadataPtr Pure(const MetadataPtr& m);

// The record's JSON object: keys in field order, every key present, ports as
// texts, never-filled GeoIP lists as null.
nlohmann::ordered_json ToJSON(const Metadata& m);
void to_json(nlohmann::ordered_json& j, const Metadata& m);
std::string Dump(const Metadata& m);

// The display names as JSON texts.
void to_json(nlohmann::json& j, NetWork n);
void to_json(nlohmann::ordered_json& j, NetWork n);
void to_json(nlohmann::json& j, Type t);
void to_json(nlohmann::ordered_json& j, Type t);

}  // namespace quarl::constant

// Log lines print the enumerations by their display names.
#define QUARL_CONSTANT_ENUM_FORMATTER(E)                               \
  template <>                                                          \
  struct fmt::formatter<E> : fmt::formatter<std::string_view> {        \
    auto format(E v, fmt::format_context& ctx) const {                 \
      return fmt::formatter<std::string_view>::format(String(v), ctx); \
    }                                                                  \
  };

QUARL_CONSTANT_ENUM_FORMATTER(quarl::constant::NetWork)
QUARL_CONSTANT_ENUM_FORMATTER(quarl::constant::Type)
QUARL_CONSTANT_ENUM_FORMATTER(quarl::constant::AddrType)
QUARL_CONSTANT_ENUM_FORMATTER(quarl::constant::DNSMode)
