#include "app/model/tunnel_files.h"


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/model/app_state.h"
#include "app/services/applog.h"
#include "app/services/bypass.h"
#include "app/services/text.h"

namespace quarl::app {

namespace {

constexpr std::chrono::milliseconds kTunnelFilesDelay{1000};

}  // namespace

std::string SelectedJsonText(const std::map<std::string, std::string>& selections) {
  Json j = Json::object();
  for (auto& [group, member] : selections) j[group] = member;
  return JsonString(j);
}

std::string ExcludedRoutesJsonText(const std::vector<std::string>& routes) {
  Json j = Json::array();
  for (auto& r : routes) j.push_back(r);
  return JsonString(j);
}

bool WriteTunnelFileSet(const fs::path& dir, const std::string& config,
                        const std::map<std::string, std::string>& selections,
                        const std::vector<std::string>& excluded_routes) {
  bool ok = WritePrivateFile(dir / "config.yaml", config);
  ok = WritePrivateFile(dir / "selected.json", SelectedJsonText(selections)) && ok;
  ok = WritePrivateFile(dir / "excluded-routes.json", ExcludedRoutesJsonText(excluded_routes)) && ok;
  return ok;
}

// ---------------------------------------------------------------- the model's writer

void AppState::ScheduleTunnelFilesWrite() {
  // A newer call supersedes the pending task: it finds its generation stale
  // when it wakes, so a burst of calls writes once, 1 s after the last.
  uint64_t generation = ++tunnel_files_generation_;
  asio::co_spawn(s_.runtime->main_executor(), TunnelFilesTask(generation), asio::detached);
}

void AppState::CancelTunnelFilesWrite() { ++tunnel_files_generation_; }

asio::awaitable<void> AppState::TunnelFilesTask(uint64_t generation) {
  std::weak_ptr<bool> weak = alive_;
  Clock& clock = s_.runtime->clock();
  co_await clock.SleepFor(kTunnelFilesDelay);
  auto alive = weak.lock();
  if (!alive || !*alive || generation != tunnel_files_generation_) co_return;
  WriteTunnelFiles();
}

void AppState::WriteTunnelFiles() {
  if (isTunnelActive() || busy_ || !session_) return;
  fs::path dir = CoreDirectory();
  std::error_code ec;
  // Only files a tunnel start has written are refreshed.
  if (!fs::exists(dir / "config.yaml", ec)) return;
  std::optional<std::string> profile = profile_text_;
  if (!profile) profile = ReadFileBytes(ContainerDirectory() / "profile.yaml");
  if (!profile) return;
  auto config = BuildCoreConfig(*profile, false);
  if (!config) return;
  WriteTunnelFileSet(dir, *config, CoreSelections(), BypassRoutes(bypass_lan_, custom_bypass_));
}

}  // namespace quarl::app
