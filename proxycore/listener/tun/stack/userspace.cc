#include "proxycore/listener/tun/stack/userspace.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "proxycore/listener/tun/stack/system.h"
#include "proxycore/log/log.h"

namespace quarl::tunstack {

namespace {

bool Contains(const std::vector<netip::Addr>& as, const netip::Addr& a) {
  return std::find(as.begin(), as.end(), a) != as.end();
}

}  // namespace

Userspace::Userspace(std::shared_ptr<Device> device, std::shared_ptr<Handler> handler,
                     std::chrono::nanoseconds udp_timeout)
    : device_(std::move(device)),
      handler_(std::move(handler)),
      nat_(std::make_shared<TCPNat>(udp_timeout)),
      udp_(device_, handler_),
      icmp_(device_, handler_, udp_timeout) {
  const Options& o = device_->options();
  inet4_prefixes_ = o.Inet4Address;
  inet6_prefixes_ = o.Inet6Address;
  if (!inet4_prefixes_.empty()) broadcast_ = BroadcastAddress(inet4_prefixes_.front());
  loopback4_ = o.Inet4LoopbackAddress;
  loopback6_ = o.Inet6LoopbackAddress;
}

Userspace::~Userspace() { Close(); }

Result<void> Userspace::Open() {
  if (tcp_) return {};
  auto ep = lwip::TCPEndpoint::Open(
      device_->options().MTU,
      {.output = [this](std::span<uint8_t> p) { return Output(p); },
       .write =
           [device = device_](std::span<const uint8_t> p) {
             if (auto r = device->Write(p); !r) log::Debugln("write packet: {}", r.error().Message());
           },
       .accept = [this](const std::shared_ptr<lwip::ConnState>& s, uint16_t port, bool) {
         Accept(s, port);
       }});
  if (!ep) return Unexpected(ep.error());
  tcp_ = *ep;
  return {};
}

Result<void> Userspace::Start() {
  if (auto r = Open(); !r) return r;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    auto e = Wrap(Error::FromErrno(errno), "eventfd");
    Close();
    return Unexpected(e);
  }
  for (int fd : device_->queues()) threads_.emplace_back([this, fd] { Loop(fd); });
  return {};
}

void Userspace::Close() {
  StopPacketLoops(stop_fd_, threads_);
  // Every connection lwIP still holds is reset.
  if (tcp_) tcp_->Close();
  icmp_.Clear();
}

void Userspace::Loop(int fd) {
  std::vector<uint8_t> buf(device_->max_packet() + 64);
  auto last_expire = std::chrono::steady_clock::now();
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int pr = ::poll(p, 2, 1000);
    if (pr < 0 && errno != EINTR) {
      log::Errorln("[TUN] poll: {}", Error::FromErrno(errno).Message());
      return;
    }
    if (p[1].revents) return;
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    for (int i = 0; i < 256 && (p[0].revents & POLLIN); ++i) {
      Offload meta;
      auto n = device_->Read(fd, buf, meta);
      if (!n) {
        const int code = n.error().Code();
        if (code == EAGAIN || code == EINTR) break;
        if (code == EBADF || code == EIO) return;
        log::Errorln("read packet: {}", n.error().Message());
        break;
      }
      if (*n < 20) continue;
      std::span<uint8_t> pkt(buf.data(), *n);
      if (Process(pkt, meta)) {
        if (auto w = device_->Write(fd, pkt, meta); !w) {
          log::Debugln("write packet: {}", w.error().Message());
        }
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now - last_expire > std::chrono::seconds(1)) {
      nat_->Expire(now);
      last_expire = now;
    }
  }
}

