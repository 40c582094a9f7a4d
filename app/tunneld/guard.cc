#include "app/tunneld/guard.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/tunneld/link_dns.h"
#include "proxycore/component/netlink/netlink.h"

namespace quarl::tunneld {
namespace {

// The core's rule priorities: the helper's tunnel configuration leaves the
// core's defaults (9000 for the main table, 9001 for the TUN's table).
constexpr uint32_t kRulePriority = 9000;

[[noreturn]] void GuardMain(int fd) {
  ::setsid();
  // A terminal's ^C reaches the whole group: the helper stops the tunnel
  // itself then, and this process must outlive it to see the result.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  int link = -1;  // -1: no tunnel up
  std::string pending;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::string line = pending.substr(0, nl);
      if (line == "down") link = -1;
      else if (line.starts_with("up ")) link = std::atoi(line.c_str() + 3);
    }
  }
  if (link >= 0) {
    std::fprintf(stderr, "[tunneld] the helper ended with the tunnel up: removing its rules\n");
    UndoTunnel(link);
  }
  ::_exit(0);
}

}  // namespace

void UndoTunnel(int link_index) {
  for (int family : {AF_INET, AF_INET6}) {
    auto rules = netlink::ListRules(family);
    if (!rules) continue;
    for (const auto& r : *rules) {
      if (r.priority == kRulePriority || r.priority == kRulePriority + 1) (void)netlink::DelRule(r);
    }
  }
  if (link_index > 0) RevertLinkDns(link_index);
}

bool TunnelRulesLeft() {
  for (int family : {AF_INET, AF_INET6}) {
    auto rules = netlink::ListRules(family);
    if (!rules) continue;
    for (const auto& r : *rules) {
      if (r.priority == kRulePriority || r.priority == kRulePriority + 1) return true;
    }
  }
  return false;
}

std::unique_ptr<Guard> Guard::Start() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return nullptr;
  }
  if (pid == 0) {
    // Nothing of the helper's but the pipe: a listening socket or a TUN
    // descriptor held here would outlive the helper.
    int fd = ::fcntl(p[0], F_DUPFD_CLOEXEC, 3);
    if (fd != 3) {
      ::dup2(fd, 3);
      fd = 3;
    }
    ::close_range(4, ~0U, 0);
    GuardMain(fd);
  }
  ::close(p[0]);
  return std::unique_ptr<Guard>(new Guard(p[1]));
}

Guard::~Guard() { ::close(fd_); }

void Guard::TunnelUp(int link_index) {
  std::string line = "up " + std::to_string(link_index) + "\n";
  Send(line.c_str());
}

void Guard::TunnelDown() { Send("down\n"); }

void Guard::Send(const char* line) {
  size_t len = std::strlen(line);
  // Lines are far below PIPE_BUF: one write, never torn.
  [[maybe_unused]] ssize_t n = ::write(fd_, line, len);
}

}  // namespace quarl::tunneld
