#include "proxycore/listener/tun/stack/system.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/tcp_conn.h"

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/listener/base/base.h"
#include "proxycore/log/log.h"

namespace quarl::tunstack {

namespace asio = boost::asio;

namespace {

bool InPrefixes(const std::vector<netip::Prefix>& ps, const netip::Addr& a) {
  for (const auto& p : ps) {
    if (p.Contains(a)) return true;
  }
  return false;
}

bool Contains(const std::vector<netip::Addr>& as, const netip::Addr& a) {
  return std::find(as.begin(), as.end(), a) != as.end();
}

netip::Addr Broadcast(const netip::Prefix& p) {
  auto b = p.Masked().addr().As4();
  uint32_t v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  if (p.bits() < 32) v |= (uint32_t{0xFFFFFFFF} >> p.bits());
  return netip::Addr::From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                             static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

// Replies of one UDP flow, built as packets from the replying address to
// the client and written into the device.
class UDPWriter final : public net::PacketConn {
 public:
  UDPWriter(std::shared_ptr<Device> d, netip::AddrPort client, uint8_t ttl, uint16_t id)
      : d_(std::move(d)), client_(client), ttl_(ttl), id_(id) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t>) override {
    co_return Result<Packet>(Unexpected(Error("not readable")));
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override {
    co_return Send(buf, to);
  }
  Result<size_t> Send(std::span<const uint8_t> buf, const net::Socksaddr& from) {
    if (!from.IsIP()) return Unexpected(Error("address is invalid"));
    netip::Addr src = from.addr;
    if (client_.addr().Is4()) src = src.Unmap();
    if (src.Is4() != client_.addr().Is4()) return Unexpected(Error("address family mismatch"));
    // The largest payload one IP datagram can carry.
    const size_t limit = client_.addr().Is4() ? 65507 : 65527;
    if (buf.size() > limit) return Unexpected(Error("udp: reply too large"));
    auto pkt = packet::BuildUDP({src, from.port}, client_, buf, ttl_, id_);
    if (auto r = d_->Write(pkt); !r) return Unexpected(r.error());
    return buf.size();
  }
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return inbound::DefaultExecutor(); }

 private:
  std::shared_ptr<Device> d_;
  netip::AddrPort client_;
  uint8_t ttl_;
  uint16_t id_;
};

int OutQ(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) < 0) return 0;
  return n;
}

void ResetOnClose(int fd) {
  linger l{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// A connection accepted from the NAT listener. Its close frees the NAT port
// and ends the kernel socket without TIME_WAIT where it can (the socket is
// still there): the data and a FIN go first, and the reset only once the
// client acknowledged them all, or after 5 s. One that took the client's
// FIN after sending its own is in TIME_WAIT already; ProcessTCP ends that
// one when the port goes to a new flow.
class NatConn final : public net::WrapperConn {
 public:
  NatConn(net::ConnPtr inner, std::function<void()> on_close)
      : WrapperConn(std::move(inner)), on_close_(std::move(on_close)) {}
  ~NatConn() override { (void)Close(); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    return inner_->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    if (on_close_) on_close_();
    auto* tcp = net::Cast<net::TCPConn>(inner_.get());
    if (!tcp || tcp->Closed()) return inner_->Close();
    const int fd = tcp->NativeHandle();
    (void)::shutdown(fd, SHUT_WR);
    if (OutQ(fd) == 0) {
      ResetOnClose(fd);
      return inner_->Close();
    }
    auto drain = [](net::ConnPtr c, int fd) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 250 && OutQ(fd) != 0; ++i) {
        t.expires_after(std::chrono::milliseconds(20));
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      ResetOnClose(fd);
      (void)c->Close();
    };
    asio::co_spawn(inner_->GetExecutor(), drain(inner_, fd), asio::detached);
    return {};
  }

 private:
  std::function<void()> on_close_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<DirectRouteDestinationPtr> DirectRouteMapping::Lookup(const netip::Addr& source,
                                                             const netip::Addr& destination,
                                                             const Action& action,
                                                             std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  auto key = std::make_pair(source, destination);
  if (auto it = entries_.find(key); it != entries_.end()) {
    auto& e = it->second;
    if (now - e.used <= timeout_ && !(e.dest && e.dest->IsClosed())) {
      e.used = now;
      return e.dest;
    }
    if (e.dest) e.dest->Close();
    entries_.erase(it);
  }
  auto r = action();
  if (!r) return r;
  if (entries_.size() >= 1024) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](auto& a, auto& b) { return a.second.used < b.second.used; });
    if (oldest->second.dest) oldest->second.dest->Close();
    entries_.erase(oldest);
  }
  entries_[key] = Entry{*r, now};
  return r;
}

