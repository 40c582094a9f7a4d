// Who may start and stop the tunnel: polkit's answer for the calling process.
// The daemon asks through this interface so tests can stand in for polkit.
//
//   auth.Check({pid, start_time, uid}, /*interactive=*/false, "c1",
//              [](AuthOutcome o) { ... });   // called once, on any thread
//   auth.Cancel("c1");                       // a pending check ends cancelled
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quarl::tunneld {

inline constexpr const char* kControlAction = "org.kelo.tunnel.control";

struct Subject {
  pid_t pid = 0;
  uint64_t start_time = 0;  // the process's start time in clock ticks since boot
  uid_t uid = 0;
};

struct AuthOutcome {
  enum Kind { kGranted, kChallenge, kDenied, kCancelled } kind = kDenied;
  // kDenied: polkit's text (or ours when polkit gave none).
  std::string text;
};

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // Without `interactive` polkit answers at once: kChallenge means the user
  // could authorise by authenticating. With it the answer waits for the user.
  virtual void Check(Subject subject, bool interactive, std::string cancel_id,
                     std::function<void(AuthOutcome)> done) = 0;
  virtual void Cancel(const std::string& cancel_id) = 0;
};

// polkit over the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard one).
std::unique_ptr<Authorizer> MakePolkitAuthorizer();

// The start time of a process as polkit knows it (field 22 of
// /proc/PID/stat); 0 when it cannot be read.
uint64_t ProcessStartTime(pid_t pid);

}  // namespace quarl::tunneld
