// Reading the log stream in tests without guessing how long delivery takes.
//
// A log call returns once the stream's task took the event; the event reaches
// each subscription a moment later, from that task. Drain publishes a marker
// of its own and reads up to it: the stream keeps one thread's events in
// order, so every event the calling thread published before is in hand.
//
//   auto sub = *log::Subscribe();
//   DoSomethingThatLogs();
//   std::vector<log::Event> got = log::testing::Drain(sub);
//   log::UnSubscribe(sub);
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <unistd.h>

#include "proxycore/log/log.h"

namespace quarl::log::testing {

// The events published on `sub` before this call (from this thread, in
// order), without Drain's own marker. Gives up after `limit` with what came.
inline std::vector<Event> Drain(const Subscription& sub,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  static std::atomic<uint64_t> next{0};
  const std::string marker =
      "log-drain-marker " + std::to_string(::getpid()) + " " + std::to_string(next++);
  // Debug level: subscribers get it whatever the level, and it is printed
  // only when a test asked for debug output anyway.
  Debugln("{}", marker);
  std::vector<Event> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= left.zero()) return out;
    auto ev = sub->RecvFor(left);
    if (!ev) return out;  // timed out, or the subscription ended
    if (ev->payload == marker) return out;
    out.push_back(std::move(*ev));
  }
}

// The payloads of Drain(sub), in order.
inline std::vector<std::string> DrainPayloads(const Subscription& sub) {
  std::vector<std::string> out;
  for (auto& ev : Drain(sub)) out.push_back(std::move(ev.payload));
  return out;
}

}  // namespace quarl::log::testing
