// The routing engine: every TCP connection and UDP datagram an inbound
// accepts passes through here. The engine checks its status, repairs the
// connection's metadata, recovers the host name (fake IPs, hosts, sniffing),
// chooses the outbound (special proxy, mode, or the rule walk), dials it with
// retries inside one 5 s deadline, tracks it in the statistics manager and
// relays both directions. UDP datagrams become flows in the NAT table.
//
//   tunnel::UpdateProxies(proxies, {});
//   tunnel::UpdateRules(rules, {}, {});
//   tunnel::OnRunning();
//   auto t = tunnel::Default();                   // what listeners are handed
//   co_await t->HandleTCPConnAsync(conn, metadata);   // or t->HandleTCPConn(...)
//
// Configuration is published as immutable snapshots: each update builds a new
// snapshot and swaps it in atomically. A connection reads one snapshot for
// its whole outbound choice, so it sees one consistent rule list and proxy
// table, never waits for an update, and an update never waits for a
// connection (even one inside a 5 s DNS lookup of the rule walk).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/callback/callback.h"
#include "proxycore/component/process/process.h"
#include "proxycore/component/resolver/resolver.h"
#include "proxycore/component/sniffer/dispatcher.h"
#include "proxycore/constant/adapters.h"
#include "proxycore/constant/provider/provider.h"
#include "proxycore/constant/rule.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/tunnel/statistic/statistic.h"

namespace quarl::tunnel {

namespace asio = boost::asio;

enum class TunnelMode : int32_t { kGlobal = 0, kRule = 1, kDirect = 2 };
// "global", "rule", "direct"; "Unknown" for any other value.
std::string_view String(TunnelMode m);
// Case-insensitive; anything else fails with "invalid mode".
Result<TunnelMode> ParseTunnelMode(std::string_view text);
inline const Error ErrInvalidMode = Error::Sentinel("invalid mode");

enum class TunnelStatus : int32_t { kSuspend = 0, kInner = 1, kRunning = 2 };
// "suspend", "inner", "running".
std::string_view String(TunnelStatus s);

using ProxyTable = std::map<std::string, constant::ProxyPtr, std::less<>>;
using RuleList = std::vector<constant::RulePtr>;
using SubRules = std::map<std::string, RuleList, std::less<>>;
using RuleProviders = std::map<std::string, constant::provider::RuleProviderPtr>;
using ProxyProviders = std::map<std::string, constant::provider::ProxyProviderPtr>;

// One published configuration; never changed once published.
struct Snapshot {
  std::shared_ptr<const RuleList> rules = std::make_shared<RuleList>();
  std::shared_ptr<const SubRules> sub_rules = std::make_shared<SubRules>();
  std::shared_ptr<const RuleProviders> rule_providers = std::make_shared<RuleProviders>();
  std::shared_ptr<const ProxyTable> proxies = std::make_shared<ProxyTable>();
  std::shared_ptr<const ProxyProviders> proxy_providers = std::make_shared<ProxyProviders>();
  sniffer::DispatcherPtr sniffer;
  bool sniffing = false;
};
std::shared_ptr<const Snapshot> CurrentSnapshot();

void UpdateRules(RuleList rules, SubRules sub_rules, RuleProviders providers);
void UpdateProxies(ProxyTable proxies, ProxyProviders providers);
// Installs the dispatcher (or none); sniffing follows its enable flag.
void UpdateSniffer(sniffer::DispatcherPtr dispatcher);
// Only takes effect while an enabled dispatcher is installed.
void SetSniffing(bool on);
bool Sniffing();

void SetMode(TunnelMode m);
TunnelMode Mode();
void SetFindProcessMode(process::FindProcessMode m);
process::FindProcessMode FindProcessMode();

void OnSuspend();
void OnInnerLoading();
void OnRunning();
TunnelStatus Status();

std::shared_ptr<const ProxyTable> Proxies();
std::shared_ptr<const RuleList> Rules();
// The proxy table merged with every provider's proxies (providers win).
ProxyTable ProxiesWithProviders();

// Maps fake and mapped addresses back to host names. The resolver front
// installs the DNS enhancer; none installed means no mapping.
class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool MappingEnabled() const = 0;
  virtual bool IsFakeIP(const netip::Addr& ip) const = 0;
  virtual std::optional<std::string> FindHostByIP(const netip::Addr& ip) const = 0;
};
using EnhancerPtr = std::shared_ptr<const Enhancer>;
void SetDefaultEnhancer(EnhancerPtr e);
EnhancerPtr DefaultEnhancer();

