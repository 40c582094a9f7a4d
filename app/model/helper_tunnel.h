// The model's tunnel over the tunnel helper: the TunnelController of the
// services seen through the model's Tunnel interface.
//
//   TunnelController controller(rt, settings, {});
//   HelperTunnel tunnel(controller);
//   ModelServices s{..., .tunnel = &tunnel};
#pragma once

#include "app/model/app_state.h"
#include "app/services/tunnel_controller.h"

namespace quarl::app {

class HelperTunnel final : public Tunnel {
 public:
  explicit HelperTunnel(TunnelController& c) : c_(c) {}
  asio::awaitable<std::optional<VpnStatus>> LoadManager() override;
  asio::awaitable<void> RemoveConfiguration() override { return c_.RemoveConfiguration(); }
  void StopTunnel() override { c_.StopTunnel(); }
  // Background messages fail silently: a failure answers "".
  asio::awaitable<std::string> SendMessage(std::string message) override;
  asio::awaitable<std::expected<void, TunnelStartFailure>> StartTunnel(std::string config, std::string selection,
                                                                       std::vector<std::string> routes) override;
  void CancelApprovalWait() override { c_.CancelApprovalWait(); }
  std::expected<std::string, std::string> ReloadForm(std::string config) const override {
    return c_.ReloadForm(config);
  }
  asio::awaitable<std::optional<std::string>> LastDisconnectError() override { return c_.LastDisconnectError(); }
  void ObserveStatus(std::function<void(VpnStatus)> f) override;
  void ObserveMessage(std::function<void(const std::optional<std::string>&)> f) override {
    c_.ObserveMessage(std::move(f));
  }
  VpnStatus CurrentStatus() const override { return static_cast<VpnStatus>(c_.status()); }
  std::optional<std::string> CurrentMessage() const override { return c_.extensionMessage(); }

 private:
  TunnelController& c_;
};

}  // namespace quarl::app
