#include "proxycore/listener/tun/stack/flush.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "proxycore/listener/tun/stack/dbus.h"

extern char** environ;

namespace quarl::tunstack {

namespace {

struct NscdConfig {
  std::mutex mu;
  std::string socket = "/var/run/nscd/socket";
  std::string program = "nscd";
};

// Never destroyed: a flush thread may still read it while the process exits.
NscdConfig& Nscd() {
  static auto* c = new NscdConfig;
  return *c;
}

bool FlushResolved() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto conn = dbus::Conn::Open(dbus::SystemBusAddress(), deadline);
  if (!conn) return false;  // no system bus
  // Not started for this: a resolver that is not running has no cache.
  auto r = conn->Call({.flags = dbus::kNoAutoStart,
                       .path = "/org/freedesktop/resolve1",
                       .interface = "org.freedesktop.resolve1.Manager",
                       .member = "FlushCaches",
                       .destination = "org.freedesktop.resolve1"},
                      deadline);
  return r.has_value();
}

// Whether something accepts on the socket: a stale file of a stopped nscd
// does not count.
bool Listening(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

bool FlushNscd() {
  std::string socket, program;
  {
    auto& c = Nscd();
    std::lock_guard lk(c.mu);
    socket = c.socket;
    program = c.program;
  }
  if (!Listening(socket)) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string a0 = program, a1 = "-i", a2 = "hosts";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  int e = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (e != 0) return false;  // nscd's socket without its program
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

FlushOutcome FlushDNSCacheNow() {
  FlushOutcome o;
  o.resolved = FlushResolved();
  o.nscd = FlushNscd();
  return o;
}

void FlushDNSCache() {
  // The bus call may wait up to its deadline and nscd runs as a child:
  // neither may hold up the caller, which can be an I/O thread.
  std::thread([] { (void)FlushDNSCacheNow(); }).detach();
}

void SetNscdForTest(std::string socket_path, std::string program) {
  auto& c = Nscd();
  std::lock_guard lk(c.mu);
  c.socket = socket_path.empty() ? "/var/run/nscd/socket" : std::move(socket_path);
  c.program = program.empty() ? "nscd" : std::move(program);
}

}  // namespace quarl::tunstack
