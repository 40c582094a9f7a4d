// The model's setting actions (local proxy port, secure DNS, LAN access,
// fake-IP range, language, keeping records) and its statistics commands.
#include "app/model/settings_actions.h"

#include <algorithm>
#include <set>

#include "app/model/app_state.h"
#include "app/services/applog.h"
#include "app/services/bypass.h"
#include "app/services/fakeip.h"
#include "app/services/probe.h"
#include "app/services/shell_text.h"
#include "app/services/stats_reader.h"

namespace quarl::app {

namespace {

constexpr std::chrono::milliseconds kPortSettle{300};

uint32_t Mask(int length) { return length <= 0 ? 0 : ~uint32_t(0) << (32 - length); }

}  // namespace

std::optional<std::map<std::string, std::string>> ParseStatsExport(std::string_view reply) {
  auto j = ParseJson(reply);
  if (!j || !j->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [name, text] : j->items()) {
    if (!text.is_string()) return std::nullopt;
    out[name] = text.get<std::string>();
  }
  return out;
}

bool IsStatsFileName(std::string_view name) {
  return name.ends_with(".json") && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void WriteStatsExport(const fs::path& dir, const std::map<std::string, std::string>& files, bool all) {
  if (all && !files.empty()) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.ends_with(".json") && !files.count(name)) stale.push_back(it->path());
    }
    for (const auto& p : stale) {
      std::error_code rm;
      fs::remove(p, rm);
    }
  }
  for (const auto& [name, text] : files) {
    if (IsStatsFileName(name)) WritePrivateFile(dir / name, text);
  }
}

