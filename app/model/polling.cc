// The model's polling loops and live figures: speeds and their history from
// the controller's traffic stream, the connection summary and today's total.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/model/app_state.h"
#include "app/services/stats_reader.h"

namespace quarl::app {

PollLoop::PollLoop(asio::any_io_executor main)
    : main_(main), wake_(main, asio::steady_timer::time_point::max()) {}

void PollLoop::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  wake_.cancel();
  if (stream_) stream_->Close();
}

// The loop waits on its own timer, woken by the sleep that runs apart or by
// Cancel. The sleep itself is not interrupted: it ends in its own time,
// holding the loop only weakly. (Cancellation slots are left out: the
// requests a loop makes run on the I/O thread, and a slot tied across
// threads outlives neither side safely.)
asio::awaitable<void> PollLoop::Sleep(std::shared_ptr<PollLoop> self, Clock& clock, Clock::Duration d) {
  if (self->cancelled_) co_return;
  self->woke_ = false;
  self->wake_.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(self->main_, Doze(self, clock, d), asio::detached);
  while (!self->woke_ && !self->cancelled_) {
    co_await self->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> PollLoop::Doze(std::weak_ptr<PollLoop> weak, Clock& clock, Clock::Duration d) {
  co_await clock.SleepFor(d);
  auto self = weak.lock();
  if (!self || self->cancelled_) co_return;
  self->woke_ = true;
  self->wake_.cancel();
}

void AppState::StartPolling() {
  StopPolling();
  auto ex = s_.runtime->main_executor();
  auto traffic = std::make_shared<PollLoop>(ex);
  auto refresh = std::make_shared<PollLoop>(ex);
  auto connections = std::make_shared<PollLoop>(ex);
  traffic_task_.Hold(traffic);
  refresh_task_.Hold(refresh);
  connections_task_.Hold(connections);
  asio::co_spawn(ex, TrafficLoop(traffic), asio::detached);
  asio::co_spawn(ex, RefreshLoop(refresh), asio::detached);
  asio::co_spawn(ex, ConnectionsLoop(connections), asio::detached);
}

void AppState::StopPolling() {
  traffic_task_.Clear();
  connections_task_.Clear();
  refresh_task_.Clear();
}

void AppState::ClearLiveFigures() {
  Set(up_speed_, int64_t{0}, "upSpeed");
  Set(down_speed_, int64_t{0}, "downSpeed");
  Set(history_, std::vector<SpeedSample>{}, "history");
  Set(connections_, ConnectionsSummary{}, "connections");
}

void AppState::AcceptTrafficSample(const TrafficSample& sample) {
  auto now = s_.runtime->clock().Now();
  if (!polling::SampleDue(last_speed_sample_at_, now)) return;
  last_speed_sample_at_ = now;
  Set(up_speed_, sample.up, "upSpeed");
  Set(down_speed_, sample.down, "downSpeed");
  ++sample_id_;
  auto history = history_;
  history.push_back(SpeedSample{sample_id_, sample.up, sample.down});
  if (history.size() > polling::kHistoryLength) {
    history.erase(history.begin(), history.end() - polling::kHistoryLength);
  }
  Set(history_, std::move(history), "history");
}

// Each loop checks, after every wait, that the model still exists and that
// it was not cancelled meanwhile: a stopped loop never writes a figure that
// the tunnel's stop has just cleared.
asio::awaitable<void> AppState::TrafficLoop(std::shared_ptr<PollLoop> loop) {
  auto alive = alive_;
  while (!loop->cancelled()) {
    auto stream = s_.controller->OpenTrafficStream();
    loop->set_stream(stream.get());
    for (;;) {
      auto item = co_await stream->Next();
      if (!*alive || loop->cancelled()) {
        loop->set_stream(nullptr);
        co_return;
      }
      if (!item || !*item) break;
      AcceptTrafficSample(**item);
    }
    loop->set_stream(nullptr);
    stream.reset();
    co_await PollLoop::Sleep(loop, s_.runtime->clock(), polling::kTrafficRetry);
    if (!*alive) co_return;
  }
}

asio::awaitable<void> AppState::ConnectionsLoop(std::shared_ptr<PollLoop> loop) {
  auto alive = alive_;
  for (int pass = 0; !loop->cancelled(); ++pass) {
    auto summary = co_await s_.controller->FetchConnectionsSummary();
    if (!*alive || loop->cancelled()) co_return;
    if (summary) Set(connections_, *summary, "connections");
    if (pass % polling::kTodayEvery == 0) {
      co_await RefreshTodayStats();
      if (!*alive || loop->cancelled()) co_return;
    }
    co_await PollLoop::Sleep(loop, s_.runtime->clock(), polling::kConnectionsPeriod);
    if (!*alive) co_return;
  }
}

asio::awaitable<void> AppState::RefreshLoop(std::shared_ptr<PollLoop> loop) {
  auto alive = alive_;
  while (!loop->cancelled()) {
    co_await PollLoop::Sleep(loop, s_.runtime->clock(), polling::kProfileRefreshInterval);
    if (!*alive || loop->cancelled()) co_return;
    // Starts a fetch only with a session and none running.
    ScheduleProfileFetch();
  }
}

asio::awaitable<void> AppState::RefreshTodayStats() {
  if (status_ == VpnStatus::kConnected && keep_records_) {
    auto alive = alive_;
    co_await SyncStatsFromTunnel(false);
    if (!*alive) co_return;
  }
  RefreshTodayBytes();
}

void AppState::RefreshTodayBytes() {
  Set(today_bytes_, TrafficStatsStore::TodayBytes(s_.runtime->clock().Now()), "todayBytes");
}

}  // namespace quarl::app
