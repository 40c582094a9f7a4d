// Empties the system resolver's caches, so that names looked up before the
// TUN routes existed (or before they went) are asked again: systemd-resolved
// (FlushCaches on the system bus) and nscd (`nscd -i hosts`), each only
// where it runs. Neither running is no error and logs nothing.
//
//   tunstack::FlushDNSCache();        // returns at once; a thread does it
//   auto done = tunstack::FlushDNSCacheNow();   // waits, at most ~2 s
#pragma once

#include <string>

namespace quarl::tunstack {

struct FlushOutcome {
  bool resolved = false;  // systemd-resolved answered FlushCaches
  bool nscd = false;      // nscd -i hosts ran and succeeded
};

void FlushDNSCache();
FlushOutcome FlushDNSCacheNow();

// Where nscd listens and the program run against it; empty texts restore
// /var/run/nscd/socket and "nscd".
void SetNscdForTest(std::string socket_path, std::string program);

}  // namespace quarl::tunstack
