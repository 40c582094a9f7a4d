// Name-only stand-ins for the built-in outbounds, the group GLOBAL and the
// provider "default" while their subsystems have not installed real
// constructors (see `Constructors`). They carry a name and a type; dialling
// through them fails with "<name>: not supported yet".
#pragma once

#include <string>
#include <vector>

#include "proxycore/constant/adapters.h"
#include "proxycore/constant/provider/provider.h"

namespace quarl::config {

constant::ProxyPtr MakePlaceholderProxy(std::string name, constant::AdapterType type);
constant::provider::ProxyProviderPtr MakePlaceholderProvider(
    std::string name, std::vector<constant::ProxyPtr> proxies);

}  // namespace quarl::config
