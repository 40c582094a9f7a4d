// What the routing engine asks of an outbound and gets back from it.
//
// A `ProxyAdapter` is one outbound (a protocol adapter or a group); the proxy
// wrapper around every adapter adds health and is a `Proxy`. Dialling gives a
// `Conn` or `PacketConn` that remembers which outbounds it went through:
//
//   auto conn = co_await proxy->DialContext(ctx, metadata);
//   if (!conn) co_return Unexpected(conn.error());
//   (*conn)->Chains().String();        // "group[proxy]"
//
// Adapters and proxies are shared by every connection task and must be safe
// to call from many threads at once. A `Conn` or `PacketConn` is used by one
// reading and one writing task at a time; its chain part may be read from any
// thread (the connection listing reads it while the connection runs).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/common/utils/ranges.h"
#include "proxycore/constant/metadata.h"

namespace quarl {
class Context;
using ContextPtr = std::shared_ptr<Context>;
}  // namespace quarl

namespace quarl::constant {

namespace asio = boost::asio;

// The outbound kinds; the display name is the `type` of a proxy's JSON.
enum class AdapterType : int64_t {
  kDirect = 0,
  kReject = 1,
  kRejectDrop = 2,
  kCompatible = 3,
  kPass = 4,
  kDns = 5,
  kRelay = 6,
  kSelector = 7,
  kFallback = 8,
  kURLTest = 9,
  kLoadBalance = 10,
  kShadowsocks = 11,
  kShadowsocksR = 12,
  kSnell = 13,
  kSocks5 = 14,
  kHttp = 15,
  kVmess = 16,
  kVless = 17,
  kTrojan = 18,
  kHysteria = 19,
  kHysteria2 = 20,
  kWireGuard = 21,
  kTuic = 22,
  kSsh = 23,
  kMieru = 24,
  kAnyTLS = 25,
  kSudoku = 26,
};
// "Direct", "Shadowsocks", "Http", "URLTest", ...; "Unknown" for any other.
std::string_view String(AdapterType t);

// The outbounds a connection went through: the proxy that carried it first,
// each enclosing group after it.
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;

  // "" when empty, the one name for one, else "last[first]" (a proxy p in a
  // group g prints as "g[p]").
  std::string String() const;
  // The proxy that carried the connection; "" when empty.
  std::string Last() const;
};

// One latency test result.
struct DelayHistory {
  std::chrono::system_clock::time_point Time;  // when the test finished
  uint16_t Delay = 0;                          // milliseconds; 0: the test failed

  friend bool operator==(const DelayHistory&, const DelayHistory&) = default;
};
// {"time": RFC 3339 local time with up to nine fraction digits, "delay": n}
void to_json(nlohmann::json& j, const DelayHistory& h);
void to_json(nlohmann::ordered_json& j, const DelayHistory& h);
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// The health of one proxy for one test URL.
struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;  // oldest first
};
// {"alive": b, "history": [...]}
void to_json(nlohmann::json& j, const ProxyState& s);
void to_json(nlohmann::ordered_json& j, const ProxyState& s);

// The dial features of an outbound; the proxy wrapper writes them into the
// proxy's JSON under "xudp", "tfo", "mptcp", "smux", "interface",
// "routing-mark", "provider-name" and "dialer-proxy".
struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::string ProviderName;  // empty for proxies of the profile
  std::string DialerProxy;
};

class ProxyAdapter;
class Proxy;
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;
using ProxyPtr = std::shared_ptr<Proxy>;

// The part every routed connection shares: outbound connections and the
// routing engine's trackers.
class Connection {
 public:
  virtual ~Connection() = default;

  // Appends the adapter's name to the chain and the `ProviderName` of its
  // `ProxyInfo` to the provider chain; both always grow together.
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  virtual Chain Chains() const = 0;
  // The provider of each element of `Chains`, element by element.
  virtual Chain ProviderChains() const = 0;
  // The address actually reached: the host or IP of the remote socket
  // address, or, when that has none, the host part of the outbound's server
  // address.
  virtual std::string RemoteDestination() const = 0;
};

