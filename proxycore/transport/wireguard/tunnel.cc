#include "proxycore/transport/wireguard/tunnel.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/packet.h"
#include "proxycore/listener/tun/packet/packet.h"
#include "proxycore/listener/tun/stack/lwip.h"

namespace quarl::wireguard {

// The receive window of a TCP connection through the tunnel, at most: lwIP's
// 64 KiB held one flow to ~0.1 Gbit/s over a tunnel whose round trip
// crosses several threads (a few ms under load). It is a quarter of the
// bind's receive buffer (what the kernel counts per datagram is about twice
// its bytes): a window the socket cannot hold loses segments in bursts,
// which lwIP recovers from one a round trip.
constexpr uint32_t kMaxTcpWindow = 2u << 20;
// The bind's socket buffers asked for (as wireguard-go does; without the
// privilege to pass the system's limit, that limit).
constexpr int kSocketBuffer = 8 << 20;
// The send buffer of TCP through the tunnel: as much as lwIP queues (its
// own 64 KiB held one upload at one window a round trip).
constexpr uint32_t kTcpSendBuffer = 256u << 10;
// A batch of datagrams sent at once: at most the kernel's UDP_MAX_SEGMENTS
// and what one UDP datagram of the batch's size could carry.
constexpr size_t kBatchSegments = 64;
constexpr size_t kBatchBytes = 65000;
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

// The socket address of `to` for a socket of that family (IPv4 addresses
// mapped for an IPv6 one); false when an IPv4 socket cannot reach it.
bool SockAddr(bool v6, const netip::AddrPort& to, sockaddr_storage& ss, socklen_t& len) {
  netip::Addr a = to.addr().Unmap();
  if (v6 && a.Is4()) {
    std::array<uint8_t, 16> b{};
    b[10] = b[11] = 0xFF;
    auto v4 = a.As4();
    std::copy(v4.begin(), v4.end(), b.begin() + 12);
    a = netip::Addr::From16(b);
  } else if (!v6 && !a.Is4()) {
    return false;
  }
  len = a.ToSockaddr(to.port(), &ss);
  return len != 0;
}

}  // namespace

// A UDP socket on the tunnel: datagrams queued by the tunnel, read here.
class TunnelUdp final : public net::PacketConn, public std::enable_shared_from_this<TunnelUdp> {
 public:
  static constexpr size_t kMaxQueued = 512;

  TunnelUdp(std::shared_ptr<Tunnel> t, netip::AddrPort local) : t_(std::move(t)), local_(local) {}
  ~TunnelUdp() override { (void)Close(); }

  void Push(std::span<const uint8_t> payload, const netip::AddrPort& from) {
    net::EventPtr ev;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (queue_.size() >= kMaxQueued) queue_.pop_front();
      queue_.push_back({{payload.begin(), payload.end()}, from});
      ev = std::exchange(ready_, std::make_shared<net::Event>());
    }
    ev->Fire();
  }

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    for (;;) {
      net::EventPtr ev;
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          auto [data, from] = std::move(queue_.front());
          queue_.pop_front();
          size_t n = std::min(buf.size(), data.size());
          std::copy_n(data.begin(), n, buf.begin());
          co_return Packet{n, net::Socksaddr::FromAddrPort(from)};
        }
        if (closed_) co_return Unexpected(Error("use of closed network connection"));
        ev = ready_;
      }
      co_await net::WaitAny(ev.get());
    }
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override {
    if (closed_) co_return Unexpected(Error("use of closed network connection"));
    if (!to.IsIP()) co_return Unexpected(Error("wireguard: UDP needs an IP destination"));
    netip::AddrPort dst(to.addr.Unmap(), to.port);
    netip::Addr src = local_.addr();
    if (dst.addr().Is4() != src.Is4())
      co_return Unexpected(Error(fmt::format("wireguard: no local address for {}", dst.String())));
    size_t header = src.Is4() ? 28 : 48;
    if (buf.size() + header > size_t(t_->opt_.mtu))
      co_return Unexpected(Error("wireguard: datagram larger than the tunnel MTU"));
    auto pkt = packet::BuildUDP(local_, dst, buf, 64, 0);
    if (!t_->dev_->Send(pkt))
      co_return Unexpected(Error(fmt::format("wireguard: no peer for {}", dst.String())));
    co_return buf.size();
  }

  Result<void> Close() override {
    net::EventPtr ev;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      ev = ready_;
    }
    ev->Fire();
    t_->Unregister(local_.addr().Is6(), local_.port());
    return {};
  }
  net::Socksaddr LocalAddr() const override { return net::Socksaddr::FromAddrPort(local_); }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return t_->ex_; }

 private:
  std::shared_ptr<Tunnel> t_;
  netip::AddrPort local_;
  std::mutex mu_;
  bool closed_ = false;
  std::deque<std::pair<std::vector<uint8_t>, netip::AddrPort>> queue_;
  net::EventPtr ready_ = std::make_shared<net::Event>();
};

