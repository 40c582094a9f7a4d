// Process-wide I/O loops whose threads can be stopped and started again: the
// engine's lookup pools, worker loops and the controller loop use them so that
// a stopped engine leaves no thread behind. A loop's io_context (and so every
// executor taken from it) stays valid for the whole process; work posted
// while the loop is stopped runs once it starts again.
//
//   static Loop& pool = *new Loop(4);                 // never destroyed
//   asio::post(pool.Executor(), job);                 // starts the threads when stopped
//   Loop::StopAll();                                  // engine stop: every loop joins
//   Loop::StartAll();                                 // engine start: loops used before run again
#pragma once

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

  // The loop's executor; starts the threads when they do not run.
  boost::asio::any_io_executor Executor();
  boost::asio::io_context& Context() { return io_; }
  // Starts the threads when they do not run.
  void Start();
  // Lets the threads finish the handler they run and joins them; pending
  // work stays queued for the next start. Not from one of the loop's threads.
  void Stop();
  bool Running() const;

  // Every registered loop.
  static void StopAll();
  // Every registered loop that ran before.
  static void StartAll();

 private:
  boost::asio::io_context io_;
  const unsigned count_;
  mutable std::mutex mu_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  bool used_ = false;
};

}  // namespace quarl
