// Health checks of proxy providers: periodic and on-demand URL tests of a
// provider's proxies, whose results (alive flags and delays per test URL) the
// groups read to choose members; and the process-wide limit on how many URL
// tests run at once.
//
//   auto hc = provider::HealthCheck::New(proxies, url, /*timeout_ms=*/5000,
//                                        /*interval_s=*/300, /*lazy=*/true, {});
//   hc->RegisterHealthCheckTask(group_url, expected, "HK`US", 300);  // before Process
//   if (hc->Interval() != 0) hc->Process();   // the periodic loop, on its own task
//   hc->Check();                              // one run now; blocks until done
//   hc->Close();                              // ends the loop and waiting tests
//
// Every member may be called from any thread. `Check` blocks its caller: call
// it from a thread of your own, never from an I/O thread; coroutines use
// `AsyncCheck`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/singledo/singledo.h"
#include "proxycore/common/utils/ranges.h"
#include "proxycore/constant/adapters.h"

namespace quarl::provider {

namespace asio = boost::asio;

// The executor health checks and group delay tests run their tasks on when
// the caller gives none: a small pool of threads of its own.
asio::any_io_executor Executor();

// A count above 0 allows that many URL tests at once across the process; 0
// or less removes the limit. Tests holding a slot of a replaced pool give it
// back to that pool.
void SetURLTestLimit(int count);

// Waits for a slot of the process-wide limit. Gives the action that frees the
// slot and true; or, when `ctx` ends first, an action that does nothing and
// false. Without a limit it answers at once.
asio::awaitable<std::pair<std::function<void()>, bool>> AcquireURLTest(ContextPtr ctx);

// Test seams: the clock behind laziness and the once-a-second guard, and
// the length of one interval unit (a second in the core).
struct HealthCheckOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Clock now = &std::chrono::steady_clock::now;
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  asio::any_io_executor executor = {};  // default: Executor()
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  using Clock = HealthCheckOptions::Clock;
  using Options = HealthCheckOptions;

  // `timeout_ms` 0 means 5000. An empty `url` leaves the check without an
  // interval and without expected statuses, whatever is passed.
  static std::shared_ptr<HealthCheck> New(std::vector<constant::ProxyPtr> proxies, std::string url,
                                          uint64_t timeout_ms, uint64_t interval_s, bool lazy,
                                          utils::IntRanges<uint16_t> expected,
                                          Options options = {});
  ~HealthCheck();

  // Starts the periodic loop on a task of its own (one run at once, then one
  // per interval, skipped while lazy and untouched).
  void Process();
  // One run: joins a running one, returns at once when the last one ended
  // less than a second ago.
  void Check();
  asio::awaitable<void> AsyncCheck();
  // Marks the provider as in use now.
  void Touch();
  // A group's own test URL with its statuses and name patterns (separated by
  // backticks). An empty URL or the check's own URL is ignored; a URL
  // registered again only adds its patterns. The first interval registered
  // on a check without one becomes its interval.
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected,
                               std::string filter, uint64_t interval_s);
  // Ends the loop and every running or waiting test.
  void Close();

  void SetProxies(std::vector<constant::ProxyPtr> proxies);
  std::vector<constant::ProxyPtr> Proxies() const;
  const std::string& Url() const { return url_; }
  const utils::IntRanges<uint16_t>& ExpectedStatus() const { return expected_; }
  uint64_t Interval() const { return interval_.load(); }  // seconds
  bool Lazy() const { return lazy_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }

  // The URLs groups registered, with their patterns; for listings and tests.
  struct Extra {
    utils::IntRanges<uint16_t> expected;
    std::set<std::string> filters;
  };
  std::map<std::string, Extra> ExtraURLs() const;

 private:
  HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint64_t timeout_ms,
              uint64_t interval_s, bool lazy, utils::IntRanges<uint16_t> expected,
              Options options);
  asio::awaitable<void> Loop();
  asio::awaitable<Result<bool>> Run();

  ContextPtr ctx_;
  CancelFunc cancel_;
  const std::string url_;
  mutable std::mutex mu_;  // extra_ and the interval update of registration
  std::map<std::string, Extra> extra_;
  mutable std::mutex proxies_mu_;
  std::vector<constant::ProxyPtr> proxies_;
  std::atomic<uint64_t> interval_;
  const bool lazy_;
  const utils::IntRanges<uint16_t> expected_;
  std::atomic<int64_t> last_touch_;  // steady nanoseconds; INT64_MIN when untouched
  singledo::Single<bool> single_do_;
  const std::chrono::milliseconds timeout_;
  const Options options_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

}  // namespace quarl::provider
