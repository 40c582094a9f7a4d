// GET /connections (one snapshot, or a WebSocket listing every interval),
// DELETE /connections and DELETE /connections/{id}.
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/hub/route/internal.h"
#include "proxycore/tunnel/statistic/statistic.h"

namespace quarl::route::internal {

namespace {

std::string SnapshotJSON() {
  return EncodeJSON(statistic::DefaultManager()->Snapshot().ToJSON());
}

asio::awaitable<void> Listing(Exchange& ex, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    std::string snapshot = SnapshotJSON();
    if (!co_await ex.WriteText(snapshot)) co_return;
    next += interval;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

void AddConnectionRoutes(Router& r, const std::vector<Middleware>& guard) {
  r.Add("GET", "/connections", [](Exchange& ex) -> asio::awaitable<void> {
    if (ex.req().Header("Upgrade") != "websocket") {
      std::string snapshot = SnapshotJSON();
      (void)co_await ex.Respond(200, "application/json", snapshot);
      co_return;
    }
    int64_t ms = 1000;
    std::string text = ex.req().Query("interval");
    if (!text.empty()) {
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
      if (ec != std::errc() || p != text.data() + text.size()) {
        (void)co_await ex.Error(400, "Body invalid");
        co_return;
      }
    }
    // A ticker needs a positive period; zero or less lists once a millisecond.
    if (ms <= 0) ms = 1;
    if (!co_await ex.WebSocketUpgrade()) co_return;
    auto loop = Listing(ex, std::chrono::milliseconds(ms));
    co_await UntilClientGone(ex, std::move(loop));
  }, guard);

  r.Add("DELETE", "/connections", [](Exchange& ex) -> asio::awaitable<void> {
    std::vector<statistic::TrackerPtr> all;
    statistic::DefaultManager()->Range([&](const statistic::TrackerPtr& t) {
      all.push_back(t);
      return true;
    });
    for (auto& t : all) (void)t->Close();
    (void)co_await ex.NoContent();
  }, guard);

  r.Add("DELETE", "/connections/{id}", [](Exchange& ex) -> asio::awaitable<void> {
    if (auto t = statistic::DefaultManager()->Get(ex.params["id"])) (void)t->Close();
    (void)co_await ex.NoContent();
  }, guard);
}

}  // namespace quarl::route::internal
