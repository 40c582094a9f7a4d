#include "core/bridge/dispatch.h"

#include <openssl/crypto.h>

#include <exception>
#include <mutex>

#include "core/bridge/provider_actions.h"
#include "core/bridge/proxy_actions.h"
#include "core/bridge/setup_actions.h"

namespace quarl::bridge {

BridgeLock bridgeLock;

void HandlerTable::Add(std::string method, Handler handler) {
  handlers_[std::move(method)] = std::move(handler);
}

const Handler* HandlerTable::Find(std::string_view method) const {
  auto it = handlers_.find(method);
  return it == handlers_.end() ? nullptr : &it->second;
}

namespace {

HandlerTable& MutableHandlers() {
  static auto* t = new HandlerTable();
  return *t;
}

}  // namespace

void EnsureStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The host may end its process while a core thread is still leaving;
    // OpenSSL's exit-time clean-up would then free what that thread's own
    // clean-up frees again. The process's end returns the memory anyway.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    HandlerTable& t = MutableHandlers();
    RegisterSetupActions(t);
    RegisterProxyActions(t);
    RegisterProviderActions(t);
  });
}

const HandlerTable& Handlers() {
  EnsureStarted();
  return MutableHandlers();
}

bool nextHandle(Action& action, ActionResult& result) {
  if (action.method == "updateDns") {
    UpdateDns(TextData(action));
    result.success(true);
    return true;
  }
  return false;
}

void handleAction(Action& action, ActionResult& result) {
  const Handler* h = Handlers().Find(action.method);
  try {
    if (h != nullptr) {
      (*h)(action, result);
      return;
    }
    if (!nextHandle(action, result)) result.error("unknown method: " + action.method);
  } catch (const std::exception& e) {
    if (result.pending()) result.error(e.what());
  }
}

void invokeAction(HostObject object, char* text) {
  std::string s = takeCString(text);
  auto action = DecodeAction(s);
  if (!action) {
    invokeResult(object, action.error().Message());
    releaseObject(object);
    return;
  }
  Go([a = std::move(*action), object]() mutable {
    ActionResult r(a.id, a.method, object);
    handleAction(a, r);
  });
}

std::string TextData(const Action& a) {
  return a.data.is_string() ? a.data.get<std::string>() : std::string();
}

bool BoolData(const Action& a) { return a.data.is_boolean() && a.data.get<bool>(); }

std::optional<double> NumberData(const Action& a) {
  if (!a.data.is_number()) return std::nullopt;
  return a.data.get<double>();
}

}  // namespace quarl::bridge
