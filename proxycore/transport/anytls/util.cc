#include "proxycore/transport/anytls/util.h"

#include <atomic>
#include <charconv>
#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/singleflight/singleflight.h"
#include "proxycore/log/log.h"

namespace quarl::anytls {

StringMap StringMapFromBytes(std::string_view text) {
  StringMap m;
  size_t pos = 0;
  for (;;) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? text.npos : end - pos);
    if (size_t eq = line.find('='); eq != std::string_view::npos) {
      m[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return m;
}

StringMap StringMapFromBytes(std::span<const uint8_t> bytes) {
  return StringMapFromBytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool ParseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

std::vector<uint8_t> ToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return {out.begin(), out.end()};
}

std::function<void()> NewDeadlineWatcher(asio::any_io_executor ex, std::chrono::nanoseconds d,
                                         std::function<void()> f) {
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  timer->async_wait([timer, stopped, f = std::move(f)](const boost::system::error_code& ec) {
    if (!ec && !stopped->exchange(true)) f();
  });
  // The timer is cancelled on its own executor: a steady_timer is not safe
  // to touch from another thread.
  return [timer, stopped, ex] {
    if (stopped->exchange(true)) return;
    asio::post(ex, [timer] { timer->cancel(); });
  };
}

void StartRoutine(asio::any_io_executor ex, ContextPtr ctx,
                  std::chrono::nanoseconds interval, std::function<void()> f) {
  asio::co_spawn(
      ex,
      [ctx, interval, f = std::move(f)]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto t = std::make_shared<asio::steady_timer>(ex);
        // The owner's end wakes the sleep, so nothing lingers on the loop
        // for a whole interval after it.
        auto reg = ctx->OnDone([t, ex] { asio::post(ex, [t] { t->cancel(); }); });
        try {
          for (;;) {
            t->expires_after(interval);
            boost::system::error_code ec;
            co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec && ctx->Done()) co_return;
            f();
            if (ctx->Done()) co_return;
          }
        } catch (...) {
          LogBug();
        }
      },
      asio::detached);
}

void LogBug() {
  std::string value = "unknown fault";
  try {
    throw;
  } catch (const std::exception& e) {
    value = e.what();
  } catch (...) {
  }
  auto panic = singleflight::PanicError::Capture();
  log::Errorln("[BUG] {} {}", value, panic->Stack());
}

}  // namespace quarl::anytls