std::shared_ptr<Tunnel> Tunnel::Make(asio::any_io_executor ex, Options o) {
  return std::shared_ptr<Tunnel>(new Tunnel(std::move(ex), std::move(o)));
}

Tunnel::Tunnel(asio::any_io_executor ex, Options o) : ex_(std::move(ex)), opt_(std::move(o)) {
  Env env;
  // The device lives as long as the tunnel, and the callbacks die with it.
  env.send = [this](const netip::AddrPort& to, std::span<const uint8_t> d) { Output(to, d); };
  env.deliver = [this](std::span<const uint8_t> p) { Deliver(p); };
  env.log = opt_.log;
  // What the workers delivered goes into lwIP from the tunnel's executor:
  // a worker never holds the tunnel's last reference.
  env.delivered = [this] {
    if (flush_posted_.exchange(true)) return;
    auto self = weak_from_this().lock();
    if (!self) return;
    asio::post(ex_, [self = std::move(self)] {
      self->flush_posted_ = false;
      self->FlushInbound();
    });
  };
  dev_ = std::make_unique<Device>(std::move(env), opt_.mtu);
  if (opt_.workers >= 0) dev_->StartWorkers(opt_.workers);
  uint16_t r;
  randombytes_buf(&r, sizeof r);
  next_port_ = uint16_t(20000 + r % 40000);
  next_flow_ = uint16_t(20000 + (r >> 3) % 40000);
}

Tunnel::~Tunnel() { Close(); }

void Tunnel::SetConnectAddr(std::optional<netip::AddrPort> a) {
  std::lock_guard lock(mu_);
  connect_ = a;
}

void Tunnel::Start(net::PacketConnPtr bind) {
  if (auto* udp = dynamic_cast<net::EnhanceUDPConn*>(bind.get())) {
    std::lock_guard lock(mu_);
    fd_ = udp->Socket().native_handle();
    boost::system::error_code ec;
    auto local = udp->Socket().local_endpoint(ec);
    fd_v6_ = !ec && local.protocol() == asio::ip::udp::v6();
    for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
      if (::setsockopt(fd_, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0)
        (void)::setsockopt(fd_, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
    int got = 0;
    socklen_t len = sizeof got;
    if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0 && got > 0)
      tcp_window_ = std::min<uint32_t>(uint32_t(got) / 4, kMaxTcpWindow);
  }
  bind_ = bind;
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self, bind]() { return self->ReadLoop(bind); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->TimerLoop(); }, asio::detached);
}

void Tunnel::Close() {
  net::PacketConnPtr bind;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    bind = bind_;
    out_.clear();
    batch_.data.clear();
    batch_.count = 0;
  }
  stop_->Fire();
  if (bind) (void)bind->Close();
  std::shared_ptr<tunstack::lwip::TCPEndpoint> stack;
  {
    std::lock_guard lock(stack_mu_);
    stack = std::move(stack_);
  }
  if (stack) stack->Close();
}

