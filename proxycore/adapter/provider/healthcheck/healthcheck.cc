#include "proxycore/adapter/provider/healthcheck/healthcheck.h"

#include <deque>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "proxycore/common/loop/loop.h"
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "proxycore/adapter/provider/healthcheck/name_filter.h"
#include "proxycore/common/batch/batch.h"
#include "proxycore/common/utils/uuid.h"
#include "proxycore/log/log.h"

namespace quarl::provider {

namespace {

constexpr int64_t kUntouched = std::numeric_limits<int64_t>::min();
// Tests of one run at once; more wait for a free place.
constexpr int kRunConcurrency = 10;

using Slots = batch::Places;

std::mutex g_slots_mu;
std::shared_ptr<Slots> g_slots;

std::shared_ptr<Slots> CurrentSlots() {
  std::lock_guard lock(g_slots_mu);
  return g_slots;
}

int64_t SteadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

asio::any_io_executor Executor() {
  // Leaked on purpose: tasks may still run while static destructors do.
  static auto* pool = new Loop(4);
  return pool->Executor();
}

void SetURLTestLimit(int count) {
  auto next = count > 0 ? std::make_shared<Slots>(count) : nullptr;
  std::lock_guard lock(g_slots_mu);
  g_slots = std::move(next);
}

asio::awaitable<std::pair<std::function<void()>, bool>> AcquireURLTest(ContextPtr ctx) {
  auto slots = CurrentSlots();
  if (!slots) co_return std::pair<std::function<void()>, bool>{[] {}, true};
  // The release action keeps the pool it came from, so a replaced pool still
  // gets its slot back and a newer one never gets one it did not give.
  auto release = [slots] { slots->Give(); };
  auto w = slots->Take();
  if (!w) co_return std::pair<std::function<void()>, bool>{release, true};
  if (!ctx->Done()) {
    auto [either, stop] = WithCancel(ctx);
    auto reg = w->ctx->OnDone(stop);
    co_await Wait(either);
    reg.Stop();
    stop();
  }
  if (slots->Leave(w)) {
    if (!ctx->Done()) co_return std::pair<std::function<void()>, bool>{release, true};
    slots->Give();
  }
  co_return std::pair<std::function<void()>, bool>{[] {}, false};
}

std::shared_ptr<HealthCheck> HealthCheck::New(std::vector<constant::ProxyPtr> proxies,
                                              std::string url, uint64_t timeout_ms,
                                              uint64_t interval_s, bool lazy,
                                              utils::IntRanges<uint16_t> expected,
                                              Options options) {
  return std::shared_ptr<HealthCheck>(new HealthCheck(std::move(proxies), std::move(url),
                                                      timeout_ms, interval_s, lazy,
                                                      std::move(expected), std::move(options)));
}

HealthCheck::HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url,
                         uint64_t timeout_ms, uint64_t interval_s, bool lazy,
                         utils::IntRanges<uint16_t> expected, Options options)
    : url_(std::move(url)),
      proxies_(std::move(proxies)),
      interval_(url_.empty() ? 0 : interval_s),
      lazy_(lazy),
      expected_(url_.empty() ? utils::IntRanges<uint16_t>{} : std::move(expected)),
      last_touch_(kUntouched),
      single_do_(std::chrono::seconds(1), options.now),
      timeout_(timeout_ms == 0 ? 5000 : timeout_ms),
      options_(std::move(options)) {
  std::tie(ctx_, cancel_) = WithCancel(Background());
}

HealthCheck::~HealthCheck() { cancel_(); }

void HealthCheck::Close() { cancel_(); }

void HealthCheck::Touch() { last_touch_.store(SteadyNanos(options_.now())); }

void HealthCheck::SetProxies(std::vector<constant::ProxyPtr> proxies) {
  std::lock_guard lock(proxies_mu_);
  proxies_ = std::move(proxies);
}

std::vector<constant::ProxyPtr> HealthCheck::Proxies() const {
  std::lock_guard lock(proxies_mu_);
  return proxies_;
}

std::map<std::string, HealthCheck::Extra> HealthCheck::ExtraURLs() const {
  std::lock_guard lock(mu_);
  return extra_;
}

void HealthCheck::RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected,
                                          std::string filter, uint64_t interval_s) {
  url = std::string(TrimSpace(url));
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: {}", url);
    return;
  }
  std::lock_guard lock(mu_);
  if (interval_.load() == 0) interval_.store(interval_s);
  auto patterns = SplitTrimmed(filter, '`');
  if (auto it = extra_.find(url); it != extra_.end()) {
    it->second.filters.insert(patterns.begin(), patterns.end());
    log::Debugln("health check url: {} exists", url);
    return;
  }
  Extra e{std::move(expected), {}};
  e.filters.insert(patterns.begin(), patterns.end());
  extra_.emplace(std::move(url), std::move(e));
}