bool Userspace::Process(std::span<uint8_t> packet, Offload& meta) {
  auto ip = packet::Parse(packet);
  if (!ip) {
    log::Debugln("ip: malformed packet");
    return false;
  }
  const netip::Addr dst = ip->destination();
  // Broadcast and non-global packets go back at once, untouched.
  if ((ip->version() == 4 && dst == broadcast_) || !dst.IsGlobalUnicast()) return true;
  if (meta.segmented()) {
    // lwIP takes segments of its MSS; the device is opened without TSO for
    // this stack, so only a descriptor handed in with TSO left on sends them.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      log::Warnln("[TUN] {} stack: TCP super-packet dropped (the device has TSO on)", "gvisor");
    }
    return false;
  }
  if (meta.partial() &&
      !packet::CompleteChecksum(ip->bytes(), meta.csum_start, meta.csum_offset)) {
    log::Debugln("ip: checksum offload {}+{} outside the packet", meta.csum_start,
                 meta.csum_offset);
    return false;
  }
  // What goes back from here on (a reflected segment, an echo reply) has
  // complete checksums.
  meta = {};
  if (lwip::IsFragment(*ip)) {
    auto whole = lwip::Reassemble(ip->bytes());
    if (!whole) return false;
    auto w = packet::Parse(*whole);
    if (!w || lwip::IsFragment(*w)) return false;
    if (Handle(*w)) {
      if (auto r = device_->Write(w->bytes()); !r) log::Debugln("write packet: {}", r.error().Message());
    }
    return false;
  }
  return Handle(*ip);
}

bool Userspace::Handle(packet::IP& ip) {
  const bool v4 = ip.version() == 4;
  switch (ip.protocol()) {
    case packet::kTCP:
      return ProcessTCP(ip);
    case packet::kUDP:
      udp_.Handle(ip);
      return false;
    case packet::kICMP:
      return v4 && icmp_.Handle(ip);
    case packet::kICMPv6:
      return !v4 && icmp_.Handle(ip);
    default:
      log::Debugln("{}: unknown protocol: {}", v4 ? "ipv4" : "ipv6", ip.protocol());
      return false;
  }
}

bool Userspace::ProcessTCP(packet::IP& ip) {
  if (ip.payload().size() < 20 || !tcp_) return false;
  const bool v6 = ip.version() == 6;
  const netip::AddrPort src{ip.source(), ip.source_port()};
  const netip::AddrPort dst{ip.destination(), ip.destination_port()};
  if (Contains(v6 ? loopback6_ : loopback4_, dst.addr())) {
    // Back to the host, which sees a connection from the loopback address.
    ip.RewriteTCP({dst.addr(), src.port()}, {src.addr(), dst.port()});
    return true;
  }
  const uint8_t flags = ip.payload()[13];
  const bool syn = (flags & 0x02) != 0 && (flags & 0x10) == 0;
  auto port = nat_->Lookup(src, dst, TCPNat::Clock::now(), syn);
  if (!port) {
    log::Debugln("{}: tcp: no free port", v6 ? "ipv6" : "ipv4");
    return false;
  }
  ip.RewriteTCP({tcp_->Peer(v6), *port}, {tcp_->Local(v6), tcp_->Port(v6)});
  tcp_->Input(ip.bytes());
  return false;
}

bool Userspace::Output(std::span<uint8_t> packet) {
  auto ip = packet::Parse(packet);
  if (!ip || ip->protocol() != packet::kTCP || ip->payload().size() < 20) return false;
  const bool v6 = ip->version() == 6;
  if (ip->source() != tcp_->Local(v6) || ip->source_port() != tcp_->Port(v6)) return false;
  auto s = nat_->LookupBack(ip->destination_port());
  if (!s) {
    log::Debugln("{}: tcp: session not found: {}", v6 ? "ipv6" : "ipv4", ip->destination_port());
    return false;
  }
  ip->RewriteTCP(s->Destination, s->Source);
  return true;
}

void Userspace::Accept(const std::shared_ptr<lwip::ConnState>& state, uint16_t port) {
  auto s = nat_->LookupBack(port);
  if (!s) {
    log::Debugln("unknown session with port {}", port);
    lwip::Refuse(state);
    return;
  }
  const netip::AddrPort dst = HostLoopbackFor(s->Destination, inet4_prefixes_, inet6_prefixes_);
  std::weak_ptr<TCPNat> nat = nat_;
  auto conn = std::make_shared<lwip::TCPConn>(state, s->Destination, s->Source, [nat, port] {
    if (auto n = nat.lock()) n->Release(port);
  });
  if (auto r = handler_->NewConnection(conn, s->Source, dst); !r) {
    log::Debugln("tcp: {}", r.error().Message());
    conn->Abort();
  }
}

}  // namespace quarl::tunstack
