#include "proxycore/component/iface/iface.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace quarl::iface {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
constexpr auto kWaitPeriod = std::chrono::seconds(20);

struct Table {
  std::map<std::string, InterfacePtr> by_name;
  std::unordered_map<netip::Addr, InterfacePtr> by_addr;
  // Longest prefixes first, so the first match is the longest.
  std::vector<std::pair<netip::Prefix, InterfacePtr>> prefixes;
};

struct Cache {
  std::mutex build_mu;  // one build at a time; the others wait for it
  std::mutex mu;
  std::optional<Result<std::shared_ptr<const Table>>> outcome;
  TimePoint built_at;
  uint64_t built_gen = 0;
  std::atomic<uint64_t> gen{1};
  InterfaceSource source;
  std::function<TimePoint()> now = [] { return std::chrono::steady_clock::now(); };
};

Cache& GetCache() {
  static Cache c;
  return c;
}

std::optional<netip::Prefix> ToPrefix(const netip::Addr& raw, int bits) {
  if (!raw.IsValid()) return std::nullopt;
  netip::Addr a = raw.WithZone("");
  if (bits < 0) {
    a = a.Unmap();
    bits = a.BitLen();
  } else if (a.Is4In6() && bits <= 32) {
    a = a.Unmap();
  }
  if (bits > a.BitLen()) return std::nullopt;
  netip::Prefix p(a, bits);
  if (!p.IsValid()) return std::nullopt;
  return p;
}

Result<std::shared_ptr<const Table>> Build(const InterfaceSource& source) {
  auto list = source ? source() : ReadSystemInterfaces();
  if (!list) return Unexpected(list.error());
  auto t = std::make_shared<Table>();
  for (auto& si : *list) {
    if (si.addr_error) continue;
    auto ifc = std::make_shared<Interface>();
    ifc->Index = si.index;
    ifc->MTU = si.mtu;
    ifc->Name = si.name;
    ifc->HardwareAddr = si.hardware_addr;
    ifc->flags = si.flags;
    for (auto& [a, bits] : si.addrs) {
      if (auto p = ToPrefix(a, bits)) ifc->Addresses.push_back(*p);
    }
    InterfacePtr rec = ifc;
    t->by_name[rec->Name] = rec;
    if (!rec->Up()) continue;
    for (const auto& p : rec->Addresses) {
      t->by_addr[p.addr()] = rec;
      auto it = std::find_if(t->prefixes.begin(), t->prefixes.end(),
                             [&](const auto& e) { return e.first.Masked() == p.Masked(); });
      if (it != t->prefixes.end()) {
        it->second = rec;
      } else {
        t->prefixes.emplace_back(p, rec);
      }
    }
  }
  std::stable_sort(t->prefixes.begin(), t->prefixes.end(),
                   [](const auto& a, const auto& b) { return a.first.bits() > b.first.bits(); });
  return std::shared_ptr<const Table>(t);
}

Result<std::shared_ptr<const Table>> GetTable() {
  Cache& c = GetCache();
  auto fresh = [&]() -> std::optional<Result<std::shared_ptr<const Table>>> {
    std::lock_guard lk(c.mu);
    if (c.outcome && c.built_gen == c.gen.load() && c.now() - c.built_at < kWaitPeriod) {
      return c.outcome;
    }
    return std::nullopt;
  };
  if (auto r = fresh()) return *r;
  std::lock_guard build_lk(c.build_mu);
  if (auto r = fresh()) return *r;  // built by the caller we waited for
  uint64_t gen = c.gen.load();
  InterfaceSource source;
  {
    std::lock_guard lk(c.mu);
    source = c.source;
  }
  auto out = Build(source);
  std::lock_guard lk(c.mu);
  c.outcome = out;
  c.built_at = c.now();
  c.built_gen = gen;
  return out;
}

