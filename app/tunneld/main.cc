// kelo-tunneld: the root helper that runs the VPN tunnel for the desktop
// application. Started by systemd's socket unit, or by hand:
//
//   kelo-tunneld [--socket PATH] [--state-dir DIR]
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <systemd/sd-daemon.h>

#include "app/tunneld/authorizer.h"
#include "app/tunneld/daemon.h"
#include "app/tunneld/runner.h"

namespace {

// The listening socket systemd's socket unit hands over, or -1 when the helper
// was started by hand and binds its path itself. Anything else is refused
// rather than bound over: binding would unlink the path systemd listens on.
std::expected<int, std::string> PassedSocket() {
  int n = sd_listen_fds(1);
  if (n < 0) return std::unexpected(std::string("cannot take the sockets systemd passed: ") + std::strerror(-n));
  if (n == 0) return -1;
  if (n > 1) return std::unexpected("systemd passed " + std::to_string(n) + " sockets, expected one");
  if (sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    return std::unexpected(std::string("the socket systemd passed is not a listening Unix stream socket"));
  }
  return SD_LISTEN_FDS_START;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarl::tunneld;
  DaemonOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--socket" || a == "--state-dir") && i + 1 < argc) {
      (a == "--socket" ? options.socket_path : options.state_dir) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: kelo-tunneld [--socket PATH] [--state-dir DIR]\n");
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "kelo-tunneld: must run as root\n");
    return 1;
  }
  ::umask(077);
  // The core's path guard would otherwise widen to what these name.
  ::unsetenv("SAFE_PATHS");
  ::unsetenv("SKIP_SAFE_PATH_CHECK");

  asio::io_context io;
  auto auth = MakePolkitAuthorizer();
  auto runner = MakeCoreRunner(options.state_dir);
  Daemon daemon(io.get_executor(), options, *auth, *runner);
  int fd = -1;
  if (auto passed = PassedSocket(); !passed) {
    std::fprintf(stderr, "kelo-tunneld: %s\n", passed.error().c_str());
    return 1;
  } else {
    fd = *passed;
  }
  if (!daemon.Listen(fd)) {
    std::fprintf(stderr, "kelo-tunneld: %s\n", daemon.error().c_str());
    return 1;
  }
  Log("listening");
  sd_notify(0, "READY=1");
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await daemon.Shutdown();
          io.stop();
        },
        asio::detached);
  });
  io.run();
  Log("stopped");
  return 0;
}
