// Where the application's services run: a main executor that every caller's
// coroutine resumes on (Qt's loop in the application, an io_context in tests
// and the headless driver), the services' own I/O thread for sockets, timers
// and TLS, one blocking thread for calls that may wait on the user (keychain
// unlock prompts), and the clock every time-out and time stamp reads.
//
//   asio::io_context main;
//   app::Runtime rt(main.get_executor());
//   asio::co_spawn(main, [&]() -> asio::awaitable<void> {
//     auto r = co_await rt.OnIo(SomeExchange());   // runs on the I/O thread
//     ...                                         // back on `main` here
//   }, asio::detached);
//   main.run();
//
// Tests hand the runtime a VirtualClock and move time themselves, so time-outs
// are checked without waiting for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarl::app {

namespace asio = boost::asio;

// The clock seam: wall time for time stamps and ages, and sleeps for time-outs.
class Clock {
 public:
  using Duration = std::chrono::milliseconds;
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Suspends the calling coroutine for `d` on its own executor. True when the
  // time ran out, false when the wait was cancelled first.
  virtual asio::awaitable<bool> SleepFor(Duration d) = 0;
};

// The system's clocks.
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override;
  asio::awaitable<bool> SleepFor(Duration d) override;
};

// Time that moves only when a test says so. Any thread may advance it; a sleep
// ends on its own executor.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(std::chrono::system_clock::time_point start =
                            std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  std::chrono::system_clock::time_point Now() override;
  asio::awaitable<bool> SleepFor(Duration d) override;

  // Moves time forward; every sleep whose end has come finishes.
  void Advance(Duration d);
  // The lengths of the sleeps now pending, in the order they began.
  std::vector<Duration> Pending();
  // Blocks until `n` sleeps are pending (false after `limit` of real time).
  bool WaitPending(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  struct Sleeper {
    std::chrono::system_clock::time_point end;
    Duration length;
    std::shared_ptr<asio::steady_timer> timer;
    bool fired = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::system_clock::time_point now_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::shared_ptr<Sleeper>> sleepers_;
};

class Runtime {
 public:
  // `main` is where callers' coroutines run and resume.
  explicit Runtime(asio::any_io_executor main, std::shared_ptr<Clock> clock = nullptr);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor main_executor() const { return main_; }
  asio::any_io_executor io_executor() { return io_.get_executor(); }
  Clock& clock() { return *clock_; }

  // Runs `task` whole on the I/O thread and resumes the caller on its own
  // executor with the result. Cancelling the caller cancels the task.
  template <typename T>
  asio::awaitable<T> OnIo(asio::awaitable<T> task) {
    return asio::co_spawn(io_.get_executor(), std::move(task), asio::use_awaitable);
  }

  // Runs a blocking call on the blocking thread and resumes the caller with
  // its result.
  template <typename F>
  auto Blocking(F call) -> asio::awaitable<decltype(call())> {
    using R = decltype(call());
    return asio::co_spawn(
        blocking_.get_executor(),
        [call = std::move(call)]() -> asio::awaitable<R> { co_return call(); },
        asio::use_awaitable);
  }

 private:
  asio::any_io_executor main_;
  std::shared_ptr<Clock> clock_;
  asio::io_context io_;
  asio::io_context blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_work_, blocking_work_;
  std::thread io_thread_, blocking_thread_;
};

}  // namespace quarl::app
