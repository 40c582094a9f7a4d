#include "proxycore/dns/resolver.h"

#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxycore/common/net/event.h"
#include "proxycore/component/trie/domain_trie.h"
#include "proxycore/dns/system.h"
#include "proxycore/dns/util.h"
#include "proxycore/log/log.h"

namespace quarl::dns {

namespace {

std::string TrimDot(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string LocalTime(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Fires `ev` when the context ends. The event is shared with the callback, so
// a callback still running on another thread never outlives it.
struct CtxEvent {
  std::shared_ptr<net::Event> shared = std::make_shared<net::Event>();
  net::Event& ev = *shared;
  Context::Registration reg;
  explicit CtxEvent(const ContextPtr& ctx) {
    reg = ctx->OnDone([e = shared] { e->Fire(); });
  }
  ~CtxEvent() { reg.Stop(); }
};

class TriePolicy final : public dnsPolicy {
 public:
  explicit TriePolicy(std::unique_ptr<trie::DomainTrie<std::vector<ClientPtr>>> t)
      : trie_(std::move(t)) {}
  std::vector<ClientPtr> Match(std::string_view domain) const override {
    if (auto* n = trie_->Search(domain)) return n->Data();
    return {};
  }

 private:
  std::unique_ptr<trie::DomainTrie<std::vector<ClientPtr>>> trie_;
};

class MatcherPolicy final : public dnsPolicy {
 public:
  MatcherPolicy(DomainMatcherFn m, std::vector<ClientPtr> cs)
      : m_(std::move(m)), cs_(std::move(cs)) {}
  std::vector<ClientPtr> Match(std::string_view domain) const override {
    return m_(domain) ? cs_ : std::vector<ClientPtr>{};
  }

 private:
  DomainMatcherFn m_;
  std::vector<ClientPtr> cs_;
};

}  // namespace

struct Resolver::Call {
  net::Event done;
  std::optional<Result<Msg>> result;
  int attempt = 0;
  int dups = 0;  // under group_mu_
  bool shared = false;
};

Resolver::Resolver(Parts p) : p_(std::move(p)) {
  cache_ = NewCache(p_.cacheAlgorithm, p_.cacheSize ? p_.cacheSize : kDefaultCacheSize);
}

asio::awaitable<Result<Msg>> Resolver::ExchangeContext(ContextPtr ctx, Msg m) {
  if (m.question.empty()) co_return Unexpected(ErrNoQuestion);
  auto ex = co_await asio::this_coro::executor;
  const Question& q = m.question[0];
  std::string key = q.String();
  if (auto hit = cache_->GetWithExpire(key)) {
    Msg reply = std::move(hit->msg);
    reply.header.id = m.header.id;
    log::Debugln("[DNS] cache hit {} --> {}, expire at {}", TrimDot(q.name), msgToLogString(reply),
                 LocalTime(hit->expire));
    auto now = Clock::now();
    if (now >= hit->expire) {
      setMsgTTL(reply, 1);
      refresh(ex, m);
    } else {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(hit->expire - now).count();
      updateMsgTTL(reply, static_cast<uint32_t>(left));
    }
    co_return reply;
  }
  auto r = co_await exchangeWithoutCache(ctx, m);
  if (!r && (r.error().Is(ErrContextDeadline) || r.error().Is(ErrCanceled))) refresh(ex, m);
  co_return r;
}

void Resolver::refresh(asio::any_io_executor ex, const Msg& m) {
  asio::co_spawn(
      ex,
      [](DNSResolverPtr self, Msg m) -> asio::awaitable<void> {
        auto [ctx, cancel] = WithTimeout(Background(), DefaultDNSTimeout);
        co_await self->exchangeWithoutCache(ctx, std::move(m));
        cancel();
      }(shared_from_this(), m),
      asio::detached);
}

std::shared_ptr<Resolver::Call> Resolver::startWork(asio::any_io_executor ex,
                                                    const std::string& key, const Msg& m,
                                                    int attempt) {
  std::shared_ptr<Call> call;
  {
    std::lock_guard lk(group_mu_);
    if (auto it = group_.find(key); it != group_.end()) {
      ++it->second->dups;
      return it->second;
    }
    call = std::make_shared<Call>();
    call->attempt = attempt;
    group_[key] = call;
  }
  asio::co_spawn(
      ex,
      [](DNSResolverPtr self, std::shared_ptr<Call> call, std::string key,
         Msg m) -> asio::awaitable<void> {
        auto [wctx, cancel] = WithTimeout(Background(), DefaultDNSTimeout);
        Result<BatchResult> r;
        if (isIPRequest(m.question[0])) {
          r = co_await self->ipExchange(wctx, m);
          if (r) r->cacheable = true;
        } else {
          auto clients = self->matchPolicy(m);
          if (clients.empty()) clients = self->p_.main;
          r = co_await batchExchange(wctx, clients, m);
        }
        cancel();
        if (r && r->cacheable) {
          std::erase_if(r->msg.extra, [](const RR& rr) { return rr.type == kTypeOPT; });
          putMsgToCache(*self->cache_, key, m.question[0], r->msg);
        }
        {
          std::lock_guard lk(self->group_mu_);
          if (auto it = self->group_.find(key); it != self->group_.end() && it->second == call) {
            self->group_.erase(it);
          }
          call->shared = call->dups > 0;
          if (r) {
            call->result = std::move(r->msg);
          } else {
            call->result = Unexpected(r.error());
          }
        }
        call->done.Fire();
      }(shared_from_this(), call, key, m),
      asio::detached);
  return call;
}

asio::awaitable<Result<Msg>> Resolver::exchangeWithoutCache(ContextPtr ctx, Msg m) {
  auto ex = co_await asio::this_coro::executor;
  std::string key = m.question[0].String();
  auto call = startWork(ex, key, m, 0);
  // A failure of a run nobody else shared is tried again in the background
  // (at most three attempts); its answer only fills the cache.
  auto retry = [self = shared_from_this(), ex, key, m](std::shared_ptr<Call> c) {
    if (!c->result->has_value() && !c->shared && c->attempt + 1 < 3) {
      auto next = self->startWork(ex, key, m, c->attempt + 1);
      (void)next;
    }
  };
  {
    CtxEvent cev(ctx);
    size_t which = co_await net::WaitAny(&call->done, &cev.ev);
    if (which == 1 && !call->done.Fired()) {
      asio::co_spawn(
          ex,
          [](std::shared_ptr<Call> c, decltype(retry) retry) -> asio::awaitable<void> {
            co_await net::WaitAny(&c->done);
            retry(c);
          }(call, retry),
          asio::detached);
      co_return Unexpected(ctx->Err().value_or(ErrCanceled));
    }
  }
  retry(call);
  co_return *call->result;  // a copy for every caller
}

std::vector<ClientPtr> Resolver::matchPolicy(const Msg& m) const {
  if (p_.policy.empty()) return {};
  std::string domain = TrimDot(m.question[0].name);
  if (domain.empty()) return {};
  for (auto& pol : p_.policy) {
    auto cs = pol->Match(domain);
    if (!cs.empty()) return cs;
  }
  return {};
}

bool Resolver::shouldOnlyQueryFallback(const Msg& m) const {
  if (p_.fallback.empty() || p_.fallbackDomainFilters.empty()) return false;
  std::string domain = TrimDot(m.question[0].name);
  if (domain.empty()) return false;
  for (auto& f : p_.fallbackDomainFilters) {
    if (f(domain)) return true;
  }
  return false;
}

asio::awaitable<Result<BatchResult>> Resolver::ipExchange(ContextPtr ctx, const Msg& m) {
  if (auto cs = matchPolicy(m); !cs.empty()) co_return co_await batchExchange(ctx, cs, m);
  if (shouldOnlyQueryFallback(m)) co_return co_await batchExchange(ctx, p_.fallback, m);
  auto main = co_await batchExchange(ctx, p_.main, m);
  if (p_.fallback.empty()) co_return main;
  if (main) {
    auto ips = msgToIP(main->msg);
    bool filtered = false;
    for (auto& f : p_.fallbackIPFilters) {
      for (auto& ip : ips) filtered = filtered || f(ip);
    }
    if (!ips.empty() && !filtered) co_return main;
  }
  co_return co_await batchExchange(ctx, p_.fallback, m);
}

asio::awaitable<Result<std::vector<netip::Addr>>> Resolver::lookupIP(ContextPtr ctx,
                                                                     std::string host,
                                                                     uint16_t type) {
  if (auto ip = netip::Addr::Parse(host)) {
    auto u = ip->Unmap();
    if (u.Is4() == (type == kTypeA)) co_return std::vector<netip::Addr>{u};
    co_return Unexpected(resolver::ErrIPVersion);
  }
  auto r = co_await ExchangeContext(ctx, NewQuery(Fqdn(host), type));
  if (!r) co_return Unexpected(r.error());
  auto ips = msgToIP(*r);
  if (ips.empty()) co_return Unexpected(ErrCouldNotFindIP);
  co_return ips;
}

asio::awaitable<Result<std::vector<netip::Addr>>> Resolver::LookupIPv4(ContextPtr ctx,
                                                                       std::string host) {
  return lookupIP(std::move(ctx), std::move(host), kTypeA);
}

asio::awaitable<Result<std::vector<netip::Addr>>> Resolver::LookupIPv6(ContextPtr ctx,
                                                                       std::string host) {
  return lookupIP(std::move(ctx), std::move(host), kTypeAAAA);
}

namespace {

struct V6Slot {
  net::Event done;
  std::mutex mu;
  std::optional<std::vector<netip::Addr>> ips;
};

std::shared_ptr<V6Slot> StartAAAA(asio::any_io_executor ex, DNSResolverPtr self, ContextPtr ctx,
                                  std::string host) {
  auto slot = std::make_shared<V6Slot>();
  asio::co_spawn(
      ex,
      [](DNSResolverPtr self, ContextPtr ctx, std::string host,
         std::shared_ptr<V6Slot> slot) -> asio::awaitable<void> {
        auto r = co_await self->LookupIPv6(ctx, host);
        if (r) {
          std::lock_guard lk(slot->mu);
          slot->ips = std::move(*r);
        }
        slot->done.Fire();
      }(std::move(self), std::move(ctx), std::move(host), slot),
      asio::detached);
  return slot;
}

}  // namespace

asio::awaitable<Result<std::vector<netip::Addr>>> Resolver::LookupIP(ContextPtr ctx,
                                                                     std::string host) {
  auto ex = co_await asio::this_coro::executor;
  auto slot = StartAAAA(ex, shared_from_this(), ctx, host);
  auto v4 = co_await LookupIPv4(ctx, host);
  auto wait = p_.ipv6Timeout.count() > 0 ? p_.ipv6Timeout : std::chrono::milliseconds(100);
  auto [tctx, cancel] = WithTimeout(Background(), wait);
  {
    CtxEvent timer(tctx);
    co_await net::WaitAny(&slot->done, &timer.ev);
  }
  cancel();
  std::vector<netip::Addr> out = v4 ? std::move(*v4) : std::vector<netip::Addr>{};
  {
    std::lock_guard lk(slot->mu);
    if (slot->ips) out.insert(out.end(), slot->ips->begin(), slot->ips->end());
  }
  // Neither family gave an address: that is a failure, not an empty success.
  if (out.empty()) co_return Unexpected(ErrCouldNotFindIP);
  co_return out;
}

asio::awaitable<Result<std::vector<netip::Addr>>> Resolver::LookupIPPrimaryIPv4(ContextPtr ctx,
                                                                                std::string host) {
  auto ex = co_await asio::this_coro::executor;
  auto slot = StartAAAA(ex, shared_from_this(), ctx, host);
  auto v4 = co_await LookupIPv4(ctx, host);
  if (v4) co_return v4;
  co_await net::WaitAny(&slot->done);
  std::lock_guard lk(slot->mu);
  if (slot->ips) co_return *slot->ips;
  co_return Unexpected(ErrCouldNotFindIP);
}

asio::awaitable<Result<std::vector<uint8_t>>> Resolver::ResolveECH(ContextPtr ctx,
                                                                   std::string host) {
  auto r = co_await ExchangeContext(ctx, NewQuery(Fqdn(host), kTypeHTTPS));
  if (!r) co_return Unexpected(r.error());
  for (auto& rr : r->answer) {
    if (rr.type != kTypeHTTPS) continue;
    auto params = ParseSvcParams(rr);
    if (!params) continue;
    for (auto& p : *params) {
      if (p.key == kSvcECH) co_return std::vector<uint8_t>(p.value.begin(), p.value.end());
    }
  }
  co_return Unexpected(ErrNoECH);
}

void Resolver::ClearCache() { cache_->Clear(); }

void Resolver::ResetConnection() {
  for (auto& c : p_.main) c->ResetConnection();
  for (auto& c : p_.fallback) c->ResetConnection();
  if (p_.defaultResolver) p_.defaultResolver->ResetConnection();
}

void ResolversFront::ClearCache() {
  for (auto* r : {&rs_.Main, &rs_.Proxy, &rs_.Direct}) {
    if (*r) (*r)->ClearCache();
  }
}

void ResolversFront::ResetConnection() {
  for (auto* r : {&rs_.Main, &rs_.Proxy, &rs_.Direct}) {
    if (*r) (*r)->ResetConnection();
  }
}

Resolvers NewResolver(const Config& cfg) {
  const size_t size = cfg.CacheMaxSize ? cfg.CacheMaxSize : kDefaultCacheSize;
  const auto v6timeout = std::chrono::milliseconds(cfg.IPv6Timeout);
  Resolver::Parts boot;
  boot.main = transform(cfg.DefaultNameserver, nullptr);
  boot.ipv6Timeout = v6timeout;
  boot.cacheAlgorithm = cfg.CacheAlgorithm;
  boot.cacheSize = size;
  auto bootstrap = std::make_shared<Resolver>(std::move(boot));

  // Identical upstreams named in several lists share one client.
  std::vector<std::pair<NameServer, ClientPtr>> seen;
  auto convert = [&](const std::vector<NameServer>& list) {
    std::vector<ClientPtr> out;
    for (auto& ns : list) {
      ClientPtr c;
      for (auto& [k, v] : seen) {
        if (k.Equal(ns)) c = v;
      }
      if (!c) {
        c = transformOne(ns, bootstrap);
        if (!c) continue;
        seen.emplace_back(ns, c);
      }
      out.push_back(std::move(c));
    }
    return out;
  };

  auto base = [&] {
    Resolver::Parts p;
    p.ipv6 = cfg.IPv6;
    p.ipv6Timeout = v6timeout;
    p.cacheAlgorithm = cfg.CacheAlgorithm;
    p.cacheSize = size;
    return p;
  };
  Resolver::Parts mp = base();
  mp.main = convert(cfg.NameServer);
  mp.defaultResolver = bootstrap;
  Resolvers rs;
  if (!cfg.ProxyServerNameserver.empty()) {
    Resolver::Parts pp = base();
    pp.main = convert(cfg.ProxyServerNameserver);
    rs.Proxy = std::make_shared<Resolver>(std::move(pp));
  }
  Resolver::Parts dp = base();
  if (!cfg.DirectNameServer.empty()) dp.main = convert(cfg.DirectNameServer);
  if (!cfg.Fallback.empty()) {
    mp.fallback = convert(cfg.Fallback);
    mp.fallbackIPFilters = cfg.FallbackIPFilter;
    mp.fallbackDomainFilters = cfg.FallbackDomainFilter;
  }
  using Trie = trie::DomainTrie<std::vector<ClientPtr>>;
  std::unique_ptr<Trie> open;
  auto close = [&] {
    if (!open) return;
    open->Optimize();
    mp.policy.push_back(std::make_shared<TriePolicy>(std::move(open)));
    open.reset();
  };
  for (auto& pol : cfg.NameServerPolicy) {
    if (pol.Matcher) {
      close();
      mp.policy.push_back(std::make_shared<MatcherPolicy>(pol.Matcher, convert(pol.NameServers)));
      continue;
    }
    if (!open) open = std::make_unique<Trie>();
    (void)open->Insert(pol.Domain, convert(pol.NameServers));
  }
  close();
  if (!cfg.DirectNameServer.empty()) {
    if (cfg.DirectFollowPolicy) dp.policy = mp.policy;
    rs.Direct = std::make_shared<Resolver>(std::move(dp));
  }
  rs.Main = std::make_shared<Resolver>(std::move(mp));
  return rs;
}

DNSResolverPtr SystemDNSResolver() {
  static DNSResolverPtr r = [] {
    auto rs = NewResolver(Config{});
    Resolver::Parts p = rs.Main->parts();
    auto a = NameServer::UDP("223.5.5.5:53"), b = NameServer::UDP("119.29.29.29:53");
    p.main = {newSystemClient(transform({a, b}, nullptr))};
    return std::make_shared<Resolver>(std::move(p));
  }();
  return r;
}

}  // namespace quarl::dns
