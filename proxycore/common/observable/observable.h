// A fan-out event stream: one task reads events from a source channel and
// hands each to every subscriber's bounded queue.
//
//   auto src = std::make_shared<observable::Channel<Event>>();  // unbuffered
//   observable::Observable<Event> stream(src);
//   auto sub = stream.Subscribe();              // Result<Subscription<Event>>
//   src->Send(ev);                              // waits until the stream took it
//   while (auto ev = (*sub)->Recv()) { ... }    // nullopt once unsubscribed/closed
//   stream.UnSubscribe(*sub);
//
// A subscriber whose queue is full holds up the stream (and so every sender)
// until it drains or is unsubscribed; unsubscribing never waits for it to drain.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::observable {

inline const Error ErrObservableClosed = Error::Sentinel("observable is closed");

// Room of every subscriber's queue.
inline constexpr size_t kSubscriberQueueSize = 200;

// A closable FIFO channel. Capacity 0 makes it a rendezvous: Send returns only
// once a receiver has taken the value. Otherwise Send waits while the channel
// holds `capacity` values.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `v`, waiting for room (or, unbuffered, for a receiver to take it).
  // False when the channel is or becomes closed before `v` was accepted.
  bool Send(T v) {
    std::unique_lock lk(mu_);
    const size_t room = capacity_ == 0 ? 1 : capacity_;
    not_full_.wait(lk, [&] { return closed_ || items_.size() < room; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    const uint64_t ticket = ++sent_;
    not_empty_.notify_one();
    if (capacity_ == 0) {
      // Wait until our value (and every one queued before it) was taken.
      taken_cv_.wait(lk, [&] { return taken_ >= ticket || closed_; });
      return taken_ >= ticket;
    }
    return true;
  }

  // The next value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // As Recv, but gives up after `timeout` (nullopt).
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    not_empty_.wait_for(lk, timeout, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    return TakeLocked();
  }

  // Closes the channel once; wakes every waiting sender and receiver. Values
  // already queued can still be received.
  void Close() {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (capacity_ == 0) items_.clear();  // nobody took them: their senders fail
    not_full_.notify_all();
    not_empty_.notify_all();
    taken_cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    ++taken_;
    not_full_.notify_one();
    if (capacity_ == 0) taken_cv_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_, taken_cv_;
  std::deque<T> items_;
  uint64_t sent_ = 0, taken_ = 0;
  bool closed_ = false;
};

// One subscriber: a queue of kSubscriberQueueSize events, closed at most once.
template <class T>
class Subscriber {
 public:
  Subscriber() : queue_(kSubscriberQueueSize) {}
  // Puts one event into the queue, waiting for room. Returns at once (false)
  // when the subscriber is closed, also while waiting.
  bool Emit(T v) { return queue_.Send(std::move(v)); }
  // The receive side handed to the subscribing code.
  Channel<T>& Out() { return queue_; }
  void Close() { queue_.Close(); }

  // Convenience forms of Out().Recv...
  std::optional<T> Recv() { return queue_.Recv(); }
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    return queue_.RecvFor(timeout);
  }
  std::optional<T> TryRecv() { return queue_.TryRecv(); }

 private:
  Channel<T> queue_;
};

template <class T>
using Subscription = std::shared_ptr<Subscriber<T>>;

template <class T>
class Observable {
 public:
  // Starts the stream's task over `source`. The stream ends when the source is
  // closed: every subscription is closed and Subscribe fails from then on.
  explicit Observable(std::shared_ptr<Channel<T>> source) : source_(std::move(source)) {
    task_ = std::thread([this] { Run(); });
  }
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;
  // Closes the source and waits for the stream's task to end.
  ~Observable() {
    source_->Close();
    if (task_.joinable()) task_.join();
  }

  // A new subscription, or ErrObservableClosed after the source ended.
  Result<Subscription<T>> Subscribe() {
    std::lock_guard lk(mu_);
    if (done_) return Unexpected(ErrObservableClosed);
    auto sub = std::make_shared<Subscriber<T>>();
    subscribers_.emplace(sub.get(), sub);
    count_.fetch_add(1, std::memory_order_relaxed);
    return sub;
  }

  // Ends a subscription: removes it and closes its queue (waking a stream task
  // blocked on its full queue). Unknown or repeated subscriptions are ignored.
  void UnSubscribe(const Subscription<T>& sub) {
    if (!sub) return;
    {
      std::lock_guard lk(mu_);
      if (subscribers_.erase(sub.get()) == 0) return;
      count_.fetch_sub(1, std::memory_order_relaxed);
    }
    sub->Close();
  }

  // Number of live subscriptions; lets publishers skip work nobody will see.
  size_t SubscriberCount() const { return count_.load(std::memory_order_relaxed); }

 private:
  void Run() {
    std::vector<Subscription<T>> snapshot;
    while (auto ev = source_->Recv()) {
      {
        std::lock_guard lk(mu_);
        snapshot.clear();
        for (auto& [_, s] : subscribers_) snapshot.push_back(s);
      }
      // Emitting outside the lock: a full subscriber may block here, and
      // UnSubscribe must still get the lock to close it.
      for (auto& s : snapshot) s->Emit(*ev);
    }
    std::lock_guard lk(mu_);
    done_ = true;
    for (auto& [_, s] : subscribers_) s->Close();
    subscribers_.clear();
    count_.store(0, std::memory_order_relaxed);
  }

  std::shared_ptr<Channel<T>> source_;
  std::mutex mu_;
  std::unordered_map<Subscriber<T>*, Subscription<T>> subscribers_;
  bool done_ = false;
  std::atomic<size_t> count_{0};
  std::thread task_;
};

}  // namespace quarl::observable
