#include "app/services/tunnel_controller.h"

#include <deque>
#include <fstream>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "app/services/applog.h"
#include "app/tunneld/tunnel_config.h"

namespace quarl::app {
namespace {

using stream = asio::local::stream_protocol;
using Reply = asio::experimental::channel<void(boost::system::error_code, std::string)>;

// Replies to "stats-export" carry every day file: far above a request's size.
constexpr size_t kMaxReplyBytes = 64u << 20;

enum Code { kHelperUnreachable = 1, kHelperRefused = 2, kFileWrite = 3 };

TunnelError HelperError(int code, std::string text, bool cancelled = false) {
  return TunnelError{kTunnelErrorDomain, code, std::move(text), cancelled};
}

// Requests are built outside coroutines (GCC 12 and braced JSON temporaries).
Json OpRequest(const char* op) { return Json{{"op", op}}; }
Json SaveRequest(const TunnelConfiguration& c) {
  return Json{{"op", "save-config"},
              {"record", {{"provider", c.provider}, {"server", c.server}, {"name", c.name}, {"enabled", c.enabled}}}};
}
Json MessageRequest(const std::string& text) { return Json{{"op", "message"}, {"text", text}}; }
Json StartRequest(Json options) { return Json{{"op", "start"}, {"options", std::move(options)}}; }

std::optional<TunnelConfiguration> ConfigurationOf(const Json& reply) {
  auto it = reply.find("record");
  if (it == reply.end() || !it->is_object()) return std::nullopt;
  TunnelConfiguration c;
  c.provider = it->value("provider", "");
  c.server = it->value("server", "");
  c.name = it->value("name", "");
  c.enabled = it->value("enabled", false);
  return c;
}

std::optional<std::string> ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// The socket to the helper, touched only on the I/O thread: requests with
// their replies matched by id, and events handed to `on_event`.
class TunnelController::Link : public std::enable_shared_from_this<Link> {
 public:
  Link(asio::any_io_executor io, std::string path, std::function<void(Json)> on_event, std::function<void()> on_lost)
      : io_(std::move(io)), path_(std::move(path)), on_event_(std::move(on_event)), on_lost_(std::move(on_lost)) {}

