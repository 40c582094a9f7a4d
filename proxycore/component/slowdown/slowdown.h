// Exponential back-off between failed attempts: after eleven failures in a
// row each further attempt first waits 10 ms, then up to 20, 40, ... 1 s.
//
//   auto sd = slowdown::New();              // one per retried dial or outbound
//   auto conn = co_await slowdown::Do<net::ConnPtr>(*sd, ctx, [&] { return Dial(...); });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"

namespace quarl::slowdown {

using Nanos = std::chrono::nanoseconds;

class Backoff {
 public:
  Backoff(double factor, bool jitter, Nanos min, Nanos max)
      : Factor(factor), Jitter(jitter), Min(min), Max(max) {}

  // The wait before attempt `n` (see the back-off rules in the .cc).
  Nanos ForAttempt(double n) const;
  // ForAttempt of the counter, which advances by one in the same step.
  Nanos Duration() { return ForAttempt(static_cast<double>(attempt_.fetch_add(1))); }
  void Reset() { attempt_.store(0); }
  void AddAttempt() { attempt_.fetch_add(1); }
  double Attempt() const { return static_cast<double>(attempt_.load()); }
  // Same settings, counter at zero.
  Backoff Copy() const { return Backoff(Factor, Jitter, Min, Max); }

  Backoff(const Backoff& o) : Backoff(o.Factor, o.Jitter, o.Min, o.Max) {
    attempt_.store(o.attempt_.load());
  }

 private:
  std::atomic<uint64_t> attempt_{0};

 public:
  double Factor;
  bool Jitter;
  Nanos Min;
  Nanos Max;
};

class SlowDown {
 public:
  explicit SlowDown(Backoff b) : backoff_(std::move(b)) {}

  // Waits for the back-off's next duration; the context's error when the
  // context ends first.
  boost::asio::awaitable<Result<void>> Wait(ContextPtr ctx);

  int64_t ErrTimes() const { return err_times_.load(); }
  Backoff& GetBackoff() { return backoff_; }

  void Failed() { err_times_.fetch_add(1); }
  void Succeeded() {
    err_times_.store(0);
    backoff_.Reset();
  }

 private:
  std::atomic<int64_t> err_times_{0};
  Backoff backoff_;
};

// Min 10 ms, max 1 s, factor 2, jitter on.
std::shared_ptr<SlowDown> New();

// Runs `call`, first waiting out the back-off once more than ten calls in a
// row have failed. The waiting is cut short by `ctx` (its error, no call).
template <typename T>
boost::asio::awaitable<Result<T>> Do(SlowDown& sd, ContextPtr ctx,
                                     std::function<boost::asio::awaitable<Result<T>>()> call) {
  if (sd.ErrTimes() > 10) {
    if (auto w = co_await sd.Wait(ctx); !w) co_return Unexpected(w.error());
  }
  auto r = co_await call();
  if (r) {
    sd.Succeeded();
  } else {
    sd.Failed();
  }
  co_return r;
}

}  // namespace quarl::slowdown