std::optional<std::string> FakeIPRangeOverlap(std::string_view range, const std::vector<std::string>& bypass) {
  auto ours = ParseCIDR(range);
  if (!ours) return std::nullopt;
  for (const auto& entry : bypass) {
    std::string cidr = entry.find('/') == std::string::npos ? entry + "/32" : entry;
    auto theirs = ParseCIDR(cidr);
    if (!theirs) continue;
    uint32_t mask = Mask(std::min(ours->second, theirs->second));
    if ((ours->first & mask) == (theirs->first & mask)) return entry;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- settings

void AppState::RestoreLocalProxyPort(int port) {
  Set(local_proxy_port_, port, "localProxyPort");
  s_.settings->Set("localProxyPort", port);
  ScheduleTunnelFilesWrite();
}

asio::awaitable<std::optional<std::string>> AppState::SetLocalProxyPort(int port) {
  if (port < 1024 || port > 65535 || port == 9688 || port == 9788) {
    co_return Text("Invalid port, use 1024–65535", "端口无效，请填 1024–65535");
  }
  int old = local_proxy_port_;
  Set(local_proxy_port_, port, "localProxyPort");
  s_.settings->Set("localProxyPort", port);
  ScheduleTunnelFilesWrite();
  if (status_ != VpnStatus::kConnected || !core_ready_ || port == old) co_return std::nullopt;

  auto alive = alive_;
  const std::string unavailable =
      Text("Port unavailable (maybe in use); reverted", "端口不可用，可能已被其他程序占用，已改回原端口");
  // Another program accepting there would also answer the check made after
  // the change, and the core's failed listener would pass for working.
  bool taken = co_await IsListening(*s_.runtime, port);
  if (!*alive) co_return std::nullopt;
  if (taken) {
    if (local_proxy_port_ == port) RestoreLocalProxyPort(old);
    AppLog("local proxy port " + std::to_string(port) + " in use, kept " + std::to_string(old));
    co_return unavailable;
  }
  auto patched = co_await s_.controller->PatchMixedPort(port);
  if (!*alive) co_return std::nullopt;
  if (!patched) {
    if (local_proxy_port_ == port) RestoreLocalProxyPort(old);
    co_return Text("Couldn't change the port, disconnect and try again", "修改端口失败，请断开后重试");
  }
  co_await s_.runtime->clock().SleepFor(kPortSettle);
  if (!*alive) co_return std::nullopt;
  bool listening = co_await IsListening(*s_.runtime, port);
  if (!*alive) co_return std::nullopt;
  if (listening) {
    AppLog("local proxy port -> " + std::to_string(port));
    co_return std::nullopt;
  }
  if (local_proxy_port_ == port) RestoreLocalProxyPort(old);
  co_await s_.controller->PatchMixedPort(old);
  if (!*alive) co_return std::nullopt;
  AppLog("local proxy port " + std::to_string(port) + " not listening, reverted to " + std::to_string(old));
  co_return unavailable;
}

asio::awaitable<void> AppState::SetSecureDNS(bool on) {
  Set(secure_dns_, on, "secureDNS");
  s_.settings->Set("secureDNS", on);
  co_await ApplyConfigChange();
}

asio::awaitable<void> AppState::SetAllowLAN(bool on) {
  Set(allow_lan_, on, "allowLAN");
  s_.settings->Set("allowLAN", on);
  ScheduleTunnelFilesWrite();
  if (core_ready_) co_await s_.controller->PatchAllowLan(on);
}

asio::awaitable<std::optional<std::string>> AppState::SetFakeIPRange(std::string text) {
  std::string value;
  if (!text.empty()) {
    auto range = NormalizedFakeIPRange(text);
    if (!range) {
      co_return Text("Invalid range: use a range inside 198.18.0.0/15 with a /15 to /20 prefix.",
                     "网段无效：请填 198.18.0.0/15 以内的网段，前缀 /15 到 /20。");
    }
    if (auto entry = FakeIPRangeOverlap(*range, BypassRoutes(bypass_lan_, custom_bypass_))) {
      co_return BypassOverlapMessage(*entry, language_ != "en");
    }
    value = *range;
  }
  if (value == fake_ip_range_setting_) co_return std::nullopt;
  Set(fake_ip_range_setting_, value, "fakeIPRangeSetting");
  s_.settings->Set("fakeIPRange", value);
  co_await ApplyConfigChange();
  co_return std::nullopt;
}

void AppState::SetLanguage(std::string language) {
  s_.settings->Set("lang", language);
  Set(language_, std::move(language), "language");
}

void AppState::SetCloseOnSwitch(bool on) {
  Set(close_on_switch_, on, "closeOnSwitch");
  s_.settings->Set("closeOnSwitch", on);
}

void AppState::SetShowTags(bool on) {
  Set(show_tags_, on, "showTags");
  s_.settings->Set("showTags", on);
}

asio::awaitable<std::optional<std::string>> AppState::CheckLandingYaml(std::string yaml) {
  co_return co_await s_.engine->CheckProxy(std::move(yaml));
}

void AppState::SetBypassLAN(bool on) {
  Set(bypass_lan_, on, "bypassLAN");
  s_.settings->Set("bypassLAN", on);
  ScheduleTunnelFilesWrite();
}

void AppState::SetCustomBypass(std::string text) {
  s_.settings->Set("customBypass", text);
  Set(custom_bypass_, std::move(text), "customBypass");
  ScheduleTunnelFilesWrite();
}

std::string AppState::CustomBypassHint() const {
  return Text("One IP, IP range or internal domain per line. Takes effect after reconnecting.",
              "每行一个 IP、IP 段或内部域名。重新连接后生效。");
}

asio::awaitable<void> AppState::SetKeepRecords(bool on) {
  if (on == keep_records_) co_return;
  auto alive = alive_;
  Set(keep_records_, on, "keepRecords");
  SetRecordsMarker(on);
  if (on) {
    TrafficStatsStore::EnsureStatsDirectory();
    if (isTunnelActive()) co_await s_.tunnel->SendMessage("records-on");
  } else if (isTunnelActive()) {
    // The tunnel's whole history comes out before it stops keeping it.
    co_await SyncStatsFromTunnel(true);
    if (!*alive) co_return;
    if (isTunnelActive()) co_await s_.tunnel->SendMessage("records-off");
  }
  if (!*alive) co_return;
  ScheduleTunnelFilesWrite();
  if (status_ == VpnStatus::kConnected) co_await ApplyConfigChange();
  if (!*alive) co_return;
  RefreshTodayBytes();
}

// ---------------------------------------------------------------- statistics

asio::awaitable<void> AppState::SyncStatsFromTunnel(bool all) {
  auto alive = alive_;
  std::string message = all ? "stats-export" : "stats-export:today";
  std::string reply = co_await s_.tunnel->SendMessage(message);
  if (!*alive) co_return;
  auto files = ParseStatsExport(reply);
  if (!files) co_return;
  TrafficStatsStore::EnsureStatsDirectory();
  WriteStatsExport(TrafficStatsStore::Directory(), *files, all);
}

asio::awaitable<void> AppState::RefreshStats(bool today_only) {
  if (status_ == VpnStatus::kConnected && keep_records_) {
    auto alive = alive_;
    co_await SyncStatsFromTunnel(!today_only);
    if (!*alive) co_return;
  }
  RefreshTodayBytes();
}

void AppState::SetResetFlags() {
  s_.settings->Set("statsResetPending", true);
  s_.settings->Set("logResetPending", true);
}

asio::awaitable<void> AppState::ResetStats() {
  TrafficStatsStore::ClearStats();
  ClearLogFiles();
  if (isTunnelActive()) {
    auto alive = alive_;
    std::string reply = co_await s_.tunnel->SendMessage("stats-reset");
    if (!*alive) co_return;
    if (reply != "ok") SetResetFlags();
  } else {
    SetResetFlags();
  }
  RefreshTodayBytes();
}

asio::awaitable<void> AppState::PurgeStats() {
  if (isTunnelActive()) {
    auto alive = alive_;
    std::string reply = co_await s_.tunnel->SendMessage("stats-purge");
    if (!*alive) co_return;
    TrafficStatsStore::ClearStats();
    ClearLogFiles();
    if (reply != "ok") SetResetFlags();
  } else {
    TrafficStatsStore::ClearStats();
    ClearLogFiles();
    SetResetFlags();
  }
  RefreshTodayBytes();
}

}  // namespace quarl::app
