#include "proxycore/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

namespace quarl::log {
namespace {

constexpr std::string_view kLevelNames[] = {"debug", "info", "warning", "error", "silent"};

bool ColorsWanted() {
  if (const char* force = std::getenv("CLICOLOR_FORCE"); force != nullptr) {
    return std::string_view(force) != "0";
  }
  if (const char* c = std::getenv("CLICOLOR"); c != nullptr && std::string_view(c) == "0") {
    return false;
  }
  return isatty(STDOUT_FILENO) == 1;
}

// The stream and the channel that feeds it; its thread runs while it lives.
struct Stream {
  std::shared_ptr<observable::Channel<Event>> source =
      std::make_shared<observable::Channel<Event>>(0);
  observable::Observable<Event> obs{source};
};

struct State {
  std::atomic<int64_t> level{static_cast<int64_t>(LogLevel::kInfo)};
  // Made by the first subscription and ended with the last one, so a
  // process without subscribers runs no stream thread. Replaced under
  // stream_mu; log calls read it atomically.
  std::atomic<std::shared_ptr<Stream>> stream;
  std::atomic<size_t> subscribers{0};
  std::mutex stream_mu;
  bool color = ColorsWanted();
  std::mutex out_mu;
};

// Never destroyed: log calls may come from any thread until the very end of
// the process, including from other objects' destructors.
State& S() {
  static State* s = new State;
  return *s;
}

// RFC 3339 with exactly nine fraction digits, local zone ("Z" at offset 0).
std::string Timestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}", t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec);
  long off = t.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// `word` is the back end's level word ("info", "warning", "fatal", ...).
void Print(std::string_view word, int color_code, std::string_view msg) {
  State& s = S();
  std::string line;
  line.reserve(msg.size() + 64);
  if (s.color) {
    std::string head(word.substr(0, 4));
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fmt::format_to(std::back_inserter(line), "\x1b[{}m{}\x1b[0m[{}] {}", color_code, head,
                   Timestamp(), msg);
  } else {
    fmt::format_to(std::back_inserter(line), "time=\"{}\" level={} msg=", Timestamp(), word);
    AppendQuoted(line, msg);
  }
  line.push_back('\n');
  std::lock_guard lk(s.out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string_view String(LogLevel level) {
  auto n = static_cast<int64_t>(level);
  if (n < 0 || n > 4) return "unknown";
  return kLevelNames[n];
}

Result<LogLevel> ParseLogLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int64_t i = 0; i < 5; ++i) {
    if (lower == kLevelNames[i]) return static_cast<LogLevel>(i);
  }
  return Unexpected(ErrInvalidLogLevel);
}

void to_json(nlohmann::json& j, LogLevel level) { j = std::string(String(level)); }

void from_json(const nlohmann::json& j, LogLevel& level) {
  auto parsed = ParseLogLevel(j.get<std::string>());
  if (!parsed) throw std::invalid_argument(parsed.error().Message());
  level = *parsed;
}

void to_json(nlohmann::json& j, const Event& ev) {
  j = nlohmann::json{{"LogLevel", String(ev.level)}, {"Payload", ev.payload}};
}

void SetLevel(LogLevel level) {
  S().level.store(static_cast<int64_t>(level), std::memory_order_relaxed);
}

LogLevel Level() { return static_cast<LogLevel>(S().level.load(std::memory_order_relaxed)); }

namespace {
size_t Subscribers(const State& s) { return s.subscribers.load(std::memory_order_acquire); }
}  // namespace

Result<Subscription> Subscribe() {
  State& s = S();
  std::lock_guard lk(s.stream_mu);
  auto st = s.stream.load();
  if (!st) {
    st = std::make_shared<Stream>();
    s.stream.store(st);
  }
  auto sub = st->obs.Subscribe();
  if (sub) s.subscribers.store(st->obs.SubscriberCount(), std::memory_order_release);
  return sub;
}

void UnSubscribe(const Subscription& sub) {
  State& s = S();
  std::shared_ptr<Stream> retired;
  {
    std::lock_guard lk(s.stream_mu);
    auto st = s.stream.load();
    if (!st) return;
    st->obs.UnSubscribe(sub);
    const size_t left = st->obs.SubscriberCount();
    s.subscribers.store(left, std::memory_order_release);
    if (left == 0) {
      s.stream.store(nullptr);
      retired = std::move(st);
    }
  }
  // The last holder ends the stream: its channel closes (a log call still
  // sending gives up) and its thread is joined.
  retired.reset();
}

namespace internal {

bool Wanted(LogLevel level) {
  State& s = S();
  return static_cast<int64_t>(level) >= s.level.load(std::memory_order_relaxed) ||
         Subscribers(s) > 0;
}

void Emit(LogLevel level, std::string msg) {
  State& s = S();
  const bool print = static_cast<int64_t>(level) >= s.level.load(std::memory_order_relaxed) &&
                     level != LogLevel::kSilent;
  if (Subscribers(s) > 0) {
    if (auto st = s.stream.load()) {
      if (print) {
        st->source->Send(Event{level, msg});
      } else {
        st->source->Send(Event{level, std::move(msg)});
        return;
      }
    } else if (!print) {
      return;
    }
  }
  if (!print) return;
  switch (level) {
    case LogLevel::kDebug: Print("debug", 37, msg); break;
    case LogLevel::kInfo: Print("info", 36, msg); break;
    case LogLevel::kWarning: Print("warning", 33, msg); break;
    case LogLevel::kError: Print("error", 31, msg); break;
    default: break;
  }
}

void Fatal(std::string msg) {
  Print("fatal", 31, msg);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace internal

namespace {

class ToolkitAdapter final : public ContextLogger {
 public:
  explicit ToolkitAdapter(bool info_to_debug) : info_to_debug_(info_to_debug) {}
  // The joined text is always an argument, never the format: a '%' or '{'
  // coming from a library or a peer must print as itself.
  void Log(Severity severity, std::string_view text) override {
    switch (severity) {
      case Severity::kTrace:
      case Severity::kDebug: Debugln("{}", text); break;
      case Severity::kInfo:
        if (info_to_debug_) {
          Debugln("{}", text);
        } else {
          Infoln("{}", text);
        }
        break;
      case Severity::kWarn: Warnln("{}", text); break;
      case Severity::kError: Errorln("{}", text); break;
      case Severity::kFatal:
      case Severity::kPanic: Fatalln("{}", text);
    }
  }

 private:
  bool info_to_debug_;
};

}  // namespace

ContextLogger& ToolkitLogger() {
  static ToolkitAdapter* a = new ToolkitAdapter(false);
  return *a;
}

ContextLogger& ToolkitInfoToDebugLogger() {
  static ToolkitAdapter* a = new ToolkitAdapter(true);
  return *a;
}

}  // namespace quarl::log
