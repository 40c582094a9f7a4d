#include "proxycore/tunnel/tunnel.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/relay.h"
#include "proxycore/component/loopback/loopback.h"
#include "proxycore/component/proxydialer/proxydialer.h"
#include "proxycore/component/resolver/hosts.h"
#include "proxycore/context/conn.h"
#include "proxycore/log/log.h"

namespace quarl::tunnel {

namespace {

std::mutex g_write_mu;  // serialises the writers of the snapshot
std::atomic<std::shared_ptr<const Snapshot>> g_snapshot{std::make_shared<const Snapshot>()};
// The snapshot's sniffing flag, asked on every forwarded request: read
// without loading the snapshot (whose lock word every thread writes).
std::atomic<bool> g_sniffing{false};
std::atomic<int32_t> g_status{static_cast<int32_t>(TunnelStatus::kSuspend)};
std::atomic<int32_t> g_mode{static_cast<int32_t>(TunnelMode::kRule)};
std::atomic<int32_t> g_find_process{static_cast<int32_t>(process::FindProcessMode::kStrict)};
std::atomic<std::shared_ptr<statistic::Manager>> g_manager;
std::atomic<bool> g_manager_set{false};  // g_manager is not null
std::atomic<int64_t> g_udp_timeout_ns{std::chrono::nanoseconds(std::chrono::seconds(60)).count()};

template <typename F>
void Publish(F&& change) {
  std::lock_guard lock(g_write_mu);
  auto next = std::make_shared<Snapshot>(*g_snapshot.load());
  change(*next);
  const bool sniffing = next->sniffing;
  g_snapshot.store(std::move(next));
  g_sniffing.store(sniffing, std::memory_order_release);
}

// The tracker factory of dialers that go through a named proxy: listed, not
// counted into the totals.
class Trackers final : public proxydialer::TrackerFactory {
 public:
  constant::ConnPtr NewTCPTracker(constant::ConnPtr conn, constant::MetadataPtr m) override {
    return statistic::NewTCPTracker(std::move(conn), Manager(), std::move(m), nullptr, 0, 0,
                                    false);
  }
  constant::PacketConnPtr NewUDPTracker(constant::PacketConnPtr conn,
                                        constant::MetadataPtr m) override {
    return statistic::NewUDPTracker(std::move(conn), Manager(), std::move(m), nullptr, 0, 0,
                                    false);
  }
};

bool HasRejectInChain(const constant::Chain& chain) {
  return std::find(chain.begin(), chain.end(), "REJECT") != chain.end();
}

// Stands for the connection's peek lock: the early peek holds it while it
// waits for the client's first bytes.
struct PeekGate {
  explicit PeekGate(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  bool running = false;
  asio::steady_timer timer;

  asio::awaitable<void> WaitIdle() {
    while (running) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void Release() {
    running = false;
    timer.cancel();
  }
};

asio::awaitable<void> EarlyPeek(net::BufferedConnPtr conn, std::shared_ptr<PeekGate> gate) {
  conn->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(200));
  co_await conn->Peek(1);
  conn->SetReadDeadline(net::Deadline{});
  gate->Release();
}

struct Routed {
  constant::ConnPtr outbound;
  constant::RulePtr rule;
};

// Rule choice, hosts and the dial with retries, shared by both roads.
// `early_data` runs on each fresh outbound connection before it counts as
// dialled. Failures are logged here.
asio::awaitable<Result<Routed>> Route(
    const constant::MetadataPtr& m,
    const std::function<asio::awaitable<Result<void>>(const constant::ConnPtr&)>& early_data) {
  auto choice = co_await ResolveMetadata(m);
  if (!choice) {
    log::Warnln("[Metadata] parse failed: {}", choice.error());
    co_return Unexpected(choice.error());
  }
  auto proxy = choice->proxy;
  auto rule = choice->rule;

  auto dial_m = m;
  if (!m->Host.empty()) {
    auto [entry, found] = resolver::DefaultHosts()->Search(m->Host, false);
    if (found && entry) {
      if (auto ip = entry->RandIP()) {
        auto enh = DefaultEnhancer();
        if (!(enh && enh->IsFakeIP(*ip))) {
          m->DstIP = *ip;
          m->DNSMode = constant::DNSMode::kHosts;
          if (ip->IsValid()) {
            dial_m = m->Clone();
            dial_m->Host.clear();
          }
        }
      }
    }
  }

  auto [dial_ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } release_ctx{cancel};
  std::function<asio::awaitable<Result<constant::ConnPtr>>(ContextPtr)> attempt =
      [&](ContextPtr ctx) -> asio::awaitable<Result<constant::ConnPtr>> {
    auto out = co_await proxy->DialContext(ctx, dial_m);
    if (!out) co_return out;
    if (early_data) {
      auto sent = co_await early_data(*out);
      if (!sent) {
        (*out)->Close();
        co_return Unexpected(sent.error());
      }
    }
    co_return out;
  };
  auto outbound = co_await Retry<constant::ConnPtr>(
      dial_ctx, attempt, [&](const Error& e) { LogMetadataErr(*m, rule, *proxy, e); });
  if (!outbound) co_return Unexpected(outbound.error());
  co_return Routed{std::move(*outbound), std::move(rule)};
}

// The checks before a road: engine state, metadata sanity and pre-handling.
// `pre_failed` reports a pre-handling failure a sniffer may still cure.
Result<void> Prepare(constant::Metadata& m, bool& pre_failed) {
  if (!IsHandle(m.Type)) return Unexpected(Error("tunnel is not running"));
  if (!m.Valid()) {
    log::Warnln("[Metadata] not valid: {}", constant::Dump(m));
    return Unexpected(Error("metadata not valid"));
  }
  FixMetadata(m);
  pre_failed = false;
  if (auto r = PreHandleMetadata(m); !r) {
    log::Debugln("[Metadata PreHandle] error: {}", r.error());
    pre_failed = true;
  }
  return {};
}

asio::awaitable<void> HandleTCP(std::shared_ptr<context::ConnContext> cc) {
  auto m = cc->Metadata();
  auto conn = cc->Conn();
  struct Closer {
    net::ConnPtr c;
    ~Closer() { c->Close(); }
  } close_client{conn};
  bool pre_failed = false;
  if (!Prepare(*m, pre_failed)) co_return;
  conn->ResetPeeked();
  // The flag first: the snapshot's lock word is written by every thread
  // that loads it, and sniffing is usually off.
  if (Sniffing()) {
    auto snap = CurrentSnapshot();
    if (snap->sniffing && snap->sniffer && snap->sniffer->Enable()) {
      if (co_await snap->sniffer->TCPSniff(conn, m)) pre_failed = false;
    }
  }
  if (pre_failed) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection {} --> {}, give up",
                 m->SourceDetail(), m->RemoteAddress());
    co_return;
  }