Result<netip::Prefix> Pick(const Interface& ifc, const netip::Addr& dest, bool want4) {
  std::optional<netip::Prefix> fallback;
  for (const auto& p : ifc.Addresses) {
    if (p.addr().Is4() != want4) continue;
    if (!fallback && !p.addr().IsLinkLocalUnicast()) {
      fallback = p;
      if (!dest.IsValid()) break;
    }
    if (dest.IsValid() && p.Contains(dest)) return p;
  }
  if (fallback) return *fallback;
  return Unexpected(ErrAddrNotFound);
}

}  // namespace

bool Interface::Up() const { return (flags & IFF_UP) != 0; }

Result<netip::Prefix> Interface::PickIPv4Addr(const netip::Addr& destination) const {
  return Pick(*this, destination, true);
}

Result<netip::Prefix> Interface::PickIPv6Addr(const netip::Addr& destination) const {
  return Pick(*this, destination, false);
}

Result<InterfacePtr> ResolveInterface(const std::string& name) {
  auto t = GetTable();
  if (!t) return Unexpected(t.error());
  auto it = (*t)->by_name.find(name);
  if (it == (*t)->by_name.end()) return Unexpected(ErrIfaceNotFound);
  return it->second;
}

Result<InterfacePtr> ResolveInterfaceByAddr(const netip::Addr& addr) {
  auto t = GetTable();
  if (!t) return Unexpected(t.error());
  if (auto it = (*t)->by_addr.find(addr); it != (*t)->by_addr.end()) return it->second;
  for (const auto& [p, ifc] : (*t)->prefixes) {
    if (p.Contains(addr)) return ifc;
  }
  return Unexpected(ErrIfaceNotFound);
}

Result<bool> IsLocalIp(const netip::Addr& addr) {
  auto t = GetTable();
  if (!t) return Unexpected(t.error());
  return (*t)->by_addr.contains(addr);
}

Result<std::map<std::string, InterfacePtr>> Interfaces() {
  auto t = GetTable();
  if (!t) return Unexpected(t.error());
  return (*t)->by_name;
}

void FlushCache() { GetCache().gen.fetch_add(1); }

Result<std::vector<SystemInterface>> ReadSystemInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return Unexpected(Error::FromErrno(errno));
  std::vector<SystemInterface> out;
  auto entry = [&](const char* name) -> SystemInterface& {
    for (auto& s : out) {
      if (s.name == name) return s;
    }
    out.push_back(SystemInterface{});
    out.back().name = name;
    return out.back();
  };
  for (ifaddrs* ifa = head; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    SystemInterface& s = entry(ifa->ifa_name);
    s.flags = ifa->ifa_flags;
    if (!ifa->ifa_addr) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      s.hardware_addr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      continue;
    }
    if (family != AF_INET && family != AF_INET6) continue;
    netip::Addr a = netip::Addr::FromSockaddr(ifa->ifa_addr);
    int bits = -1;
    if (ifa->ifa_netmask) {
      netip::Addr m = netip::Addr::FromSockaddr(ifa->ifa_netmask);
      if (m.IsValid()) {
        bits = 0;
        for (size_t i = 0; i < m.size(); ++i) bits += __builtin_popcount(m.data()[i]);
      }
    }
    s.addrs.emplace_back(a, bits);
  }
  ::freeifaddrs(head);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto& s : out) {
    s.index = ::if_nametoindex(s.name.c_str());
    if (fd >= 0) {
      ifreq req{};
      std::strncpy(req.ifr_name, s.name.c_str(), IFNAMSIZ - 1);
      if (::ioctl(fd, SIOCGIFMTU, &req) == 0) s.mtu = req.ifr_mtu;
    }
  }
  if (fd >= 0) ::close(fd);
  return out;
}

void SetInterfaceSourceForTest(InterfaceSource source) {
  Cache& c = GetCache();
  {
    std::lock_guard lk(c.mu);
    c.source = std::move(source);
  }
  FlushCache();
}

void SetClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
  Cache& c = GetCache();
  {
    std::lock_guard lk(c.mu);
    c.now = now ? std::move(now) : [] { return std::chrono::steady_clock::now(); };
  }
  FlushCache();
}

}  // namespace quarl::iface
