#include "proxycore/dns/system.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/event.h"
#include "proxycore/log/log.h"

namespace quarl::dns {

namespace {

using asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;

std::mutex g_paths_mu;
std::string g_resolv_conf = "/etc/resolv.conf";
std::string g_systemd_resolv_conf = "/run/systemd/resolve/resolv.conf";

std::mutex g_host_list_mu;
std::shared_ptr<const std::vector<ClientPtr>> g_host_list;

std::shared_ptr<const std::vector<ClientPtr>> HostList() {
  std::lock_guard lk(g_host_list_mu);
  return g_host_list;
}

ClientPtr UDPClientFor(const std::string& addr, std::string proxy_name = "") {
  NameServer ns;
  auto ip = netip::Addr::Parse(addr);
  ns.Addr = netip::JoinHostPort(ip ? ip->String() : addr, "53");
  ns.ProxyName = std::move(proxy_name);
  return transformOne(ns, nullptr);
}

std::string JoinAddresses(const std::vector<ClientPtr>& cs) {
  std::string s;
  for (auto& c : cs) {
    if (!s.empty()) s += ",";
    s += c->Address();
  }
  return s;
}

class SystemClient final : public dnsClient {
 public:
  SystemClient(std::vector<ClientPtr> default_ns, NowFunc now)
      : default_ns_(std::move(default_ns)), now_(std::move(now)) {
    if (!now_) now_ = [] { return SteadyClock::now(); };
  }

  std::string Address() const override {
    auto [list, err] = const_cast<SystemClient*>(this)->GetClients();
    bool use_default = list.empty() && !default_ns_.empty();
    if (use_default) list = default_ns_;
    return fmt::format("system{}({})", use_default ? "[defaultNS]" : "", JoinAddresses(list));
  }

  asio::awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override {
    auto [list, err] = GetClients();
    if (list.empty() && !default_ns_.empty()) {
      list = default_ns_;
      err.reset();
    }
    if (err) co_return Unexpected(*err);
    auto r = co_await batchExchange(std::move(ctx), std::move(list), m);
    if (!r) co_return Unexpected(r.error());
    co_return std::move(r->msg);
  }

 private:
  struct Entry {
    uint32_t disable_times = 0;
    ClientPtr client;
  };

  std::pair<std::vector<ClientPtr>, std::optional<Error>> GetClients() {
    if (auto host = HostList(); host && !host->empty()) return {*host, std::nullopt};
    std::lock_guard lk(mu_);
    std::optional<Error> read_err;
    auto now = now_();
    if (!flushed_ || now - last_flush_ > std::chrono::seconds(300)) {
      auto servers = dnsReadConfig();
      if (!servers) {
        read_err = servers.error();
      } else {
        log::Debugln("[DNS] system dns update to [{}]", fmt::join(*servers, " "));
        for (auto& s : *servers) {
          if (!table_.contains(s) && !IsSystemDnsBlacklisted({s})) {
            table_[s] = Entry{0, UDPClientFor(s)};
          }
        }
        size_t listed = 0;
        for (auto it = table_.begin(); it != table_.end();) {
          if (std::find(servers->begin(), servers->end(), it->first) != servers->end()) {
            it->second.disable_times = 0;
            ++listed;
          } else if (it->second.disable_times > 12) {
            it = table_.erase(it);
            continue;
          } else {
            ++it->second.disable_times;
          }
          ++it;
        }
        if (listed > 0) {
          last_flush_ = now;
          flushed_ = true;
        }
      }
    }
    std::vector<ClientPtr> out;
    for (auto& [k, e] : table_) {
      if (e.disable_times == 0) out.push_back(e.client);
    }
    if (!out.empty()) read_err.reset();
    return {std::move(out), read_err};
  }

  std::mutex mu_;
  std::map<std::string, Entry> table_;
  SteadyClock::time_point last_flush_{};
  bool flushed_ = false;
  const std::vector<ClientPtr> default_ns_;
  NowFunc now_;
};

// ---- DHCP ----

Result<netip::Prefix> InterfaceIPv4(const std::string& iface) {
  if (if_nametoindex(iface.c_str()) == 0)
    return Unexpected(Errorf("interface {} not found", iface));
  ifaddrs* ifa = nullptr;
  if (getifaddrs(&ifa) != 0) return Unexpected(Error::FromErrno(errno));
  std::optional<netip::Prefix> found;
  for (auto* p = ifa; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || iface != p->ifa_name) continue;
    auto a = netip::Addr::FromSockaddr(p->ifa_addr);
    int bits = 32;
    if (p->ifa_netmask) {
      auto mask = netip::Addr::FromSockaddr(p->ifa_netmask).As4();
      bits = 0;
      for (auto b : mask) bits += __builtin_popcount(b);
    }
    found = netip::Prefix(a, bits);
    break;
  }
  freeifaddrs(ifa);
  if (!found) return Unexpected(Errorf("interface {} has no IPv4 address", iface));
  return *found;
}

class DHCPClient final : public dnsClient {
 public:
  explicit DHCPClient(std::string iface) : iface_(std::move(iface)) {}

