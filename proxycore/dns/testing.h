// Test helpers for the DNS package: scripted upstream clients and reply
// builders.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/testing.h"
#include "proxycore/dns/client.h"

namespace quarl::dns::testing {

using net::testing::FreeLoopbackPort;
using net::testing::RunCo;

// A reply to `q` with one A/AAAA record per (address, ttl).
inline Msg Reply(const Msg& q, std::vector<std::pair<std::string, uint32_t>> records,
                 uint16_t rcode = kRcodeSuccess) {
  Msg r;
  SetRcode(r, q, rcode);
  for (auto& [ip, ttl] : records) {
    auto a = *netip::Addr::Parse(ip);
    r.answer.push_back(a.Is4() ? NewA(q.question[0].name, ttl, a)
                               : NewAAAA(q.question[0].name, ttl, a));
  }
  return r;
}

// An upstream whose answers a function scripts, after an optional delay.
class FakeClient : public dnsClient {
 public:
  using Fn = std::function<Result<Msg>(const Msg&)>;
  explicit FakeClient(Fn fn, std::chrono::milliseconds delay = {}, std::string name = "fake")
      : fn_(std::move(fn)), delay_(delay), name_(std::move(name)) {}
  std::string Address() const override { return name_; }
  asio::awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override {
    ++calls;
    Msg copy = m;
    if (delay_.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay_);
      auto r = co_await Race(ctx, t.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (!r) co_return Unexpected(r.error());
    }
    co_return fn_(copy);
  }
  std::atomic<int> calls{0};

 private:
  Fn fn_;
  std::chrono::milliseconds delay_;
  std::string name_;
};

}  // namespace quarl::dns::testing
