// kelo-headless: the application model without a display, on an io_context.
//
//   kelo-headless [--api-base URL] [--ca FILE] [--test-url URL] sign-in EMAIL
//   kelo-headless [options] run
//   kelo-headless [options] connect
//   kelo-headless [options] sign-out
//
// Folders come from XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME; log
// lines go to standard error, and standard output carries only compact JSON
// lines. `sign-in` reads the password and then any verification code from
// standard input; `run` answers one JSON line per command line:
//   ["groups"]  ["select",NAME]  ["select",NAME,GROUP]  ["delay",NAME]
//   ["add-rule",TYPE,PAYLOAD,TARGET,FRONT]  ["quit"]
// `connect` starts the tunnel through the helper (KELO_TUNNEL_SOCKET, else
// /run/kelo/tunnel.sock), prints {"event":"status","status":NAME} on each
// change and {"event":"connected","ms":N} once the tunnel's controller
// answers ({"event":"error","message":TEXT} when the model shows an error),
// then takes the same commands plus ["disconnect"],
// ["stats-export"] and ["records",true|false]; SIGINT and SIGTERM disconnect.
#include <fcntl.h>
#include <syslog.h>

#include <cerrno>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/model/app_run.h"
#include "app/model/app_state.h"
#include "app/model/helper_tunnel.h"
#include "app/services/tunnel_controller.h"
#include "app/services/applog.h"
#include "app/services/text.h"

namespace asio = boost::asio;
using namespace quarl::app;

namespace {

const auto kProcessStart = std::chrono::steady_clock::now();

// The JSON lines' own descriptor: standard output as it was at start, while
// descriptor 1 itself goes to standard error (the core logs there).
int g_out = 1;

void Emit(const Json& j) {
  std::string line = JsonString(j) + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(g_out, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void EmitError(const std::string& message) { Emit({{"event", "error"}, {"message", message}}); }

// Standard input, line by line, read on a thread of its own (it may be a
// pipe, a terminal or a file) and handed to the main executor.
class LineReader {
 public:
  using Channel = asio::experimental::channel<void(boost::system::error_code, std::optional<std::string>)>;
  explicit LineReader(asio::any_io_executor ex) : ch_(std::make_shared<Channel>(ex, 64)) {
    auto ch = ch_;
    std::thread([ch, ex] {
      std::string line;
      while (std::getline(std::cin, line)) {
        asio::post(ex, [ch, line] { ch->try_send(boost::system::error_code(), line); });
      }
      asio::post(ex, [ch] { ch->try_send(boost::system::error_code(), std::nullopt); });
    }).detach();
  }
  // The next line, or nullopt at the end of input.
  asio::awaitable<std::optional<std::string>> Next() {
    if (ended_) co_return std::nullopt;
    auto line = co_await ch_->async_receive(asio::use_awaitable);
    if (!line) ended_ = true;
    co_return line;
  }
  void Cancel() { ch_->try_send(boost::system::error_code(), std::nullopt); }

 private:
  std::shared_ptr<Channel> ch_;
  bool ended_ = false;
};

Json GroupsJson(const AppState& app) {
  Json list = Json::array();
  for (auto& g : app.groups()) {
    list.push_back({{"name", g.name}, {"type", g.type}, {"now", g.now}, {"all", g.all}});
  }
  return {{"groups", list}};
}

asio::awaitable<int> SignIn(AppState& app, ApiRoute& route, LineReader& in, std::string email) {
  app.AcceptDataConsent();
  co_await route.EnsurePrepared();
  auto password = co_await in.Next();
  if (!password) {
    EmitError("no password");
    co_return 1;
  }
  co_await app.SignIn(email, *password);
  while (!app.session() && app.loginChallenge()) {
    const auto& c = *app.loginChallenge();
    Json event = {{"event", "code"}, {"kind", c.kind.twoFactor ? "two-factor" : "email"}};
    event["masked"] = c.kind.twoFactor ? Json() : Json(c.kind.maskedEmail);
    Emit(event);
    auto code = co_await in.Next();
    if (!code) {
      EmitError("no code");
      co_return 1;
    }
    if (!co_await app.SubmitChallengeCode(*code) && !app.loginChallenge()) break;
    if (!app.session() && app.error()) break;
  }
  if (!app.session()) {
    EmitError(app.error().value_or("sign-in failed"));
    co_return 1;
  }
  co_await app.WaitProfileFetch();
  co_await app.WaitDeviceTrust();
  co_await app.StopOfflineCore(false);
  Emit({{"event", "signed-in"}});
  co_return 0;
}

asio::awaitable<void> Pause(Runtime& rt, int ms) { co_await rt.clock().SleepFor(std::chrono::milliseconds(ms)); }

asio::awaitable<int> Run(AppState& app, ApiRoute& route, LineReader& in, uint16_t port, Tunnel* tunnel) {
  app.RevalidateRules();
  co_await route.EnsurePrepared();
  co_await app.RestoreSession();
  if (!app.session()) {
    EmitError(app.loginNotice().value_or("not signed in"));
    co_return 1;
  }
  // A tunnel already up (started by an earlier run) is taken over as it is:
  // its own core answers, and the offline core stays down.
  bool adopt = tunnel && app.status() == VpnStatus::kConnected;
  // Without a cached profile the core starts once the fetch brought one.
  if (!adopt && !app.coreReady()) {
    co_await app.WaitProfileFetch();
    co_await app.EnsureOfflineCore();
  }
  if (!adopt && !app.coreReady()) {
    EmitError(app.error().value_or("the core is not running"));
    co_return 1;
  }
  if (!adopt) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kProcessStart);
    Emit({{"event", "core-running"}, {"port", port}, {"ms", ms.count()}});
  }
  if (tunnel) {
    auto started = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    auto announced = std::make_shared<bool>(false);
    app.Observe([&app, started, announced](std::string_view field) {
      if (field == "status") Emit({{"event", "status"}, {"status", VpnStatusName(app.status())}});
      // A failed start, a tunnel that went down by itself ("Disconnected: ..."), a core that does not answer.
      if (field == "error" && app.error()) EmitError(*app.error());
      if (field == "status" && app.status() != VpnStatus::kConnected) *announced = false;
      if ((field == "coreReady" || field == "status") && app.coreReady() && app.status() == VpnStatus::kConnected &&
          !*announced) {
        *announced = true;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *started);
        Emit({{"event", "connected"}, {"ms", ms.count()}});
      }
    });
    app.InstallTunnelObservers();
    co_await app.SetConnected(true);
    if (app.status() != VpnStatus::kConnected && app.status() != VpnStatus::kConnecting && app.error()) {
      co_await app.StopOfflineCore(false);
      co_return 1;
    }
  }

