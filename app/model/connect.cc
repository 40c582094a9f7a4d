// The main road: connect, the tunnel's status, the connected set-up, and the
// return to the offline core when the tunnel goes down.
#include <cctype>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/model/app_state.h"
#include "app/services/applog.h"
#include "app/services/bypass.h"
#include "app/services/shell_text.h"
#include "app/services/stats_reader.h"

namespace quarl::app {

namespace {

constexpr int kProbeAttempts = 75;

std::string ReadFileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string SelectionText(const std::map<std::string, std::string>& selections) {
  Json j = Json::object();
  for (const auto& [k, v] : selections) j[k] = v;
  return JsonString(j);
}

}  // namespace

void AppState::InstallTunnelObservers() {
  auto alive = alive_;
  auto main = s_.runtime->main_executor();
  // The first delivery is the current value, like every later change.
  TunnelStatusChanged(s_.tunnel->CurrentStatus());
  Set(extension_message_, s_.tunnel->CurrentMessage(), "extensionMessage");
  s_.tunnel->ObserveStatus([this, alive, main](VpnStatus st) {
    asio::post(main, [this, alive, st] {
      if (*alive && st != status_) TunnelStatusChanged(st);
    });
  });
  s_.tunnel->ObserveMessage([this, alive, main](const std::optional<std::string>& m) {
    asio::post(main, [this, alive, m] {
      if (*alive) Set(extension_message_, m, "extensionMessage");
    });
  });
}

void AppState::TunnelStatusChanged(VpnStatus st) {
  SetStatus(st);
  switch (st) {
    case VpnStatus::kInvalid:
    case VpnStatus::kDisconnected:
      TunnelDidStop();
      break;
    case VpnStatus::kConnected:
      asio::co_spawn(s_.runtime->main_executor(), RunConnectedSetup(), asio::detached);
      break;
    default:
      break;
  }
}

asio::awaitable<void> AppState::RunConnectedSetup() {
  if (connected_setup_) co_return;
  connected_setup_ = true;
  auto alive = alive_;
  co_await StopOfflineCore(false);
  if (!*alive) co_return;
  if (auto secret = s_.settings->PersistentRandomSecret("controllerSecret", 32)) {
    s_.controller->SetController(build_.tunnel_controller_port, *secret);
  }
  if (ProxyServerHosts::Shared().Copy().empty()) {
    if (auto j = ParseJson(ReadFileText(CoreDirectory() / "config.yaml")); j && j->is_object()) {
      std::set<std::string> hosts;
      if (const Json* proxies = Find(*j, "proxies"); proxies && proxies->is_array()) {
        for (const auto& p : *proxies) {
          if (!p.is_object()) continue;
          if (auto server = TextAt(p, "server")) {
            std::string host = *server;
            for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            hosts.insert(std::move(host));
          }
        }
      }
      ProxyServerHosts::Shared().Replace(std::move(hosts));
    }
  }
  for (int attempt = 1;; ++attempt) {
    auto probe = co_await s_.controller->Request("GET", "/version");
    if (!*alive) co_return;
    if (probe) break;
    co_await s_.runtime->clock().SleepFor(std::chrono::milliseconds(200));
    if (!*alive) co_return;
    if (status_ != VpnStatus::kConnected) {
      connected_setup_ = false;
      co_return;
    }
    if (attempt >= kProbeAttempts) {
      Set(core_ready_, false, "coreReady");
      AppLog("controller not responding after connect");
      Set(error_, std::optional<std::string>(Text("The core is not responding. Disconnect and try again.",
                                                  "核心未响应，请断开后重试。")),
          "error");
      StartPolling();
      co_return;
    }
  }
  Set(core_ready_, true, "coreReady");
  co_await s_.controller->PatchMode(mode_);
  if (!*alive) co_return;
  co_await RefreshGroups();
  if (!*alive) co_return;
  StartPolling();
  if (pending_reload_) {
    pending_reload_ = false;
    co_await ApplyConfigChange();
  }
}

void AppState::TunnelDidStop() {
  connected_setup_ = false;
  StopPolling();
  ClearLiveFigures();
  if (!offline_running_) {
    Set(core_ready_, false, "coreReady");
    Set(groups_, std::vector<ProxyGroup>{}, "groups");
  }
  bool stopped_by_user = user_stopped_;
  if (status_ == VpnStatus::kDisconnected || status_ == VpnStatus::kInvalid) user_stopped_ = false;
  auto alive = alive_;
  if (!stopped_by_user && status_ == VpnStatus::kDisconnected) {
    asio::co_spawn(
        s_.runtime->main_executor(),
        [this, alive]() -> asio::awaitable<void> {
          if (!*alive) co_return;
          auto reason = co_await s_.tunnel->LastDisconnectError();
          if (!*alive || !reason) co_return;
          std::string redacted = RedactForLog(*reason);
          AppLog("disconnected: " + redacted);
          Set(error_, std::optional<std::string>(DisconnectedMessage(redacted, language_ != "en")), "error");
        },
        asio::detached);
  }
  asio::co_spawn(
      s_.runtime->main_executor(),
      [this, alive]() -> asio::awaitable<void> {
        if (*alive) co_await EnsureOfflineCore();
      },
      asio::detached);
}

asio::awaitable<void> AppState::Connect() {
  if (!session_) co_return;
  auto alive = alive_;
  Set(busy_, true, "busy");
  Set(error_, std::optional<std::string>(), "error");
  TrafficStatsStore::EnsureStatsDirectory();
  std::string failure;
  bool cancelled = false;
  std::optional<ApiError> expired;
  std::string profile;
  if (profile_text_) {
    auto now = s_.runtime->clock().Now();
    if (!profile_fetched_at_ || now - *profile_fetched_at_ > std::chrono::seconds(600)) ScheduleProfileFetch();
    profile = *profile_text_;
  } else {
    auto fetched = co_await FetchSubscription(*session_);
    if (!*alive) co_return;
    if (fetched) {
      profile = std::move(*fetched);
    } else if (IsSessionExpiry(fetched.error())) {
      expired = std::get<ApiError>(fetched.error());
    } else if (auto* u = std::get_if<UrlError>(&fetched.error()); u && u->code == UrlCode::kCancelled) {
      cancelled = true;
    } else {
      failure = DescribeServiceError(fetched.error());
    }
  }
  if (failure.empty() && !cancelled && !expired) {
    auto config = BuildCoreConfig(profile, false);
    if (!config) {
      failure = config.error();
    } else {
      std::string selection = SelectionText(CoreSelections());
      co_await StopOfflineCore(false);
      if (!*alive) co_return;
      auto routes = BypassRoutes(bypass_lan_, custom_bypass_);
      auto started = co_await s_.tunnel->StartTunnel(*config, selection, routes);
      if (!*alive) co_return;
      if (!started) {
        if (started.error().cancelled) cancelled = true;
        else failure = started.error().description;
      }
    }
  }
  Set(busy_, false, "busy");
  if (expired) {
    co_await SessionExpired(*expired);
    co_return;
  }
  if (!failure.empty()) Set(error_, std::optional<std::string>(RedactForLog(failure)), "error");
  if (cancelled || !failure.empty()) co_await EnsureOfflineCore();
}

asio::awaitable<void> AppState::SetConnected(bool on) {
  if (on) {
    if (status_ != VpnStatus::kConnected) co_await Connect();
    co_return;
  }
  if (needsApproval()) {
    s_.tunnel->CancelApprovalWait();
    co_return;
  }
  if (status_ == VpnStatus::kConnected) {
    user_stopped_ = true;
    s_.tunnel->StopTunnel();
    TunnelDidStop();
  }
}

}  // namespace quarl::app
