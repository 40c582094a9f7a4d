#include "app/model/helper_tunnel.h"

namespace quarl::app {

asio::awaitable<std::optional<VpnStatus>> HelperTunnel::LoadManager() {
  auto m = co_await c_.LoadManager();
  if (!m) co_return std::nullopt;
  co_return static_cast<VpnStatus>(c_.status());
}

asio::awaitable<std::string> HelperTunnel::SendMessage(std::string message) {
  auto r = co_await c_.SendMessage(std::move(message));
  co_return r ? *r : std::string();
}

asio::awaitable<std::expected<void, TunnelStartFailure>> HelperTunnel::StartTunnel(std::string config,
                                                                                   std::string selection,
                                                                                   std::vector<std::string> routes) {
  auto r = co_await c_.StartTunnel(std::move(config), std::move(selection), std::move(routes));
  if (r) co_return std::expected<void, TunnelStartFailure>();
  co_return std::unexpected(TunnelStartFailure{r.error().description, r.error().cancelled});
}

void HelperTunnel::ObserveStatus(std::function<void(VpnStatus)> f) {
  c_.ObserveStatus([f = std::move(f)](int s) { f(static_cast<VpnStatus>(s)); });
}

}  // namespace quarl::app
