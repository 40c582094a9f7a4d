// What kind of network the machine is on, for the dashboard's network chip.
// The watcher listens to the kernel's route and link changes (rtnetlink) and,
// on its own serial thread "net.watch", reads the interfaces that carry a
// default route of the main table and classifies them; the kind is handed to
// the main executor, and only while the watcher still exists.
//
//   auto net = app::NetworkWatcher::Start(rt.main_executor(),
//                                         [](app::NetworkKind k) { ... });
//   net->kind();   // main executor only; `kOther` until the first check
//   net.reset();   // no further calls after this returns
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/component/netlink/netlink.h"

namespace quarl::app {

// In this order of precedence.
enum class NetworkKind { kWifi, kCellular, kWired, kOther, kNone };

// One interface that carries a default route, as the classifier sees it.
struct NetInterface {
  std::string name;
  uint16_t arphrd = 0;  // ARPHRD_* of the link
  bool running = false;  // IFF_UP and IFF_RUNNING, and the route not marked down
  bool wireless = false;  // a wireless extension or an 802.11 phy
  std::string devtype;  // DEVTYPE of the device's uevent ("wwan", "wlan", ...)
};

// Wi-Fi over cellular over wired Ethernet over anything else, among the
// running interfaces; none when no interface carrying a default route runs.
NetworkKind ClassifyNetwork(const std::vector<NetInterface>& defaults);
// "wifi", "cellular", "wired", "other", "none".
std::string NetworkKindName(NetworkKind kind);

// The interfaces of the main table's default routes (IPv4 and IPv6), read
// from the calling thread's network namespace. Empty when routes cannot be read.
std::vector<NetInterface> ReadDefaultInterfaces();

class NetworkWatcher : public std::enable_shared_from_this<NetworkWatcher> {
 public:
  using Callback = std::function<void(NetworkKind)>;
  // Starts watching and checks once at once. `on_kind` runs on `main` after
  // each check whose kind differs from the last one delivered.
  static std::shared_ptr<NetworkWatcher> Start(boost::asio::any_io_executor main, Callback on_kind = {});
  ~NetworkWatcher();
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

  NetworkKind kind() const { return kind_; }

 private:
  NetworkWatcher(boost::asio::any_io_executor main, Callback on_kind);
  void Schedule();
  void Deliver(NetworkKind k);

  boost::asio::any_io_executor main_;
  Callback on_kind_;
  NetworkKind kind_ = NetworkKind::kOther;  // the main executor's
  std::atomic<bool> pending_{false};
  boost::asio::io_context queue_;  // "net.watch"
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  netlink::RouteMonitor routes_;
};

}  // namespace quarl::app
