// Metadata preparation, the outbound choice and the routing log lines.
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "proxycore/common/loop/loop.h"
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/event.h"
#include "proxycore/component/resolver/resolver.h"
#include "proxycore/component/resolver/hosts.h"
#include "proxycore/log/log.h"
#include "proxycore/rules/wrapper/wrapper.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::tunnel {

namespace {

std::atomic<EnhancerPtr> g_enhancer;
std::atomic<resolver::ResolverPtr> g_resolver;
std::atomic<std::shared_ptr<const ProcessFinder>> g_process_finder;

// Where process lookups run: they read sock_diag and /proc, which must not
// stall an I/O thread.
Loop& WalkPool() {
  static auto* pool = new Loop(std::max(16u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

std::string NetworkUpper(constant::NetWork n) {
  switch (n) {
    case constant::NetWork::kTCP: return "TCP";
    case constant::NetWork::kUDP: return "UDP";
    case constant::NetWork::kAll: return "ALL";
  }
  return "INVALID";
}

// Where the client's own socket may lead: the destination (a redirected or
// TUN connection keeps it) or the listener it reached.
std::vector<netip::AddrPort> SocketPeers(const constant::Metadata& m) {
  std::vector<netip::AddrPort> out;
  if (m.DstIP.IsValid()) out.emplace_back(m.DstIP, m.DstPort);
  if (m.InIP.IsValid()) out.emplace_back(m.InIP, m.InPort);
  return out;
}

Result<process::ProcessInfo> FindProcessName(const constant::Metadata& m) {
  const std::string_view network = constant::String(m.NetWork);
  if (auto f = g_process_finder.load()) return (*f)(network, m.SrcIP, m.SrcPort);
  return process::FindProcessName(network, m.SrcIP, m.SrcPort, SocketPeers(m));
}

void ApplyProcess(constant::Metadata& m, const Result<process::ProcessInfo>& info) {
  if (!info) {
    log::Debugln("[Process] find process error for {}: {}", m.String(), info.error());
    return;
  }
  auto slash = info->path.find_last_of('/');
  m.Process = slash == std::string::npos ? info->path : info->path.substr(slash + 1);
  m.ProcessPath = info->path;
  m.Uid = info->uid;
  if (auto pkg = process::FindPackageName(m)) m.Process = *pkg;
}

void ApplyLookup(constant::Metadata& m, Result<std::vector<netip::Addr>> r) {
  if (r && r->empty()) r = Unexpected(resolver::ErrCouldNotFindIP);
  if (!r) {
    log::Debugln("[DNS] resolve {} error: {}", m.Host, r.error());
    return;
  }
  m.DstIP = r->front().Unmap();
  log::Debugln("[DNS] {} --> {}", m.Host, m.DstIP.String());
}

// Both lazy actions of one choice, with their once-only flags.
struct Actions {
  constant::Metadata& m;
  asio::any_io_executor io;
  bool resolved = false;
  bool process_pending = true;

  void ResolveIP() {
    if (resolved || m.Host.empty() || m.DstIP.IsValid()) return;
    resolved = true;
    std::promise<Result<std::vector<netip::Addr>>> done;
    auto fut = done.get_future();
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    asio::co_spawn(
        io, resolver::LookupIPWithResolver(ctx, m.Host, DefaultResolver()),
        [&done](std::exception_ptr e, Result<std::vector<netip::Addr>> r) {
          if (e) r = Unexpected(Error("lookup failed"));
          done.set_value(std::move(r));
        });
    auto r = fut.get();
    cancel();
    ApplyLookup(m, std::move(r));
  }

  void FindProcess() {
    if (!process_pending) return;
    process_pending = false;
    ApplyProcess(m, FindProcessName(m));
  }
};

bool MetPass(const constant::ProxyPtr& proxy, const constant::Metadata& m) {
  // Groups answer with the member they would use; a cycle of groups would
  // never end, so the walk is bounded.
  constant::ProxyPtr cur = proxy;
  for (int depth = 0; cur && depth < 64; ++depth) {
    if (cur->Type() == constant::AdapterType::kPass) return true;
    cur = cur->Unwrap(m, false);
  }
  return false;
}

const RuleList& RulesFor(const Snapshot& snap, const constant::Metadata& m) {
  if (auto it = snap.sub_rules->find(m.SpecialRules);
      !m.SpecialRules.empty() && it != snap.sub_rules->end()) {
    log::Debugln("[Rule] use {} rules", m.SpecialRules);
    return it->second;
  }
  log::Debugln("[Rule] use default rules");
  return *snap.rules;
}

// The proxy a matched rule sends the connection to, or null when the walk
// must go on (unknown target, PASS, no UDP).
constant::ProxyPtr Target(const Snapshot& snap, const constant::Metadata& m,
                          const std::string& target) {
  auto it = snap.proxies->find(target);
  if (it == snap.proxies->end()) return nullptr;
  const auto& proxy = it->second;
  if (MetPass(proxy, m)) {
    log::Debugln("{} match Pass rule", proxy->Name());
    return nullptr;
  }
  if (m.NetWork == constant::NetWork::kUDP && !proxy->SupportUDP()) {
    log::Debugln("{} UDP is not supported", proxy->Name());
    return nullptr;
  }
  return proxy;
}

Choice NoMatch(const Snapshot& snap) {
  auto it = snap.proxies->find("DIRECT");
  return {it == snap.proxies->end() ? nullptr : it->second, nullptr};
}

Choice Match(const Snapshot& snap, constant::Metadata& m, const constant::RuleMatchHelper& helper) {
  for (const auto& rule : RulesFor(snap, m)) {
    auto [matched, target] = rule->Match(m, helper);
    if (!matched) continue;
    if (auto proxy = Target(snap, m, target)) return {proxy, rule};
  }
  return NoMatch(snap);
}

Result<Choice> Named(const Snapshot& snap, const std::string& name) {
  auto it = snap.proxies->find(name);
  if (it == snap.proxies->end()) return Unexpected(Errorf("proxy {} not found", name));
  return Choice{it->second, nullptr};
}

// The owning process, looked up on the blocking pool (sock_diag and /proc
// reads must not stall an I/O thread); resumes on the caller's executor.
asio::awaitable<Result<process::ProcessInfo>> FindProcessAsync(const constant::Metadata& m) {
  std::string network(constant::String(m.NetWork));
  const netip::Addr ip = m.SrcIP;
  const uint16_t port = m.SrcPort;
  if (auto f = g_process_finder.load()) {
    // Named, not a temporary: g++ 12 mishandles the lifetime of lambda
    // temporaries with captures inside a co_await expression.
    auto find = [f, network, ip, port] { return (*f)(network, ip, port); };
    co_return co_await net::RunOn(WalkPool().Executor(), std::move(find));
  }
  co_return co_await process::FindProcessNameOn(WalkPool().Executor(), network, ip, port,
                                                SocketPeers(m));
}

// The lazy actions of the walk on the connection's own coroutine. A rule
// calls the helper synchronously, so the helper only records what the rule
// asked for; the walk then suspends, fills the metadata asynchronously and
// runs that same rule again. Each action is done at most once per choice, as
// in the blocking walk, so the results are the same.
struct AsyncWalk {
  explicit AsyncWalk(constant::Metadata& md) : m(md) {}
  constant::Metadata& m;
  bool resolved = false;
  bool process_pending = true;
  bool strict = false;  // rules may ask for the process
  bool want_ip = false;
  bool want_process = false;
  constant::RuleMatchHelper helper;

  bool CanWantIP() const { return !resolved && !m.Host.empty() && !m.DstIP.IsValid(); }
  bool CanWant() const { return CanWantIP() || (strict && process_pending); }

  void Arm() {
    helper.ResolveIP = [this] { want_ip = want_ip || CanWantIP(); };
    if (strict) helper.FindProcess = [this] { want_process = want_process || process_pending; };
  }

  asio::awaitable<void> ResolveIP() {
    resolved = true;
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    auto r = co_await resolver::LookupIPWithResolver(ctx, m.Host, DefaultResolver());
    cancel();
    ApplyLookup(m, std::move(r));
  }

  asio::awaitable<void> FindProcess() {
    process_pending = false;
    auto info = co_await FindProcessAsync(m);
    ApplyProcess(m, info);
  }

  // The rule's answer once every lookup it asked for is in the metadata.
  asio::awaitable<constant::RuleMatch> MatchRule(const constant::RulePtr& rule) {
    if (!CanWant()) co_return rule->Match(m, helper);
    // A wrapper counts every call as a hit or a miss: probe the rule it
    // wraps and count the final answer once.
    const constant::Rule* probe = rule.get();
    auto* wrapper = dynamic_cast<const rules::wrapper::RuleWrapper*>(rule.get());
    if (wrapper) {
      if (wrapper->IsDisabled()) co_return constant::RuleMatch{};
      probe = wrapper->Unwrap().get();
    }
    for (;;) {
      want_ip = want_process = false;
      auto r = probe->Match(m, helper);
      if (!want_ip && !want_process) {
        if (wrapper) r.matched ? wrapper->Hit() : wrapper->Miss();
        co_return r;
      }
      if (want_ip) co_await ResolveIP();
      if (want_process) co_await FindProcess();
    }
  }
};

asio::awaitable<Result<Choice>> WalkAsync(std::shared_ptr<const Snapshot> snap,
                                          constant::MetadataPtr mp) {
  constant::Metadata& m = *mp;
  AsyncWalk walk(m);
  walk.process_pending = m.Type != constant::Type::kInner;
  if (!m.Host.empty()) {
    if (auto [entry, found] = resolver::DefaultHosts()->Search(m.Host, false); found && entry) {
      if (auto ip = entry->RandIP()) {
        m.DstIP = *ip;
        walk.resolved = true;
      }
    }
  }
  switch (FindProcessMode()) {
    case process::FindProcessMode::kAlways:
      if (walk.process_pending) co_await walk.FindProcess();
      break;
    case process::FindProcessMode::kOff: break;
    default: walk.strict = true;
  }
  walk.Arm();
  switch (Mode()) {
    case TunnelMode::kGlobal: co_return Named(*snap, "GLOBAL");
    case TunnelMode::kDirect: co_return Named(*snap, "DIRECT");
    default: break;
  }
  for (const auto& rule : RulesFor(*snap, m)) {
    auto r = co_await walk.MatchRule(rule);
    if (!r.matched) continue;
    if (auto proxy = Target(*snap, m, r.adapter)) co_return Choice{proxy, rule};
  }
  auto c = NoMatch(*snap);
  if (!c.proxy) co_return Unexpected(Errorf("proxy {} not found", "DIRECT"));
  co_return c;
}

}  // namespace

void SetDefaultEnhancer(EnhancerPtr e) { g_enhancer.store(std::move(e)); }
EnhancerPtr DefaultEnhancer() { return g_enhancer.load(); }
void SetDefaultResolver(resolver::ResolverPtr r) { g_resolver.store(std::move(r)); }
resolver::ResolverPtr DefaultResolver() { return g_resolver.load(); }
void SetProcessFinder(ProcessFinder f) {
  g_process_finder.store(f ? std::make_shared<const ProcessFinder>(std::move(f)) : nullptr);
}

void FixMetadata(constant::Metadata& m) {
  m.DstIP = m.DstIP.Unmap();
  if (auto ip = netip::Addr::Parse(m.Host)) {
    m.DstIP = ip->Unmap();
    m.Host.clear();
  }
}

bool NeedLookupIP(const constant::Metadata& m) {
  auto e = DefaultEnhancer();
  return e && e->MappingEnabled() && m.Host.empty() && m.DstIP.IsValid();
}

Result<void> PreHandleMetadata(constant::Metadata& m) {
  if (NeedLookupIP(m)) {
    auto e = DefaultEnhancer();
    if (auto host = e->FindHostByIP(m.DstIP)) {
      m.Host = *host;
      m.DNSMode = constant::DNSMode::kMapping;
      if (e->IsFakeIP(m.DstIP)) {
        m.DstIP = netip::Addr();
        m.DNSMode = constant::DNSMode::kFakeIP;
      } else if (auto [entry, found] = resolver::DefaultHosts()->Search(m.Host, false);
                 found && entry) {
        if (!entry->IsDomain) {
          if (auto ip = entry->RandIP()) m.DstIP = *ip;
        } else {
          m.Host = entry->Domain;
        }
      }
    } else if (e->IsFakeIP(m.DstIP)) {
      return Unexpected(Errorf("fake DNS record {} missing", m.DstIP.String()));
    }
  } else if (auto [entry, found] = resolver::DefaultHosts()->Search(m.Host, true);
             found && entry && entry->IsDomain) {
    m.Host = entry->Domain;
  }
  return {};
}

Result<Choice> ResolveMetadataBlocking(constant::Metadata& m, asio::any_io_executor io) {
  auto snap = CurrentSnapshot();
  if (!m.SpecialProxy.empty()) return Named(*snap, m.SpecialProxy);
  Actions actions{m, io};
  actions.process_pending = m.Type != constant::Type::kInner;
  if (!m.Host.empty()) {
    if (auto [entry, found] = resolver::DefaultHosts()->Search(m.Host, false); found && entry) {
      if (auto ip = entry->RandIP()) {
        m.DstIP = *ip;
        actions.resolved = true;
      }
    }
  }
  constant::RuleMatchHelper helper;
  helper.ResolveIP = [&actions] { actions.ResolveIP(); };
  switch (FindProcessMode()) {
    case process::FindProcessMode::kAlways: actions.FindProcess(); break;
    case process::FindProcessMode::kOff: break;
    default: helper.FindProcess = [&actions] { actions.FindProcess(); };
  }
  switch (Mode()) {
    case TunnelMode::kGlobal: return Named(*snap, "GLOBAL");
    case TunnelMode::kDirect: return Named(*snap, "DIRECT");
    default: {
      auto c = Match(*snap, m, helper);
      if (!c.proxy) return Unexpected(Errorf("proxy {} not found", "DIRECT"));
      return c;
    }
  }
}

asio::awaitable<Result<Choice>> ResolveMetadata(constant::MetadataPtr m) {
  auto snap = CurrentSnapshot();
  if (!m->SpecialProxy.empty()) co_return Named(*snap, m->SpecialProxy);
  co_return co_await WalkAsync(std::move(snap), std::move(m));
}

void LogMetadata(const constant::Metadata& m, const constant::RulePtr& rule,
                 const constant::Connection& out) {
  if (!log::internal::Wanted(log::LogLevel::kInfo)) return;
  auto net = NetworkUpper(m.NetWork);
  auto src = m.SourceDetail();
  auto dst = m.RemoteAddress();
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[{}] {} --> {} using {}", net, src, dst, out.Chains().String());
  } else if (rule) {
    auto payload = rule->Payload();
    auto text = payload.empty() ? std::string(constant::String(rule->RuleType()))
                                : fmt::format("{}({})", rule->RuleType(), payload);
    log::Infoln("[{}] {} --> {} match {} using {}", net, src, dst, text, out.Chains().String());
  } else if (Mode() == TunnelMode::kDirect) {
    log::Infoln("[{}] {} --> {} using DIRECT", net, src, dst);
  } else if (Mode() == TunnelMode::kGlobal) {
    log::Infoln("[{}] {} --> {} using GLOBAL", net, src, dst);
  } else {
    log::Infoln("[{}] {} --> {} doesn't match any rule using {}", net, src, dst,
                out.Chains().String());
  }
}

void LogMetadataErr(const constant::Metadata& m, const constant::RulePtr& rule,
                    const constant::ProxyAdapter& proxy, const Error& err) {
  auto net = NetworkUpper(m.NetWork);
  if (rule) {
    log::Warnln("[{}] dial {} (match {}/{}) {} --> {} error: {}", net, proxy.Name(),
                rule->RuleType(), rule->Payload(), m.SourceDetail(), m.RemoteAddress(), err);
  } else {
    log::Warnln("[{}] dial {} {} --> {} error: {}", net, proxy.Name(), m.SourceDetail(),
                m.RemoteAddress(), err);
  }
}

}  // namespace quarl::tunnel