  auto ex = co_await asio::this_coro::executor;
  auto gate = std::make_shared<PeekGate>(ex);
  if (!conn->Peeked()) {
    gate->running = true;
    asio::co_spawn(ex, EarlyPeek(conn, gate), asio::detached);
  }
  // Whatever happens next, no peek may still read once the road is done.
  struct StopPeek {
    net::BufferedConnPtr c;
    std::shared_ptr<PeekGate> g;
    ~StopPeek() {
      if (g->running) c->SetReadDeadline(net::Clock::now());
    }
  } stop_peek{conn, gate};

  int64_t early = 0;
  std::function<asio::awaitable<Result<void>>(const constant::ConnPtr&)> early_data =
      [&](const constant::ConnPtr& out) -> asio::awaitable<Result<void>> {
    if (!net::NeedHandshake(out.get())) co_return Result<void>{};
    co_await gate->WaitIdle();
    size_t n = conn->Buffered();
    auto peek = co_await conn->Peek(n);
    auto w = co_await out->Write(peek.bytes);
    if (w) {
      early = static_cast<int64_t>(n);
      if (n > 0) co_await conn->Discard(n);
    } else if (!HasRejectInChain(out->Chains())) {
      co_return Unexpected(w.error());
    }
    co_return Result<void>{};
  };
  auto routed = co_await Route(m, early_data);
  if (!routed) co_return;
  auto& [outbound, rule] = *routed;

