// Arbitrary action texts through invokeAction, aimed at the proxy,
// connection, traffic, log and provider actions: every text, decodable or
// not, with data of any kind, gets exactly one reply and then exactly one
// release of its host object. Methods that touch the file system, the
// network or the process's life (set-up, files, profiles, downloads, delay
// tests, "crash") are left out; the rest run against an engine that was
// never set up.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/bridge/bridge.h"
#include "core/bridge/dispatch.h"
#include "core/quarl.h"
#include "proxycore/log/log.h"

namespace {

struct Counts {
  int results = 0;
  int releases = 0;
};
std::mutex mu;
std::condition_variable cv;
std::unordered_map<uintptr_t, Counts> counts;
uintptr_t next_object = 1;

// A second reply or release, or a release before the reply, ends the run.
void OnResult(void* o, const char* text) {
  std::lock_guard l(mu);
  Counts& c = counts[reinterpret_cast<uintptr_t>(o)];
  if (++c.results != 1 || c.releases != 0) {
    std::fprintf(stderr, "object %zu: reply %d after %d releases: %s\n",
                 reinterpret_cast<size_t>(o), c.results, c.releases, text);
    std::abort();
  }
  cv.notify_all();
}
void OnRelease(void* o) {
  std::lock_guard l(mu);
  Counts& c = counts[reinterpret_cast<uintptr_t>(o)];
  if (++c.releases != 1 || c.results != 1) {
    std::fprintf(stderr, "object %zu: release %d after %d replies\n", reinterpret_cast<size_t>(o),
                 c.releases, c.results);
    std::abort();
  }
  cv.notify_all();
}
void OnFree(char* text) { std::free(text); }
void OnProtect(void*, int32_t) {}
char* OnResolve(void*, int32_t, const char*, const char*, int32_t) { return nullptr; }

// Methods known to the table that this target may run.
const std::set<std::string, std::less<>> kAllowed = {
    "getIsInit",        "getProxies",        "changeProxy",      "getConnections",
    "closeConnection",  "closeConnections",  "trimConnections",  "resetConnectionsMethod",
    "getTraffic",       "getTotalTraffic",   "resetTraffic",     "memStats",
    "startLog",         "stopLog",           "getMemory",        "getCountryCode",
    "forceGc",          "getExternalProviders", "getExternalProvider",
    "updateExternalProvider", "sideLoadExternalProvider",
};

void Setup() {
  quarl::log::SetLevel(quarl::log::LogLevel::kSilent);
  resultFunc = OnResult;
  releaseObjectFunc = OnRelease;
  freeStringFunc = OnFree;
  protectFunc = OnProtect;
  resolveProcessFunc = OnResolve;
  quarl::bridge::EnsureStarted();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (Setup(), true);
  (void)once;
  std::string text(reinterpret_cast<const char*>(data), size);
  // A text with a NUL ends there for the C interface.
  text.resize(std::strlen(text.c_str()));
  if (auto a = quarl::bridge::DecodeAction(text)) {
    bool known = quarl::bridge::Handlers().Find(a->method) != nullptr || a->method == "updateDns";
    if (known && !kAllowed.contains(a->method)) return 0;
  }
  uintptr_t key;
  {
    std::lock_guard l(mu);
    key = next_object++;
  }
  invokeAction(reinterpret_cast<void*>(key), ::strdup(text.c_str()));
  std::unique_lock l(mu);
  bool answered = cv.wait_for(l, std::chrono::seconds(30), [&] {
    return counts[key].results >= 1 && counts[key].releases >= 1;
  });
  if (!answered) {
    std::fprintf(stderr, "no reply and release for: %s\n", text.c_str());
    std::abort();
  }
  return 0;
}
