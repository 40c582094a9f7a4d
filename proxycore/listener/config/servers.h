// The settings records of the TUN inbound and of the protocol servers that
// the general settings name (Shadowsocks, VMess, TUIC), with the forms the
// listener manager compares them in.
//
//   listener::Tun t;
//   t.Enable = true;  t.Device = "utun";  t.DNSHijack = {"0.0.0.0:53"};
//   t.Sort();                                  // list members in ascending order
//   t.Equal(last);                             // field by field, ports aside
//
//   auto u = listener::ParseSSURL("ss://aes-128-gcm:pw@127.0.0.1:8388");
//   u->host;                                   // "127.0.0.1:8388"
//   listener::ShadowsocksServer s{...};  s.String();   // its JSON text
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/constant/tun.h"
#include "proxycore/listener/tls13/reality.h"

namespace quarl::listener {

// The device keys of a TUN inbound, shared by the general settings' record
// and the `tun` entries of the listeners list (which name the stack by its
// text and are always on).
struct TunSettings {
  std::string Device;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  std::vector<netip::Prefix> Inet4Address;
  std::vector<netip::Prefix> Inet6Address;
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  std::vector<netip::Addr> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<netip::Prefix> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<netip::Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  int64_t FileDescriptor = 0;
  std::vector<netip::Prefix> Inet4RouteAddress;
  std::vector<netip::Prefix> Inet6RouteAddress;
  std::vector<netip::Prefix> Inet4RouteExcludeAddress;
  std::vector<netip::Prefix> Inet6RouteExcludeAddress;
  bool RecvMsgX = false;
  bool SendMsgX = false;

  // Every list but `loopback-address` and the four port lists in
  // ascending order (prefixes by family, length, then address), so that
  // records differing only in the order of list members compare equal.
  void Sort();
  friend bool operator==(const TunSettings&, const TunSettings&) = default;
};

struct Tun : TunSettings {
  bool Enable = false;
  constant::TUNStack Stack = constant::TUNStack::kGvisor;

  // Field by field, lists member by member, the four port lists left out.
  bool Equal(const Tun& other) const;
  friend bool operator==(const Tun&, const Tun&) = default;
};

struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  friend bool operator==(const BrutalOptions&, const BrutalOptions&) = default;
};

// Stream multiplexing offered by a server to its clients.
struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
  friend bool operator==(const MuxOption&, const MuxOption&) = default;
};

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
};

// A handshake server of the ShadowTLS front: "host:port", and the proxy or
// group the connection to it takes (empty: the rules decide).
struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
};

// The ShadowTLS front of the Shadowsocks streams.
struct ShadowTLS {
  bool Enable = false;
  int64_t Version = 0;                // 1, 2 or 3
  std::string Password;               // versions 1 and 2
  std::vector<ShadowTLSUser> Users;   // version 3
  ShadowTLSHandshakeOptions Handshake;
  // By requested server name (versions 2 and 3).
  std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;  // "authed", "all"; anything else: off
};

// The Shadowsocks streams carried over KCP sessions on the UDP sockets:
// kcptun's settings (zero or empty: its defaults).
struct KcpTun {
  bool Enable = false;
  std::string Key, Crypt, Mode;
  int64_t Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0,
          RcvWnd = 0, DataShard = 0, ParityShard = 0, DSCP = 0;
  bool NoComp = false, AckNodelay = false;
  int64_t NoDelay = 0, Interval = 0, Resend = 0, NoCongestion = 0, SockBuf = 0, SmuxVer = 0,
          SmuxBuf = 0, FrameSize = 0, StreamBuf = 0, KeepAlive = 0;
};

struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;  // comma-separated addresses
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  ::quarl::listener::MuxOption MuxOption;
  ::quarl::listener::ShadowTLS ShadowTLS;
  ::quarl::listener::KcpTun KcpTun;
  // JSON text, member names as keys.
  std::string String() const;
};

struct VmessUser {
  std::string Username;
  std::string UUID;
  int64_t AlterID = 0;
};

struct VmessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  reality::Config RealityConfig;  // in force when its PrivateKey is set
  ::quarl::listener::MuxOption MuxOption;
  std::string String() const;
};

// The "RealityConfig" member of the servers' JSON texts.
nlohmann::ordered_json RealityConfigJson(const reality::Config& c);

struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 0;
  int64_t AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t MaxDatagramFrameSize = 0;
  int64_t CWND = 0;
  ::quarl::listener::MuxOption MuxOption;
  std::string String() const;
};

// The parts of a server URL the general settings use: "host:port", and the
// (percent-decoded) user name and password of its user part.
struct ServerURL {
  std::string host;
  std::string username;
  std::string password;
};
// "ss://cipher:password@host:port"; an unparsable text is an error.
Result<ServerURL> ParseSSURL(std::string_view text);
// "vmess://username:uuid@host:port".
Result<ServerURL> ParseVmessURL(std::string_view text);

}  // namespace quarl::listener
