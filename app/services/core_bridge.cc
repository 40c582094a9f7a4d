#include "app/services/core_bridge.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include "core/quarl.h"

namespace quarl::app::core {

namespace {

std::atomic<int64_t> g_alive{0};

void OnProtect(void*, int32_t) {}

char* OnResolveProcess(void*, int32_t, const char*, const char*, int32_t) {
  char* s = static_cast<char*>(std::malloc(1));
  if (s) s[0] = '\0';
  return s;
}

void OnRelease(void* object) {
  if (object) static_cast<CallbackBox*>(object)->Release();
}

void OnFreeString(char* text) { std::free(text); }

void OnResult(void* object, const char* text) {
  if (!object) return;
  static_cast<CallbackBox*>(object)->Deliver(text);
}

// A one-shot resumption: the answer goes to the awaiting coroutine's executor.
template <typename Handler>
std::function<void(std::string)> ResumeWith(Handler&& handler) {
  auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  auto ex = asio::get_associated_executor(*shared);
  return [shared, ex](std::string text) {
    asio::post(ex, [shared, text = std::move(text)]() mutable { std::move (*shared)(std::move(text)); });
  };
}

}  // namespace

CallbackBox* CallbackBox::Create(std::function<void(std::string)> handler, bool release_on_result) {
  ++g_alive;
  return new CallbackBox(std::move(handler), release_on_result);
}

void CallbackBox::Retain() { refs_.fetch_add(1, std::memory_order_relaxed); }

void CallbackBox::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    --g_alive;
    delete this;
  }
}

void CallbackBox::Deliver(const char* text) {
  Retain();
  std::string answer = text ? Utf8String(text) : std::string();
  if (handler_) {
    auto h = std::move(handler_);
    handler_ = nullptr;
    h(std::move(answer));
  }
  if (release_on_result_) Release();
  Release();
}

int64_t CallbackBox::Alive() { return g_alive.load(); }

void InstallCoreCallbacks() {
  static std::once_flag once;
  std::call_once(once, [] {
    protectFunc = OnProtect;
    resolveProcessFunc = OnResolveProcess;
    releaseObjectFunc = OnRelease;
    freeStringFunc = OnFreeString;
    resultFunc = OnResult;
  });
}

asio::awaitable<std::string> QuickSetup(std::string init_params, std::string setup_params) {
  InstallCoreCallbacks();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
      [&](auto handler) {
        auto* box = CallbackBox::Create(ResumeWith(std::move(handler)), /*release_on_result=*/true);
        ::quickSetup(box, ::strdup(init_params.c_str()), ::strdup(setup_params.c_str()));
      },
      asio::use_awaitable);
}

void InvokeCoreAction(const std::string& method, const Json& data,
                      std::function<void(std::string)> handler) {
  InstallCoreCallbacks();
  Json request = Json::object();
  request["id"] = NewUuid().value_or("00000000-0000-4000-8000-000000000000");
  request["method"] = method;
  request["data"] = data;
  auto* box = CallbackBox::Create(std::move(handler), /*release_on_result=*/false);
  box->Retain();  // the core's reference
  ::invokeAction(box, ::strdup(JsonString(request).c_str()));
  box->Release();  // ours
}

asio::awaitable<std::string> InvokeCoreAction(std::string method, Json data) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
      [&](auto handler) { InvokeCoreAction(method, data, ResumeWith(std::move(handler))); },
      asio::use_awaitable);
}

RuleCheck ValidateRuleWithCore(const std::string& type, const std::string& payload,
                               const std::string& target) {
  char* t = ::strdup(type.c_str());
  char* p = ::strdup(payload.c_str());
  char* g = ::strdup(target.c_str());
  char* answer = ::validateRule(t, p, g);
  std::free(t);
  std::free(p);
  std::free(g);
  if (!answer) return {payload, "validateRule returned null"};
  auto parsed = ParseJson(Utf8String(answer));
  std::free(answer);
  bool texts = parsed && parsed->is_object();
  if (texts)
    for (const auto& [k, v] : parsed->items()) texts = texts && v.is_string();
  if (!texts) return {payload, "bad validateRule response"};
  RuleCheck out{TextAt(*parsed, "payload").value_or(payload), TextAt(*parsed, "error")};
  if (out.error && out.error->empty()) out.error.reset();
  return out;
}

std::expected<std::string, PatchError> PatchConfig(const std::string& profile,
                                                   const std::string& options) {
  char* p = ::strdup(profile.c_str());
  char* o = ::strdup(options.c_str());
  char* answer = ::patchConfig(p, o);
  std::free(p);
  std::free(o);
  if (!answer) return std::unexpected(PatchError{"patchConfig returned null"});
  std::string text = Utf8String(answer);
  std::free(answer);
  if (text.starts_with("error:")) return std::unexpected(PatchError{std::move(text)});
  return text;
}

void StopProxyProviders() { ::stopProxyProviders(); }

}  // namespace quarl::app::core
