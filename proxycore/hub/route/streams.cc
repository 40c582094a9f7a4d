// GET /traffic, /memory and /logs: one JSON object per record, as a chunked
// answer or as WebSocket text frames, until the client goes away.
#include <ctime>
#include <thread>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "proxycore/hub/route/internal.h"
#include "proxycore/log/log.h"
#include "proxycore/tunnel/statistic/statistic.h"

namespace quarl::route::internal {

namespace {

bool WantsWebSocket(const Exchange& ex) { return ex.req().Header("Upgrade") == "websocket"; }

// Sends one record in the chosen delivery.
asio::awaitable<Result<void>> Send(Exchange& ex, bool ws, const std::string& record) {
  if (ws) co_return co_await ex.WriteText(record);
  co_return co_await ex.WriteChunk(record);
}

// Picks the delivery; false when a failed handshake already answered.
asio::awaitable<bool> Begin(Exchange& ex, bool& ws) {
  ws = WantsWebSocket(ex);
  if (!ws) co_return true;
  // Kept out of a short-circuit expression: g++ 12 miscompiles co_await there.
  auto up = co_await ex.WebSocketUpgrade();
  co_return up.has_value();
}

// A once-a-second loop that sends `make()`'s record on each tick.
asio::awaitable<void> Ticker(Exchange& ex, bool ws,
                             std::function<nlohmann::ordered_json()> make) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!co_await Send(ex, ws, EncodeJSON(make()))) co_return;
  }
}

std::string StructuredLevel(log::LogLevel l) {
  return l == log::LogLevel::kWarning ? "warn" : std::string(log::String(l));
}

std::string ClockTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
  return buf;
}

using EventChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, log::Event)>;

constexpr size_t kLogQueue = 1024;

asio::awaitable<void> LogLoop(Exchange& ex, bool ws, log::LogLevel level, bool structured) {
  auto sub = log::Subscribe();
  if (!sub) co_return;
  auto ch = std::make_shared<EventChannel>(co_await asio::this_coro::executor, kLogQueue);
  // The subscription's receive blocks, so the forwarder is a thread; it never
  // waits on the local queue and drops what does not fit. It is stopped and
  // joined however this coroutine ends: once the client has gone, the next
  // co_await throws operation_aborted (an event may already be on its way
  // when the cancellation comes), and a joinable thread left to its
  // destructor would end the whole process.
  struct Forwarder {
    log::Subscription sub;
    std::thread thread;
    ~Forwarder() {
      log::UnSubscribe(sub);
      if (thread.joinable()) thread.join();
    }
  } forwarder{*sub, {}};
  forwarder.thread = std::thread([s = *sub, ch] {
    while (auto ev = s->Recv()) (void)ch->try_send(boost::system::error_code{}, std::move(*ev));
    ch->close();
  });
  for (;;) {
    auto [ec, ev] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (ev.level < level) continue;
    nlohmann::ordered_json j;
    if (structured) {
      j["time"] = ClockTime();
      j["level"] = StructuredLevel(ev.level);
      j["message"] = ev.payload;
      j["fields"] = nlohmann::ordered_json::array();
    } else {
      j["type"] = std::string(ev.Type());
      j["payload"] = ev.payload;
    }
    if (!co_await Send(ex, ws, EncodeJSON(j))) break;
  }
}

}  // namespace

void AddStreamRoutes(Router& r, const std::vector<Middleware>& guard) {
  r.Add("GET", "/traffic", [](Exchange& ex) -> asio::awaitable<void> {
    bool ws;
    if (!co_await Begin(ex, ws)) co_return;
    auto m = statistic::DefaultManager();
    // Named before the co_await: g++ 12 destroys a temporary with captures
    // inside a co_await expression twice (it released the manager twice).
    std::function<nlohmann::ordered_json()> make = [m] {
      auto [up, down] = m->Now();
      auto [upt, downt] = m->Total();
      return nlohmann::ordered_json{{"up", up}, {"down", down}, {"upTotal", upt},
                                    {"downTotal", downt}};
    };
    auto loop = Ticker(ex, ws, std::move(make));
    co_await UntilClientGone(ex, std::move(loop));
  }, guard);

  r.Add("GET", "/memory", [](Exchange& ex) -> asio::awaitable<void> {
    bool ws;
    if (!co_await Begin(ex, ws)) co_return;
    auto m = statistic::DefaultManager();
    bool first = true;
    std::function<nlohmann::ordered_json()> make = [m, first]() mutable {
      uint64_t inuse = first ? 0 : m->Memory();
      first = false;
      return nlohmann::ordered_json{{"inuse", inuse}, {"oslimit", 0}};
    };
    auto loop = Ticker(ex, ws, std::move(make));
    co_await UntilClientGone(ex, std::move(loop));
  }, guard);

  r.Add("GET", "/logs", [](Exchange& ex) -> asio::awaitable<void> {
    std::string text = ex.req().HasQuery("level") ? ex.req().Query("level") : "info";
    std::optional<log::LogLevel> level;
    for (auto l : {log::LogLevel::kDebug, log::LogLevel::kInfo, log::LogLevel::kWarning,
                   log::LogLevel::kError, log::LogLevel::kSilent})
      if (log::String(l) == text) level = l;
    if (!level) {
      (void)co_await ex.Error(400, "Body invalid");
      co_return;
    }
    bool structured = ex.req().Query("format") == "structured";
    bool ws;
    if (!co_await Begin(ex, ws)) co_return;
    auto loop = LogLoop(ex, ws, *level, structured);
    co_await UntilClientGone(ex, std::move(loop));
  }, guard);
}

}  // namespace quarl::route::internal
