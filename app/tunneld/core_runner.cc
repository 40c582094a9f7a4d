// The tunnel's core: libquarl.so in the helper's own process, its home and
// statistics in the helper's per-user folder. Nothing here opens a path in a
// user's home: every input comes in the start request.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/services/core_bridge.h"
#include "app/tunneld/daemon.h"
#include "app/tunneld/guard.h"
#include "app/tunneld/link_dns.h"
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
  CoreRunner(std::string state_dir, std::string resource_dir)
      : state_dir_(std::move(state_dir)), resource_dir_(std::move(resource_dir)), guard_(Guard::Start()) {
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
    InstallGeoIP(home);
    std::string init = nlohmann::json{{"home-dir", home.string()}, {"version", 0}}.dump();
    auto links_before = TunLinkNames();
    // Told before the core makes its rules: a helper killed from here on
    // still has them removed.
    if (guard_) guard_->TunnelUp(0);
    std::string answer = co_await quarl::app::core::QuickSetup(init, SelectedMapText(opt("selection")));
    if (!answer.empty()) {
      co_await ShutDownCore(FindNewTunLink(links_before));
      if (guard_) guard_->TunnelDown();
      co_return answer;
    }
    tun_ = FindNewTunLink(links_before);
    SetLinkDns();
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
    if (dns_link_ > 0) {
      RevertLinkDns(dns_link_);
      Log("resolved: the tunnel's link DNS reverted");
      dns_link_ = 0;
    }
    co_await ShutDownCore(tun_);
    tun_.reset();
    if (guard_) guard_->TunnelDown();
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

  // resolved, where it runs, sends every name to the tunnel's link.
  void SetLinkDns() {
    if (!tun_) return;
    if (SetTunnelLinkDns(tun_->index, tun_->dns)) {
      dns_link_ = tun_->index;
      Log("resolved: every domain goes to " + tun_->name);
    }
    if (guard_) guard_->TunnelUp(dns_link_);
  }

  // Stops the core and waits until its TUN device `tun` and its rules are
  // gone: "disconnected" is told only then. A reload that was still being
  // applied can bring the TUN inbound back after the shutdown; it is shut
  // down once more, and rules left after that are removed here.
  static asio::awaitable<void> ShutDownCore(std::optional<TunLink> tun) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      co_await quarl::app::core::InvokeCoreAction("shutdown", quarl::app::Json());
      if (co_await AwaitTunnelGone(tun)) co_return;
      Log("the core's TUN device outlived its shutdown");
    }
    Log("removing the rules the core left behind");
    UndoTunnel(0);
  }

  // True once the device and the rules are gone, false after 3 s.
  static asio::awaitable<bool> AwaitTunnelGone(const std::optional<TunLink>& tun) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 150; ++i) {
      if ((!tun || !TunLinkNames().contains(tun->name)) && !TunnelRulesLeft()) co_return true;
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return false;
  }

  // The core's rules may name countries: it reads the database shipped with
  // the application rather than downloading one as root.
  void InstallGeoIP(const fs::path& home) {
    if (resource_dir_.empty()) return;
    fs::path src = fs::path(resource_dir_) / "geoip.velldb", dest = home / "geoip.velldb";
    std::error_code ec;
    if (!fs::is_regular_file(src, ec)) return;
    auto src_size = fs::file_size(src, ec);
    if (!ec && fs::exists(dest) && fs::file_size(dest, ec) == src_size && !ec &&
        fs::last_write_time(dest, ec) >= fs::last_write_time(src, ec)) {
      return;
    }
    fs::path tmp = dest;
    tmp += ".tmp";
    fs::remove(tmp, ec);
    if (fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec) && !ec) {
      ::chmod(tmp.c_str(), 0600);
      fs::rename(tmp, dest, ec);
    }
  }

  void StartRecords() {
    if (records_) return;
    // The store writes into the folder "stats" of the directory it is given.
    startTrafficStats(user_dir_.c_str());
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
  std::string resource_dir_;
  std::unique_ptr<Guard> guard_;
  fs::path user_dir_;
  std::optional<TunLink> tun_;  // the running tunnel's device
  bool records_ = false;
  int dns_link_ = 0;
};

}  // namespace

std::unique_ptr<TunnelRunner> MakeCoreRunner(std::string state_dir, std::string resource_dir) {
  return std::make_unique<CoreRunner>(std::move(state_dir), std::move(resource_dir));
}

}  // namespace quarl::tunneld
