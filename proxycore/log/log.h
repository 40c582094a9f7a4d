// The proxy core's one logger.
//
// Four levelled calls format a message, publish it as an Event to every
// subscriber of the log stream (whatever the current level) and print it to
// standard output when its level is at or above the current level:
//
//   log::Infoln("[DNS] resolve {} failed: {}", host, err);
//   log::SetLevel(log::LogLevel::kWarning);
//   auto sub = log::Subscribe();                 // Result<Subscription>
//   while (auto ev = (*sub)->Recv()) Send(ev->Type(), ev->payload);
//   log::UnSubscribe(*sub);
//
// A call whose level is filtered out while nobody subscribes costs one atomic
// load or two: the message is never formatted. A subscriber must keep taking
// events until it unsubscribes; while its 200 places are full every log call
// waits (unsubscribing always releases them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/observable/observable.h"

namespace quarl::log {

enum class LogLevel : int64_t {
  kDebug = 0,
  kInfo = 1,
  kWarning = 2,
  kError = 3,
  kSilent = 4,
};

inline const Error ErrInvalidLogLevel = Error::Sentinel("invalid log-level");

// "debug", "info", "warning", "error", "silent"; "unknown" for other numbers.
std::string_view String(LogLevel level);
// Case-insensitive; exactly the five texts above, else ErrInvalidLogLevel.
Result<LogLevel> ParseLogLevel(std::string_view text);

// JSON uses the text form (the controller and the bridge read and write it).
void to_json(nlohmann::json& j, LogLevel level);
void from_json(const nlohmann::json& j, LogLevel& level);  // throws on a bad text

struct Event {
  LogLevel level = LogLevel::kInfo;  // JSON key "LogLevel"
  std::string payload;               // JSON key "Payload"

  // The level's text form, sent as the event type by the controller.
  std::string_view Type() const { return String(level); }
};
// {"LogLevel": "<text>", "Payload": "..."}
void to_json(nlohmann::json& j, const Event& ev);

using Subscription = observable::Subscription<Event>;

void SetLevel(LogLevel level);
LogLevel Level();

// A new subscription to the log stream, or observable::ErrObservableClosed.
Result<Subscription> Subscribe();
// Ends a subscription; unknown or repeated ones are ignored.
void UnSubscribe(const Subscription& sub);

namespace internal {
// True when a line of `level` would be printed or somebody subscribes.
bool Wanted(LogLevel level);
// Publishes `msg` and prints it when the level allows.
void Emit(LogLevel level, std::string msg);
[[noreturn]] void Fatal(std::string msg);
}  // namespace internal

template <class... A>
void Debugln(fmt::format_string<A...> f, A&&... a) {
  if (!internal::Wanted(LogLevel::kDebug)) return;
  internal::Emit(LogLevel::kDebug, fmt::vformat(f, fmt::make_format_args(a...)));
}
template <class... A>
void Infoln(fmt::format_string<A...> f, A&&... a) {
  if (!internal::Wanted(LogLevel::kInfo)) return;
  internal::Emit(LogLevel::kInfo, fmt::vformat(f, fmt::make_format_args(a...)));
}
template <class... A>
void Warnln(fmt::format_string<A...> f, A&&... a) {
  if (!internal::Wanted(LogLevel::kWarning)) return;
  internal::Emit(LogLevel::kWarning, fmt::vformat(f, fmt::make_format_args(a...)));
}
template <class... A>
void Errorln(fmt::format_string<A...> f, A&&... a) {
  if (!internal::Wanted(LogLevel::kError)) return;
  internal::Emit(LogLevel::kError, fmt::vformat(f, fmt::make_format_args(a...)));
}
// Prints at fatal level whatever the current level and ends the process with
// status 1; publishes nothing.
template <class... A>
[[noreturn]] void Fatalln(fmt::format_string<A...> f, A&&... a) {
  internal::Fatal(fmt::vformat(f, fmt::make_format_args(a...)));
}

// Joins values the way a print of several values does: each in its default
// text form, one blank between two neighbours only when neither is a text.
template <class... A>
std::string JoinValues(const A&... a);

// The networking toolkit's levelled logger interface. Library code takes a
// ContextLogger& and calls e.g. `logger.Debug("stream ", id, " closed")`.
class ContextLogger {
 public:
  enum class Severity { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };
  virtual ~ContextLogger() = default;
  // The joined text of one call; the text is a message, never a format.
  virtual void Log(Severity severity, std::string_view text) = 0;

  template <class... A> void Trace(const A&... a) { Log(Severity::kTrace, JoinValues(a...)); }
  template <class... A> void Debug(const A&... a) { Log(Severity::kDebug, JoinValues(a...)); }
  template <class... A> void Info(const A&... a) { Log(Severity::kInfo, JoinValues(a...)); }
  template <class... A> void Warn(const A&... a) { Log(Severity::kWarn, JoinValues(a...)); }
  template <class... A> void Error(const A&... a) { Log(Severity::kError, JoinValues(a...)); }
  template <class... A> void Fatal(const A&... a) { Log(Severity::kFatal, JoinValues(a...)); }
  template <class... A> void Panic(const A&... a) { Log(Severity::kPanic, JoinValues(a...)); }
  // The context forms ignore their context.
  template <class C, class... A> void TraceContext(const C&, const A&... a) { Trace(a...); }
  template <class C, class... A> void DebugContext(const C&, const A&... a) { Debug(a...); }
  template <class C, class... A> void InfoContext(const C&, const A&... a) { Info(a...); }
  template <class C, class... A> void WarnContext(const C&, const A&... a) { Warn(a...); }
  template <class C, class... A> void ErrorContext(const C&, const A&... a) { Error(a...); }
  template <class C, class... A> void FatalContext(const C&, const A&... a) { Fatal(a...); }
  template <class C, class... A> void PanicContext(const C&, const A&... a) { Panic(a...); }
};

// Trace/Debug -> Debugln, Info -> Infoln, Warn -> Warnln, Error -> Errorln,
// Fatal/Panic -> Fatalln.
ContextLogger& ToolkitLogger();
// The same, but Info goes to Debugln (for the chatty multiplexing server).
ContextLogger& ToolkitInfoToDebugLogger();
// The name library code of this core knows the plain adapter by.
inline ContextLogger& LibraryLogger() { return ToolkitLogger(); }

// ---- implementation details ----

namespace internal {
template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view> &&
                         !std::is_same_v<std::decay_t<T>, std::nullptr_t>;

template <class T>
void AppendValue(std::string& out, const T& v) {
  if constexpr (kIsText<T>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}
}  // namespace internal

template <class... A>
std::string JoinValues(const A&... a) {
  std::string out;
  bool prev_text = true;  // no blank before the first value
  bool first = true;
  auto one = [&](const auto& v) {
    constexpr bool text = internal::kIsText<std::decay_t<decltype(v)>>;
    if (!first && !text && !prev_text) out.push_back(' ');
    internal::AppendValue(out, v);
    prev_text = text;
    first = false;
  };
  (one(a), ...);
  return out;
}

}  // namespace quarl::log
