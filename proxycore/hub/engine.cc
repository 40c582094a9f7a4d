#include "proxycore/hub/engine.h"

#include <sched.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/context/context.h"
#include "proxycore/common/loop/loop.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/component/geodata/adapter/adapter.h"
#include "proxycore/component/profile/cachefile/cachefile.h"
#include "proxycore/component/resolver/front/front.h"
#include "proxycore/dns/resolver.h"
#include "proxycore/dns/server.h"
#include "proxycore/hub/executor/executor.h"
#include "proxycore/hub/hub.h"
#include "proxycore/hub/route/route.h"
#include "proxycore/listener/inbound/inbound.h"
#include "proxycore/listener/listener.h"
#include "proxycore/ntp/ntp/service.h"
#include "proxycore/tunnel/statistic/statistic.h"
#include "proxycore/tunnel/tunnel.h"
#include "proxycore/tunnel/udp.h"

namespace quarl::hub {

namespace asio = boost::asio;

namespace {

// The CPUs this process may run on. A cpuset (taskset, a container limited to
// some CPUs) leaves fewer than the machine has; a loop for each of the rest
// would only take turns with the others on the same CPUs, and every
// connection on a loop that waits for its turn waits with it.
unsigned UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

// The loops live for the whole process (executors taken from them stay
// valid); their threads and contexts run from StartEngine to StopEngine.
struct Runtime {
  std::mutex mu;
  bool running = false;
  Loop* accept = nullptr;
  std::vector<Loop*> workers;
};
Runtime& R() {
  static auto* r = new Runtime();
  return *r;
}

}  // namespace

void StartEngine() {
  std::lock_guard l(R().mu);
  geodata::adapter::Install();
  executor::InstallConstructors();
  if (R().running) return;
  R().running = true;
  if (!R().accept) {
    R().accept = new Loop(1);
    const unsigned n = std::clamp(UsableCPUs(), 1u, 16u);
    for (unsigned i = 0; i < n; ++i) R().workers.push_back(new Loop(1));
  }
  // Every listener accepts on this thread when there is a single worker;
  // with more, each accepted connection is born on one worker and stays on it.
  inbound::SetDefaultExecutor(R().accept->Executor());
  std::vector<asio::any_io_executor> executors;
  for (Loop* w : R().workers) executors.push_back(w->Executor());
  // A bulk copy sends from another worker while its own reads on.
  net::SetCopyHelpers(executors);
  inbound::SetConnExecutors(std::move(executors));
  // The engine's other loops (lookups, UDP workers, controller, ...) run
  // again from where the last stop left them.
  Loop::StartAll();
  statistic::DefaultManager()->StartTicker();
}

void StopListeners() {
  listener::StopListener();
  listener::PatchInboundListeners({}, tunnel::Default(), true);
}

void StopEngine() {
  StopListeners();
  executor::Shutdown();
  route::Shutdown();
  listener::PatchTunnel({}, tunnel::Default());
  dns::ReCreateServer("", nullptr);
  ntp::ReCreateNTPService("", 0, "", false);
  executor::StopProviders();
  // Closing folds the write-ahead log back into cache.db, so the file left
  // behind holds everything on its own.
  (void)cachefile::CloseCache();
  // Connections still relaying end here, not on loops that no longer run.
  statistic::DefaultManager()->Range([](const statistic::TrackerPtr& t) {
    (void)t->Close();
    return true;
  });
  {
    std::lock_guard l(R().mu);
    inbound::SetConnExecutors({});
    net::SetCopyHelpers({});
    inbound::SetDefaultExecutor({});
    R().running = false;
  }
  statistic::DefaultManager()->StopTicker();
  // Upstream DNS clients keep connections (DNS over HTTPS) bound to the
  // loops: they are dropped while the loops still run.
  if (auto r = resolver::DefaultResolver()) r->ResetConnection();
  dns::SystemDNSResolver()->ResetConnection();
  // Every loop ends its context, closing the sockets, timers and event
  // descriptors it held; the UDP flows ended with them leave the NAT table.
  Loop::StopAll(tunnel::DropFlows);
  StopTimerThreads();
}

}  // namespace quarl::hub
