// The external-provider and geodata actions ("getExternalProviders",
// "getExternalProvider", "updateExternalProvider", "sideLoadExternalProvider",
// "updateGeoData"), the event hooks ("delay", "request", "loaded") and the
// export stopProxyProviders.
#pragma once

#include "core/bridge/dispatch.h"

namespace quarl::bridge {

// Adds this file's handlers and installs the event hooks; called once,
// before any export runs.
void RegisterProviderActions(HandlerTable& table);

// Suspends routing, closes every proxy and rule provider and forgets the
// statistics store's proxy-server addresses. Configuration, controller and
// listeners stay.
void StopProxyProviders();

}  // namespace quarl::bridge
