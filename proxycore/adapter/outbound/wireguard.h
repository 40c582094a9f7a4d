// The WireGuard outbound (and AmneziaWG): connections and UDP flows on a
// tunnel of the adapter's own (proxycore/transport/wireguard), whose device
// is configured with the cross-platform configuration text built from the
// profile entry, started by the first dial, and told new server addresses
// when `refresh-server-ip-interval` has passed.
//
//   auto wg = outbound::NewWireGuard(option);          // contacts nothing
//   auto c = co_await (*wg)->DialContext(ctx, metadata);
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/common/net/async_lock.h"
#include "proxycore/transport/wireguard/tunnel.h"

namespace quarl::outbound {

struct WireGuardPeerOption {
  std::string Server;
  int64_t Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;
  static const structure::Record<WireGuardPeerOption>& Fields();
  // The server and port as a SOCKS-style address.
  net::Socksaddr Addr() const;
};

struct AmneziaWGOption {
  int64_t JC = 0, JMin = 0, JMax = 0, S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1, H2, H3, H4, I1, I2, I3, I4, I5, J1, J2, J3;
  int64_t ITime = 0;
  static const structure::Record<AmneziaWGOption>& Fields();
};

struct WireGuardOption {
  BasicOption Basic;
  WireGuardPeerOption Peer;  // the single peer, its keys at the top level
  std::string Name;
  std::string Ip;
  std::string Ipv6;
  std::string PrivateKey;
  int64_t Workers = 0;
  int64_t MTU = 0;
  bool UDP = false;
  int64_t PersistentKeepalive = 0;
  std::optional<AmneziaWGOption> AmneziaWG;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  int64_t RefreshServerIPInterval = 0;
  static const structure::Record<WireGuardOption>& Fields();
  // The local prefixes of `ip` and `ipv6`, in that order.
  Result<std::vector<netip::Prefix>> Prefixes() const;
};

class WireGuard final : public Base {
 public:
  // Resolves a server address; the proxy-server resolver by default.
  using Resolve = std::function<asio::awaitable<Result<netip::AddrPort>>(ContextPtr, net::Socksaddr)>;

  WireGuard(BaseOption base, std::shared_ptr<constant::Dialer> d, WireGuardOption converted,
            std::vector<netip::Prefix> prefixes, std::optional<net::Socksaddr> connect);
  ~WireGuard() override;

  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  asio::awaitable<Result<void>> ResolveUDP(ContextPtr ctx, constant::MetadataPtr m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  // The device configuration text; `update` gives only the changed server
  // addresses (empty when none changed).
  asio::awaitable<Result<std::string>> GenIpcConf(ContextPtr ctx, bool update);
  const WireGuardOption& option() const { return option_; }
  wireguard::Tunnel& tunnel() { return *tunnel_; }
  void SetResolver(Resolve r) { resolve_ = std::move(r); }
  // Refresh timing in tests.
  void SetServerAddrTime(std::chrono::steady_clock::time_point t) { server_addr_time_ = t; }

 private:
  asio::awaitable<Result<void>> Init(ContextPtr ctx);
  asio::awaitable<Result<void>> Init0(ContextPtr ctx);
  asio::awaitable<void> UpdateServerAddr(ContextPtr ctx);
  asio::awaitable<Result<netip::AddrPort>> ResolveAddr(ContextPtr ctx, const net::Socksaddr& a);

  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);
  // The resolver whose name servers are reached through this tunnel
  // (`remote-dns-resolve`); Close lets it go, ending the cycle through its
  // name servers' adapter.
  resolver::ResolverPtr Resolver() const;

  WireGuardOption option_;
  std::vector<netip::Prefix> prefixes_;
  mutable std::mutex resolver_mu_;
  resolver::ResolverPtr resolver_;
  std::optional<net::Socksaddr> connect_addr_;
  std::array<uint8_t, 3> reserved_{};
  std::shared_ptr<wireguard::Tunnel> tunnel_;
  Resolve resolve_;
  std::atomic<bool> init_ok_{false};
  net::AsyncLock init_mu_;
  std::optional<Error> init_err_;
  std::map<std::string, netip::AddrPort> server_addr_map_;
  std::atomic<std::chrono::steady_clock::time_point> server_addr_time_{};
  std::atomic<bool> refreshing_{false};
};

Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);

}  // namespace quarl::outbound
