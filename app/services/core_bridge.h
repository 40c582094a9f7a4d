// The application's side of libquarl.so: the five host callbacks, the
// reference-counted callback box every asynchronous call carries, and the
// calls the application makes (set-up, patching, rule checks, provider stop,
// the "shutdown" action).
//
// Answers arrive on the core's threads; the awaitable forms resume the caller
// on its own executor:
//
//   auto err = co_await core::QuickSetup(R"({"home-dir":"/x","version":1})", "{}");
//   if (!err.empty()) ... // the core's error text
//   auto reply = co_await core::InvokeCoreAction("shutdown", nullptr);
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/services/text.h"

namespace quarl::app::core {

namespace asio = boost::asio;

// One asynchronous call into the core. The pointer handed to the core owns one
// reference; the core's single reference is dropped exactly once: by the
// result callback when `release_on_result` (set-up), else by release_object.
class CallbackBox {
 public:
  static CallbackBox* Create(std::function<void(std::string)> handler, bool release_on_result);
  void Retain();
  void Release();
  void Deliver(const char* text);

  // Boxes alive in the process (tests check that every box went away).
  static int64_t Alive();

 private:
  CallbackBox(std::function<void(std::string)> handler, bool release_on_result)
      : handler_(std::move(handler)), release_on_result_(release_on_result) {}
  std::atomic<int> refs_{1};
  std::function<void(std::string)> handler_;
  bool release_on_result_;
};

// Fills the core's five callback slots once per process; safe from any thread.
void InstallCoreCallbacks();

// The error of building a configuration through patchConfig.
struct PatchError {
  std::string message;
};

// quickSetup with fresh copies of both texts; resumes with the core's answer
// (empty on success).
asio::awaitable<std::string> QuickSetup(std::string init_params, std::string setup_params);

// Sends one action; `handler` gets the answer text on a core thread.
void InvokeCoreAction(const std::string& method, const Json& data,
                      std::function<void(std::string)> handler);
// The same, resuming the caller on its executor with the answer text.
asio::awaitable<std::string> InvokeCoreAction(std::string method, Json data);

struct RuleCheck {
  std::string payload;
  std::optional<std::string> error;
};
// validateRule: the normalised payload, or the error (the payload as given).
RuleCheck ValidateRuleWithCore(const std::string& type, const std::string& payload,
                               const std::string& target);

// patchConfig: the configuration text, or PatchError with the core's whole
// "error: ..." answer or "patchConfig returned null".
std::expected<std::string, PatchError> PatchConfig(const std::string& profile,
                                                   const std::string& options);

// stopProxyProviders.
void StopProxyProviders();

}  // namespace quarl::app::core