void HealthCheck::Process() {
  asio::any_io_executor ex = options_.executor ? options_.executor : Executor();
  asio::co_spawn(ex, [self = shared_from_this()]() { return self->Loop(); }, asio::detached);
}

asio::awaitable<void> HealthCheck::Loop() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, [self]() { return self->AsyncCheck(); }, asio::detached);
  asio::steady_timer timer(ex);
  auto period = [&] { return options_.second * static_cast<int64_t>(interval_.load()); };
  auto next = std::chrono::steady_clock::now() + period();
  while (!ctx_->Done()) {
    timer.expires_at(next);
    auto r = co_await Race(ctx_, timer.async_wait(asio::use_awaitable));
    if (!r) break;
    next += period();
    int64_t touched = last_touch_.load();
    if (lazy_ && (touched == kUntouched ||
                  SteadyNanos(options_.now()) - touched >=
                      std::chrono::duration_cast<std::chrono::nanoseconds>(period()).count())) {
      log::Debugln("Skip once health check because we are lazy");
      continue;
    }
    co_await AsyncCheck();
  }
}

void HealthCheck::Check() {
  if (Proxies().empty()) return;
  asio::any_io_executor ex = options_.executor ? options_.executor : Executor();
  auto fut = asio::co_spawn(ex, [self = shared_from_this()]() { return self->AsyncCheck(); },
                            asio::use_future);
  fut.wait();
}

asio::awaitable<void> HealthCheck::AsyncCheck() {
  if (Proxies().empty()) co_return;
  // Named, not a temporary of the co_await expression: g++ 12 may destroy
  // such temporaries twice.
  auto run = [self = shared_from_this()]() { return self->Run(); };
  auto outcome = co_await single_do_.Do(run);
  (void)outcome;
}

asio::awaitable<Result<bool>> HealthCheck::Run() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  std::string id = utils::NewV4().String();
  log::Debugln("Start New Health Checking {{{}}}", id);
  auto proxies = Proxies();
  auto [b, bctx] = batch::Batch<bool>::New(ctx_, batch::WithConcurrencyNum(kRunConcurrency));
  size_t seq = 0;
  auto execute = [&](std::string url, const utils::IntRanges<uint16_t>& expected,
                     const std::set<std::string>& filters) {
    url = std::string(TrimSpace(url));
    if (url.empty()) {
      log::Debugln("Health Check has been skipped due to testUrl is empty, {{{}}}", id);
      return;
    }
    std::optional<NameFilter> filter;
    if (!filters.empty()) {
      std::string joined;
      for (const auto& f : filters) {
        if (!joined.empty()) joined += '|';
        joined += f;
      }
      auto compiled = NameFilter::Compile(joined);
      if (!compiled) {
        log::Warnln("[Provider] health check filter of {}: {}", url, compiled.error().Message());
        return;
      }
      filter = std::move(*compiled);
    }
    for (const auto& proxy : proxies) {
      if (filter && !filter->Match(proxy->Name())) continue;
      b->Go(ex, std::to_string(seq++),
            [self, proxy, url, expected, id]() -> asio::awaitable<Result<bool>> {
              auto [release, ok] = co_await AcquireURLTest(self->ctx_);
              if (!ok) co_return true;
              auto [tctx, cancel] = WithTimeout(self->ctx_, self->timeout_);
              auto name = proxy->Name();
              log::Debugln("Health Checking, proxy: {}, url: {}, id: {{{}}}", name, url, id);
              (void)co_await proxy->URLTest(tctx, url, expected);
              log::Debugln(
                  "Health Checked, proxy: {}, url: {}, alive: {}, delay: {} ms uid: {{{}}}", name,
                  url, proxy->AliveForTestUrl(url), proxy->LastDelayForTestUrl(url), id);
              cancel();
              release();
              co_return true;
            });
    }
  };
  execute(url_, expected_, {});
  for (const auto& [url, extra] : ExtraURLs()) execute(url, extra.expected, extra.filters);
  co_await b->AsyncWait();
  log::Debugln("Finish A Health Checking {{{}}}", id);
  co_return true;
}

}  // namespace quarl::provider
