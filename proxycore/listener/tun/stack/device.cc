#include "proxycore/listener/tun/stack/device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <cstring>

#include "proxycore/listener/tun/stack/flush.h"
#include "proxycore/log/log.h"

namespace quarl::tunstack {

namespace {

// What the kernel may hand over once offloads are on: partial checksums and
// TCP super-packets; UDP stays segmented (no USO).
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

Result<void> SetOffload(int fd, bool on) {
  int size = sizeof(Offload);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) {
    return Unexpected(Wrap(Error::FromErrno(errno), "TUNSETVNETHDRSZ"));
  }
  if (::ioctl(fd, TUNSETOFFLOAD, on ? kOffloads : 0u) < 0) {
    return Unexpected(Wrap(Error::FromErrno(errno), "TUNSETOFFLOAD"));
  }
  return {};
}

}  // namespace

Result<std::string> TunName(int fd) {
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) < 0) {
    return Unexpected(Wrap(Error::FromErrno(errno), "TUNGETIFF"));
  }
  if ((ifr.ifr_flags & IFF_TUN) == 0) return Unexpected(Error("not a TUN device"));
  return std::string(ifr.ifr_name);
}

Result<std::shared_ptr<Device>> Device::Open(const Options& o) {
  if (o.MTU == 0 || o.MTU > 65535) return Unexpected(Error("invalid mtu"));
  std::shared_ptr<Device> d(new Device());
  d->options_ = o;
  if (o.FileDescriptor > 0) {
    auto name = TunName(o.FileDescriptor);
    if (!name) return Unexpected(Wrap(name.error(), "file-descriptor"));
    int fl = ::fcntl(o.FileDescriptor, F_GETFL);
    if (fl < 0 || ::fcntl(o.FileDescriptor, F_SETFL, fl | O_NONBLOCK) < 0) {
      return Unexpected(Wrap(Error::FromErrno(errno), "SetNonblock"));
    }
    d->fd_ = o.FileDescriptor;
    d->queues_ = {d->fd_};
    d->name_ = *name;
    d->index_ = static_cast<int>(::if_nametoindex(name->c_str()));
    // Its framing is the opener's: with a virtio-net header, offloads follow
    // `gso`; without one there is none to have.
    ifreq ifr{};
    if (::ioctl(o.FileDescriptor, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR) != 0) {
      d->vnet_ = true;
      int size = sizeof(Offload);
      if (::ioctl(d->fd_, TUNSETVNETHDRSZ, &size) < 0) {
        return Unexpected(Wrap(Error::FromErrno(errno), "file-descriptor: TUNSETVNETHDRSZ"));
      }
      const bool offload = o.GSO && o.Offloads;
      if (::ioctl(d->fd_, TUNSETOFFLOAD, offload ? kOffloads : 0u) < 0) {
        log::Warnln("[TUN] TUNSETOFFLOAD: {}", Error::FromErrno(errno).Message());
        // Whatever the opener set stays: super-packets may come.
        d->offload_ = true;
      } else {
        d->offload_ = offload;
      }
    } else if (o.GSO) {
      log::Warnln("[TUN] gso: the handed-in descriptor has no virtio-net header");
    }
    d->flush_on_close_ = true;
    return d;
  }
  d->vnet_ = o.GSO;
  d->offload_ = o.GSO && o.Offloads;
  // One queue per reading thread of the stack.
  const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  for (unsigned i = 0; i < n; ++i) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      auto e = Wrap(Error::FromErrno(errno), "open /dev/net/tun");
      d->Close();
      return Unexpected(e);
    }
    d->queues_.push_back(fd);
    if (i == 0) d->fd_ = fd;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE;
    if (o.GSO) ifr.ifr_flags |= IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, i == 0 ? o.Name.c_str() : d->name_.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      auto e = Wrap(Error::FromErrno(errno), "TUNSETIFF");
      d->Close();
      return Unexpected(e);
    }
    d->name_ = ifr.ifr_name;
    if (o.GSO) {
      if (auto r = SetOffload(fd, d->offload_); !r) {
        d->Close();
        return Unexpected(r.error());
      }
    }
  }
  d->index_ = static_cast<int>(::if_nametoindex(d->name_.c_str()));
  if (auto r = d->Configure(); !r) {
    d->Close();
    return Unexpected(r.error());
  }
  d->flush_on_close_ = true;
  return d;
}

std::shared_ptr<Device> Device::Adopt(const Options& o, int fd) {
  std::shared_ptr<Device> d(new Device());
  d->options_ = o;
  d->vnet_ = o.GSO;
  d->offload_ = o.GSO && o.Offloads;
  d->fd_ = fd;
  d->queues_ = {fd};
  d->name_ = o.Name;
  return d;
}

Device::~Device() { Close(); }

Result<void> Device::Configure() {
  if (index_ == 0) return Unexpected(Error("interface not found"));
  for (const auto& p : options_.Inet4Address) {
    if (auto r = netlink::AddAddress(index_, p); !r) return Unexpected(Wrap(r.error(), "add address"));
  }
  for (const auto& p : options_.Inet6Address) {
    if (auto r = netlink::AddAddress(index_, p); !r) return Unexpected(Wrap(r.error(), "add address"));
  }
  if (auto r = netlink::SetLinkUp(index_, options_.MTU); !r) {
    return Unexpected(Wrap(r.error(), "set link up"));
  }
  if (!options_.AutoRoute) return {};
  if (auto r = InstallRoutes(); !r) return r;
  // Answers cached before the routes existed came by the old way.
  FlushDNSCache();
  return {};
}