  while (auto line = co_await in.Next()) {
    auto cmd = ParseJson(*line);
    if (!cmd || !cmd->is_array() || cmd->empty() || !(*cmd)[0].is_string()) {
      Emit({{"error", "bad command"}});
      continue;
    }
    auto arg = [&](size_t i) -> std::string {
      return i < cmd->size() && (*cmd)[i].is_string() ? (*cmd)[i].get<std::string>() : std::string();
    };
    std::string op = arg(0);
    if (op == "quit") break;
    if (op == "groups") {
      co_await app.RefreshGroups();
      Emit(GroupsJson(app));
    } else if (op == "select" && cmd->size() >= 2) {
      std::string name = arg(1);
      std::string group;
      if (cmd->size() >= 3) {
        group = arg(2);
        co_await app.SelectNodeInGroup(name, group);
      } else {
        const ProxyGroup* m = app.mainGroup();
        if (m) group = m->name;
        co_await app.SelectNode(name);
      }
      bool ok = false;
      for (auto& g : app.groups()) {
        if (g.name == group) ok = g.now == name;
      }
      Emit({{"ok", ok}});
    } else if (op == "delay" && cmd->size() >= 2) {
      std::string name = arg(1);
      co_await app.TestNodeDelay(name);
      auto it = app.delays().find(name);
      Emit({{"delay", it == app.delays().end() ? Json() : Json(it->second)}});
    } else if (op == "add-rule" && cmd->size() >= 4) {
      bool front = cmd->size() >= 5 && (*cmd)[4].is_boolean() && (*cmd)[4].get<bool>();
      auto err = co_await app.AddCustomRule(arg(1), arg(2), arg(3), front);
      Emit({{"error", err ? Json(*err) : Json()}});
    } else if (tunnel && op == "disconnect") {
      co_await app.SetConnected(false);
      Emit({{"ok", true}});
    } else if (tunnel && op == "stats-export") {
      std::string reply = co_await tunnel->SendMessage("stats-export");
      auto j = ParseJson(reply);
      Emit({{"stats", j ? *j : Json::object()}});
    } else if (tunnel && op == "records" && cmd->size() >= 2 && (*cmd)[1].is_boolean()) {
      co_await app.SetKeepRecords((*cmd)[1].get<bool>());
      Emit({{"ok", true}});
    } else {
      Emit({{"error", "unknown command"}});
    }
  }
  co_await app.StopOfflineCore(false);
  co_return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kelo-headless [--api-base URL] [--ca FILE] [--test-url URL] "
               "(sign-in EMAIL | run | connect | sign-out)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string api_base = "https://api.kelo.example", ca, test_url;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--api-base" || a == "--ca" || a == "--test-url") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--api-base") api_base = v;
      if (a == "--ca") ca = v;
      if (a == "--test-url") test_url = v;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) return Usage();
  std::string command = rest[0];
  if ((command == "sign-in" && rest.size() != 2) || (command != "sign-in" && rest.size() != 1) ||
      (command != "sign-in" && command != "run" && command != "connect" && command != "sign-out")) {
    return Usage();
  }

  g_out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (g_out < 0) return 1;
  ::dup2(2, 1);
  ::openlog("kelo-headless", LOG_PERROR, LOG_USER);

  asio::io_context io;
  Runtime rt(io.get_executor());
  AppRun run(rt, {.api_base = api_base, .ca = ca, .test_url = test_url});
  BuildSettings& build = run.build;
  ApiRoute& route = run.route;
  AppState app(run.services(), build);
  HelperTunnel& tunnel = run.tunnel;
  LineReader in(io.get_executor());

  int rc = 1;
  bool finished = false;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec && !finished) in.Cancel();  // ends `run` as end of input does
  });
  auto body = [&]() -> asio::awaitable<void> {
    if (command == "sign-in") {
      rc = co_await SignIn(app, route, in, rest[1]);
    } else if (command == "run" || command == "connect") {
      bool connect = command == "connect";
      rc = co_await Run(app, route, in, build.offline_controller_port, connect ? &tunnel : nullptr);
      // Leaving (end of input, quit, a signal) takes the tunnel down.
      if (connect && app.status() == VpnStatus::kConnected) {
        co_await app.SetConnected(false);
        for (int i = 0; i < 50 && app.status() != VpnStatus::kDisconnected; ++i) co_await Pause(rt, 100);
        co_await app.StopOfflineCore(false);
      }
    } else {
      co_await app.SignOut(true);
      Emit({{"event", "signed-out"}});
      rc = 0;
    }
    finished = true;
    signals.cancel();
    io.stop();
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  // The stdin reader may still block on its read: leave without unwinding it.
  std::_Exit(rc);
}
