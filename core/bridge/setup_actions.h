// Set-up and configuration: "initQuarl", "setupConfig", "getIsInit",
// "updateConfig", "getConfig", "validateConfig", "validateProxy", "deleteFile",
// "startListener", "stopListener", "shutdown"; the export quickSetup; the
// bridge's state (initialised, listeners running, configuration applied)
// and the engine's start and stop shared with the pandro executable.
#pragma once

#include <cstdint>
#include <string>

#include "core/bridge/dispatch.h"

namespace quarl::bridge {

void RegisterSetupActions(HandlerTable& table);

bool IsInit();
bool ListenersRunning();

// "startListener" / "stopListener" (each takes bridgeLock).
void StartListeners();
void StopListeners();
// Reconciles the listeners with the applied configuration; nothing while
// listeners are not running. The caller holds bridgeLock.
void UpdateListeners();

// The export quickSetup: takes both texts; answers once on a task, never
// releases `object`.
void QuickSetup(HostObject object, char* init_params, char* setup_params);

// "shutdown": stops listeners, controller, DNS server, forwards, providers,
// NTP and the engine's threads; clears the initialised flag.
void Shutdown();

// The system DNS servers as the host knows them ("a,b"), on a task.
void UpdateDns(std::string servers);
// TUN hand-off: runs the TUN inbound on the host's descriptor (a running one
// is stopped first, under the same lock); while it runs every direct socket
// is handed to the host's `protect` (or refused with "blocked" once three
// quarters of the descriptors are in use) and the process lookup asks the
// host's `resolve_process`. A descriptor of 0 only stops. Always true.
bool StartTun(HostObject object, int32_t fd, char* stack, char* address, char* dns);
void StopTun();

}  // namespace quarl::bridge
