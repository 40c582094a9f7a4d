// A model on this thread's io_context with virtual time, a fake controller
// (with a /traffic stream the test feeds), a fake engine and a fake tunnel
// whose provider messages answer what the test says.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "app/model/app_state.h"
#include "app/services/applog.h"
#include "app/services/stats_reader.h"
#include "app/services/testing/helpers.h"
#include "app/services/testing/http_server.h"
#include "proxycore/common/net/testing.h"

namespace quarl::app::live_testing {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Request {
  std::string method, target, body;
};

// A loopback controller on its own thread. Answers by "METHOD target";
// /version 200, PUT /proxies/... and PATCH /configs 204 unless told
// otherwise; GET /traffic streams what PushTraffic sends (chunked) until
// EndTraffic.
class FakeController final : public testing::LoopbackHttpServer {
 public:
  ~FakeController() override { Stop(); }

  void Answer(const std::string& key, int status, std::string body) {
    std::lock_guard l(mu_);
    answers_[key] = {status, std::move(body)};
  }
  // Runs on the server's thread with each PATCH /configs body, before the answer.
  void OnPatch(std::function<void(const Json&)> f) {
    std::lock_guard l(mu_);
    on_patch_ = std::move(f);
  }
  std::vector<Request> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  size_t Count(const std::string& method, const std::string& target) {
    std::lock_guard l(mu_);
    return std::count_if(requests_.begin(), requests_.end(),
                         [&](const Request& r) { return r.method == method && r.target == target; });
  }
  void PushTraffic(int64_t up, int64_t down) {
    std::string line = R"({"up":)" + std::to_string(up) + R"(,"down":)" + std::to_string(down) + "}\n";
    std::ostringstream chunk;
    chunk << std::hex << line.size() << "\r\n" << line << "\r\n";
    Broadcast(chunk.str(), false);
  }
  void EndTraffic() { Broadcast("0\r\n\r\n", true); }
  int traffic_opened() const { return opened_.load(); }
  int traffic_open() const { return open_.load(); }