  asio::awaitable<std::expected<Json, std::string>> Call(Json request) {
    auto self = shared_from_this();
    if (!socket_) {
      stream::socket s(io_);
      auto [ec] = co_await s.async_connect(stream::endpoint(path_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected("the tunnel helper is not running (" + ec.message() + ")");
      socket_.emplace(std::move(s));
      asio::co_spawn(io_, ReadLoop(self), asio::detached);
    }
    int64_t id = ++next_id_;
    request["id"] = id;
    auto reply = std::make_shared<Reply>(io_, 1);
    pending_[id] = reply;
    Write(request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    auto [ec, text] = co_await reply->async_receive(asio::as_tuple(asio::use_awaitable));
    pending_.erase(id);
    if (ec) co_return std::unexpected(std::string("the tunnel helper closed the connection"));
    auto j = ParseJson(text);
    if (!j || !j->is_object()) co_return std::unexpected(std::string("the tunnel helper gave an unreadable answer"));
    co_return *j;
  }

  void Close() {
    if (!socket_) return;
    boost::system::error_code ec;
    socket_->close(ec);
  }

 private:
  void Write(std::string line) {
    out_.push_back(std::move(line));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(
        io_,
        [self = shared_from_this()]() -> asio::awaitable<void> {
          while (!self->out_.empty() && self->socket_) {
            std::string s = std::move(self->out_.front());
            self->out_.pop_front();
            auto [ec, n] = co_await asio::async_write(*self->socket_, asio::buffer(s), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
          }
          self->writing_ = false;
        },
        asio::detached);
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<Link> self) {
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(*self->socket_, asio::dynamic_buffer(buf, kMaxReplyBytes), '\n',
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string line = buf.substr(0, n - 1);
      buf.erase(0, n);
      auto j = ParseJson(line);
      if (!j || !j->is_object()) continue;
      auto id = j->find("id");
      if (id != j->end() && id->is_number_integer()) {
        auto it = self->pending_.find(id->get<int64_t>());
        if (it != self->pending_.end()) it->second->try_send(boost::system::error_code(), std::move(line));
      } else if (j->contains("event")) {
        self->on_event_(std::move(*j));
      }
    }
    boost::system::error_code ignored;
    self->socket_->close(ignored);
    self->socket_.reset();
    self->out_.clear();
    for (auto& [id, reply] : self->pending_) reply->try_send(asio::error::eof, std::string());
    self->on_lost_();
  }

  asio::any_io_executor io_;
  std::string path_;
  std::function<void(Json)> on_event_;
  std::function<void()> on_lost_;
  std::optional<stream::socket> socket_;
  int64_t next_id_ = 0;
  std::map<int64_t, std::shared_ptr<Reply>> pending_;
  std::deque<std::string> out_;
  bool writing_ = false;
};

std::string TunnelController::StatusName(int s) {
  switch (s) {
    case 0: return "invalid";
    case 1: return "disconnected";
    case 2: return "connecting";
    case 3: return "connected";
    case 4: return "reasserting";
    case 5: return "disconnecting";
    default: return "unknown";
  }
}

TunnelController::TunnelController(Runtime& rt, Settings& settings, TunnelControllerOptions options)
    : rt_(rt), settings_(settings), options_(std::move(options)), alive_(std::make_shared<bool>(true)) {
  if (options_.core_dir.empty()) options_.core_dir = CoreDirectory();
  if (options_.container_dir.empty()) options_.container_dir = ContainerDirectory();
  std::weak_ptr<bool> alive = alive_;
  auto main = rt_.main_executor();
  link_ = std::make_shared<Link>(
      rt_.io_executor(), options_.socket_path,
      [this, alive, main](Json event) {
        asio::post(main, [this, alive, event = std::move(event)] {
          if (alive.lock()) OnEvent(event);
        });
      },
      [this, alive, main] {
        asio::post(main, [this, alive] {
          if (alive.lock()) OnLinkLost();
        });
      });
}

TunnelController::~TunnelController() {
  *alive_ = false;
  asio::post(rt_.io_executor(), [link = link_] { link->Close(); });
}

void TunnelController::SetStatus(int s) {
  if (s == status_) return;
  status_ = s;
  AppLog("status -> " + StatusName(s));
  for (auto& f : status_observers_) f(s);
}

void TunnelController::SetMessage(std::optional<std::string> m) {
  message_ = std::move(m);
  for (auto& f : message_observers_) f(message_);
}

void TunnelController::OnEvent(const Json& event) {
  std::string kind = event.value("event", "");
  if (kind == "status" && event.contains("status") && event["status"].is_number_integer()) {
    SetStatus(event["status"].get<int>());
  } else if (kind == "approval") {
    if (event.value("pending", false)) {
      awaiting_approval_ = true;
      AppLog("system extension needs user approval");
      SetMessage("needs-approval");
    } else {
      awaiting_approval_ = false;
    }
  }
}

void TunnelController::OnLinkLost() {
  awaiting_approval_ = false;
  // The helper went away under a tunnel of ours: it took the tunnel with it.
  if (status_ == 2 || status_ == 3 || status_ == 4 || status_ == 5) {
    helper_lost_error_ = "The VPN helper stopped unexpectedly.";
    SetStatus(1);
  }
}

asio::awaitable<std::expected<Json, TunnelError>> TunnelController::Call(Json request) {
  auto link = link_;
  auto r = co_await rt_.OnIo(link->Call(std::move(request)));
  if (!r) co_return std::unexpected(HelperError(kHelperUnreachable, r.error()));
  if (r->value("ok", false)) co_return *r;
  std::string kind = r->value("kind", "");
  co_return std::unexpected(HelperError(kHelperRefused, r->value("error", "the tunnel helper refused"), kind == "cancelled"));
}

asio::awaitable<std::optional<TunnelConfiguration>> TunnelController::LoadManager() {
  auto alive = alive_;
  auto r = co_await Call(OpRequest("load-config"));
  if (!*alive) co_return std::nullopt;
  if (!r && r.error().code == kHelperUnreachable) {
    // The helper is gone. Under a tunnel of ours that is the disconnect the
    // lost link reports, whichever of the two is seen first; it says nothing
    // of the configuration.
    OnLinkLost();
    co_return std::nullopt;
  }
  std::optional<TunnelConfiguration> found;
  if (r) found = ConfigurationOf(*r);
  if (!found || found->provider != kExtensionId) {
    SetStatus(0);
    co_return std::nullopt;
  }
  manager_ = found;
  auto st = co_await Call(OpRequest("status"));
  if (!*alive) co_return std::nullopt;
  if (st) SetStatus(st->value("status", 0));
  co_return found;
}

asio::awaitable<std::expected<void, TunnelError>> TunnelController::ActivateSystemExtension() {
  if (activated_) co_return std::expected<void, TunnelError>();
  SetMessage(std::nullopt);
  auto alive = alive_;
  // The helper answering is the activation; the user's approval is polkit's,
  // asked at the start.
  auto r = co_await Call(OpRequest("status"));
  if (!*alive) co_return std::unexpected(HelperError(0, "", true));
  if (!r) {
    AppLog("system extension failed: " + r.error().description);
    SetMessage(r.error().description);
    co_return std::unexpected(r.error());
  }
  AppLog("system extension activated: 0");
  activated_ = true;
  co_return std::expected<void, TunnelError>();
}

asio::awaitable<std::expected<TunnelConfiguration, TunnelError>> TunnelController::PrepareManager() {
  auto alive = alive_;
  if (auto a = co_await ActivateSystemExtension(); !a) co_return std::unexpected(a.error());
  auto loaded = co_await Call(OpRequest("load-config"));
  if (!*alive) co_return std::unexpected(HelperError(0, "", true));
  if (!loaded) co_return std::unexpected(loaded.error());
  auto found = ConfigurationOf(*loaded);
  bool is_new = !found || found->provider != kExtensionId;
  TunnelConfiguration c = is_new ? TunnelConfiguration{} : *found;
  bool changed = is_new;
  if (c.provider != kExtensionId) c.provider = kExtensionId, changed = true;
  if (c.server != kServerAddress) c.server = kServerAddress, changed = true;
  bool save = changed;
  if (c.name != "Kelo") {
    c.name = "Kelo";
    c.enabled = true;
    save = true;
  } else if (!c.enabled) {
    c.enabled = true;
    save = true;
  }
  if (save) {
    AppLog(std::string("prepare: saving configuration (new=") + (is_new ? "true" : "false") + ")");
    auto saved = co_await Call(SaveRequest(c));
    if (!*alive) co_return std::unexpected(HelperError(0, "", true));
    if (!saved) co_return std::unexpected(saved.error());
  }
  manager_ = c;
  auto st = co_await Call(OpRequest("status"));
  if (!*alive) co_return std::unexpected(HelperError(0, "", true));
  if (!st) co_return std::unexpected(st.error());
  SetStatus(st->value("status", 0));
  co_return c;
}

std::expected<std::string, std::string> TunnelController::ReloadForm(const std::string& config) const {
  // The routes of the running tunnel's start, which may be another run's.
  std::optional<std::string> routes;
  std::ifstream in(options_.core_dir / "excluded-routes.json", std::ios::binary);
  if (in) routes = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return tunneld::PrepareTunnelConfig(config, routes);
}

asio::awaitable<std::expected<void, TunnelError>> TunnelController::StartTunnel(std::string config, std::string selection,
                                                                                std::vector<std::string> routes) {
  const fs::path& core = options_.core_dir;
  if (!WritePrivateFile(core / "config.yaml", config)) {
    co_return std::unexpected(HelperError(kFileWrite, "could not write config.yaml"));
  }
  if (!WritePrivateFile(core / "selected.json", selection)) {
    co_return std::unexpected(HelperError(kFileWrite, "could not write selected.json"));
  }
  WritePrivateFile(core / "excluded-routes.json", JsonString(Json(routes)));
  if (!options_.resource_dir.empty()) InstallGeoIPDatabase(options_.resource_dir / "geoip.velldb");
  auto alive = alive_;
  auto first = co_await ConnectTunnel(selection, routes);
  if (!*alive || first) co_return first;
  if (first.error().cancelled) co_return first;
  const TunnelError& e = first.error();
  AppLog("start failed: " + e.domain + " " + std::to_string(e.code) + " " + e.description +
         "; rebuilding configuration and retrying");
  manager_.reset();
  co_return co_await ConnectTunnel(std::move(selection), std::move(routes));
}

asio::awaitable<std::expected<void, TunnelError>> TunnelController::ConnectTunnel(std::string selection,
                                                                                  std::vector<std::string> routes) {
  auto alive = alive_;
  auto prepared = co_await PrepareManager();
  if (!*alive) co_return std::unexpected(HelperError(0, "", true));
  if (!prepared) co_return std::unexpected(prepared.error());
  Clock& clock = rt_.clock();
  for (int i = 0; i < 25 && (status_ == 2 || status_ == 4 || status_ == 5); ++i) {
    co_await clock.SleepFor(std::chrono::milliseconds(200));
    if (!*alive) co_return std::unexpected(HelperError(0, "", true));
  }
  if (status_ == 3) {
    AppLog("already connected, restarting tunnel");
    auto stopped = co_await Call(OpRequest("stop"));
    if (!*alive) co_return std::unexpected(HelperError(0, "", true));
    if (stopped) SetStatus(1);
    for (int i = 0; i < 25 && status_ != 1; ++i) {
      co_await clock.SleepFor(std::chrono::milliseconds(200));
      if (!*alive) co_return std::unexpected(HelperError(0, "", true));
    }
  }
  AppLog(std::string("startVPNTunnel enabled=") + (prepared->enabled ? "true" : "false") +
         " status=" + StatusName(status_));
  Json options = Json::object();
  options[kSelectionOption] = selection;
  if (auto text = ReadText(options_.core_dir / "config.yaml")) options["config"] = *text;
  std::error_code ec;
  options["records"] = fs::exists(options_.container_dir / ".records-on", ec) ? "1" : "0";
  bool stats_reset = settings_.GetBool("statsResetPending"), log_reset = settings_.GetBool("logResetPending");
  if (stats_reset) options["statsReset"] = "1";
  if (log_reset) options["logReset"] = "1";
  options["excludedRoutes"] = JsonString(Json(routes));
  helper_lost_error_.reset();
  auto started = co_await Call(StartRequest(std::move(options)));
  if (!*alive) co_return std::unexpected(HelperError(0, "", true));
  awaiting_approval_ = false;
  if (!started) {
    if (started.error().cancelled) co_return std::unexpected(started.error());
    // After a password prompt, polkit's refusal is what the approval
    // screen shows.
    if (message_ == std::optional<std::string>("needs-approval")) {
      AppLog("system extension failed: " + started.error().description);
      SetMessage(started.error().description);
    }
    co_return std::unexpected(started.error());
  }
  if (message_) SetMessage(std::nullopt);
  if (stats_reset) settings_.Remove("statsResetPending");
  if (log_reset) settings_.Remove("logResetPending");
  co_return std::expected<void, TunnelError>();
}

void TunnelController::StopTunnel() {
  AppLog("stopVPNTunnel");
  if (!manager_) return;
  asio::co_spawn(
      rt_.main_executor(),
      [this, alive = alive_]() -> asio::awaitable<void> {
        co_await Call(OpRequest("stop"));
        (void)alive;
      },
      asio::detached);
}

void TunnelController::CancelApprovalWait() {
  if (!awaiting_approval_) return;
  awaiting_approval_ = false;
  SetMessage(std::nullopt);
  AppLog("system extension approval wait cancelled by user");
  asio::co_spawn(
      rt_.main_executor(), [this]() -> asio::awaitable<void> { co_await Call(OpRequest("cancel-approval")); },
      asio::detached);
}

asio::awaitable<void> TunnelController::RemoveConfiguration() {
  auto alive = alive_;
  auto m = co_await LoadManager();
  if (!*alive || !m) co_return;
  co_await Call(OpRequest("remove-config"));
  if (!*alive) co_return;
  manager_.reset();
  AppLog("vpn configuration removed");
}

asio::awaitable<std::expected<std::string, TunnelError>> TunnelController::SendMessage(std::string message) {
  auto alive = alive_;
  auto m = co_await LoadManager();
  if (!*alive || !m) co_return std::string();
  auto r = co_await Call(MessageRequest(message));
  if (!r) co_return std::unexpected(r.error());
  std::string reply = r->value("reply", "");
  co_return reply;
}

asio::awaitable<std::optional<std::string>> TunnelController::LastDisconnectError() {
  if (!manager_) co_return std::nullopt;
  if (helper_lost_error_) co_return helper_lost_error_;
  auto r = co_await Call(OpRequest("last-error"));
  if (!r) co_return std::nullopt;
  auto it = r->find("lastError");
  if (it == r->end() || !it->is_string()) co_return std::nullopt;
  co_return it->get<std::string>();
}

}  // namespace quarl::app
