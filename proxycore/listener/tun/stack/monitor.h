// Two watchers of the machine's network. The network-update monitor calls
// its subscribers after every route or link change the kernel reports
// (rtnetlink; a new address changes routes, a new MTU or hardware address
// changes the link). The default-interface monitor waits until such changes have
// settled for a second, looks up the interface of the main table's IPv4
// default route and publishes its whole record; its subscribers hear of a
// new record (another interface, or the same one with another address,
// MTU, hardware address or flags) and, once per outage, of no default
// route (nullptr).
//
//   auto net = std::make_shared<tunstack::NetworkUpdateMonitor>();
//   net->Start();
//   tunstack::DefaultInterfaceMonitor mon(net, finder, true);
//   mon.RegisterCallback([](iface::InterfacePtr ifc, int) { ... });
//   mon.Start();               // first check now, on this thread
//   mon.DefaultInterface();    // any thread
//   mon.Close(); net->Close(); // in this order
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/common/netip/netip.h"
#include "proxycore/component/iface/iface.h"
#include "proxycore/component/netlink/netlink.h"

namespace quarl::tunstack {

inline const Error ErrNoRoute = Error::Sentinel("no route to internet");

// The interface table the monitor and the stacks read; the TUN inbound
// supplies one over the core's cached table.
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  // Drops what is cached and reads the system's interfaces again.
  virtual Result<void> Update() = 0;
  virtual std::vector<iface::InterfacePtr> Interfaces() = 0;
  virtual Result<iface::InterfacePtr> ByName(const std::string& name) = 0;
  virtual Result<iface::InterfacePtr> ByIndex(int64_t index) = 0;
  virtual Result<iface::InterfacePtr> ByAddr(const netip::Addr& addr) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

// Subscribers in registration order. Calls run on a copy of the list, with
// the lock released: a subscriber added or removed during a call takes
// effect at the next one.
template <typename F>
class CallbackList {
 public:
  using Element = uint64_t;
  Element Add(F f) {
    std::lock_guard lk(mu_);
    list_.emplace_back(++last_, std::move(f));
    return last_;
  }
  void Remove(Element e) {
    std::lock_guard lk(mu_);
    list_.remove_if([e](const auto& p) { return p.first == e; });
  }
  template <typename... A>
  void Call(const A&... args) {
    std::vector<F> copy;
    {
      std::lock_guard lk(mu_);
      copy.reserve(list_.size());
      for (const auto& p : list_) copy.push_back(p.second);
    }
    for (const auto& f : copy) f(args...);
  }

 private:
  std::mutex mu_;
  std::list<std::pair<Element, F>> list_;
  Element last_ = 0;
};

class NetworkUpdateMonitor {
 public:
  using Callback = std::function<void()>;
  using Element = CallbackList<Callback>::Element;

  ~NetworkUpdateMonitor() { Close(); }
  // Starts the reading thread. A socket that cannot be opened is logged
  // ("listen network update: ...") and no update ever comes.
  Result<void> Start();
  // Ends the reading thread; later calls do nothing.
  Result<void> Close();
  Element RegisterCallback(Callback f) { return callbacks_.Add(std::move(f)); }
  void UnregisterCallback(Element e) { callbacks_.Remove(e); }

 private:
  CallbackList<Callback> callbacks_;
  netlink::RouteMonitor routes_;
  std::once_flag close_once_;
};
using NetworkUpdateMonitorPtr = std::shared_ptr<NetworkUpdateMonitor>;

class DefaultInterfaceMonitor {
 public:
  // Called with the new default interface, or nullptr when there is no
  // default route any more; flags are 0.
  using Callback = std::function<void(iface::InterfacePtr, int)>;
  using Element = CallbackList<Callback>::Element;

  DefaultInterfaceMonitor(NetworkUpdateMonitorPtr network, InterfaceFinderPtr finder,
                          bool override_android_vpn);
  ~DefaultInterfaceMonitor() { Close(); }

  // Checks once now (subscribers registered before hear of the result),
  // then once a settling delay after the last of each burst of route
  // changes.
  Result<void> Start();
  // Stops listening; a check that is due no longer runs.
  Result<void> Close();
  iface::InterfacePtr DefaultInterface() const { return default_.load(); }
  Element RegisterCallback(Callback f) { return callbacks_.Add(std::move(f)); }
  void UnregisterCallback(Element e) { callbacks_.Remove(e); }
  bool OverrideAndroidVPN() const { return override_android_vpn_; }
  bool AndroidVPNEnabled() const { return false; }

  // One second outside tests.
  void SetSettleDelayForTest(std::chrono::milliseconds d) { settle_ = d; }

 private:
  void Check();
  Result<void> CheckDefault();
  void Run();

  InterfaceFinderPtr finder_;
  bool override_android_vpn_;
  std::atomic<iface::InterfacePtr> default_;
  bool no_route_ = false;  // the checking thread's
  NetworkUpdateMonitorPtr network_;
  std::optional<NetworkUpdateMonitor::Element> element_;
  CallbackList<Callback> callbacks_;
  std::chrono::milliseconds settle_{1000};

  std::mutex mu_;  // the settling timer
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool closed_ = false;
  std::thread worker_;
};

}  // namespace quarl::tunstack