// The resolver the rule walk's lazy lookups use (null: the system's).
void SetDefaultResolver(resolver::ResolverPtr r);
resolver::ResolverPtr DefaultResolver();

// Looks up the process owning a socket; replaceable for tests.
using ProcessFinder =
    std::function<Result<process::ProcessInfo>(std::string_view network, const netip::Addr& ip,
                                                uint16_t port)>;
void SetProcessFinder(ProcessFinder f);

// The engine as inbounds and providers see it.
class Tunnel final : public constant::Tunnel, public constant::provider::Tunnel {
 public:
  // Starts the road on the connection's executor and returns at once.
  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) override;
  // The road on the calling coroutine; returns when both sides are closed.
  asio::awaitable<void> HandleTCPConnAsync(net::ConnPtr conn, constant::MetadataPtr metadata);
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override;
  constant::NatTablePtr NatTable() override;
  // The road without a client connection: ErrNoSupport while sniffing is on
  // (the sniffer needs the client's bytes); otherwise the tracked outbound
  // connection, or the error that ended the road (already logged).
  asio::awaitable<Result<net::ConnPtr>> DialTCP(constant::MetadataPtr metadata) override;

  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override;
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() const override;
  utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override;
};
const std::shared_ptr<Tunnel>& Default();

// The statistics manager the roads count into (DefaultManager unless a test
// swaps it).
void SetManager(statistic::ManagerPtr m);
statistic::ManagerPtr Manager();

// The UDP flow idle limit; tests shorten it together with the clock below.
void SetUDPTimeout(std::chrono::nanoseconds d);
std::chrono::nanoseconds UDPTimeout();

// ---- pieces the roads and the DNS dialer share ----

// The outcome of the outbound choice.
struct Choice {
  constant::ProxyPtr proxy;
  constant::RulePtr rule;  // null when no rule matched
};

bool IsHandle(constant::Type inbound_type);
void FixMetadata(constant::Metadata& m);
bool NeedLookupIP(const constant::Metadata& m);
Result<void> PreHandleMetadata(constant::Metadata& m);
// Special proxy, mode or rule walk, on the caller's coroutine. When a rule
// asks for the destination address or the owning process, the walk suspends
// for an asynchronous lookup (the process lookup runs on a blocking pool) and
// runs that rule again with the answer; nothing blocks the caller's thread.
asio::awaitable<Result<Choice>> ResolveMetadata(constant::MetadataPtr m);
// The same choice made on the calling thread, the lookups done as the rules
// ask; it blocks, and `io` must be another thread's executor.
Result<Choice> ResolveMetadataBlocking(constant::Metadata& m, asio::any_io_executor io);

void LogMetadata(const constant::Metadata& m, const constant::RulePtr& rule,
                 const constant::Connection& out);
void LogMetadataErr(const constant::Metadata& m, const constant::RulePtr& rule,
                    const constant::ProxyAdapter& proxy, const Error& err);

// Errors that a dial retry cannot cure.
bool ShouldStopRetry(const Error& err);

// At most 10 attempts within `ctx`, waiting a random 10 ms..10 ms*2^n (at
// most 1 s) before retry n; gives up at once on ShouldStopRetry errors.
template <typename T>
asio::awaitable<Result<T>> Retry(ContextPtr ctx,
                                 const std::function<asio::awaitable<Result<T>>(ContextPtr)>& dial,
                                 const std::function<void(const Error&)>& on_fail);

// The back-off wait before retry n.
std::chrono::nanoseconds RetryDelay(int n);
asio::awaitable<Result<void>> SleepCtx(ContextPtr ctx, std::chrono::nanoseconds d);

template <typename T>
asio::awaitable<Result<T>> Retry(ContextPtr ctx,
                                 const std::function<asio::awaitable<Result<T>>(ContextPtr)>& dial,
                                 const std::function<void(const Error&)>& on_fail) {
  std::optional<Error> last;
  for (int i = 0; i < 10; ++i) {
    auto r = co_await dial(ctx);
    if (r) co_return r;
    last = r.error();
    if (on_fail) on_fail(*last);
    if (ShouldStopRetry(*last)) break;
    if (i == 9) break;
    if (!co_await SleepCtx(ctx, RetryDelay(i))) break;
  }
  co_return Unexpected(*last);
}

}  // namespace quarl::tunnel