  LogMetadata(*m, rule, *outbound);
  auto tracker = statistic::NewTCPTracker(outbound, Manager(), m, rule, early, 0, true);
  // The connection leaves the list however this task ends, also when its
  // io_context goes away in the middle of the relay.
  struct CloseTracker {
    constant::ConnPtr t;
    ~CloseTracker() { (void)t->Close(); }
  } close_tracker{tracker};
  if (gate->running) {
    conn->SetReadDeadline(net::Clock::now());
    co_await gate->WaitIdle();
    conn->SetReadDeadline(net::Deadline{});
  }
  co_await net::Relay(conn, tracker);
}

}  // namespace

std::string_view String(TunnelMode m) {
  switch (m) {
    case TunnelMode::kGlobal: return "global";
    case TunnelMode::kRule: return "rule";
    case TunnelMode::kDirect: return "direct";
  }
  return "Unknown";
}

Result<TunnelMode> ParseTunnelMode(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower == "global") return TunnelMode::kGlobal;
  if (lower == "rule") return TunnelMode::kRule;
  if (lower == "direct") return TunnelMode::kDirect;
  return Unexpected(ErrInvalidMode);
}

std::string_view String(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::kSuspend: return "suspend";
    case TunnelStatus::kInner: return "inner";
    case TunnelStatus::kRunning: return "running";
  }
  return "Unknown";
}

std::shared_ptr<const Snapshot> CurrentSnapshot() { return g_snapshot.load(); }

void UpdateRules(RuleList rules, SubRules sub_rules, RuleProviders providers) {
  Publish([&](Snapshot& s) {
    s.rules = std::make_shared<const RuleList>(std::move(rules));
    s.sub_rules = std::make_shared<const SubRules>(std::move(sub_rules));
    s.rule_providers = std::make_shared<const RuleProviders>(std::move(providers));
  });
}

void UpdateProxies(ProxyTable proxies, ProxyProviders providers) {
  static std::once_flag trackers_once;
  std::call_once(trackers_once,
                 [] { proxydialer::SetTrackerFactory(std::make_shared<Trackers>()); });
  auto table = std::make_shared<const ProxyTable>(std::move(proxies));
  Publish([&](Snapshot& s) {
    s.proxies = table;
    s.proxy_providers = std::make_shared<const ProxyProviders>(std::move(providers));
  });
  proxydialer::UpdateProxies(
      std::make_shared<const proxydialer::ProxyTable>(table->begin(), table->end()));
}

void UpdateSniffer(sniffer::DispatcherPtr dispatcher) {
  Publish([&](Snapshot& s) {
    s.sniffing = dispatcher && dispatcher->Enable();
    s.sniffer = std::move(dispatcher);
  });
}

void SetSniffing(bool on) {
  auto cur = CurrentSnapshot();
  if (!cur->sniffer || !cur->sniffer->Enable()) return;
  Publish([&](Snapshot& s) {
    if (s.sniffer && s.sniffer->Enable()) s.sniffing = on;
  });
}

bool Sniffing() { return g_sniffing.load(std::memory_order_acquire); }

void SetMode(TunnelMode m) { g_mode.store(static_cast<int32_t>(m), std::memory_order_relaxed); }
TunnelMode Mode() { return static_cast<TunnelMode>(g_mode.load(std::memory_order_relaxed)); }
void SetFindProcessMode(process::FindProcessMode m) { g_find_process.store(static_cast<int32_t>(m)); }
process::FindProcessMode FindProcessMode() {
  return static_cast<process::FindProcessMode>(g_find_process.load());
}

void OnSuspend() { g_status.store(static_cast<int32_t>(TunnelStatus::kSuspend)); }
void OnInnerLoading() { g_status.store(static_cast<int32_t>(TunnelStatus::kInner)); }
void OnRunning() { g_status.store(static_cast<int32_t>(TunnelStatus::kRunning)); }
TunnelStatus Status() { return static_cast<TunnelStatus>(g_status.load()); }

bool IsHandle(constant::Type inbound_type) {
  auto s = Status();
  return s == TunnelStatus::kRunning ||
         (s == TunnelStatus::kInner && inbound_type == constant::Type::kInner);
}

