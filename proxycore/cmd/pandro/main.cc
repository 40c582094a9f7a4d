// pandro: the proxy core as a program. Runs the core from a home directory
// and its config.yaml (or the file given with -f), serving the local proxy
// ports and the controller until SIGINT or SIGTERM.
//
//   pandro -d ~/.config/quarl
//   pandro -d /tmp/home -f /tmp/home/other.yaml
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/path/path.h"
#include "proxycore/component/geodata/adapter/adapter.h"
#include "proxycore/component/profile/cachefile/cachefile.h"
#include "proxycore/config/config.h"
#include "proxycore/dns/server.h"
#include "proxycore/hub/executor/executor.h"
#include "proxycore/hub/hub.h"
#include "proxycore/hub/route/route.h"
#include "proxycore/listener/http/http.h"
#include "proxycore/listener/inbound/inbound.h"
#include "proxycore/listener/listener.h"
#include "proxycore/log/log.h"
#include "proxycore/tunnel/tunnel.h"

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

  // Every listener runs on one I/O thread: a connection's reads and writes
  // are then never started from two threads at once.
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  inbound::SetDefaultExecutor(io.get_executor());
  std::thread io_thread([&io] { io.run(); });
  // Accepted connections of every stream listener are spread over a few more
  // I/O threads, each connection born on one of them and kept there for its
  // whole life: short connections are dominated by per-connection socket
  // work, which one thread cannot keep up with.
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  std::vector<std::unique_ptr<asio::io_context>> worker_ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> worker_guards;
  std::vector<std::thread> worker_threads;
  std::vector<asio::any_io_executor> worker_executors;
  for (unsigned i = 0; i < workers; ++i) {
    worker_ios.push_back(std::make_unique<asio::io_context>(1));
    worker_guards.push_back(asio::make_work_guard(*worker_ios.back()));
    worker_executors.push_back(worker_ios.back()->get_executor());
    worker_threads.emplace_back([io = worker_ios.back().get()] { io->run(); });
  }
  inbound::SetConnExecutors(worker_executors);

  geodata::adapter::Install();
  executor::InstallConstructors();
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
    std::fflush(stderr);
    std::_Exit(1);
  }
  hub::ApplyConfig(**cfg);
  cfg->reset();

  asio::io_context signals_io;
  asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  int received = 0;
  signals.async_wait([&](const boost::system::error_code& err, int sig) {
    if (!err) received = sig;
  });
  signals_io.run();

  log::Warnln("received signal {}, stopping", received);
  executor::Shutdown();
  route::Shutdown();
  listener::StopListener();
  listener::PatchInboundListeners({}, tunnel::Default(), true);
  listener::PatchTunnel({}, tunnel::Default());
  dns::ReCreateServer("", nullptr);
  // Closing folds the write-ahead log back into cache.db, so the file left
  // behind holds everything on its own.
  (void)cachefile::Cache().Close();
  inbound::SetConnExecutors({});
  guard.reset();
  io.stop();
  io_thread.join();
  for (auto& w : worker_ios) w->stop();
  for (auto& t : worker_threads) t.join();
  std::fflush(stdout);
  // Health checks, the statistics ticker and UDP workers still run on
  // threads of their own; nothing they hold needs flushing, so the process
  // ends without tearing down the statics they use.
  std::_Exit(0);
}
