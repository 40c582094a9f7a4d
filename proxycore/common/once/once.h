// One-time helpers: a guard whose action runs once for all callers and can be
// re-armed, and a lazily computed value.
//
//   once::Once load;
//   load.Do([] { OpenDatabase(); });   // concurrent callers wait for the first
//   once::Reset(load);                 // the next Do opens it again
//
//   auto roots = once::OnceValue([] { return BuildRootPool(); });
//   const Pool& pool = roots();        // built on first use, then kept
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace quarl::once {

class Once {
 public:
  // Runs `fn` unless an earlier Do has run (or is running, then waits for
  // it). An action that throws still counts as run.
  template <class F>
  void Do(F&& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    struct Mark {
      std::atomic<bool>& done;
      ~Mark() { done.store(true, std::memory_order_release); }
    } mark{done_};
    std::forward<F>(fn)();
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  friend void Reset(Once& o);
  std::atomic<bool> done_{false};
  std::mutex mu_;
};

// Re-arms the guard; waits for an action that is running.
inline void Reset(Once& o) {
  std::lock_guard lock(o.mu_);
  o.done_.store(false, std::memory_order_release);
}

// A function that runs `producer` once, on first call (concurrent first
// callers wait), and then returns the kept value. When the producer throws,
// that call and every later one throw the same exception; it never runs again.
template <class F>
auto OnceValue(F producer) {
  using T = std::decay_t<std::invoke_result_t<F&>>;
  struct State {
    std::mutex mu;
    std::atomic<bool> done{false};
    std::optional<F> producer;
    std::optional<T> value;
    std::exception_ptr failure;
  };
  auto state = std::make_shared<State>();
  state->producer.emplace(std::move(producer));
  return [state]() -> const T& {
    if (!state->done.load(std::memory_order_acquire)) {
      std::lock_guard lock(state->mu);
      if (!state->done.load(std::memory_order_relaxed)) {
        try {
          state->value.emplace((*state->producer)());
        } catch (...) {
          state->failure = std::current_exception();
        }
        state->producer.reset();
        state->done.store(true, std::memory_order_release);
      }
    }
    if (state->failure) std::rethrow_exception(state->failure);
    return *state->value;
  };
}

}  // namespace quarl::once