// The chain part as most implementations want it; safe to read while the
// owning connection appends.
class ChainRecorder {
 public:
  void Append(const ProxyAdapter& adapter);
  Chain Chains() const;
  Chain ProviderChains() const;

 private:
  mutable std::mutex mu_;
  Chain chain_;
  Chain providers_;
};

// The RemoteDestination rule: the host of `remote` when it has one, else the
// host part of the outbound's "host:port" server address.
std::string RemoteDestinationOf(const net::Socksaddr& remote, std::string_view server_addr);

// An outbound stream connection.
class Conn : public net::Conn, public Connection {};
using ConnPtr = std::shared_ptr<Conn>;

// An outbound packet connection.
class PacketConn : public net::PacketConn, public Connection {
 public:
  // One datagram in a buffer of the connection's own choosing. When `release`
  // is set the caller calls it once after it is done with `data`; `data`
  // stays valid until then.
  struct WaitReadResult {
    std::span<const uint8_t> data;
    std::function<void()> release;
    net::Socksaddr from;
  };
  // The default reads into a buffer of its own that `release` frees.
  virtual asio::awaitable<Result<WaitReadResult>> WaitReadFrom();

  // Fills `DstIP` of `metadata` from its host name with the resolver that
  // suits this outbound; called before the first datagram to a named
  // destination is sent.
  virtual asio::awaitable<Result<void>> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// One outbound: a protocol adapter or a group.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;

  // The server address ("host:port", IPv6 bracketed); empty for built-in
  // outbounds and groups.
  virtual std::string Addr() const = 0;
  virtual Result<void> Close() = 0;
  // Opens a stream to the destination of `metadata` through this outbound.
  virtual asio::awaitable<Result<ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) = 0;
  // True when the outbound dials by address (direct, WireGuard): the caller
  // resolves the destination first and clears the host name. Groups answer
  // for the member they would use.
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  // Opens a packet connection for the UDP flow of `metadata`.
  virtual asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                                     MetadataPtr metadata) = 0;
  // The outbound's JSON object; always holds "type" with the display name of
  // `Type()`.
  virtual Result<nlohmann::ordered_json> MarshalJSON() const = 0;
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  virtual bool SupportUDP() const = 0;
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group, the member it would use for `metadata` (touching its proxy
  // providers when `touch` is true); nullptr for a plain adapter.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) const = 0;
};

// An outbound with health: the proxy wrapper around every adapter and group.
class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapterPtr Adapter() const = 0;
  // Alive state for that URL; the overall state when it was never tested.
  virtual bool AliveForTestUrl(std::string_view url) const = 0;
  // Every recorded result whatever its URL, oldest first.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  // State and recent results per test URL.
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // Last delay for that URL in milliseconds; 65535 when the URL was never
  // tested, the proxy is not alive for it or the last delay was 0.
  virtual uint16_t LastDelayForTestUrl(std::string_view url) const = 0;
  // Runs one latency test and records its result (delay 0 on failure) in
  // both histories. An empty `expected` list accepts any status.
  virtual asio::awaitable<Result<uint16_t>> URLTest(ContextPtr ctx, std::string url,
                                                    utils::IntRanges<uint16_t> expected) = 0;
};

// The delay reported for an untested or dead proxy.
inline constexpr uint16_t kMaxDelay = 65535;

// Something that can open connections for an outbound.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // `network` is a stream network name such as "tcp"; `address` "host:port".
  virtual asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                            std::string address) = 0;
  // `network` is a packet network name such as "udp"; `address` names the
  // local side ("" for any); `remote` is the peer the socket will mostly talk
  // to, which lets the dialer choose family and interface.
  virtual asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx,
                                                                   std::string network,
                                                                   std::string address,
                                                                   netip::AddrPort remote) = 0;
};

}  // namespace quarl::constant

QUARL_CONSTANT_ENUM_FORMATTER(quarl::constant::AdapterType)
