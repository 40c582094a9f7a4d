#include "proxycore/component/resource/fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/common/loop/loop.h"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace quarl::resource {

namespace asio = boost::asio;

std::string TimeText(SystemTime t) {
  if (t == SystemTime{}) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

namespace {

// Lives for the whole process: pull loops may outlast every configuration.
// Its thread stops with the engine and starts again with it.
// Each call asks the loop for its executor, which starts the loop's thread
// again after an engine stop: work started between a stop and the next
// start (an action after "shutdown", say) is run, not left queued forever.
Loop& LoopOfItsOwn() { return *new Loop(1); }

asio::awaitable<Result<http::Response>> Get(std::string url, std::chrono::nanoseconds timeout,
                                            std::vector<http::Option> options) {
  auto [ctx, cancel] = Context::WithTimeout(Background(), timeout);
  auto resp = co_await http::HttpRequest(ctx, std::move(url), "GET", nullptr, std::string(),
                                         std::move(options));
  cancel();
  co_return resp;
}

}  // namespace

asio::any_io_executor DefaultExecutor() {
  static Loop& loop = LoopOfItsOwn();
  return loop.Executor();
}

Result<std::string> DownloadForBytes(const std::string& url, std::chrono::nanoseconds timeout,
                                     std::vector<http::Option> options) {
  static Loop& loop = LoopOfItsOwn();
  auto resp =
      asio::co_spawn(loop.Executor(), Get(url, timeout, std::move(options)), asio::use_future).get();
  if (!resp) return Unexpected(resp.error());
  // An error page must never be taken for the file that was asked for.
  if (resp->StatusCode / 100 != 2) {
    return Unexpected(
        Error(resp->Status.empty() ? std::to_string(resp->StatusCode) : resp->Status));
  }
  return std::move(resp->Body);
}

asio::awaitable<bool> SleepFor(ContextPtr ctx, std::chrono::nanoseconds d) {
  auto r = co_await Race<void>(ctx, [](std::chrono::nanoseconds d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }(d));
  co_return r.has_value();
}

Result<void> TouchFile(const std::string& path, SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ns % 1000000000;
  ts[1] = ts[0];
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) {
    return Unexpected(Error::FromErrno(errno));
  }
  return {};
}

std::chrono::nanoseconds BackoffDelay(std::chrono::nanoseconds interval, uint64_t failures) {
  using namespace std::chrono_literals;
  std::chrono::nanoseconds min = std::min<std::chrono::nanoseconds>(interval, 10s);
  if (interval <= min) return interval;
  std::chrono::nanoseconds d = min;
  for (uint64_t i = 0; i < failures && d < interval; ++i) d *= 2;
  return std::clamp(d, min, interval);
}

}  // namespace quarl::resource
