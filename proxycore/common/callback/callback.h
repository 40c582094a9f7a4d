// A small publish-subscribe list: parts of the core register functions that
// want to hear of an event and get a closer that unregisters them; the owner
// emits an event value to everyone registered.
//
//   utils::Callback<bool> keep_alive_changed;
//   auto closer = keep_alive_changed.Register([](bool disabled) { Refresh(disabled); });
//   keep_alive_changed.Emit(true);   // each function runs on a thread of its own
//   closer->Close();
//
// Emit never waits for the functions, never sees their outcome and never runs
// one on the emitting thread; the functions run concurrently with each other
// and may see events out of order, so they take their own locks and read the
// current settings. A function may register or close from inside itself.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "proxycore/common/error/error.h"

namespace quarl::utils {

// Removes one registration; Close is idempotent and always succeeds.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Result<void> Close() = 0;
};

template <class T>
class Callback {
  struct State {
    std::shared_mutex mu;
    std::list<std::function<void(T)>> list;
  };

 public:
  Callback() : state_(std::make_shared<State>()) {}
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  // Appends `fn`; registering the same function twice calls it twice.
  std::unique_ptr<Closer> Register(std::function<void(T)> fn) {
    std::unique_lock lk(state_->mu);
    state_->list.push_back(std::move(fn));
    return std::make_unique<CallbackCloser>(state_, std::prev(state_->list.end()));
  }

  // Starts one detached thread per registered function, in registration
  // order, each with its own copy of `v`; returns at once.
  void Emit(const T& v) {
    std::shared_lock lk(state_->mu);
    for (const auto& fn : state_->list) {
      std::thread([fn, v] { fn(v); }).detach();
    }
  }

 private:
  class CallbackCloser final : public Closer {
   public:
    CallbackCloser(std::weak_ptr<State> state, typename std::list<std::function<void(T)>>::iterator it)
        : state_(std::move(state)), it_(it) {}
    Result<void> Close() override {
      std::call_once(once_, [this] {
        if (auto s = state_.lock()) {
          std::unique_lock lk(s->mu);
          s->list.erase(it_);
        }
      });
      return {};
    }

   private:
    std::weak_ptr<State> state_;
    typename std::list<std::function<void(T)>>::iterator it_;
    std::once_flag once_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace quarl::utils
