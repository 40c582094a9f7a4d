#include "proxycore/listener/tun/stack/monitor.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include "proxycore/log/log.h"

namespace quarl::tunstack {

Result<void> NetworkUpdateMonitor::Start() {
  auto r = routes_.Start([this] { callbacks_.Call(); });
  if (!r) log::Errorln("listen network update: {}", r.error().Message());
  return {};
}

Result<void> NetworkUpdateMonitor::Close() {
  std::call_once(close_once_, [this] { routes_.Close(); });
  return {};
}

DefaultInterfaceMonitor::DefaultInterfaceMonitor(NetworkUpdateMonitorPtr network,
                                                 InterfaceFinderPtr finder,
                                                 bool override_android_vpn)
    : finder_(std::move(finder)),
      override_android_vpn_(override_android_vpn),
      network_(std::move(network)) {}

Result<void> DefaultInterfaceMonitor::Start() {
  Check();
  worker_ = std::thread([this] { Run(); });
  element_ = network_->RegisterCallback([this] {
    // A burst of changes makes one check, a settling delay after the last.
    std::lock_guard lk(mu_);
    due_ = std::chrono::steady_clock::now() + settle_;
    cv_.notify_all();
  });
  return {};
}

Result<void> DefaultInterfaceMonitor::Close() {
  if (element_) {
    network_->UnregisterCallback(*element_);
    element_.reset();
  }
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  if (worker_.joinable()) {
    // A subscriber that closes the monitor runs on the worker itself.
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  return {};
}

void DefaultInterfaceMonitor::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return;
    if (!due_) {
      cv_.wait(lk);
      continue;
    }
    if (std::chrono::steady_clock::now() < *due_) {
      cv_.wait_until(lk, *due_);
      continue;
    }
    due_.reset();
    lk.unlock();
    Check();
    lk.lock();
  }
}

void DefaultInterfaceMonitor::Check() {
  if (auto r = finder_->Update(); !r) {
    log::Errorln("update interface: {}", r.error().Message());
    return;
  }
  auto r = CheckDefault();
  if (r) {
    no_route_ = false;
    return;
  }
  if (!r.error().Is(ErrNoRoute)) {
    log::Errorln("check interface: {}", r.error().Message());
    return;
  }
  if (no_route_) return;  // this outage was reported already
  no_route_ = true;
  default_.store(nullptr);
  callbacks_.Call(iface::InterfacePtr(), 0);
}

Result<void> DefaultInterfaceMonitor::CheckDefault() {
  auto routes = netlink::ListRoutes(AF_INET);
  if (!routes) return Unexpected(routes.error());
  iface::InterfacePtr taken;
  for (const auto& rt : *routes) {
    // The main table holds the machine's own default route; the TUN's
    // routes and any other policy table are not "the internet".
    if (rt.table != RT_TABLE_MAIN || rt.dst_len != 0 || rt.type != RTN_UNICAST) continue;
    if (rt.oif <= 0) continue;
    auto ifc = finder_->ByIndex(rt.oif);
    if (!ifc) return Unexpected(ifc.error());
    const bool up = (rt.flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) == 0;
    if (up && rt.gateway && ((*ifc)->flags & IFF_LOOPBACK) == 0) {
      taken = *ifc;
      break;
    }
  }
  if (!taken) return Unexpected(ErrNoRoute);
  auto updated = finder_->ByIndex(taken->Index);
  if (!updated) return Unexpected(Wrap(updated.error(), "find updated interface: " + taken->Name));
  auto old = default_.exchange(*updated);
  if (old && *old == **updated) return {};
  callbacks_.Call(*updated, 0);
  return {};
}

}  // namespace quarl::tunstack