bool Tunnel::SendNow(const netip::AddrPort& to, std::span<const uint8_t> d) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!SockAddr(fd_v6_, to, ss, len)) return false;  // the queued write reports it
  for (;;) {
    if (::sendto(fd_, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len) >= 0)
      return true;
    if (errno != EINTR) return false;
  }
}

void Tunnel::Output(const netip::AddrPort& to, std::span<const uint8_t> d) {
  bool spawn = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !bind_) return;
    const netip::AddrPort& dst = connect_ ? *connect_ : to;
    if (corked_ && !writing_) {
      if (Batch(dst, d)) return;
      spawn = SendBatch();
      if (!spawn && Batch(dst, d)) return;
    }
    // Behind what is batched or queued, in order.
    if (batch_.count > 0) spawn = SendBatch() || spawn;
    // A failure other than a full socket buffer is the queued write's to
    // report.
    if (fd_ >= 0 && !writing_ && SendNow(dst, d)) return;
    out_.emplace_back(dst, std::vector<uint8_t>(d.begin(), d.end()));
    spawn = !std::exchange(writing_, true) || spawn;
  }
  if (spawn) SpawnWriter();
}

void Tunnel::SpawnWriter() {
  // Moved, not copied: on a device worker no reference of ours is left
  // to be the last one.
  asio::co_spawn(ex_, [self = shared_from_this()]() { return self->WriteLoop(); },
                 asio::detached);
}

void Tunnel::Cork() {
  std::lock_guard lock(mu_);
  corked_ = fd_ >= 0 && !closed_;
}

void Tunnel::Uncork() {
  bool spawn = false;
  {
    std::lock_guard lock(mu_);
    corked_ = false;
    spawn = SendBatch();
  }
  if (spawn) SpawnWriter();
}

bool Tunnel::Batch(const netip::AddrPort& to, std::span<const uint8_t> d) {
  auto& b = batch_;
  if (b.count == 0) {
    if (d.size() > kBatchBytes) return false;
    b.to = to;
    b.seg = d.size();
  } else if (b.full || to != b.to || d.size() > b.seg || b.count == kBatchSegments ||
             b.data.size() + d.size() > kBatchBytes) {
    return false;
  }
  b.data.insert(b.data.end(), d.begin(), d.end());
  ++b.count;
  b.full = d.size() < b.seg;
  return true;
}

bool Tunnel::SendBatch() {
  auto& b = batch_;
  if (b.count == 0) return false;
  size_t sent = 0;  // datagrams the socket took
  if (closed_) {
    sent = b.count;
  } else if (b.count > 1 && gso_) {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (SockAddr(fd_v6_, b.to, ss, len)) {
      iovec iov{b.data.data(), b.data.size()};
      msghdr m{};
      m.msg_name = &ss;
      m.msg_namelen = len;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))]{};
      m.msg_control = ctrl;
      m.msg_controllen = sizeof ctrl;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t seg = uint16_t(b.seg);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      ssize_t r;
      do {
        r = ::sendmsg(fd_, &m, MSG_DONTWAIT);
      } while (r < 0 && errno == EINTR);
      if (r >= 0) {
        sent = b.count;
      } else if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        // No segmentation offload on this path: one by one from now on.
        gso_ = false;
      }
    }
  }
  // One by one: the batch of one, or without the offload.
  if (sent == 0 && !closed_ && (b.count == 1 || !gso_)) {
    for (size_t off = 0; sent < b.count; ++sent) {
      const size_t n = std::min(b.seg, b.data.size() - off);
      if (!SendNow(b.to, std::span(b.data).subspan(off, n))) break;
      off += n;
    }
  }
  bool spawn = false;
  if (sent < b.count) {
    for (size_t i = sent, off = sent * b.seg; i < b.count; ++i) {
      const size_t n = std::min(b.seg, b.data.size() - off);
      out_.emplace_back(b.to, std::vector<uint8_t>(b.data.begin() + ptrdiff_t(off),
                                                   b.data.begin() + ptrdiff_t(off + n)));
      off += n;
    }
    spawn = !std::exchange(writing_, true);
  }
  b.data.clear();
  b.count = 0;
  b.full = false;
  return spawn;
}

