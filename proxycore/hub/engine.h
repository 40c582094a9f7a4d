// The engine's start and stop, shared by the pandro executable and the
// embedding bridge, so that a process can run the core, stop it and run it
// again without anything of the stopped engine left running.
//
//   hub::StartEngine();                 // I/O threads for listeners and connections
//   hub::ApplyConfig(*cfg);             // controller, ordered apply, listeners
//   ...
//   hub::StopEngine();                  // everything set-up opened is closed, threads joined
#pragma once

namespace quarl::hub {

// Starts the listeners' accept thread and the connection workers (one per
// processor, at most 16) and installs the engine-wide hooks; nothing when
// they run already.
void StartEngine();

// Closes every global and named listener (the forwards stay).
void StopListeners();

// Stops everything a start and an apply leave running: listeners, named
// listeners, forwards, the controller, the DNS server, time
// synchronisation, providers' loops, the executor (fake-IP state saved,
// "Pandro shutting down" logged), the cache file, and the engine's threads
// (I/O threads, statistics ticker, UDP workers, context timers, lookup
// pools) with the work, sockets and event descriptors their loops held;
// UDP flows are forgotten. The configuration's tables stay installed but
// idle until the next start. Safe to call when nothing runs.
void StopEngine();

}  // namespace quarl::hub
