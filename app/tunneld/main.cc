// kelo-tunneld: the root helper that runs the VPN tunnel for the desktop
// application. Started by systemd's socket unit, or by hand:
//
//   kelo-tunneld [--socket PATH] [--state-dir DIR] [--resource-dir DIR]
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <systemd/sd-daemon.h>

#include "app/tunneld/authorizer.h"
#include "app/tunneld/daemon.h"
#include "app/tunneld/runner.h"

int main(int argc, char** argv) {
  using namespace quarl::tunneld;
  DaemonOptions options;
  // The application's resources (its GeoIP database).
  std::string resource_dir = "/usr/lib/kelo";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--socket" || a == "--state-dir") && i + 1 < argc) {
      (a == "--socket" ? options.socket_path : options.state_dir) = argv[++i];
    } else if (a == "--resource-dir" && i + 1 < argc) {
      resource_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: kelo-tunneld [--socket PATH] [--state-dir DIR] [--resource-dir DIR]\n");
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
  auto runner = MakeCoreRunner(options.state_dir, resource_dir);
  Daemon daemon(io.get_executor(), options, *auth, *runner);
  int fd = -1;
  if (sd_listen_fds(1) == 1) fd = SD_LISTEN_FDS_START;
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
