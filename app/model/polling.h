// The live figures the model keeps while the tunnel is up, and the handle of
// one of its polling loops.
//
// Three loops run between StartPolling() and StopPolling() (or the model's
// end): the traffic stream (speeds and a 60-sample history, at most one
// sample per 0.6 s, a new stream 2 s after one ends), the connection summary
// every 3 s (today's total on every fifth pass) and the profile refresh every
// 1800 s. Each loop runs on the main executor and ends at its next wait once
// cancelled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/services/controller.h"
#include "app/services/runtime.h"

namespace quarl::app {

struct SpeedSample {
  int64_t id = 0;
  int64_t up = 0;
  int64_t down = 0;
  bool operator==(const SpeedSample&) const = default;
};

namespace polling {

inline constexpr size_t kHistoryLength = 60;
// A traffic sample closer than this to the last kept one is dropped.
inline constexpr std::chrono::milliseconds kSampleGap{600};
inline constexpr std::chrono::seconds kTrafficRetry{2};
inline constexpr std::chrono::seconds kConnectionsPeriod{3};
// Today's total is read on every this-many-th connections pass.
inline constexpr int kTodayEvery = 5;
inline constexpr std::chrono::seconds kProfileRefreshInterval{1800};

// Whether a traffic sample arriving at `now` is kept, the last one kept at
// `last`: more than kSampleGap later, or the clock was set back meanwhile
// (else the figures would stand still until it caught up).
inline bool SampleDue(std::chrono::system_clock::time_point last, std::chrono::system_clock::time_point now) {
  return now < last || now > last + kSampleGap;
}

}  // namespace polling

// One running loop's stop: cancelling ends the wait the loop is in (a
// sleep, a read of the traffic stream) and the loop ends before it changes
// anything further. Shared by the model and the loop; main executor only.
//
// Requests to the controller are not interrupted (they run on the services'
// I/O thread, and end by their own time-out); the loop checks `cancelled()`
// when they answer.
class PollLoop {
 public:
  explicit PollLoop(boost::asio::any_io_executor main);
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  bool cancelled() const { return cancelled_; }
  void Cancel();
  // Sleeps `d` on `clock`, or until cancelled.
  static boost::asio::awaitable<void> Sleep(std::shared_ptr<PollLoop> self, Clock& clock, Clock::Duration d);
  // The stream being read, closed by Cancel (nullptr when none).
  void set_stream(TrafficStream* stream) { stream_ = stream; }

 private:
  static boost::asio::awaitable<void> Doze(std::weak_ptr<PollLoop> weak, Clock& clock, Clock::Duration d);

  boost::asio::any_io_executor main_;
  boost::asio::steady_timer wake_;
  bool woke_ = false;
  bool cancelled_ = false;
  TrafficStream* stream_ = nullptr;
};

// The model's handle of one loop: clearing or destroying it cancels the loop.
class PollTask {
 public:
  PollTask() = default;
  ~PollTask() { Clear(); }
  PollTask(const PollTask&) = delete;
  PollTask& operator=(const PollTask&) = delete;

  explicit operator bool() const { return loop_ != nullptr; }
  // Holds `loop`, cancelling the one held before.
  void Hold(std::shared_ptr<PollLoop> loop) {
    Clear();
    loop_ = std::move(loop);
  }
  void Clear() {
    if (!loop_) return;
    loop_->Cancel();
    loop_.reset();
  }

 private:
  std::shared_ptr<PollLoop> loop_;
};

}  // namespace quarl::app
