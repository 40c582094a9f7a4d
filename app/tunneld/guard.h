// The helper's guardian: a child process that undoes what a running tunnel
// left on the machine when the helper dies without stopping it (killed, or
// crashed): the core's policy-routing rules, which outlive the TUN device and
// its routes, and resolved's DNS settings of the tunnel's link.
//
//   auto guard = Guard::Start();   // while the process has one thread
//   guard->TunnelUp(link_index);   // 0: no link DNS to revert
//   guard->TunnelDown();           // stopped cleanly: nothing to undo
//
// The child reads the state from a pipe; the pipe's end (the helper gone)
// is its cue.
#pragma once

#include <memory>

namespace quarl::tunneld {

class Guard {
 public:
  // Null when the child could not be made (the helper runs unguarded).
  static std::unique_ptr<Guard> Start();
  ~Guard();
  void TunnelUp(int link_index);
  void TunnelDown();

 private:
  explicit Guard(int fd) : fd_(fd) {}
  void Send(const char* line);
  int fd_;
};

// What the guardian does when the helper is gone: removes the core's rules
// (both families) and reverts the link's DNS when `link_index` > 0.
void UndoTunnel(int link_index);

// True while a rule of the core's (either family) is in place.
bool TunnelRulesLeft();

}  // namespace quarl::tunneld
