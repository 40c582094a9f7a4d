// pandro: the proxy core as a program. Runs the core from a home directory
// and its config.yaml (or the file given with -f), serving the local proxy
// ports and the controller until SIGINT or SIGTERM.
//
//   pandro -d ~/.config/quarl
//   pandro -d /tmp/home -f /tmp/home/other.yaml
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "proxycore/common/path/path.h"
#include "proxycore/config/config.h"
#include "proxycore/hub/executor/executor.h"
#include "proxycore/hub/engine.h"
#include "proxycore/hub/hub.h"
#include "proxycore/log/log.h"

namespace asio = boost::asio;
using namespace quarl;

namespace {

void Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [-d home-directory] [-f configuration-file]\n"
               "  -d DIR   home directory (default: %s)\n"
               "  -f FILE  configuration file (default: DIR/config.yaml)\n",
               argv0, constant::Path().HomeDir().c_str());
}

std::string Absolute(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.lexically_normal().string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string home;
  std::string file;
  int opt;
  while ((opt = ::getopt(argc, argv, "d:f:h")) != -1) {
    switch (opt) {
      case 'd':
        home = optarg;
        break;
      case 'f':
        file = optarg;
        break;
      default:
        Usage(argv[0]);
        return opt == 'h' ? 0 : 2;
    }
  }
  if (optind < argc) {
    Usage(argv[0]);
    return 2;
  }

  if (!home.empty()) constant::SetHomeDir(Absolute(home));
  home = constant::Path().HomeDir();
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create home directory %s: %s\n", home.c_str(),
                 ec.message().c_str());
    return 1;
  }
  file = file.empty() ? constant::Path().Config() : Absolute(file);

  // Installed before any thread starts, so a signal arriving during the
  // start still ends the program cleanly.
  asio::io_context signals_io;
  asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  int received = 0;
  signals.async_wait([&](const boost::system::error_code& err, int sig) {
    if (!err) received = sig;
  });

  hub::StartEngine();
  hub::InstallBackend(/*standalone=*/true);

  Result<std::unique_ptr<config::Config>> cfg = Unexpected(Error("unset"));
  if (!std::filesystem::exists(file, ec)) {
    log::Warnln("configuration file {} not found, starting with the default configuration",
                file);
    config::RawConfig raw = config::DefaultRawConfig();
    cfg = config::ParseRawConfig(raw);
  } else {
    cfg = executor::ParseWithPath(file);
  }
  if (!cfg) {
    std::fprintf(stderr, "Parse config error: %s\n", cfg.error().Message().c_str());
    hub::StopEngine();
    return 1;
  }
  hub::ApplyConfig(**cfg);
  cfg->reset();

  signals_io.run();

  log::Warnln("received signal {}, stopping", received);
  hub::StopEngine();
  std::fflush(stdout);
  return 0;
}
