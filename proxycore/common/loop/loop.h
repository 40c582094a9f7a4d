// Process-wide I/O loops whose threads can be stopped and started again: the
// engine's lookup pools, worker loops and the controller loop use them so that
// a stopped engine leaves no thread and no descriptor behind.
//
// A stop ends the loop's io_context: the work still queued on it is destroyed
// without running, and so is every I/O object it owned (a coroutine's socket
// or timer), which closes their descriptors and the context's own event
// descriptors. The loop then holds a fresh io_context at the same address, so
// executors taken before the stop stay valid, and work posted after the stop
// runs once the loop starts again.
//
// Whatever keeps an I/O object of a loop outside the loop's own work (a
// table, a long-lived object) must drop it before the loop stops, or in
// StopAll's `idle` step: once the loop has a fresh io_context, the old
// object refers to a context that no longer exists.
//
//   static Loop& pool = *new Loop(4);  // never destroyed
//   asio::post(pool.Executor(), job);  // starts the threads when stopped
//   Loop::StopAll();   // engine stop: every loop joins and ends its context
//   Loop::StartAll();  // engine start: loops used before run again
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quarl {

class Loop {
 public:
  // `threads` threads run the loop (at least one). Loops register themselves
  // for StopAll and are meant to live for the whole process.
  explicit Loop(unsigned threads);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The loop's executor; starts the threads when they do not run. While a
  // stop ends the context, waits for the fresh one; on the stopping thread
  // and on loop threads it does not wait, and what they post then is
  // destroyed with the old context.
  boost::asio::any_io_executor Executor();
  // The loop's io_context; the same object for the loop's whole life.
  boost::asio::io_context& Context() { return *io_; }
  // Starts the threads when they do not run (waits like Executor()).
  void Start();
  // Lets the threads finish the handler they run, joins them and ends the
  // context (see above). Not from one of the loop's threads.
  void Stop();
  bool Running() const;

  // Stops every registered loop: first every loop's threads are joined, then
  // every context's queued work and I/O objects are destroyed, then `idle`
  // runs (no loop runs, and I/O objects bound to the loops can still be
  // destroyed safely), and last every loop gets its fresh context.
  static void StopAll(const std::function<void()>& idle = {});
  // Every registered loop that ran before.
  static void StartAll();

 private:
  void StartLocked(std::unique_lock<std::mutex>& l);
  // Joins the threads; true when the context ran since it was made and so
  // must be ended. Marks the loop as ending.
  bool Join();
  void ShutdownContext();
  // Replaces the ended context with a fresh one and lets Executor() go on.
  void Renew();

  std::optional<boost::asio::io_context> io_;
  const unsigned count_;
  mutable std::mutex mu_;
  std::condition_variable renewed_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  bool used_ = false;       // ran at least once: StartAll starts it again
  bool ran_ = false;        // the current context ran: a stop must end it
  std::thread::id ending_;  // the thread ending the context, while it does
};

}  // namespace quarl
