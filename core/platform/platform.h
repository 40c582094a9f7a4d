// The open-files guard of the embedding host: while a host-owned TUN runs,
// a new direct socket is refused once about three quarters of the allowed
// descriptors are in use, so the process keeps room for the descriptors it
// cannot do without.
//
//   if (platform::ShouldBlockConnection()) return Error("blocked");
#pragma once

namespace quarl::platform {

// The soft limit of open files (1024 when unreadable) / 4 * 3, fixed at the
// first call.
int DescriptorLimit();
// Whether the lowest free descriptor number lies above the limit (also when
// no descriptor can be had at all).
bool ShouldBlockConnection();

}  // namespace quarl::platform
