// The tunnel's core: libquarl.so in the helper's own process, its home and
// statistics in the helper's per-user folder. Nothing here opens a path in a
// user's home: every input comes in the start request.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/services/core_bridge.h"
#include "app/tunneld/daemon.h"
#include "app/tunneld/runner.h"
#include "app/tunneld/tunnel_config.h"
#include "core/quarl.h"

namespace quarl::tunneld {
namespace fs = std::filesystem;

std::string UserStateDir(const std::string& state_dir, uid_t uid) {
  return (fs::path(state_dir) / ("user-" + std::to_string(uid))).string();
}

namespace {

bool MakePrivateDir(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
  return ::chmod(p.c_str(), 0700) == 0;
}

bool WriteRootFile(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  tmp += ".tmp";
  std::error_code ec;
  fs::remove(tmp, ec);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  ::chmod(tmp.c_str(), 0600);
  fs::rename(tmp, p, ec);
  return !ec;
}

class CoreRunner final : public TunnelRunner {
 public:
  explicit CoreRunner(std::string state_dir) : state_dir_(std::move(state_dir)) {
    quarl::app::core::InstallCoreCallbacks();
  }

  asio::awaitable<std::string> Start(uid_t uid, std::map<std::string, std::string> options) override {
    auto opt = [&](const char* key) -> std::optional<std::string> {
      auto it = options.find(key);
      if (it == options.end()) return std::nullopt;
      return it->second;
    };
    auto config = opt("config");
    if (!config) co_return std::string("the start request holds no configuration");
    auto prepared = PrepareTunnelConfig(*config, opt("excludedRoutes"));
    if (!prepared) co_return prepared.error();
    user_dir_ = UserStateDir(state_dir_, uid);
    fs::path home = user_dir_ / "core";
    if (!MakePrivateDir(user_dir_) || !MakePrivateDir(home) || !MakePrivateDir(stats_dir())) {
      co_return std::string("cannot prepare the tunnel's folder");
    }
    if (!WriteRootFile(home / "config.yaml", *prepared)) co_return std::string("cannot write the tunnel's configuration");
    if (opt("logReset") == "1") {
      std::error_code ec;
      fs::remove(user_dir_ / "tunnel.log", ec);
    }
    std::string init = nlohmann::json{{"home-dir", home.string()}, {"version", 0}}.dump();
    std::string answer = co_await quarl::app::core::QuickSetup(init, SelectedMapText(opt("selection")));
    if (!answer.empty()) {
      co_await quarl::app::core::InvokeCoreAction("shutdown", quarl::app::Json());
      co_return answer;
    }
    if (opt("records") == "1") StartRecords();
    if (opt("statsReset") == "1") resetTrafficStats();
    co_return std::string();
  }

  asio::awaitable<void> Stop() override {
    if (records_) {
      flushTrafficStats();
      stopTrafficStats();
      records_ = false;
    }
    co_await quarl::app::core::InvokeCoreAction("shutdown", quarl::app::Json());
  }

  asio::awaitable<std::string> Message(std::string text) override {
    if (text == "records-on") {
      StartRecords();
      co_return std::string();
    }
    if (text == "records-off") {
      if (records_) {
        flushTrafficStats();
        stopTrafficStats();
      }
      records_ = false;
      co_return std::string();
    }
    if (text == "stats-reset") {
      resetTrafficStats();
      co_return std::string("ok");
    }
    if (text == "stats-purge") {
      resetTrafficStats();
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(stats_dir(), ec)) {
        if (e.path().extension() == ".json") fs::remove(e.path(), ec);
      }
      co_return std::string("ok");
    }
    if (text == "stats-export" || text == "stats-export:today") co_return Export(text != "stats-export");
    co_return std::string();
  }

 private:
  fs::path stats_dir() const { return user_dir_ / "stats"; }

  void StartRecords() {
    if (records_) return;
    startTrafficStats(stats_dir().c_str());
    records_ = true;
  }

  std::string Export(bool today_only) {
    if (records_) flushTrafficStats();
    nlohmann::json out = nlohmann::json::object();
    std::string today;
    if (today_only) {
      char buf[16];
      time_t now = time(nullptr);
      tm local{};
      localtime_r(&now, &local);
      strftime(buf, sizeof buf, "%Y-%m-%d", &local);
      today = std::string(buf) + ".json";
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(stats_dir(), ec)) {
      std::string name = e.path().filename().string();
      if (e.path().extension() != ".json" || (today_only && name != today)) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out[name] = text;
    }
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  std::string state_dir_;
  fs::path user_dir_;
  bool records_ = false;
};

}  // namespace

std::unique_ptr<TunnelRunner> MakeCoreRunner(std::string state_dir) {
  return std::make_unique<CoreRunner>(std::move(state_dir));
}

}  // namespace quarl::tunneld
