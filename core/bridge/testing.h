// A recording host for tests of the bridge: fills the five callback slots,
// hands out numbered host objects and records every result, release and
// freed text, so a test can drive actions the way a host does and check the
// reply protocol (one reply, then one release, per action).
//
//   bridge::testing::FakeHost host;                  // one per test (fixture member)
//   nlohmann::json r = host.Invoke("getIsInit");     // the whole reply, after its release
//   EXPECT_EQ(r["data"], false);
//   std::string text = host.QuickSetup(R"({"home-dir":"/tmp/h"})", "{}");
//   host.WaitEvent("loaded");                        // needs host.ListenEvents() first
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/bridge/bridge.h"
#include "core/bridge/dispatch.h"
#include "core/bridge/setup_actions.h"
#include "core/quarl.h"

namespace quarl::bridge::testing {

class FakeHost {
 public:
  // The object that receives events after ListenEvents().
  static constexpr uintptr_t kEventObject = 1;

  FakeHost() {
    std::lock_guard l(Mu());
    Current() = this;
    resultFunc = &OnResult;
    releaseObjectFunc = &OnRelease;
    freeStringFunc = &OnFree;
    protectFunc = &OnProtect;
    resolveProcessFunc = &OnResolve;
    EnsureStarted();
  }
  ~FakeHost() {
    setEventListener(nullptr);
    std::lock_guard l(Mu());
    Current() = nullptr;
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // A C text the core takes (freed through free_string).
  static char* Text(const std::string& s) { return ::strdup(s.c_str()); }
  HostObject NewObject() {
    std::lock_guard l(Mu());
    return reinterpret_cast<HostObject>(next_++);
  }

  // Sends {"id","method","data"} and waits for its reply and release; the
  // reply as JSON (a bare text reply, such as a decoder error, as a string).
  nlohmann::json Invoke(const std::string& method, nlohmann::json data = nullptr,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    nlohmann::json a = {{"id", "t"}, {"method", method}};
    if (!data.is_null()) a["data"] = std::move(data);
    return InvokeText(a.dump(), timeout);
  }
  nlohmann::json InvokeText(const std::string& text,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::string reply = InvokeRaw(text, timeout);
    auto j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded()) return reply;
    return j;
  }
  // The reply text exactly as the core wrote it.
  std::string InvokeRaw(const std::string& text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    HostObject o = NewObject();
    bridge::invokeAction(o, Text(text));
    std::string reply = WaitResult(o, timeout);
    EXPECT_TRUE(WaitReleased(o, timeout)) << "no release after " << reply;
    return reply;
  }
  // The "data" of Invoke's reply.
  nlohmann::json Data(const std::string& method, nlohmann::json data = nullptr) {
    auto r = Invoke(method, std::move(data));
    return r.is_object() ? r["data"] : r;
  }

  // quickSetup: the one result text.
  std::string QuickSetup(const std::string& init, const std::string& setup,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    HostObject o = NewObject();
    bridge::QuickSetup(o, Text(init), Text(setup));
    return WaitResult(o, timeout);
  }

  // Makes kEventObject the event listener.
  void ListenEvents() { setEventListener(reinterpret_cast<HostObject>(kEventObject)); }
  // The first event (Message JSON: {"type","data"}) of `type` that satisfies
  // `pred`, waiting up to `timeout`.
  std::optional<nlohmann::json> WaitEvent(
      const std::string& type, std::function<bool(const nlohmann::json&)> pred = nullptr,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock l(Mu());
    std::optional<nlohmann::json> found;
    cv_.wait_for(l, timeout, [&] {
      for (const auto& text : results_[kEventObject]) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.contains("data")) continue;
        const auto& m = j["data"];
        if (m.value("type", "") == type && (!pred || pred(m["data"]))) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits for the first result of `o`; "" after the timeout (with a failure).
  std::string WaitResult(HostObject o, std::chrono::milliseconds timeout) {
    auto key = reinterpret_cast<uintptr_t>(o);
    std::unique_lock l(Mu());
    if (!cv_.wait_for(l, timeout, [&] { return !results_[key].empty(); })) {
      ADD_FAILURE() << "no result for object " << key;
      return "";
    }
    return results_[key].front();
  }
  bool WaitReleased(HostObject o, std::chrono::milliseconds timeout) {
    auto key = reinterpret_cast<uintptr_t>(o);
    std::unique_lock l(Mu());
    return cv_.wait_for(l, timeout, [&] { return releases_[key] > 0; });
  }

  std::vector<std::string> Results(HostObject o) {
    std::lock_guard l(Mu());
    return results_[reinterpret_cast<uintptr_t>(o)];
  }
  int Releases(HostObject o) {
    std::lock_guard l(Mu());
    return releases_[reinterpret_cast<uintptr_t>(o)];
  }
  int64_t Freed() {
    std::lock_guard l(Mu());
    return freed_;
  }

  // Runs in every result call before it is recorded (outside the host's
  // lock), e.g. to hold an event call.
  void SetResultHook(std::function<void(uintptr_t, const char*)> hook) {
    std::lock_guard l(Mu());
    result_hook_ = std::move(hook);
  }

  // What resolve_process answers (a malloc'd copy, or null for nullopt).
  void SetResolveAnswer(std::optional<std::string> a) {
    std::lock_guard l(Mu());
    resolve_answer_ = std::move(a);
  }

 private:
  static std::mutex& Mu() {
    static std::mutex m;
    return m;
  }
  static FakeHost*& Current() {
    static FakeHost* h = nullptr;
    return h;
  }

  static void OnResult(void* o, const char* text) {
    std::function<void(uintptr_t, const char*)> hook;
    {
      std::lock_guard l(Mu());
      if (Current()) hook = Current()->result_hook_;
    }
    if (hook) hook(reinterpret_cast<uintptr_t>(o), text);
    std::lock_guard l(Mu());
    if (FakeHost* h = Current()) {
      h->results_[reinterpret_cast<uintptr_t>(o)].emplace_back(text);
      h->cv_.notify_all();
    }
  }
  static void OnRelease(void* o) {
    std::lock_guard l(Mu());
    if (FakeHost* h = Current()) {
      ++h->releases_[reinterpret_cast<uintptr_t>(o)];
      h->cv_.notify_all();
    }
  }
  static void OnFree(char* text) {
    std::free(text);
    std::lock_guard l(Mu());
    if (FakeHost* h = Current()) ++h->freed_;
  }
  static void OnProtect(void*, int32_t) {}
  static char* OnResolve(void*, int32_t, const char*, const char*, int32_t) {
    std::lock_guard l(Mu());
    FakeHost* h = Current();
    if (!h || !h->resolve_answer_) return nullptr;
    return ::strdup(h->resolve_answer_->c_str());
  }

  std::condition_variable cv_;
  std::function<void(uintptr_t, const char*)> result_hook_;
  uintptr_t next_ = 100;
  std::map<uintptr_t, std::vector<std::string>> results_;
  std::map<uintptr_t, int> releases_;
  int64_t freed_ = 0;
  std::optional<std::string> resolve_answer_;
};

}  // namespace quarl::bridge::testing
