// The application's door to the tunnel helper (kelo-tunneld): the saved VPN
// configuration, the tunnel's files and start options, start and stop, the
// provider messages and the last disconnect error, and the two values the
// model observes, the status (the VPN status numbers: invalid 0 ..
// disconnecting 5) and the extension message ("needs-approval" while polkit
// waits for the user's password, or the text of the last refusal).
//
//   TunnelController tunnel(rt, settings, {});      // the standard socket
//   tunnel.ObserveStatus([](int s) { ... });
//   auto r = co_await tunnel.StartTunnel(config, selection, routes);
//   if (!r && r.error().cancelled) ...               // the user gave up
//
// Everything runs on the main executor; the socket lives on the I/O thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/services/runtime.h"
#include "app/services/settings.h"
#include "app/services/text.h"

namespace quarl::app {

inline constexpr const char* kTunnelErrorDomain = "KeloTunnelErrorDomain";

struct TunnelError {
  std::string domain = kTunnelErrorDomain;
  int code = 0;
  std::string description;
  bool cancelled = false;
};

struct TunnelControllerOptions {
  std::string socket_path = "/run/kelo/tunnel.sock";
  // Default: the core folder and container of the application's files.
  std::filesystem::path core_dir, container_dir;
  // Holds geoip.velldb to install into the core folder (none: skipped).
  std::filesystem::path resource_dir;
};

// The saved VPN configuration as the helper keeps it.
struct TunnelConfiguration {
  std::string provider, server, name;
  bool enabled = false;
};

class TunnelController {
 public:
  static constexpr const char* kExtensionId = "org.kelo.app.PacketTunnelMac";
  static constexpr const char* kServerAddress = "Kelo";
  // The start option that carries the selection text.
  static constexpr const char* kSelectionOption = "selection";

  TunnelController(Runtime& rt, Settings& settings, TunnelControllerOptions options);
  ~TunnelController();
  TunnelController(const TunnelController&) = delete;
  TunnelController& operator=(const TunnelController&) = delete;

  int status() const { return status_; }
  const std::optional<std::string>& extensionMessage() const { return message_; }
  const std::optional<TunnelConfiguration>& manager() const { return manager_; }
  bool activated() const { return activated_; }
  // Called on each change (status: only when it differs).
  void ObserveStatus(std::function<void(int)> f) { status_observers_.push_back(std::move(f)); }
  void ObserveMessage(std::function<void(const std::optional<std::string>&)> f) {
    message_observers_.push_back(std::move(f));
  }

  asio::awaitable<std::optional<TunnelConfiguration>> LoadManager();
  asio::awaitable<std::expected<void, TunnelError>> StartTunnel(std::string config, std::string selection,
                                                                std::vector<std::string> excluded_routes);
  void StopTunnel();
  void CancelApprovalWait();
  asio::awaitable<void> RemoveConfiguration();
  asio::awaitable<std::expected<std::string, TunnelError>> SendMessage(std::string message);
  asio::awaitable<std::optional<std::string>> LastDisconnectError();
  // `config` as the helper's core runs it (its TUN inbound with the excluded
  // routes the tunnel was started with, its fixed controller): a reload
  // through the tunnel's controller must carry them, or the core would drop
  // its TUN device and leave the machine's traffic outside the tunnel.
  std::expected<std::string, std::string> ReloadForm(const std::string& config) const;

  // The status names of the log lines.
  static std::string StatusName(int status);

 private:
  class Link;
  asio::awaitable<std::expected<Json, TunnelError>> Call(Json request);
  asio::awaitable<std::expected<TunnelConfiguration, TunnelError>> PrepareManager();
  asio::awaitable<std::expected<void, TunnelError>> ActivateSystemExtension();
  asio::awaitable<std::expected<void, TunnelError>> ConnectTunnel(std::string selection,
                                                                  std::vector<std::string> routes);
  void OnEvent(const Json& event);
  void OnLinkLost();
  void SetStatus(int s);
  void SetMessage(std::optional<std::string> m);

  Runtime& rt_;
  Settings& settings_;
  TunnelControllerOptions options_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<bool> alive_;
  int status_ = 0;
  std::optional<std::string> message_;
  std::optional<TunnelConfiguration> manager_;
  bool activated_ = false;
  bool awaiting_approval_ = false;
  // Set while the helper holds a running or starting tunnel of ours, so that
  // losing the helper reads as a disconnect.
  std::optional<std::string> helper_lost_error_;
  std::vector<std::function<void(int)>> status_observers_;
  std::vector<std::function<void(const std::optional<std::string>&)>> message_observers_;
};

}  // namespace quarl::app
