#include "proxycore/component/resolver/front/front.h"

#include <mutex>
#include <random>
#include <thread>

#include "proxycore/dns/system.h"

namespace quarl::resolver {

namespace {

std::mutex g_mu;
std::shared_ptr<dns::ResolversFront> g_default;
ResolverPtr g_direct;
dns::EnhancerPtr g_enhancer;
dns::ServicePtr g_service;

size_t RandomBelow(size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

Result<netip::Addr> Pick(Result<std::vector<netip::Addr>> ips, const std::string& host,
                         int prefer) {
  if (!ips) return Unexpected(ips.error());
  if (ips->empty()) return Unexpected(Wrapf(ErrCouldNotFindIP, "couldn't find ip: {}", host));
  if (prefer == 0) return (*ips)[RandomBelow(ips->size())];
  std::vector<netip::Addr> v4, v6;
  for (auto& ip : *ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip);
  auto& first = prefer == 4 ? v4 : v6;
  auto& second = prefer == 4 ? v6 : v4;
  auto& from = first.empty() ? second : first;
  return from[RandomBelow(from.size())];
}

}  // namespace

std::shared_ptr<dns::ResolversFront> DefaultResolver() {
  std::lock_guard lk(g_mu);
  return g_default;
}

ResolverPtr DirectOutboundResolver() {
  std::lock_guard lk(g_mu);
  return g_direct;
}

dns::EnhancerPtr DefaultEnhancer() {
  std::lock_guard lk(g_mu);
  return g_enhancer;
}

dns::ServicePtr DefaultService() {
  std::lock_guard lk(g_mu);
  return g_service;
}

void InstallDNS(const dns::Resolvers& rs, dns::EnhancerPtr enhancer, dns::ServicePtr service) {
  auto pick = [&](const dns::DNSResolverPtr& r) -> ResolverPtr {
    return r && r->Invalid() ? r : rs.Main;
  };
  {
    std::lock_guard lk(g_mu);
    g_default = std::make_shared<dns::ResolversFront>(rs);
    g_enhancer = std::move(enhancer);
    g_service = std::move(service);
    g_direct = pick(rs.Direct);
  }
  SetProxyServerResolver(pick(rs.Proxy));
}

void ClearDNS() {
  {
    std::lock_guard lk(g_mu);
    g_default.reset();
    g_direct.reset();
    g_enhancer.reset();
    g_service.reset();
  }
  SetProxyServerResolver(nullptr);
}

asio::awaitable<Result<netip::Addr>> ResolveIPv4WithResolver(ContextPtr ctx, std::string host,
                                                             ResolverPtr r) {
  co_return Pick(co_await LookupIPv4WithResolver(ctx, host, r), host, 0);
}

asio::awaitable<Result<netip::Addr>> ResolveIPv6WithResolver(ContextPtr ctx, std::string host,
                                                             ResolverPtr r) {
  co_return Pick(co_await LookupIPv6WithResolver(ctx, host, r), host, 0);
}

asio::awaitable<Result<netip::Addr>> ResolveIPWithResolver(ContextPtr ctx, std::string host,
                                                           ResolverPtr r) {
  co_return Pick(co_await LookupIPWithResolver(ctx, host, r), host, 4);
}

asio::awaitable<Result<netip::Addr>> ResolveIPPrefer6WithResolver(ContextPtr ctx, std::string host,
                                                                  ResolverPtr r) {
  co_return Pick(co_await LookupIPWithResolver(ctx, host, r), host, 6);
}

std::optional<std::string> FindHostByIP(const netip::Addr& ip) {
  auto e = DefaultEnhancer();
  if (!e) return std::nullopt;
  return e->FindHostByIP(ip);
}

asio::awaitable<Result<dns::Msg>> ServeMsg(ContextPtr ctx, const dns::Msg& m) {
  auto svc = DefaultService();
  if (!svc) co_return Unexpected(ErrCouldNotFindIP);
  co_return co_await svc->ServeMsg(std::move(ctx), m);
}

asio::awaitable<Result<std::vector<uint8_t>>> relayDnsPacket(ContextPtr ctx,
                                                             std::span<const uint8_t> query,
                                                             size_t max_size) {
  auto q = dns::Unpack(query);
  if (!q) co_return Unexpected(q.error());
  auto r = co_await ServeMsg(ctx, *q);
  dns::Msg reply;
  if (!r) {
    dns::SetRcode(reply, *q, dns::kRcodeServerFailure);
    if (!q->question.empty()) reply.question = {q->question[0]};
  } else {
    reply = std::move(*r);
    dns::SetRcode(reply, *q, reply.header.rcode);
    if (max_size > 0) dns::Truncate(reply, max_size);
    reply.compress = true;
  }
  co_return dns::Pack(reply);
}

asio::awaitable<Result<void>> RelayDnsConn(ContextPtr ctx, net::ConnPtr conn,
                                           std::chrono::nanoseconds read_timeout) {
  constexpr size_t kMax = 16384;
  std::vector<uint8_t> buf(2 + kMax);
  auto read_full = [&](std::span<uint8_t> dst) -> asio::awaitable<Result<void>> {
    size_t got = 0;
    while (got < dst.size()) {
      auto n = co_await conn->Read(dst.subspan(got));
      if (!n) co_return Unexpected(n.error());
      got += *n;
    }
    co_return Result<void>{};
  };
  Result<void> out;
  for (;;) {
    if (read_timeout.count() > 0) {
      (void)conn->SetReadDeadline(net::Clock::now() +
                                  std::chrono::duration_cast<net::Clock::duration>(read_timeout));
    }
    if (!co_await read_full(std::span(buf.data(), 2))) break;
    size_t len = (buf[0] << 8) | buf[1];
    if (len > kMax) break;
    if (!co_await read_full(std::span(buf.data() + 2, len))) break;
    auto [qctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
    auto answer = co_await relayDnsPacket(qctx, std::span(buf.data() + 2, len), 0);
    cancel();
    if (!answer) {
      out = Unexpected(answer.error());
      break;
    }
    std::vector<uint8_t> framed(2 + answer->size());
    framed[0] = uint8_t(answer->size() >> 8);
    framed[1] = uint8_t(answer->size());
    std::copy(answer->begin(), answer->end(), framed.begin() + 2);
    auto w = co_await conn->Write(framed);
    if (!w) {
      out = Unexpected(w.error());
      break;
    }
  }
  (void)conn->Close();
  co_return out;
}

void ClearCache() {
  // Off the caller's thread: a cache may be large.
  if (auto r = DefaultResolver()) std::thread([r] { r->ClearCache(); }).detach();
  std::thread([] { dns::SystemDNSResolver()->ClearCache(); }).detach();
}

void ResetConnection() {
  if (auto r = DefaultResolver()) std::thread([r] { r->ResetConnection(); }).detach();
  std::thread([] { dns::SystemDNSResolver()->ResetConnection(); }).detach();
}

}  // namespace quarl::resolver