void DirectRouteMapping::Clear() {
  std::map<std::pair<netip::Addr, netip::Addr>, Entry> all;
  {
    std::lock_guard lk(mu_);
    all.swap(entries_);
  }
  for (auto& [k, e] : all) {
    if (e.dest) e.dest->Close();
  }
}

size_t DirectRouteMapping::Size() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

netip::AddrPort HostLoopbackFor(const netip::AddrPort& dst,
                                const std::vector<netip::Prefix>& inet4,
                                const std::vector<netip::Prefix>& inet6) {
  if (dst.addr().Is4() && InPrefixes(inet4, dst.addr())) {
    return {*netip::Addr::Parse("127.0.0.1"), dst.port()};
  }
  if (dst.addr().Is6() && InPrefixes(inet6, dst.addr())) {
    return {*netip::Addr::Parse("::1"), dst.port()};
  }
  return dst;
}

Result<void> CheckSystemStackPrefixes(const Options& o) {
  if (!o.Inet4Address.empty()) {
    const auto& p = o.Inet4Address.front();
    if (!p.Contains(p.addr().Next())) {
      return Unexpected(Error("need one more IPv4 address in first prefix for system stack"));
    }
  }
  if (!o.Inet6Address.empty()) {
    const auto& p = o.Inet6Address.front();
    if (!p.Contains(p.addr().Next())) {
      return Unexpected(Error("need one more IPv6 address in first prefix for system stack"));
    }
  }
  if (o.Inet4Address.empty() && o.Inet6Address.empty()) {
    return Unexpected(Error("missing interface address"));
  }
  return {};
}

System::System(std::shared_ptr<Device> device, std::shared_ptr<Handler> handler,
               std::chrono::nanoseconds udp_timeout)
    : device_(std::move(device)),
      handler_(std::move(handler)),
      udp_timeout_(udp_timeout),
      nat_(std::make_shared<TCPNat>(udp_timeout)),
      direct_(udp_timeout) {
  guard_->self = this;
  const Options& o = device_->options();
  mtu_ = o.MTU;
  inet4_prefixes_ = o.Inet4Address;
  inet6_prefixes_ = o.Inet6Address;
  if (!inet4_prefixes_.empty()) {
    inet4_ = inet4_prefixes_.front().addr();
    inet4_next_ = inet4_.Next();
    broadcast_ = Broadcast(inet4_prefixes_.front());
  }
  if (!inet6_prefixes_.empty()) {
    inet6_ = inet6_prefixes_.front().addr();
    inet6_next_ = inet6_.Next();
  }
  loopback4_ = o.Inet4LoopbackAddress;
  loopback6_ = o.Inet6LoopbackAddress;
}

System::~System() { Close(); }

Result<void> System::Start() {
  auto ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  auto open = [&](const netip::Addr& a, uint16_t& port,
                  std::shared_ptr<listener::StreamListener>& out) -> Result<void> {
    auto l = inbound::ListenContext(ex, "tcp", netip::AddrPort(a, 0).String(), /*plain=*/true);
    if (!l) return Unexpected(l.error());
    port = (*l)->Addr().port;
    out = listener::StreamListener::Start(*l, "", [g = guard_](net::ConnPtr c) {
      std::shared_lock lk(g->mu);
      if (g->self) {
        g->self->Accepted(std::move(c));
      } else {
        (void)c->Close();
      }
    });
    return {};
  };
  if (inet4_.IsValid()) {
    if (auto r = open(inet4_, tcp_port4_, listener4_); !r) return r;
  }
  if (inet6_.IsValid()) {
    if (auto r = open(inet6_, tcp_port6_, listener6_); !r) return r;
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) return Unexpected(Wrap(Error::FromErrno(errno), "eventfd"));
  for (int fd : device_->queues()) threads_.emplace_back([this, fd] { Loop(fd); });
  return {};
}

void System::Close() {
  {
    std::unique_lock lk(guard_->mu);
    guard_->self = nullptr;
  }
  StopPacketLoops(stop_fd_, threads_);
  if (listener4_) (void)listener4_->Close();
  if (listener6_) (void)listener6_->Close();
  direct_.Clear();
}