 private:
  void Broadcast(std::string data, bool end) {
    asio::post(io_, [this, data = std::move(data), end] {
      for (auto& s : streams_) {
        auto buf = std::make_shared<std::string>(data);
        asio::async_write(*s, asio::buffer(*buf), [s, buf, end](boost::system::error_code, size_t) {
          boost::system::error_code ec;
          if (end) s->shutdown(tcp::socket::shutdown_send, ec);
        });
      }
      if (end) streams_.clear();
    });
  }
  asio::awaitable<void> Stream(std::shared_ptr<tcp::socket> s) {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    co_await asio::async_write(*s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    streams_.push_back(s);
    ++opened_;
    ++open_;
    // Until the client goes away.
    char byte;
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    streams_.erase(std::remove(streams_.begin(), streams_.end(), s), streams_.end());
    --open_;
  }
  asio::awaitable<void> Handle(std::shared_ptr<tcp::socket> s) override {
    auto request = co_await ReadRequest(*s);
    if (!request) co_return;
    std::string method = request->method, target = request->target, body = request->body;
    std::pair<int, std::string> answer{404, R"({"message":"Resource not found"})"};
    std::function<void(const Json&)> on_patch;
    {
      std::lock_guard l(mu_);
      requests_.push_back({method, target, body});
      if (auto it = answers_.find(method + " " + target); it != answers_.end()) {
        answer = it->second;
      } else if (target == "/traffic") {
        answer = {0, ""};
      } else if (target == "/version") {
        answer = {200, R"({"version":"fake"})"};
      } else if ((method == "PUT" && target.rfind("/proxies/", 0) == 0) || (method == "PATCH" && target == "/configs")) {
        answer = {204, ""};
      }
      if (method == "PATCH") on_patch = on_patch_;
    }
    if (answer.first == 0) {
      co_await Stream(s);
      co_return;
    }
    if (on_patch) {
      if (auto j = ParseJson(body)) on_patch(*j);
    }
    co_await Send(s, answer.first, answer.second);
  }

  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::function<void(const Json&)> on_patch_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<tcp::socket>> streams_;  // server thread only
  std::atomic<int> opened_{0}, open_{0};
};

// Provider messages: recorded, answered from `replies` ("" otherwise), and
// shown to `on_message` first.
class FakeTunnel final : public Tunnel {
 public:
  asio::awaitable<std::optional<VpnStatus>> LoadManager() override { co_return std::nullopt; }
  asio::awaitable<void> RemoveConfiguration() override { co_return; }
  void StopTunnel() override {}
  asio::awaitable<std::string> SendMessage(std::string message) override {
    messages.push_back(message);
    if (on_message) on_message(message);
    auto it = replies.find(message);
    co_return it == replies.end() ? std::string() : it->second;
  }
  // Starts: recorded and answered with `start_result`.
  asio::awaitable<std::expected<void, TunnelStartFailure>> StartTunnel(std::string config, std::string selection,
                                                                       std::vector<std::string> routes) override {
    starts.push_back({config, selection, routes});
    co_return start_result;
  }
  void CancelApprovalWait() override { ++approval_cancels; }
  // The reload form: the config with a "tun" marker, or `reload_error`.
  std::expected<std::string, std::string> ReloadForm(std::string config) const override {
    if (reload_error) return std::unexpected(*reload_error);
    auto j = ParseJson(config);
    if (!j) return std::unexpected(std::string("not JSON"));
    (*j)["tun"] = {{"enable", true}};
    return JsonString(*j);
  }
  asio::awaitable<std::optional<std::string>> LastDisconnectError() override { co_return last_error; }
  void ObserveStatus(std::function<void(VpnStatus)> f) override { status_observer = std::move(f); }
  void ObserveMessage(std::function<void(const std::optional<std::string>&)> f) override {
    message_observer = std::move(f);
  }
  // What the helper would report.
  void Publish(VpnStatus s) {
    if (status_observer) status_observer(s);
  }
  struct Start {
    std::string config, selection;
    std::vector<std::string> routes;
  };
  std::vector<std::string> messages;
  std::map<std::string, std::string> replies;
  std::function<void(const std::string&)> on_message;
  std::vector<Start> starts;
  std::expected<void, TunnelStartFailure> start_result;
  std::optional<std::string> last_error;
  std::optional<std::string> reload_error;
  std::function<void(VpnStatus)> status_observer;
  std::function<void(const std::optional<std::string>&)> message_observer;
  int approval_cancels = 0;
};

// Sets up every core at once; patchConfig answers one proxy per profile line.
class FakeEngine final : public CoreEngine {
 public:
  asio::awaitable<std::string> QuickSetup(std::string, std::string) override { co_return std::string(); }
  asio::awaitable<std::string> Shutdown() override { co_return std::string(R"({"data":true})"); }
  void StopProxyProviders() override {}
  // One socks5 proxy per profile line; the fake-IP range option as the dns section's.
  std::expected<std::string, std::string> PatchConfig(const std::string& profile, const std::string& options) override {
    ++builds;
    Json proxies = Json::array();
    std::istringstream in(profile);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) proxies.push_back(Json{{"name", line}, {"type", "socks5"}, {"server", "s." + line}});
    }
    Json out{{"proxies", proxies}};
    if (auto o = ParseJson(options); o && o->contains("fake-ip-range")) {
      out["dns"] = {{"fake-ip-range", (*o)["fake-ip-range"]}};
    }
    return JsonString(out);
  }
  std::optional<std::string> ValidateRule(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  int builds = 0;
};

class LiveModelTest : public ::testing::Test {
 protected:
  LiveModelTest()
      : config_env_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
        data_env_("XDG_DATA_HOME", (dir_.path() / "data").string()),
        cache_env_("XDG_CACHE_HOME", (dir_.path() / "cache").string()),
        bus_env_("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()),
        clock_(std::make_shared<VirtualClock>()),
        rt_(io_.get_executor(), clock_),
        settings_(Settings::DefaultPath()),
        keychain_("org.kelo.live-test"),
        device_(keychain_, "linux", "1.0.1"),
        http_(rt_),
        route_(rt_, http_, settings_, "https://127.0.0.1:" + std::to_string(net::testing::FreeLoopbackPort()),
               "Kelo/v1"),
        panel_(rt_, http_, route_, settings_, device_,
               PanelOptions{.app_version = "1.0.1"}),
        controller_(rt_, http_) {}

  ~LiveModelTest() override {
    // The model is gone; let its cancelled loops, their last sleeps and its
    // requests end before the services go.
    clock_->Advance(std::chrono::hours(1));
    for (int i = 0; i < 2000; ++i) {
      io_.restart();
      io_.run_for(5ms);
      if (io_.stopped()) break;
    }
  }

  std::unique_ptr<AppState> Make() {
    BuildSettings b;
    b.offline_controller_port = ctl_.port();
    b.tunnel_controller_port = ctl_.port();
    b.delay_test_url = "http://127.0.0.1:1/generate_204";
    ModelServices s{&rt_, &settings_, &keychain_, &device_, &route_, &panel_, &controller_, &engine_, &tunnel_,
                    default_range_in_use_};
    return std::make_unique<AppState>(s, b);
  }

  // A model whose offline core answers on the fake controller (coreReady).
  std::unique_ptr<AppState> MakeReady() {
    keychain_.Save("session", EncodeSession(Session{
                                  "a@b.example", "tok", "http://127.0.0.1:" + std::to_string(ctl_.port()) + "/sub"}));
    std::filesystem::create_directories(ContainerDirectory());
    std::ofstream(ContainerDirectory() / "profile.yaml") << "a\n";
    auto app = Make();
    Await(app->RestoreSession());
    Await(app->WaitProfileFetch());
    Await(app->WaitDeviceTrust());
    EXPECT_TRUE(app->coreReady()) << app->error().value_or("");
    return app;
  }

  // Runs the main executor here until `done` holds (false after `limit`).
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.restart();
      io_.run_for(1ms);
    }
    return true;
  }

