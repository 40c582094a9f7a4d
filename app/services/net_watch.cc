#include "app/services/net_watch.h"

#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <boost/asio/post.hpp>

namespace quarl::app {

namespace {

// ARPHRD types that only cellular modems use (raw IP of wwan drivers,
// Phonet and CAIF of phone modems).
bool CellularLink(uint16_t arphrd) {
  return arphrd == ARPHRD_RAWIP || arphrd == ARPHRD_PHONET || arphrd == ARPHRD_PHONET_PIPE ||
         arphrd == ARPHRD_CAIF;
}

NetworkKind KindOf(const NetInterface& i) {
  if (i.wireless || i.devtype == "wlan") return NetworkKind::kWifi;
  if (i.devtype == "wwan" || CellularLink(i.arphrd)) return NetworkKind::kCellular;
  if (i.arphrd == ARPHRD_ETHER) return NetworkKind::kWired;
  return NetworkKind::kOther;
}

std::string UeventDevtype(const std::filesystem::path& dir) {
  std::ifstream in(dir / "uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
  }
  return "";
}

}  // namespace

NetworkKind ClassifyNetwork(const std::vector<NetInterface>& defaults) {
  auto best = NetworkKind::kNone;
  for (const auto& i : defaults) {
    if (i.running) best = std::min(best, KindOf(i));
  }
  return best;
}

std::string NetworkKindName(NetworkKind kind) {
  switch (kind) {
    case NetworkKind::kWifi: return "wifi";
    case NetworkKind::kCellular: return "cellular";
    case NetworkKind::kWired: return "wired";
    case NetworkKind::kOther: return "other";
    case NetworkKind::kNone: break;
  }
  return "none";
}

std::vector<NetInterface> ReadDefaultInterfaces() {
  std::vector<NetInterface> out;
  auto routes = netlink::ListRoutes(AF_UNSPEC);
  if (!routes) return out;
  // Link type and flags through a socket, so they come from this thread's
  // network namespace; sysfs adds what only it knows.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  std::vector<int> seen;
  for (const auto& r : *routes) {
    if (r.table != RT_TABLE_MAIN || r.dst_len != 0 || r.type != RTN_UNICAST || r.oif <= 0) continue;
    if (std::find(seen.begin(), seen.end(), r.oif) != seen.end()) continue;
    seen.push_back(r.oif);
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(r.oif), name) == nullptr) continue;
    NetInterface i;
    i.name = name;
    ifreq req{};
    std::memcpy(req.ifr_name, name, sizeof(name));  // both IFNAMSIZ, name zero-terminated
    if (::ioctl(fd, SIOCGIFHWADDR, &req) == 0) i.arphrd = req.ifr_hwaddr.sa_family;
    std::memset(&req.ifr_ifru, 0, sizeof(req.ifr_ifru));
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) && (req.ifr_flags & IFF_RUNNING);
    i.running = up && (r.flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) == 0;
    std::filesystem::path dir = std::filesystem::path("/sys/class/net") / i.name;
    std::error_code ec;
    i.wireless = std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec);
    i.devtype = UeventDevtype(dir);
    out.push_back(std::move(i));
  }
  ::close(fd);
  return out;
}

NetworkWatcher::NetworkWatcher(boost::asio::any_io_executor main, Callback on_kind)
    : main_(std::move(main)), on_kind_(std::move(on_kind)) {}

std::shared_ptr<NetworkWatcher> NetworkWatcher::Start(boost::asio::any_io_executor main, Callback on_kind) {
  std::shared_ptr<NetworkWatcher> w(new NetworkWatcher(std::move(main), std::move(on_kind)));
  w->work_.emplace(w->queue_.get_executor());
  w->thread_ = std::thread([q = &w->queue_] {
    ::pthread_setname_np(::pthread_self(), "net.watch");
    q->run();
  });
  // A watcher that hears no changes still reports the network once.
  (void)w->routes_.Start([raw = w.get()] { raw->Schedule(); });
  w->Schedule();
  return w;
}

NetworkWatcher::~NetworkWatcher() {
  routes_.Close();  // no Schedule after this
  work_.reset();
  queue_.stop();
  if (thread_.joinable()) thread_.join();
}

// Bursts of changes fold into one check.
void NetworkWatcher::Schedule() {
  if (pending_.exchange(true)) return;
  boost::asio::post(queue_, [this] {
    pending_ = false;
    auto kind = ClassifyNetwork(ReadDefaultInterfaces());
    boost::asio::post(main_, [weak = weak_from_this(), kind] {
      if (auto self = weak.lock()) self->Deliver(kind);
    });
  });
}

void NetworkWatcher::Deliver(NetworkKind k) {
  if (k == kind_) return;
  kind_ = k;
  if (on_kind_) on_kind_(k);
}

}  // namespace quarl::app