void System::Accepted(net::ConnPtr conn) {
  const auto peer = conn->RemoteAddr();
  const uint16_t port = peer.port;
  // Only rewritten flows come from the next address; a local program
  // connecting to the listener itself gets nobody's flow.
  const netip::Addr from = peer.addr.Unmap();
  if (from != inet4_next_ && from != inet6_next_) {
    log::Debugln("unknown session from {}", peer.String());
    (void)conn->Close();
    return;
  }
  auto s = nat_->LookupBack(port);
  if (!s) {
    log::Debugln("unknown session with port {}", port);
    (void)conn->Close();
    return;
  }
  const netip::AddrPort dst = HostLoopbackFor(s->Destination, inet4_prefixes_, inet6_prefixes_);
  std::weak_ptr<TCPNat> nat = nat_;
  auto wrapped = std::make_shared<NatConn>(std::move(conn), [nat, port] {
    if (auto n = nat.lock()) n->Release(port);
  });
  handler_->NewConnection(std::move(wrapped), s->Source, dst);
}

void System::Loop(int fd) {
  std::vector<uint8_t> buf(ReadBufferSize());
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
    // Everything queued, then back to waiting.
    if ((p[0].revents & POLLIN) && Drain(fd, buf) == kClosed) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_expire > std::chrono::seconds(1)) {
      nat_->Expire(now);
      last_expire = now;
    }
  }
}

size_t System::Drain(int fd, std::vector<uint8_t>& buf) {
  size_t i = 0;
  for (; i < 256; ++i) {
    Offload meta;
    auto n = device_->Read(fd, buf, meta);
    if (!n) {
      const int code = n.error().Code();
      if (code == EAGAIN || code == EINTR) break;
      if (code == EBADF || code == EIO) return kClosed;
      log::Errorln("read packet: {}", n.error().Message());
      break;
    }
    if (*n < 20) continue;
    std::span<uint8_t> pkt(buf.data(), *n);
    // Written back on the queue it came from: the kernel steers a flow's
    // packets to the queue its packets are written on.
    if (Process(pkt, meta)) {
      if (auto w = device_->Write(fd, pkt, meta); !w) {
        log::Debugln("write packet: {}", w.error().Message());
      }
    }
  }
  return i;
}

bool System::Process(std::span<uint8_t> packet, Offload& meta) {
  auto ip = packet::Parse(packet);
  if (!ip) {
    log::Debugln("ip: malformed packet");
    return false;
  }
  if (intercept_) {
    if (auto r = intercept_(*ip, meta)) return *r;
  }
  const netip::Addr dst = ip->destination();
  if (ip->version() == 4) {
    if (dst == broadcast_ || !dst.IsGlobalUnicast()) return false;
    switch (ip->protocol()) {
      case packet::kICMP: meta = {}; return ProcessICMP(*ip);
      case packet::kTCP: return ProcessTCP(*ip, meta);
      case packet::kUDP: ProcessUDP(*ip); return false;
      default: return true;
    }
  }
  if (!dst.IsGlobalUnicast()) return false;
  switch (ip->protocol()) {
    case packet::kTCP: return ProcessTCP(*ip, meta);
    case packet::kUDP: ProcessUDP(*ip); return false;
    case packet::kICMPv6: meta = {}; return ProcessICMP(*ip);
    default: return true;
  }
}