asio::awaitable<void> Tunnel::WriteLoop() {
  for (;;) {
    std::pair<netip::AddrPort, std::vector<uint8_t>> next;
    net::PacketConnPtr bind;
    {
      std::lock_guard lock(mu_);
      if (out_.empty() || closed_) {
        writing_ = false;
        co_return;
      }
      next = std::move(out_.front());
      out_.pop_front();
      bind = bind_;
    }
    auto r = co_await bind->WriteTo(next.second, net::Socksaddr::FromAddrPort(next.first));
    if (!r && opt_.on_error && !closed_) opt_.on_error(r.error());
  }
}

void Tunnel::Receive(std::span<uint8_t> d, const net::Socksaddr& from_raw,
                     const std::optional<netip::AddrPort>& connect) {
  netip::AddrPort from(from_raw.addr.Unmap(), from_raw.port);
  if (connect && from != *connect) return;
  dev_->Receive(d, from);
}

void Tunnel::FlushInbound() {
  std::vector<std::vector<uint8_t>> in;
  {
    std::lock_guard lock(mu_);
    in.swap(inbound_);
  }
  if (in.empty()) return;
  std::shared_ptr<tunstack::lwip::TCPEndpoint> stack;
  {
    std::lock_guard lock(stack_mu_);
    stack = stack_;
  }
  if (!stack) return;
  std::vector<std::span<const uint8_t>> segs;
  segs.reserve(in.size());
  for (auto& p : in)
    if (StackInput(p)) segs.emplace_back(p);
  // One pass through lwIP for the batch: its answers leave together.
  stack->Input(segs);
}

asio::awaitable<void> Tunnel::ReadLoop(net::PacketConnPtr bind) {
  // Datagrams queued behind the one read are taken kBatch at a time, up to
  // kRounds batches before the loop waits again.
  constexpr unsigned kBatch = 32, kRounds = 4;
  std::vector<uint8_t> buf(65536);
  // Slots as long as any datagram (the peer's MTU may be larger than ours),
  // left uninitialised: only the pages the datagrams fill are touched.
  constexpr size_t kSlot = 65536;
  std::unique_ptr<uint8_t[]> slots;
  std::array<mmsghdr, kBatch> hdrs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> addrs{};
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
  }
  for (;;) {
    auto r = co_await bind->ReadFrom(buf);
    if (!r) {
      bool closed;
      {
        std::lock_guard lock(mu_);
        closed = closed_;
      }
      if (!closed && opt_.on_error) opt_.on_error(r.error());
      co_return;
    }
    std::optional<netip::AddrPort> connect;
    {
      std::lock_guard lock(mu_);
      connect = connect_;
    }
    Receive(std::span(buf).first(r->n), r->from, connect);
    if (fd >= 0) {
      if (!slots) slots.reset(new uint8_t[kSlot * kBatch]);
      for (unsigned round = 0; round < kRounds; ++round) {
        {
          std::lock_guard lock(mu_);
          if (closed_) break;
        }
        for (unsigned i = 0; i < kBatch; ++i) {
          iov[i] = {slots.get() + i * kSlot, kSlot};
          hdrs[i].msg_hdr = {};
          hdrs[i].msg_hdr.msg_iov = &iov[i];
          hdrs[i].msg_hdr.msg_iovlen = 1;
          hdrs[i].msg_hdr.msg_name = &addrs[i];
          hdrs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        }
        int n = ::recvmmsg(fd, hdrs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
          if (hdrs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
          auto from = net::SocksaddrFromSockaddr(&addrs[i], hdrs[i].msg_hdr.msg_namelen);
          Receive(std::span(slots.get() + size_t(i) * kSlot, hdrs[i].msg_len), from, connect);
        }
        if (unsigned(n) < kBatch) break;
      }
    }
    FlushInbound();
  }
}

