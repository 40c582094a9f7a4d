#include "core/bridge/provider_actions.h"

#include "core/stats/stats.h"
#include "proxycore/hub/executor/executor.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::bridge {

void RegisterProviderActions(HandlerTable& /*table*/) {}

void StopProxyProviders() {
  tunnel::OnSuspend();
  executor::StopProviders();
  stats::forgetNodeServers();
}

}  // namespace quarl::bridge