  std::string Address() const override {
    std::lock_guard lk(mu_);
    return clients_ ? JoinAddresses(*clients_) : std::string();
  }

  void ResetConnection() override {
    std::lock_guard lk(mu_);
    if (clients_) {
      for (auto& c : *clients_) c->ResetConnection();
    }
  }

  asio::awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override {
    auto clients = co_await Resolve(ctx);
    if (!clients) co_return Unexpected(clients.error());
    auto r = co_await batchExchange(std::move(ctx), std::move(*clients), m);
    if (!r) co_return Unexpected(r.error());
    co_return std::move(r->msg);
  }

 private:
  asio::awaitable<Result<std::vector<ClientPtr>>> Resolve(ContextPtr ctx) {
    auto ex = co_await asio::this_coro::executor;
    {
      std::lock_guard lk(mu_);
      auto now = SteadyClock::now();
      if (now >= iface_invalidate_) {
        iface_invalidate_ = now + std::chrono::seconds(20);
        auto addr = InterfaceIPv4(iface_);
        if (!addr) {
          err_ = addr.error();
        } else if (now >= dns_invalidate_ || *addr != iface_addr_) {
          dns_invalidate_ = now + std::chrono::seconds(3600);
          iface_addr_ = *addr;
          if (!done_) {
            done_ = std::make_shared<net::Event>();
            asio::co_spawn(ex, Discover(done_), asio::detached);
          }
        }
      }
    }
    for (;;) {
      std::shared_ptr<net::Event> done;
      {
        std::lock_guard lk(mu_);
        if (clients_ || err_) {
          if (err_) co_return Unexpected(*err_);
          co_return *clients_;
        }
        done = done_;
      }
      if (!done) co_return Unexpected(ErrDHCPNotResponding);
      auto ctx_done = std::make_shared<net::Event>();
      auto reg = ctx->OnDone([ctx_done] { ctx_done->Fire(); });
      size_t which = co_await net::WaitAny(done.get(), ctx_done.get());
      reg.Stop();
      if (which == 1) co_return Unexpected(ctx->Err().value_or(ErrCanceled));
    }
  }

  asio::awaitable<void> Discover(std::shared_ptr<net::Event> done) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
    auto servers = co_await ResolveDNSFromDHCP(ctx, iface_);
    cancel();
    std::optional<std::vector<ClientPtr>> clients;
    std::optional<Error> err;
    if (servers) {
      clients.emplace();
      for (auto& a : *servers) clients->push_back(UDPClientFor(a.String(), iface_));
    } else {
      err = servers.error();
    }
    {
      std::lock_guard lk(mu_);
      done_.reset();
      clients_ = std::move(clients);
      err_ = std::move(err);
    }
    done->Fire();
  }

  const std::string iface_;
  mutable std::mutex mu_;
  SteadyClock::time_point iface_invalidate_{}, dns_invalidate_{};
  netip::Prefix iface_addr_;
  std::shared_ptr<net::Event> done_;
  std::optional<std::vector<ClientPtr>> clients_;
  std::optional<Error> err_;
};

constexpr uint8_t kMagic[4] = {99, 130, 83, 99};

std::vector<uint8_t> BuildDiscover(uint32_t xid, const std::array<uint8_t, 6>& mac) {
  std::vector<uint8_t> p(236, 0);
  p[0] = 1;  // BOOTREQUEST
  p[1] = 1;  // Ethernet
  p[2] = 6;
  p[4] = xid >> 24;
  p[5] = xid >> 16;
  p[6] = xid >> 8;
  p[7] = xid;
  p[10] = 0x80;  // broadcast flag: the offer must reach us before we have an address
  std::copy(mac.begin(), mac.end(), p.begin() + 28);
  p.insert(p.end(), kMagic, kMagic + 4);
  const uint8_t opts[] = {53,     1,  1,  // DHCPDISCOVER
                          61,     7,  1, mac[0], mac[1], mac[2], mac[3], mac[4],
                          mac[5], 55, 4, 1,      3,      6,      15,  // mask, router, DNS, domain
                          255};
  p.insert(p.end(), std::begin(opts), std::end(opts));
  return p;
}

// The DNS servers of an offer for `xid`; nullopt when the datagram is not one.
std::optional<std::vector<netip::Addr>> ParseOffer(std::span<const uint8_t> d, uint32_t xid) {
  if (d.size() < 240 || d[0] != 2) return std::nullopt;
  uint32_t got = (uint32_t(d[4]) << 24) | (d[5] << 16) | (d[6] << 8) | d[7];
  if (got != xid || !std::equal(kMagic, kMagic + 4, d.begin() + 236)) return std::nullopt;
  int type = -1;
  std::optional<std::vector<netip::Addr>> dns;
  for (size_t off = 240; off < d.size();) {
    uint8_t code = d[off];
    if (code == 255) break;
    if (code == 0) {
      ++off;
      continue;
    }
    if (off + 2 > d.size()) return std::nullopt;
    size_t len = d[off + 1];
    if (off + 2 + len > d.size()) return std::nullopt;
    auto val = d.subspan(off + 2, len);
    if (code == 53 && len == 1) type = val[0];
    if (code == 6 && len > 0) {
      dns.emplace();
      for (size_t i = 0; i + 4 <= val.size(); i += 4) {
        dns->push_back(netip::Addr::From4({val[i], val[i + 1], val[i + 2], val[i + 3]}));
      }
    }
    off += 2 + len;
  }
  if (type != 2) return std::nullopt;
  if (!dns) return std::vector<netip::Addr>{};  // marks "offer without DNS"
  return dns;
}

}  // namespace