Result<void> Device::InstallRoutes() {
  const uint32_t table = options_.IPRoute2TableIndex;
  const uint32_t prio = options_.IPRoute2RuleIndex;
  auto ranges = BuildAutoRouteRanges(options_);
  if (!ranges) return Unexpected(ranges.error());
  for (const auto& p : *ranges) {
    if (auto r = netlink::AddRoute(p, table, index_); !r) {
      return Unexpected(Wrap(r.error(), "add route: " + p.String()));
    }
  }
  for (int family : {AF_INET, AF_INET6}) {
    const bool has = family == AF_INET ? !options_.Inet4Address.empty()
                                       : !options_.Inet6Address.empty();
    if (!has && !options_.StrictRoute) continue;
    // Rules a crashed run left behind go first.
    if (auto old = netlink::ListRules(family)) {
      for (const auto& r : *old) {
        if (r.priority == prio || r.priority == prio + 1) (void)netlink::DelRule(r);
      }
    }
    if (!has) {
      // strict-route: a family without a TUN address must not leak.
      if (auto r = netlink::AddUnreachableDefault(family, table); !r) {
        return Unexpected(Wrap(r.error(), "add route"));
      }
    }
    if (!options_.StrictRoute) {
      netlink::Rule main{.family = family, .priority = prio, .table = 254,
                         .suppress_prefixlength = 0};
      if (auto r = netlink::AddRule(main); !r) return Unexpected(Wrap(r.error(), "add rule"));
      std::lock_guard lk(mu_);
      rules_.push_back(main);
    }
    netlink::Rule tun{.family = family, .priority = prio + 1, .table = table,
                      .fwmark = options_.RouteMark, .invert = true};
    if (auto r = netlink::AddRule(tun); !r) return Unexpected(Wrap(r.error(), "add rule"));
    std::lock_guard lk(mu_);
    rules_.push_back(tun);
  }
  return {};
}

void Device::RemoveRules() {
  std::vector<netlink::Rule> rules;
  {
    std::lock_guard lk(mu_);
    rules.swap(rules_);
  }
  for (const auto& r : rules) {
    if (auto e = netlink::DelRule(r); !e) log::Warnln("[TUN] remove rule: {}", e.error().Message());
  }
}

namespace {

// A packet's flow as its addresses and, for TCP and UDP (unfragmented),
// its ports; any hash of those will do.
size_t FlowHash(std::span<const uint8_t> p) {
  size_t at = 0, len = 0, hlen = 0;
  uint8_t proto = 0;
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    at = 12, len = 8, hlen = size_t{p[0] & 0x0Fu} * 4, proto = p[9];
    if ((p[6] & 0x3F) != 0 || p[7] != 0) proto = 0;  // a fragment
  } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
    at = 8, len = 32, hlen = 40, proto = p[6];
  } else {
    return 0;
  }
  if ((proto == 6 || proto == 17) && p.size() >= hlen + 4) len = hlen + 4 - at;
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = at; i < at + len; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return static_cast<size_t>(h ^ (h >> 32));
}

}  // namespace

Result<void> Device::Write(std::span<const uint8_t> packet) {
  std::shared_lock lk(fd_mu_);
  if (fd_ < 0) return Unexpected(Error("device closed"));
  // Each flow on a queue of its own choosing: the kernel hands a flow's
  // packets to the queue its packets were last written on, so writing all
  // on one would leave every other queue's reader idle.
  const int fd = queues_.size() > 1 ? queues_[FlowHash(packet) % queues_.size()] : fd_;
  return Write(fd, packet, Offload{});
}

Result<size_t> Device::Read(int fd, std::span<uint8_t> buf, Offload& meta) {
  if (!vnet_) {
    meta = {};
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return Unexpected(Error::FromErrno(errno));
    return static_cast<size_t>(n);
  }
  iovec iov[2] = {{&meta, sizeof meta}, {buf.data(), buf.size()}};
  ssize_t n = ::readv(fd, iov, 2);
  if (n < 0) return Unexpected(Error::FromErrno(errno));
  if (static_cast<size_t>(n) < sizeof meta) return Unexpected(Error("tun: short virtio-net header"));
  return static_cast<size_t>(n) - sizeof meta;
}

Result<void> Device::Write(int fd, std::span<const uint8_t> packet, const Offload& meta) {
  ssize_t n;
  if (!vnet_) {
    n = ::write(fd, packet.data(), packet.size());
  } else {
    iovec iov[2] = {{const_cast<Offload*>(&meta), sizeof meta},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
    n = ::writev(fd, iov, 2);
  }
  if (n < 0) return Unexpected(Error::FromErrno(errno));
  return {};
}

void Device::Close() {
  RemoveRules();
  std::unique_lock lk(fd_mu_);
  const bool was_open = fd_ >= 0;
  for (int q : queues_) ::close(q);
  if (queues_.empty() && fd_ >= 0) ::close(fd_);
  queues_.clear();
  fd_ = -1;
  lk.unlock();
  // What the resolver cached while the device carried the traffic.
  if (was_open && flush_on_close_) FlushDNSCache();
}

void StopPacketLoops(int& stop_fd, std::vector<std::thread>& threads) {
  if (stop_fd >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_fd, &one, sizeof one);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
  if (stop_fd >= 0) ::close(stop_fd);
  stop_fd = -1;
}

}  // namespace quarl::tunstack