asio::awaitable<void> Tunnel::TimerLoop() {
  asio::steady_timer timer(ex_);
  while (!stop_->Fired()) {
    auto wait = std::chrono::milliseconds(250);
    if (auto next = dev_->NextDeadline()) {
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
      wait = std::clamp(until, std::chrono::milliseconds(5), wait);
    }
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
    dev_->Tick();
  }
}

void Tunnel::Deliver(std::span<const uint8_t> p) {
  std::vector<uint8_t> copy(p.begin(), p.end());
  auto ip = packet::Parse(copy);
  if (!ip || !ip->has_ports() || ip->more_fragments() || ip->fragment_offset() != 0) return;
  if (ip->protocol() == packet::kTCP) {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(copy));
    return;
  }
  if (ip->protocol() != packet::kUDP) return;
  std::shared_ptr<TunnelUdp> sock;
  {
    std::lock_guard lock(mu_);
    auto it = udp_.find({ip->version() == 6, ip->destination_port()});
    if (it != udp_.end()) sock = it->second.lock();
  }
  if (!sock) return;
  auto payload = ip->payload();
  if (payload.size() < 8) return;
  sock->Push(payload.subspan(8), netip::AddrPort(ip->source(), ip->source_port()));
  // A device worker never lets go of what may be the socket's (and through
  // it the tunnel's and the device's) last reference: the device cannot end
  // on one of its own threads.
  if (Device::OnWorkerThread()) asio::post(ex_, [s = std::move(sock)] {});
}

void Tunnel::Unregister(bool v6, uint16_t port) {
  std::lock_guard lock(mu_);
  udp_.erase({v6, port});
}

const netip::Prefix* Tunnel::LocalPrefix(bool v6) const {
  for (auto& p : opt_.local)
    if (p.addr().Is6() == v6) return &p;
  return nullptr;
}

bool Tunnel::StackOutput(std::span<uint8_t> packet) {
  auto ip = packet::Parse(packet);
  if (!ip || ip->protocol() != packet::kTCP || !ip->has_ports()) return false;
  bool v6 = ip->version() == 6;
  const netip::Prefix* local = LocalPrefix(v6);
  if (local == nullptr) return false;
  uint16_t port = ip->source_port();
  netip::AddrPort remote;
  {
    std::lock_guard lock(stack_mu_);
    auto it = flows_.find({v6, port});
    if (it == flows_.end()) return false;
    remote = it->second.remote;
  }
  ip->RewriteTCP(netip::AddrPort(local->addr(), port), remote);
  return true;
}

bool Tunnel::StackInput(std::span<uint8_t> packet) {
  auto ip = packet::Parse(packet);
  if (!ip) return false;
  bool v6 = ip->version() == 6;
  uint16_t port = ip->destination_port();
  std::shared_ptr<tunstack::lwip::TCPEndpoint> stack;
  {
    std::lock_guard lock(stack_mu_);
    auto it = flows_.find({v6, port});
    if (it == flows_.end() || !stack_) return false;
    if (it->second.remote != netip::AddrPort(ip->source(), ip->source_port())) return false;
    const netip::Prefix* local = LocalPrefix(v6);
    if (local == nullptr || ip->destination() != local->addr()) return false;
    stack = stack_;
  }
  ip->RewriteTCP(netip::AddrPort(stack->Peer(v6), port), netip::AddrPort(stack->Local(v6), port));
  return true;
}