bool System::ProcessTCP(packet::IP& ip, const Offload& meta) {
  if (ip.payload().size() < 20) return false;
  const bool v4 = ip.version() == 4;
  // An offloaded checksum is repaired as the sum it is; one kept anywhere
  // but in the TCP header is not what a TCP stack sends.
  const bool partial = meta.partial();
  if (partial && (meta.csum_start != ip.header_length() || meta.csum_offset != 16)) {
    log::Debugln("{}: tcp: unexpected checksum offload {}+{}", v4 ? "ipv4" : "ipv6",
                 meta.csum_start, meta.csum_offset);
    return false;
  }
  const netip::AddrPort src{ip.source(), ip.source_port()};
  const netip::AddrPort dst{ip.destination(), ip.destination_port()};
  const netip::Addr& self = v4 ? inet4_ : inet6_;
  const netip::Addr& next = v4 ? inet4_next_ : inet6_next_;
  const uint16_t port = v4 ? tcp_port4_ : tcp_port6_;
  if (!self.IsValid()) return false;
  if (src.addr() == self && src.port() == port) {
    auto s = nat_->LookupBack(dst.port());
    if (!s) {
      log::Debugln("{}: tcp: session not found: {}", v4 ? "ipv4" : "ipv6", dst.port());
      return false;
    }
    ip.RewriteTCP(s->Destination, s->Source, partial);
  } else if (Contains(v4 ? loopback4_ : loopback6_, dst.addr())) {
    ip.RewriteTCP({dst.addr(), src.port()}, {src.addr(), dst.port()}, partial);
  } else {
    const auto tcp = ip.payload();
    const uint8_t flags = tcp[13];
    const bool syn = (flags & 0x02) != 0 && (flags & 0x10) == 0;
    std::optional<uint32_t> time_wait;
    auto nat_port = nat_->Lookup(src, dst, TCPNat::Clock::now(), syn, &time_wait);
    if (!nat_port) {
      log::Debugln("{}: tcp: no free port", v4 ? "ipv4" : "ipv6");
      return false;
    }
    const netip::AddrPort from{next, *nat_port}, to{self, port};
    if (time_wait) {
      // The port's last flow may have left a TIME_WAIT socket at the
      // listener; its reset, written (and taken by the kernel) before this
      // packet, clears the way for the new flow.
      (void)device_->Write(packet::BuildTCPReset(from, to, *time_wait, 64));
    }
    if (flags & 0x01) {
      const size_t data = tcp.size() - std::min<size_t>(tcp.size(), (tcp[12] >> 4) * 4u);
      const uint32_t seq = packet::Get32(tcp.data() + 4);
      nat_->ClientFin(*nat_port, seq + static_cast<uint32_t>(data) + 1);
    }
    ip.RewriteTCP(from, to, partial);
  }
  return true;
}

void System::ProcessUDP(packet::IP& ip) {
  if (ip.more_fragments()) {
    log::Debugln("ipv4: fragment dropped");
    return;
  }
  if (ip.fragment_offset() != 0) {
    log::Debugln("ipv4: udp: fragment dropped");
    return;
  }
  auto pl = ip.payload();
  if (pl.size() < 8) return;
  const netip::AddrPort src{ip.source(), ip.source_port()};
  const netip::AddrPort dst{ip.destination(), ip.destination_port()};
  if (!dst.addr().IsGlobalUnicast()) return;
  std::vector<uint8_t> data(pl.begin() + 8, pl.end());
  if (data.empty()) return;
  const auto bytes = ip.bytes();
  const uint8_t ttl = ip.version() == 4 ? bytes[8] : bytes[7];
  const uint16_t id = ip.version() == 4 ? packet::Get16(bytes.data() + 4) : 0;
  auto writer = std::make_shared<UDPWriter>(device_, src, ttl, id);
  handler_->NewPacket(std::move(data), src, dst, std::move(writer));
}

bool System::ProcessICMP(packet::IP& ip) {
  auto pl = ip.payload();
  if (pl.size() < 8) return false;
  const bool v4 = ip.version() == 4;
  if (pl[0] != (v4 ? 8 : 128) || pl[1] != 0) return false;
  const netip::Addr src = ip.source();
  const netip::Addr dst = ip.destination();
  if (dst != (v4 ? inet4_ : inet6_)) {
    auto device = device_;
    auto handler = handler_;
    auto timeout = udp_timeout_;
    auto r = direct_.Lookup(src, dst, [&]() {
      PacketWriter w = [device](std::span<const uint8_t> p) { return device->Write(p); };
      return handler->PrepareConnection(src, dst, std::move(w), timeout);
    });
    if (!r) {
      if (r.error().Is(ErrDropByRule)) return false;
      // Refused, or no relay could be opened: unreachable, never a fake echo.
      auto err = packet::BuildUnreachable(ip.bytes(), v4 ? 1 : 3, mtu_);
      if (!err.empty()) (void)device_->Write(err);
      return false;
    }
    if (*r) {
      if (auto e = (*r)->WritePacket(ip.bytes()); !e) log::Debugln("icmp: {}", e.error().Message());
      return false;
    }
  }
  return packet::EchoReplyInPlace(ip);
}

}  // namespace quarl::tunstack