Result<std::vector<std::string>> dnsReadConfigFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) {
    return Unexpected(Wrapf(Error::FromErrno(errno), "failed to read {}: {}", path,
                            Error::FromErrno(errno).Message()));
  }
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() > 64 * 1024) break;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    std::istringstream ss(line);
    std::string key, value;
    if (!(ss >> key >> value) || key != "nameserver") continue;
    if (auto ip = netip::Addr::Parse(value)) out.push_back(ip->String());
  }
  return out;
}

Result<std::vector<std::string>> dnsReadConfig() {
  std::string main, systemd;
  {
    std::lock_guard lk(g_paths_mu);
    main = g_resolv_conf;
    systemd = g_systemd_resolv_conf;
  }
  auto r = dnsReadConfigFile(main);
  if (r && r->size() == 1 && (*r)[0] == "127.0.0.53") {
    // The systemd-resolved stub; its own upstreams are listed here.
    if (auto real = dnsReadConfigFile(systemd); real && !real->empty()) return real;
  }
  return r;
}

void SetResolvConfPaths(std::string main, std::string systemd) {
  std::lock_guard lk(g_paths_mu);
  g_resolv_conf = std::move(main);
  g_systemd_resolv_conf = std::move(systemd);
}

ClientPtr newSystemClient(std::vector<ClientPtr> default_ns, NowFunc now) {
  return std::make_shared<SystemClient>(std::move(default_ns), std::move(now));
}

namespace {
std::mutex g_blacklist_mu;
std::set<std::string> g_blacklist;
}  // namespace

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lk(g_blacklist_mu);
  g_blacklist.insert(addrs.begin(), addrs.end());
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  std::lock_guard lk(g_blacklist_mu);
  for (auto& a : addrs) g_blacklist.erase(a);
}

bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
  std::lock_guard lk(g_blacklist_mu);
  for (auto& a : addrs) {
    if (g_blacklist.contains(a)) return true;
  }
  return false;
}

void UpdateSystemDNS(const std::vector<std::string>& addrs) {
  std::shared_ptr<const std::vector<ClientPtr>> list;
  if (!addrs.empty()) {
    std::vector<NameServer> ns;
    for (auto& a : addrs) ns.push_back(NameServer::UDP(a));
    list = std::make_shared<const std::vector<ClientPtr>>(transform(ns, nullptr));
  }
  std::lock_guard lk(g_host_list_mu);
  g_host_list = std::move(list);
}

ClientPtr newDHCPClient(std::string iface) {
  return std::make_shared<DHCPClient>(std::move(iface));
}

asio::awaitable<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(ContextPtr ctx,
                                                                     std::string iface) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (ec) co_return Unexpected(Error::FromErrorCode(ec));
  int fd = s.native_handle();
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Linux refuses to send to 255.255.255.255 without SO_BROADCAST.
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.data(), iface.size()) != 0) {
    co_return Unexpected(Wrap(Error::FromErrno(errno), "dhcp socket on " + iface));
  }
  s.bind(udp::endpoint(udp::v4(), 68), ec);
  if (ec) co_return Unexpected(Wrap(Error::FromErrorCode(ec), "listen dhcp client"));

  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", iface.c_str());
  if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) {
    co_return Unexpected(Wrap(Error::FromErrno(errno), "interface " + iface));
  }
  std::array<uint8_t, 6> mac;
  std::memcpy(mac.data(), ifr.ifr_hwaddr.sa_data, 6);
  uint32_t xid = std::random_device{}();
  auto pkt = BuildDiscover(xid, mac);
  auto kAw = asio::as_tuple(asio::use_awaitable);
  auto [se, sn] = co_await s.async_send_to(
      asio::buffer(pkt), udp::endpoint(asio::ip::address_v4::broadcast(), 67), kAw);
  if (se) co_return Unexpected(Error::FromErrorCode(se));

  auto receive = [&]() -> asio::awaitable<Result<std::vector<netip::Addr>>> {
    std::array<uint8_t, 576> buf;
    for (;;) {
      udp::endpoint from;
      auto [re, rn] = co_await s.async_receive_from(asio::buffer(buf), from, kAw);
      if (re) co_return Unexpected(Error::FromErrorCode(re));
      auto dns = ParseOffer(std::span(buf.data(), rn), xid);
      if (!dns) continue;
      if (dns->empty()) co_return Unexpected(ErrDNSOptionNotFound);
      co_return std::move(*dns);
    }
  };
  auto r = co_await Race(ctx, receive());
  if (!r) co_return Unexpected(ErrDHCPNotResponding);
  co_return std::move(*r);
}

}  // namespace quarl::dns