asio::awaitable<Result<net::ConnPtr>> Tunnel::DialTcp(netip::AddrPort remote,
                                                       std::chrono::milliseconds timeout) {
  remote = netip::AddrPort(remote.addr().Unmap(), remote.port());
  bool v6 = remote.addr().Is6();
  const netip::Prefix* local = LocalPrefix(v6);
  if (local == nullptr)
    co_return Unexpected(Error(v6 ? "wireguard: no local IPv6 address" : "wireguard: no local IPv4 address"));
  std::shared_ptr<tunstack::lwip::TCPEndpoint> stack;
  uint16_t port = 0;
  {
    std::lock_guard lock(stack_mu_);
    if (closed_) co_return Unexpected(Error("wireguard: tunnel closed"));
    if (!stack_) {
      std::weak_ptr<Tunnel> weak = weak_from_this();
      tunstack::lwip::TCPEndpoint::Callbacks cb;
      cb.output = [this](std::span<uint8_t> p) { return StackOutput(p); };
      cb.write = [weak](std::span<const uint8_t> p) {
        if (auto t = weak.lock()) {
          t->Cork();
          t->dev_->Send(p);
        }
      };
      cb.flush = [weak] {
        if (auto t = weak.lock()) t->Uncork();
      };
      // An lwIP instance of the tunnel's own: no other tunnel's (or TUN
      // stack's) traffic waits on its lock.
      auto ep = tunstack::lwip::TCPEndpoint::Open(uint32_t(opt_.mtu), std::move(cb),
                                                  tcp_window_.load(),
                                                  tunstack::lwip::PrivateCore(),
                                                  tcp_window_.load() > 0 ? kTcpSendBuffer : 0);
      if (!ep) co_return Unexpected(Wrap(ep.error(), "wireguard: TCP stack"));
      stack_ = *ep;
    }
    stack = stack_;
    // A port is given out again only after its last flow has been closed
    // for a while: lwIP's last segments of it still need the mapping.
    auto now = Clock::now();
    for (int tries = 0; tries < 65536 && port == 0; ++tries) {
      uint16_t p = next_flow_++;
      if (p < 1024) continue;
      auto it = flows_.find({v6, p});
      if (it != flows_.end()) {
        if (it->second.open || now - it->second.closed < 30s) continue;
        flows_.erase(it);
      }
      // Not a port a UDP socket of ours holds either.
      port = p;
    }
    if (port == 0) co_return Unexpected(Error("wireguard: no free TCP port"));
    flows_[{v6, port}] = Flow{remote};
  }
  std::weak_ptr<Tunnel> weak = weak_from_this();
  auto on_close = [weak, v6, port] {
    auto t = weak.lock();
    if (!t) return;
    std::lock_guard lock(t->stack_mu_);
    auto it = t->flows_.find({v6, port});
    if (it != t->flows_.end()) {
      it->second.open = false;
      it->second.closed = Clock::now();
    }
  };
  auto c = co_await stack->Connect(v6, port, netip::AddrPort(local->addr(), port), remote, timeout,
                                   on_close);
  if (!c) {
    on_close();
    co_return Unexpected(c.error());
  }
  co_return net::ConnPtr(*c);
}

Result<std::shared_ptr<net::PacketConn>> Tunnel::ListenUdp(bool v6) {
  const netip::Prefix* local = LocalPrefix(v6);
  if (local == nullptr)
    return Unexpected(Error(v6 ? "wireguard: no local IPv6 address" : "wireguard: no local IPv4 address"));
  std::lock_guard lock(mu_);
  if (closed_) return Unexpected(Error("wireguard: tunnel closed"));
  for (int tries = 0; tries < 65536; ++tries) {
    uint16_t port = next_port_++;
    if (port < 1024) continue;
    auto& slot = udp_[{v6, port}];
    if (slot.lock()) continue;
    auto sock = std::make_shared<TunnelUdp>(shared_from_this(), netip::AddrPort(local->addr(), port));
    slot = sock;
    return std::shared_ptr<net::PacketConn>(sock);
  }
  return Unexpected(Error("wireguard: no free UDP port"));
}

}  // namespace quarl::wireguard
