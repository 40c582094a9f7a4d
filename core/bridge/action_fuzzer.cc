// Any text handed to invokeAction is answered exactly once and its object is
// released exactly once, after the answer. Only actions that stay inside the
// process and end at once are sent, so runs are fast and repeatable: texts
// that do not decode to an action, methods the core does not know,
// "getIsInit", and "getConfig"/"validateConfig" of paths under a directory
// that does not exist.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bridge/dispatch.h"
#include "core/quarl.h"

namespace {

constexpr std::string_view kMissingDir = "/nonexistent-quarl-fuzz/";

std::mutex mu;
std::condition_variable cv;
uintptr_t current = 0;
int replies = 0;
int releases = 0;

void OnResult(void* o, const char* text) {
  std::lock_guard l(mu);
  // A second answer, an answer after the release, or one for an object
  // whose action has already finished.
  if (reinterpret_cast<uintptr_t>(o) != current || replies != 0 || releases != 0 ||
      text == nullptr) {
    std::abort();
  }
  ++replies;
}

void OnRelease(void* o) {
  std::lock_guard l(mu);
  if (reinterpret_cast<uintptr_t>(o) != current || replies != 1 || releases != 0) std::abort();
  ++releases;
  cv.notify_all();
}

void OnFree(char* text) { std::free(text); }

bool Harmless(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return true;  // answered by the decoder
  auto m = j.find("method");
  std::string method = m != j.end() && m->is_string() ? m->get<std::string>() : std::string();
  if (method == "getIsInit") return true;
  if (method == "getConfig" || method == "validateConfig") {
    auto d = j.find("data");
    if (d == j.end() || !d->is_string()) return true;  // read as an empty path
    const std::string& path = d->get_ref<const std::string&>();
    return path.rfind(kMissingDir, 0) == 0 && path.find("..") == std::string::npos;
  }
  return method != "updateDns" && quarl::bridge::Handlers().Find(method) == nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    resultFunc = &OnResult;
    releaseObjectFunc = &OnRelease;
    freeStringFunc = &OnFree;
    return true;
  }();
  (void)ready;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string_view::npos || !Harmless(text)) return 0;

  std::unique_lock l(mu);
  ++current;
  replies = releases = 0;
  void* object = reinterpret_cast<void*>(current);
  char* copy = static_cast<char*>(std::malloc(size + 1));
  if (size > 0) std::memcpy(copy, data, size);
  copy[size] = '\0';
  l.unlock();
  ::invokeAction(object, copy);
  l.lock();
  if (!cv.wait_for(l, std::chrono::seconds(20), [] { return releases == 1; })) std::abort();
  return 0;
}
