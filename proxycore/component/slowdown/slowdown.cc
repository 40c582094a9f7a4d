#include "proxycore/component/slowdown/slowdown.h"

#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/utils/uuid.h"

namespace quarl::slowdown {

namespace asio = boost::asio;

namespace {

// A uniform fraction in [0, 1) from 53 random bits.
double RandomFraction() {
  uint64_t v = 0;
  utils::UnsafeRandRead({reinterpret_cast<uint8_t*>(&v), sizeof(v)});
  return static_cast<double>(v >> 11) / static_cast<double>(uint64_t{1} << 53);
}

}  // namespace

Nanos Backoff::ForAttempt(double n) const {
  using namespace std::chrono_literals;
  Nanos min = Min > Nanos::zero() ? Min : Nanos(100ms);
  Nanos max = Max > Nanos::zero() ? Max : Nanos(10s);
  if (min >= max) return max;
  double factor = Factor > 0 ? Factor : 2;
  double minf = static_cast<double>(min.count());
  double d = minf * std::pow(factor, n);
  if (Jitter) d = RandomFraction() * (d - minf) + minf;
  if (d > 9223372036854775808.0) return max;
  Nanos out(static_cast<int64_t>(d));
  if (out < min) return min;
  if (out > max) return max;
  return out;
}

asio::awaitable<Result<void>> SlowDown::Wait(ContextPtr ctx) {
  asio::steady_timer t(co_await asio::this_coro::executor, backoff_.Duration());
  auto r = co_await Race(ctx, t.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (!r) co_return Unexpected(r.error());
  co_return Result<void>{};
}

std::shared_ptr<SlowDown> New() {
  using namespace std::chrono_literals;
  return std::make_shared<SlowDown>(Backoff(2, true, 10ms, 1s));
}

}  // namespace quarl::slowdown
