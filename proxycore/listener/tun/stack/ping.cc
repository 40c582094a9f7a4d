#include "proxycore/listener/tun/stack/ping.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/listener/tun/packet/packet.h"
#include "proxycore/log/log.h"

namespace quarl::tunstack {

namespace asio = boost::asio;
using Socket = asio::generic::datagram_protocol::socket;

namespace {
// Linux declares the two protocol numbers in two different unnamed enums.
int IcmpProtocol(bool v4) {
  return v4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
}
}  // namespace

Result<std::shared_ptr<PingDestination>> PingDestination::Connect(
    asio::any_io_executor ex, const SocketControl& control, netip::Addr destination,
    PacketWriter writer, std::chrono::nanoseconds timeout) {
  const bool v4 = destination.Is4();
  const int family = v4 ? AF_INET : AF_INET6;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IcmpProtocol(v4));
  if (fd < 0) {
    int e = errno;
    if (e == EACCES || e == EPERM) {
      log::Warnln("[ICMP] ping socket refused; allow this group in net.ipv4.ping_group_range");
    }
    return Unexpected(Wrap(Error::FromErrno(e), "socket()"));
  }
  if (control) {
    if (auto r = control(v4 ? "ip4" : "ip6", destination.String(), fd); !r) {
      ::close(fd);
      return Unexpected(r.error());
    }
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    auto b = destination.As4();
    std::memcpy(&sa->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    auto b = destination.As16();
    std::memcpy(&sa->sin6_addr, b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    int e = errno;
    ::close(fd);
    return Unexpected(Wrap(Error::FromErrno(e), "connect()"));
  }
  std::shared_ptr<PingDestination> d(new PingDestination());
  d->fd_ = fd;
  d->destination_ = destination;
  d->writer_ = std::move(writer);
  d->timeout_ = timeout;
  d->StartRead(std::move(ex));
  return d;
}

std::shared_ptr<PingDestination> PingDestination::ForTest(netip::Addr destination,
                                                          std::chrono::nanoseconds timeout) {
  std::shared_ptr<PingDestination> d(new PingDestination());
  d->destination_ = destination;
  d->timeout_ = timeout;
  return d;
}

PingDestination::~PingDestination() { Close(); }

void PingDestination::StartRead(asio::any_io_executor ex) {
  auto sock = std::make_shared<Socket>(ex);
  boost::system::error_code ec;
  sock->assign(asio::generic::datagram_protocol(destination_.Is4() ? AF_INET : AF_INET6,
                                                IcmpProtocol(destination_.Is4())),
               ::dup(fd_), ec);
  socket_ = sock;
  std::weak_ptr<PingDestination> weak = shared_from_this();
  // Nothing received for the time-out closes the relay; the next echo
  // request of the pair opens a new one.
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto arm = [](const std::shared_ptr<asio::steady_timer>& t, const std::shared_ptr<Socket>& s,
                std::chrono::nanoseconds timeout) {
    t->expires_after(timeout);
    t->async_wait([s](const boost::system::error_code& e) {
      if (e) return;
      boost::system::error_code ignored;
      s->close(ignored);
    });
  };
  auto loop = [](std::shared_ptr<Socket> s, std::weak_ptr<PingDestination> weak,
                 std::shared_ptr<asio::steady_timer> timer, decltype(arm) arm,
                 std::chrono::nanoseconds timeout) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      arm(timer, s, timeout);
      auto [e, n] = co_await s->async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      auto self = weak.lock();
      if (e || !self || self->IsClosed()) {
        if (e && self && !self->IsClosed()) {
          log::Debugln("receive ICMP echo reply: {}", e.message());
        }
        break;
      }
      auto out = self->HandleReply(std::span<const uint8_t>(buf.data(), n));
      if (out.empty()) continue;
      if (auto r = self->writer_(out); !r) {
        log::Errorln("write ICMP echo reply: {}", r.error().Message());
      }
    }
    timer->cancel();
    if (auto self = weak.lock()) self->Close();
  };
  asio::co_spawn(ex, loop(sock, weak, timer, arm, timeout_), asio::detached);
}

void PingDestination::Close() {
  if (closed_.exchange(true)) return;
  if (auto s = std::static_pointer_cast<Socket>(socket_)) {
    asio::post(s->get_executor(), [s] {
      boost::system::error_code ec;
      s->close(ec);
    });
  }
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> PingDestination::WritePacket(std::span<const uint8_t> packet) {
  std::vector<uint8_t> copy(packet.begin(), packet.end());
  auto ip = packet::Parse(copy);
  if (!ip) return Unexpected(Error(destination_.Is4() ? "invalid IPv4 header" : "invalid IPv6 header"));
  auto msg = ip->payload();
  if (msg.size() < 8) {
    return Unexpected(Error(destination_.Is4() ? "invalid ICMPv4 header" : "invalid ICMPv6 header"));
  }
  const uint16_t id = packet::Get16(msg.data() + 4);
  const uint16_t seq = packet::Get16(msg.data() + 6);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      it = now - it->second.at > timeout_ ? requests_.erase(it) : std::next(it);
    }
    if (requests_.size() >= 1024) {
      auto oldest = std::min_element(requests_.begin(), requests_.end(), [](auto& a, auto& b) {
        return a.second.at < b.second.at;
      });
      requests_.erase(oldest);
    }
    requests_[seq] = Request{id, ip->source(), now};
  }
  log::Debugln("[ICMP] write echo request from {} to {} id {} seq {}", ip->source().String(),
               ip->destination().String(), id, seq);
  // Under the lock Close takes, so the descriptor cannot be closed (and its
  // number reused) in between.
  std::lock_guard lk(mu_);
  if (fd_ < 0) return Unexpected(Error("use of closed network connection"));
  if (::send(fd_, msg.data(), msg.size(), MSG_DONTWAIT) < 0) {
    return Unexpected(Error::FromErrno(errno));
  }
  return {};
}

std::vector<uint8_t> PingDestination::HandleReply(std::span<const uint8_t> message) {
  if (message.size() < 8) return {};
  const bool v4 = destination_.Is4();
  if (message[0] != (v4 ? 0 : 129)) return {};
  const uint16_t seq = packet::Get16(message.data() + 6);
  Request req;
  {
    std::lock_guard lk(mu_);
    auto it = requests_.find(seq);
    if (it == requests_.end()) return {};
    req = it->second;
    requests_.erase(it);
  }
  std::vector<uint8_t> msg(message.begin(), message.end());
  packet::Put16(msg.data() + 4, req.id);
  log::Debugln("[ICMP] read echo reply from {} to {} id {} seq {}", destination_.String(),
               req.source.String(), req.id, seq);
  return packet::BuildICMP(destination_, req.source, msg, 64);
}

}  // namespace quarl::tunstack
