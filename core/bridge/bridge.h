// The bridge's records and its calls into the host: the request (`Action`),
// the reply (`ActionResult`), the event (`Message`), the event listener and
// the five host callbacks behind the C slots of core/quarl.h.
//
//   // in a handler (see dispatch.h): answer once, the host object is released
//   result.success(true);
//   result.success(nlohmann::json(""));     // "empty text means success"
//   // from anywhere: an event to the host's listener (no release)
//   bridge::sendMessage({bridge::kMessageLoaded, "provider-name"});
//
// Replies and events are JSON: {"id":..,"method":..,"data":..,"code":..}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proxycore/common/error/error.h"

namespace quarl::bridge {

// An opaque object of the host; the core only hands it back.
using HostObject = void*;

// ---- host callbacks (each calls its slot; none checks for an empty slot) ----
void protect(HostObject object, int32_t fd);
// The host's answer, taken (copied, then freed through free_string); empty
// for a null answer.
std::string resolve_process(HostObject object, int32_t protocol, const char* source,
                            const char* target, int32_t uid);
void release_object(HostObject object);
void free_string(char* text);
void result(HostObject object, const char* text);

// A copy of a host text, whose original is then freed through free_string.
// A null text gives "" (and frees nothing).
std::string takeCString(char* text);
// Copies `text` into a new C text, hands it to `result` and frees the copy.
void invokeResult(HostObject object, std::string_view text);
void releaseObject(HostObject object);

// ---- records ----

// A request of invokeAction.
struct Action {
  std::string id;
  std::string method;
  nlohmann::json data;  // null when absent
};
// Decodes the text given to invokeAction; a non-JSON text (or one that is
// not an object) fails with the decoder's message. Keys other than id,
// method and data are ignored; an id or method of another kind reads as "".
Result<Action> DecodeAction(std::string_view text);

// The JSON object of an action's parameter text; "null" reads as an empty
// object (every key absent). Errors are the decoder's messages.
Result<nlohmann::json> DecodeObject(std::string_view text);

inline constexpr std::string_view kMethodMessage = "message";

// A reply (or, with method "message", an event). Move-only: a record holds
// the right to answer its host object once. A record destroyed while still
// holding that right (a handler that failed to answer) answers code -1 with
// "no answer", so the host still gets one reply and one release.
class ActionResult {
 public:
  ActionResult() = default;
  ActionResult(std::string id, std::string method, HostObject object);
  ActionResult(ActionResult&& other) noexcept;
  ActionResult& operator=(ActionResult&& other) noexcept;
  ActionResult(const ActionResult&) = delete;
  ActionResult& operator=(const ActionResult&) = delete;
  ~ActionResult();

  std::string id;
  std::string method;
  // Objects keep their members in the order they were built (records in
  // their declared order; maps are built from sorted tables).
  nlohmann::ordered_json data;
  int code = 0;
  HostObject object = nullptr;

  // The encoding: keys id, method, data, code in that order; texts that are
  // not valid UTF-8 are written with replacement characters.
  std::string Json() const;
  // data + code 0, then send.
  void success(nlohmann::ordered_json value);
  // data + code -1, then send.
  void error(nlohmann::ordered_json value);
  // The result callback with Json(); then release of the host object unless
  // the method is "message". Only the first call of a record does anything.
  void send();
  // Whether this record still has to answer.
  bool pending() const { return pending_; }

 private:
  bool pending_ = false;
};

// ---- events ----

inline constexpr std::string_view kMessageDelay = "delay";
inline constexpr std::string_view kMessageRequest = "request";
inline constexpr std::string_view kMessageLoaded = "loaded";
inline constexpr std::string_view kMessageLog = "log";

struct Message {
  std::string type;
  nlohmann::ordered_json data;
};
nlohmann::ordered_json ToJson(const Message& message);  // {"type":..,"data":..}

// Sends `message` to the event listener (nothing without one): an
// ActionResult with id "", method "message", code 0; never a release.
void sendMessage(const Message& message);
// Whether a listener is set (senders may skip building costly events).
bool hasEventListener();
// Replaces the listener (null clears it). The old object is released once
// every event call that took it has returned (at once when none runs).
void setEventListener(HostObject object);

}  // namespace quarl::bridge
