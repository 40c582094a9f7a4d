#include "core/bridge/bridge.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/quarl.h"

// The slots the host writes.
extern "C" {
quarl_protect_func protectFunc = nullptr;
quarl_resolve_process_func resolveProcessFunc = nullptr;
quarl_release_object_func releaseObjectFunc = nullptr;
quarl_free_string_func freeStringFunc = nullptr;
quarl_result_func resultFunc = nullptr;
}

namespace quarl::bridge {

void protect(HostObject object, int32_t fd) { protectFunc(object, fd); }

std::string resolve_process(HostObject object, int32_t protocol, const char* source,
                            const char* target, int32_t uid) {
  return takeCString(resolveProcessFunc(object, protocol, source, target, uid));
}

void release_object(HostObject object) { releaseObjectFunc(object); }
void free_string(char* text) { freeStringFunc(text); }
void result(HostObject object, const char* text) { resultFunc(object, text); }

std::string takeCString(char* text) {
  if (text == nullptr) return {};
  std::string copy(text);
  free_string(text);
  return copy;
}

void invokeResult(HostObject object, std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  result(object, copy);
  std::free(copy);
}

void releaseObject(HostObject object) { release_object(object); }

Result<nlohmann::json> DecodeObject(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Error(e.what()));
  }
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) {
    return Unexpected(Error(std::string("cannot decode an object from a JSON ") + j.type_name()));
  }
  return j;
}

Result<Action> DecodeAction(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Error(e.what()));
  }
  if (!j.is_object()) {
    return Unexpected(Error(std::string("cannot decode an action from a JSON ") + j.type_name()));
  }
  Action a;
  if (auto it = j.find("id"); it != j.end() && it->is_string()) a.id = it->get<std::string>();
  if (auto it = j.find("method"); it != j.end() && it->is_string()) {
    a.method = it->get<std::string>();
  }
  if (auto it = j.find("data"); it != j.end()) a.data = std::move(*it);
  return a;
}

ActionResult::ActionResult(std::string id_, std::string method_, HostObject object_)
    : id(std::move(id_)), method(std::move(method_)), object(object_), pending_(true) {}

ActionResult::ActionResult(ActionResult&& o) noexcept
    : id(std::move(o.id)),
      method(std::move(o.method)),
      data(std::move(o.data)),
      code(o.code),
      object(o.object),
      pending_(o.pending_) {
  o.pending_ = false;
}

ActionResult& ActionResult::operator=(ActionResult&& o) noexcept {
  if (this != &o) {
    if (pending_) error("no answer");
    id = std::move(o.id);
    method = std::move(o.method);
    data = std::move(o.data);
    code = o.code;
    object = o.object;
    pending_ = o.pending_;
    o.pending_ = false;
  }
  return *this;
}

ActionResult::~ActionResult() {
  if (pending_) error("no answer");
}

std::string ActionResult::Json() const {
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  std::string out = "{\"id\":";
  out += nlohmann::json(id).dump(-1, ' ', false, kReplace);
  out += ",\"method\":";
  out += nlohmann::json(method).dump(-1, ' ', false, kReplace);
  out += ",\"data\":";
  out += data.dump(-1, ' ', false, kReplace);
  out += ",\"code\":";
  out += std::to_string(code);
  out += '}';
  return out;
}

void ActionResult::success(nlohmann::ordered_json value) {
  data = std::move(value);
  code = 0;
  send();
}

void ActionResult::error(nlohmann::ordered_json value) {
  data = std::move(value);
  code = -1;
  send();
}

void ActionResult::send() {
  if (!pending_) return;
  pending_ = false;
  invokeResult(object, Json());
  if (method != kMethodMessage) releaseObject(object);
}

nlohmann::ordered_json ToJson(const Message& m) {
  return nlohmann::ordered_json{{"type", m.type}, {"data", m.data}};
}

namespace {

// The listener object; released when the last event call holding it ends.
struct Listener {
  explicit Listener(HostObject o) : object(o) {}
  ~Listener() { releaseObject(object); }
  HostObject object;
};

std::mutex g_listener_mu;
std::shared_ptr<Listener>& CurrentListener() {
  static auto* l = new std::shared_ptr<Listener>();
  return *l;
}

std::shared_ptr<Listener> TakeListener() {
  std::lock_guard l(g_listener_mu);
  return CurrentListener();
}

}  // namespace

bool hasEventListener() { return TakeListener() != nullptr; }

void sendMessage(const Message& message) {
  std::shared_ptr<Listener> listener = TakeListener();
  if (!listener) return;
  ActionResult r(std::string(), std::string(kMethodMessage), listener->object);
  r.success(ToJson(message));
}

void setEventListener(HostObject object) {
  std::shared_ptr<Listener> next = object ? std::make_shared<Listener>(object) : nullptr;
  std::shared_ptr<Listener> old;
  {
    std::lock_guard l(g_listener_mu);
    old = std::exchange(CurrentListener(), std::move(next));
  }
  // `old` is released here unless an event call still holds it; then the
  // last of those releases it when it returns.
}

}  // namespace quarl::bridge