std::shared_ptr<const ProxyTable> Proxies() { return CurrentSnapshot()->proxies; }
std::shared_ptr<const RuleList> Rules() { return CurrentSnapshot()->rules; }

ProxyTable ProxiesWithProviders() {
  auto snap = CurrentSnapshot();
  ProxyTable all = *snap->proxies;
  for (const auto& [_, p] : *snap->proxy_providers) {
    if (!p) continue;
    for (auto& proxy : p->Proxies()) all[proxy->Name()] = proxy;
  }
  return all;
}

void SetManager(statistic::ManagerPtr m) {
  std::lock_guard lock(g_write_mu);
  const bool set = m != nullptr;
  g_manager.store(std::move(m));
  g_manager_set.store(set, std::memory_order_release);
}
statistic::ManagerPtr Manager() {
  // Every connection asks; the flag spares it the shared pointer's lock word
  // while no manager was set (the running core never sets one).
  if (!g_manager_set.load(std::memory_order_acquire)) return statistic::DefaultManager();
  if (auto m = g_manager.load()) return m;
  return statistic::DefaultManager();
}

void SetUDPTimeout(std::chrono::nanoseconds d) { g_udp_timeout_ns.store(d.count()); }
std::chrono::nanoseconds UDPTimeout() { return std::chrono::nanoseconds(g_udp_timeout_ns.load()); }

bool ShouldStopRetry(const Error& err) {
  if (err.Is(resolver::ErrIPVersion) || err.Is(resolver::ErrIPv6Disabled) ||
      err.Is(loopback::ErrReject)) {
    return true;
  }
  return err.Is(resolver::ErrCouldNotFindIP);
}

std::chrono::nanoseconds RetryDelay(int n) {
  using namespace std::chrono;
  const nanoseconds min = milliseconds(10), max = seconds(1);
  nanoseconds top = n >= 7 ? max : std::min<nanoseconds>(max, min * (int64_t{1} << n));
  if (top <= min) return min;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(min.count(), top.count());
  return nanoseconds(dist(rng));
}

asio::awaitable<Result<void>> SleepCtx(ContextPtr ctx, std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto r = co_await Race<std::tuple<boost::system::error_code>>(
      ctx, t.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (!r) co_return Unexpected(r.error());
  co_return Result<void>{};
}

void Tunnel::HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) {
  auto ex = conn->GetExecutor();
  asio::co_spawn(ex, HandleTCPConnAsync(std::move(conn), std::move(metadata)), asio::detached);
}

asio::awaitable<Result<net::ConnPtr>> Tunnel::DialTCP(constant::MetadataPtr m) {
  if (Sniffing()) co_return Unexpected(ErrNoSupport);
  bool pre_failed = false;
  if (auto r = Prepare(*m, pre_failed); !r) co_return Unexpected(r.error());
  if (pre_failed) co_return Unexpected(Error("metadata pre-handling failed"));
  const std::function<asio::awaitable<Result<void>>(const constant::ConnPtr&)> no_early_data;
  auto routed = co_await Route(m, no_early_data);
  if (!routed) co_return Unexpected(routed.error());
  LogMetadata(*m, routed->rule, *routed->outbound);
  co_return net::ConnPtr(
      statistic::NewTCPTracker(routed->outbound, Manager(), m, routed->rule, 0, 0, true));
}

asio::awaitable<void> Tunnel::HandleTCPConnAsync(net::ConnPtr conn,
                                                 constant::MetadataPtr metadata) {
  co_await HandleTCP(context::NewConnContext(std::move(conn), std::move(metadata)));
}

std::map<std::string, constant::provider::ProxyProviderPtr> Tunnel::Providers() const {
  return *CurrentSnapshot()->proxy_providers;
}

std::map<std::string, constant::provider::RuleProviderPtr> Tunnel::RuleProviders() const {
  return *CurrentSnapshot()->rule_providers;
}

utils::Callback<constant::provider::RuleProviderPtr>& Tunnel::RuleUpdateCallback() {
  static utils::Callback<constant::provider::RuleProviderPtr> cb;
  return cb;
}

const std::shared_ptr<Tunnel>& Default() {
  static const auto t = std::make_shared<Tunnel>();
  return t;
}

}  // namespace quarl::tunnel
