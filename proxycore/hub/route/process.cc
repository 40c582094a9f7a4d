// POST /restart, /upgrade and /upgrade/ui.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <sodium.h>

#include "proxycore/hub/route/internal.h"
#include "proxycore/log/log.h"

namespace quarl::route::internal {

namespace {

std::mutex g_key_mu;
std::vector<uint8_t> g_upgrade_key;  // empty: upgrades refused

std::mutex g_hooks_mu;
ProcessHooks g_hooks;

Result<std::string> RealExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Unexpected(Error(ec.message()));
  return p.string();
}

std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string a;
  while (std::getline(in, a, '\0')) args.push_back(a);
  return args;
}

std::string Quote(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// Shuts the engine down and replaces the process image; never returns.
void RestartExecutable(const std::string& path) {
  GetBackend()->ShutdownEngine();
  auto args = ProcessArgs();
  std::string list = "[";
  for (size_t i = 1; i < args.size(); ++i) list += (i > 1 ? " " : "") + Quote(args[i]);
  list += "]";
  log::Infoln("restarting: {} {}", Quote(path), list);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(const_cast<char*>(path.c_str()));
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  log::Fatalln("restarting: {}", std::strerror(errno));
}

Result<std::string> ExecutablePath() {
  std::function<Result<std::string>()> fn;
  {
    std::lock_guard l(g_hooks_mu);
    fn = g_hooks.executable_path;
  }
  return fn ? fn() : RealExecutablePath();
}

void Restart(const std::string& path) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard l(g_hooks_mu);
    fn = g_hooks.restart;
  }
  if (fn) return fn(path);
  RestartExecutable(path);
}

// Answers {"status":"ok"} and restarts on a task of its own once the answer
// is out.
asio::awaitable<void> AnswerAndRestart(Exchange& ex, std::string path) {
  {
    nlohmann::ordered_json reply = KV("status", "ok");
    (void)co_await ex.Json(reply);
  }
  std::thread([path] { Restart(path); }).detach();
}

}  // namespace

Result<void> VerifyRelease(const std::vector<uint8_t>& exe, const std::vector<uint8_t>& sig) {
  std::vector<uint8_t> key;
  {
    std::lock_guard l(g_key_mu);
    key = g_upgrade_key;
  }
  if (key.empty()) return Unexpected(Error("update error: no upgrade public key is set"));
  if (sodium_init() < 0) return Unexpected(Error("update error: crypto unavailable"));
  if (sig.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(sig.data(), exe.data(), exe.size(), key.data()) != 0)
    return Unexpected(Error("update error: signature verification failed"));
  return {};
}

// Replaces `exe` with `content`, keeping the old one as "<exe>.bak".
Result<void> ReplaceExecutable(const std::string& exe, const std::vector<uint8_t>& content) {
  namespace fs = std::filesystem;
  std::string tmp = exe + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), content.size());
    if (!out) return Unexpected(Error("update error: cannot write " + tmp));
  }
  std::error_code ec;
  fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec, ec);
  fs::copy_file(exe, exe + ".bak", fs::copy_options::overwrite_existing, ec);
  if (ec) return Unexpected(Error("update error: backup: " + ec.message()));
  fs::rename(tmp, exe, ec);
  if (ec) return Unexpected(Error("update error: replace: " + ec.message()));
  return {};
}

void SetProcessHooks(ProcessHooks hooks) {
  std::lock_guard l(g_hooks_mu);
  g_hooks = std::move(hooks);
}

void AddProcessRoutes(Router& r, const std::vector<Middleware>& guard) {
  r.Add("POST", "/restart", [](Exchange& ex) -> asio::awaitable<void> {
    if (!GetBackend()->Standalone()) {
      (void)co_await ex.Error(500, "restart is not supported inside the embedded core");
      co_return;
    }
    auto path = ExecutablePath();
    if (!path) {
      {
        std::string text = "getting path: " + path.error().Message();
        (void)co_await ex.Error(500, text);
      }
      co_return;
    }
    std::string exe = *path;
    auto answer = AnswerAndRestart(ex, exe);
    co_await std::move(answer);
  }, guard);

  r.Add("POST", "/upgrade", [](Exchange& ex) -> asio::awaitable<void> {
    log::Infoln("start update");
    auto backend = GetBackend();
    if (!backend->Standalone()) {
      (void)co_await ex.Error(500, "update error: the embedded core cannot replace itself");
      co_return;
    }
    auto path = ExecutablePath();
    if (!path) {
      {
        std::string text = "getting path: " + path.error().Message();
        (void)co_await ex.Error(500, text);
      }
      co_return;
    }
    std::string channel = ex.req().Query("channel");
    bool force = ex.req().Query("force") == "true";
    Result<void> res;
    std::function<void()> job = [&] {
      static std::mutex update_mu;
      std::lock_guard l(update_mu);
      auto rel = backend->FetchCore(channel, force);
      if (!rel) {
        res = Unexpected(rel.error());
        return;
      }
      res = VerifyRelease(rel->executable, rel->signature);
      if (res) res = ReplaceExecutable(*path, rel->executable);
    };
    auto task = RunBlocking(job);
    co_await std::move(task);
    if (!res) {
      log::Warnln("{}", res.error().Message());
      (void)co_await ex.Error(500, res.error().Message());
      co_return;
    }
    std::string exe = *path;
    auto answer = AnswerAndRestart(ex, exe);
    co_await std::move(answer);
  }, guard);

  r.Add("POST", "/upgrade/ui", [](Exchange& ex) -> asio::awaitable<void> {
    Result<void> res;
    std::function<void()> job = [&] { res = GetBackend()->DownloadUI(); };
    auto task = RunBlocking(job);
    co_await std::move(task);
    if (!res) {
      log::Warnln("{}", res.error().Message());
      (void)co_await ex.Error(500, res.error().Message());
      co_return;
    }
    {
      nlohmann::ordered_json reply = KV("status", "ok");
      (void)co_await ex.Json(reply);
    }
  }, guard);
}

}  // namespace quarl::route::internal

namespace quarl::route {

Result<void> SetUpgradePublicKey(std::string_view key) {
  std::vector<uint8_t> raw;
  if (!key.empty()) {
    if (sodium_init() < 0) return Unexpected(Error("crypto unavailable"));
    raw.resize(crypto_sign_PUBLICKEYBYTES);
    size_t n = 0;
    bool ok = sodium_hex2bin(raw.data(), raw.size(), key.data(), key.size(), nullptr, &n,
                             nullptr) == 0 && n == raw.size();
    if (!ok)
      ok = sodium_base642bin(raw.data(), raw.size(), key.data(), key.size(), nullptr, &n, nullptr,
                             sodium_base64_VARIANT_ORIGINAL) == 0 && n == raw.size();
    if (!ok) return Unexpected(Error("invalid upgrade public key"));
  }
  std::lock_guard l(internal::g_key_mu);
  internal::g_upgrade_key = std::move(raw);
  return {};
}

}  // namespace quarl::route
