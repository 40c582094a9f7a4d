// The NAT table of the routing engine: one entry per UDP flow (keyed by the
// client's address text) holding the flow's sender, plus the per-remote
// sockets a transparent-proxy listener may register.
//
//   auto table = nat::New();
//   auto [sender, loaded] = table->GetOrCreate(key, [] { return MakeSender(); });
//   if (!loaded) StartFlow(sender);
//   table->Delete(key);
//
// All members are safe to call from any thread.
#pragma once

#include "proxycore/constant/tunnel.h"

namespace quarl::nat {

constant::NatTablePtr New();

}  // namespace quarl::nat