  template <typename T>
  T Await(asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, std::move(task), [out](std::exception_ptr, T v) { out->emplace(std::move(v)); });
    EXPECT_TRUE(RunUntil([&] { return out->has_value(); })) << "task did not end";
    return out->has_value() ? std::move(**out) : T{};
  }
  void Await(asio::awaitable<void> task) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io_, std::move(task), [done](std::exception_ptr) { *done = true; });
    EXPECT_TRUE(RunUntil([&] { return *done; })) << "task did not end";
  }

  size_t Sleeping(Clock::Duration d) {
    auto p = clock_->Pending();
    return std::count(p.begin(), p.end(), d);
  }
  // Waits for a sleep of `d` to begin, then lets it run out.
  bool Elapse(Clock::Duration d) {
    if (!RunUntil([&] { return Sleeping(d) > 0; })) return false;
    clock_->Advance(d);
    return true;
  }

  static std::string DayFile(const std::string& date, int64_t u, int64_t d) {
    Json hours = Json::array();
    for (int h = 0; h < 24; ++h) {
      hours.push_back(Json{{"u", h == 3 ? u : 0}, {"d", h == 3 ? d : 0}, {"pu", 0}, {"pd", 0}});
    }
    return JsonString(Json{{"date", date}, {"hours", hours}, {"net", Json::object()}, {"conns", 1},
                           {"rejects", 0}, {"domains", Json::array()}, {"apps", Json::array()}, {"updated", 1}});
  }
  std::string Today() { return TrafficStatsStore::StatsDayKey(clock_->Now()); }

  testing::TempDir dir_;
  testing::ScopedEnv config_env_, data_env_, cache_env_, bus_env_;
  asio::io_context io_;
  std::shared_ptr<VirtualClock> clock_;
  Runtime rt_;
  Settings settings_;
  Keychain keychain_;
  DeviceIdentity device_;
  HttpClient http_;
  ApiRoute route_;
  PanelClient panel_;
  ControllerClient controller_;
  FakeController ctl_;
  FakeEngine engine_;
  FakeTunnel tunnel_;
  // The fake-IP conflict check (empty: the machine's own).
  std::function<bool()> default_range_in_use_;
};

}  // namespace quarl::app::live_testing
