// Action dispatch: invokeAction decodes a request and runs it on a task of
// its own; handleAction finds its handler by method name in one table.
//
// Adding handlers from another file:
//
//   // my_actions.h
//   void RegisterMyActions(bridge::HandlerTable& table);
//   // my_actions.cc
//   void RegisterMyActions(bridge::HandlerTable& table) {
//     table.Add("getThing", [](bridge::Action& a, bridge::ActionResult& r) {
//       std::lock_guard l(bridge::bridgeLock);          // a "lock" method
//       r.success(Thing(bridge::TextData(a)));          // answer before returning
//     });
//     table.Add("slowThing", [](bridge::Action& a, bridge::ActionResult& r) {
//       bridge::Go([a = std::move(a), r = std::move(r)]() mutable {   // a "task" method
//         r.success(Slow(bridge::TextData(a)));
//       });
//     });
//   }
//
// A handler answers exactly once through `result` (success, or error for a
// failure reported with code -1), either before it returns or from a task it
// moved `result` into. Data of another kind than the method expects reads as
// empty (TextData "", BoolData false, NumberData nullopt).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "core/bridge/bridge.h"
#include "core/bridge/task.h"

namespace quarl::bridge {

// The bridge lock. Unlike a mutex it may be released by another thread than
// the one that took it, so a handler may hand its hold to a task:
//   std::unique_lock l(bridgeLock);
//   Go([l = std::move(l), r = std::move(result)]() mutable { ...; l.unlock(); r.success(""); });
class BridgeLock {
 public:
  void lock() { s_.acquire(); }
  bool try_lock() { return s_.try_acquire(); }
  void unlock() { s_.release(); }

 private:
  std::binary_semaphore s_{1};
};
extern BridgeLock bridgeLock;

using Handler = std::function<void(Action& action, ActionResult& result)>;

class HandlerTable {
 public:
  // Adds (or replaces) the handler of `method`.
  void Add(std::string method, Handler handler);
  const Handler* Find(std::string_view method) const;
  size_t size() const { return handlers_.size(); }

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// The process's table, filled once, before any export runs, by the
// registration functions (set-up actions, proxy actions, provider actions).
const HandlerTable& Handlers();

// Runs every start-up step of the library once; every export calls it first
// (a second caller waits until the first has finished).
void EnsureStarted();

// Runs the handler of action.method with `result` as its reply record. An
// unknown method goes to nextHandle; when that does not know it either, the
// answer is code -1 with "unknown method: NAME".
void handleAction(Action& action, ActionResult& result);
// The methods outside the table ("updateDns"); false when not handled.
bool nextHandle(Action& action, ActionResult& result);

// The export's body: takes `text`; an undecodable text is answered with the
// decoder's message (a bare text), then the object is released; otherwise
// the action runs on a task of its own.
void invokeAction(HostObject object, char* text);

// Data readers: the kind the method expects, or empty.
std::string TextData(const Action& action);
bool BoolData(const Action& action);
std::optional<double> NumberData(const Action& action);

}  // namespace quarl::bridge
