#include "proxycore/transport/quic/endpoint/endpoint.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/component/ech/ech.h"
#include "proxycore/component/tls/crypto.h"
#include "proxycore/transport/quic/congestion/select/select.h"

namespace quarl::quic {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

Time Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         1;
}

SteadyTime ToSteady(Time t) {
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(t - 1)));
}

Bytes Random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

Error ClosedError(const std::optional<CloseReason>& r) {
  if (!r) return ErrConnectionClosed;
  std::string what = r->idle              ? "idle timeout"
                     : r->stateless_reset ? "stateless reset"
                     : fmt::format("{} error {:#x}{}{}", r->application ? "application" : "transport", r->code,
                                   r->reason.empty() ? "" : ": ", r->reason);
  return Error(fmt::format("{}: {}{}", ErrConnectionClosed.Message(), r->remote ? "peer: " : "", what),
               ErrConnectionClosed);
}

// What a stream may hold unacknowledged before a write waits: at least
// 1 MiB, and twice the congestion window when that is more (up to the
// largest receive window we grant a stream), so that a fast path never runs
// dry while the writer waits for acknowledgements: with a fixed 1 MiB a
// window above it was never filled (bulk sends through the proxy
// protocols over QUIC spent most of their time waiting for data).
constexpr uint64_t kWriteBuffer = 1 << 20;
constexpr uint64_t kMaxWriteBuffer = 8 << 20;

uint64_t WriteBufferLimit(const Connection& c) {
  auto cc = c.CongestionController();
  uint64_t cwnd = cc ? static_cast<uint64_t>(std::max<congestion::ByteCount>(cc->GetCongestionWindow(), 0)) : 0;
  return std::clamp(2 * cwnd, kWriteBuffer, kMaxWriteBuffer);
}
// Datagrams one driver step sends at most, and the most one GSO send takes.
constexpr size_t kBurst = 64;
constexpr size_t kMaxGsoBytes = 65000;
// Datagrams the reader hands on before the connections get to send.
constexpr size_t kDatagramsPerYield = 32;

// A datagram's destination in the form sendmsg takes.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  static SockAddr From(const net::Socksaddr& to) {
    SockAddr out;
    auto a = to.addr.Unmap();
    if (a.Is4()) {
      auto* in = reinterpret_cast<sockaddr_in*>(&out.ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(to.port);
      auto b = a.As4();
      std::memcpy(&in->sin_addr, b.data(), 4);
      out.len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(to.port);
      auto b = a.As16();
      std::memcpy(&in6->sin6_addr, b.data(), 16);
      out.len = sizeof(sockaddr_in6);
    }
    return out;
  }
};
constexpr size_t kMaxAddresses = 8;
constexpr int64_t kTokenLifetimeMs = 30'000;
constexpr int64_t kNewTokenLifetimeMs = 86'400'000;

}  // namespace

// One connection of an endpoint: the state machine, the addresses its
// datagrams came from, the driver's timer and the application's waiters.
struct ConnEntry {
  explicit ConnEntry(asio::any_io_executor ex) : timer(ex) {}
  std::unique_ptr<Connection> conn;
  std::map<Address, net::Socksaddr> addrs;
  asio::steady_timer timer;
  bool kicked = false;
  bool handed = false;  // given to Accept
  bool ended = false;
  bool handshaking = false;           // counted in the endpoint's handshakes
  std::vector<std::string> routed;  // its connection IDs in the routing table
  std::set<asio::steady_timer*> waiters;

  void Notify() {
    for (auto* w : waiters) w->cancel();
  }
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(net::PacketConnPtr pc, bool server)
      : pc_(std::move(pc)), ex_(pc_->GetExecutor()), server_(server), accept_signal_(ex_) {
    reset_key_ = Random(32);
    token_key_ = Random(32);
    // A system socket gets the Linux fast paths: GSO sends, GRO reads.
    if (auto* u = dynamic_cast<net::EnhanceUDPConn*>(pc_.get())) {
      udp_ = u;
      const int fd = u->Socket().native_handle();
      int on = 1;
      gro_ = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof(on)) == 0;
      // Room for bursts at high rates (the kernel caps it at its maximum).
      int big = 4 << 20;
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    }
  }

  asio::any_io_executor Executor() const { return ex_; }
  net::PacketConn& Packets() { return *pc_; }

  void Kick(ConnEntry& e) {
    e.kicked = true;
    e.timer.cancel();
  }

  std::shared_ptr<ConnEntry> AddConnection(std::unique_ptr<Connection> c, const net::Socksaddr& peer) {
    auto e = std::make_shared<ConnEntry>(ex_);
    e->conn = std::move(c);
    e->addrs[peer.String()] = peer;
    entries_.insert(e);
    if (server_ && !e->conn->HandshakeComplete()) {
      e->handshaking = true;
      ++handshaking_;
    }
    Route(e);
    asio::co_spawn(ex_, Drive(e), asio::detached);
    return e;
  }

  void StartReading() { asio::co_spawn(ex_, ReadLoop(shared_from_this()), asio::detached); }

  // Waits until `e` changes (or `deadline`); false when the deadline passed.
  asio::awaitable<bool> Wait(ConnEntry& e, net::Deadline deadline = {}) {
    asio::steady_timer t(ex_);
    t.expires_at(deadline == net::Deadline{} ? SteadyTime::max() : deadline);
    e.waiters.insert(&t);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    e.waiters.erase(&t);
    co_return ec == asio::error::operation_aborted;
  }

  asio::awaitable<Result<QuicConnPtr>> Accept() {
    for (;;) {
      if (!accept_queue_.empty()) {
        auto e = accept_queue_.front();
        accept_queue_.pop_front();
        co_return std::make_shared<QuicConn>(shared_from_this(), e);
      }
      if (closed_) co_return Unexpected(ErrClosed);
      boost::system::error_code ec;
      accept_signal_.expires_at(SteadyTime::max());
      co_await accept_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void Shutdown() {
    if (closed_) return;
    closed_ = true;
    accept_signal_.cancel();
    for (const auto& e : entries_) {
      e->conn->Close(0, "", Now());
      Kick(*e);
    }
    // The closes go out before the socket does.
    auto self = shared_from_this();
    asio::co_spawn(
        ex_,
        [self]() -> asio::awaitable<void> {
          asio::steady_timer t(self->ex_);
          for (int i = 0; i < 20 && !self->entries_.empty(); ++i) {
            t.expires_after(std::chrono::milliseconds(10));
            boost::system::error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
          (void)self->pc_->Close();
        },
        asio::detached);
  }

  void SetListenOptions(ListenOptions o) { listen_ = std::move(o); }
  void SetClientPeer(const net::Socksaddr& peer) { client_peer_ = peer; }
  const std::optional<net::Socksaddr>& ClientPeer() const { return client_peer_; }

 private:
  static std::string_view IdView(View id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

  // Each entry knows the IDs it routes, so that nothing here walks the
  // whole table: a busy server holds thousands.
  void Route(const std::shared_ptr<ConnEntry>& e) {
    e->conn->ForEachLocalConnectionId([&](View id) {
      auto it = routes_.find(IdView(id));
      if (it == routes_.end()) {
        it = routes_.emplace(std::string(IdView(id)), e).first;
        e->routed.push_back(it->first);
      } else if (it->second != e) {
        it->second = e;
        e->routed.push_back(it->first);
      }
    });
    for (const Bytes& id : e->conn->TakeRetiredIds()) {
      auto it = routes_.find(IdView(id));
      if (it != routes_.end() && it->second == e) routes_.erase(it);
      std::erase(e->routed, IdView(id));
    }
  }
  void EndHandshaking(ConnEntry& e) {
    if (!e.handshaking) return;
    e.handshaking = false;
    --handshaking_;
  }
  void Unroute(const std::shared_ptr<ConnEntry>& e) {
    for (const std::string& id : e->routed) {
      auto it = routes_.find(id);
      if (it != routes_.end() && it->second == e) routes_.erase(it);
    }
    e->routed.clear();
    EndHandshaking(*e);
    entries_.erase(e);
  }

  asio::awaitable<void> Drive(std::shared_ptr<ConnEntry> e) {
    auto self = shared_from_this();
    Connection& c = *e->conn;
    for (;;) {
      e->kicked = false;
      Time now = Now();
      if (c.Timer() != 0 && c.Timer() <= now) c.OnTimer(now);
      {
        // One burst's storage for the whole wake-up, taken at its first
        // datagram (a wake-up with nothing to send allocates nothing) and
        // given back before the connection waits again.
        std::vector<OutDatagram> burst;
        for (;;) {
          burst.clear();
          while (burst.size() < kBurst) {
            auto d = c.NextDatagram(now);
            if (!d) break;
            if (burst.capacity() == 0) burst.reserve(kBurst);
            burst.push_back(std::move(*d));
          }
          if (burst.empty()) break;
          co_await SendBurst(*e, burst);
          for (OutDatagram& d : burst) RecycleDatagram(std::move(d.data));
          now = Now();
        }
      }
      Route(e);
      if (c.HandshakeComplete()) EndHandshaking(*e);
      if (server_ && !e->handed && (listen_.early || c.HandshakeComplete()) && c.State() < ConnState::kClosing) {
        e->handed = true;
        accept_queue_.push_back(e);
        accept_signal_.cancel();
      }
      e->Notify();
      if (c.State() == ConnState::kClosed) break;
      if (!e->kicked) {
        Time t = c.Timer();
        e->timer.expires_at(t == 0 ? SteadyTime::max() : ToSteady(t));
        boost::system::error_code ec;
        co_await e->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    e->ended = true;
    e->Notify();
    Unroute(e);
    if (!server_) (void)pc_->Close();
  }

  // Sends datagrams in order: runs to one address of one size (the last
  // may be shorter) go as one GSO send on a system socket.
  asio::awaitable<void> SendBurst(ConnEntry& e, std::vector<OutDatagram>& burst) {
    for (size_t i = 0; i < burst.size();) {
      auto it = e.addrs.find(burst[i].peer);
      if (it == e.addrs.end()) {
        ++i;
        continue;
      }
      if (!udp_) {
        (void)co_await pc_->WriteTo(burst[i].data, it->second);
        ++i;
        continue;
      }
      const size_t seg = burst[i].data.size();
      size_t j = i + 1, bytes = seg;
      if (gso_) {
        while (j < burst.size() && burst[j].peer == burst[i].peer && burst[j].data.size() <= seg &&
               bytes + burst[j].data.size() <= kMaxGsoBytes) {
          bytes += burst[j].data.size();
          bool last = burst[j].data.size() < seg;
          ++j;
          if (last) break;
        }
      }
      std::vector<iovec> iov;
      iov.reserve(j - i);
      for (size_t k = i; k < j; ++k) iov.push_back({burst[k].data.data(), burst[k].data.size()});
      co_await SendOne(SockAddr::From(it->second), iov, j - i > 1 ? seg : 0);
      i = j;
    }
  }

  // One sendmsg of the datagrams in `iov` (a GSO send of `segment`-byte
  // datagrams when `segment` is set).
  asio::awaitable<void> SendOne(const SockAddr& to, std::vector<iovec>& iov, size_t segment) {
    const int fd = udp_->Socket().native_handle();
    for (int attempt = 0; attempt < 64; ++attempt) {
      msghdr m{};
      m.msg_name = const_cast<sockaddr_storage*>(&to.ss);
      m.msg_namelen = to.len;
      m.msg_iov = iov.data();
      m.msg_iovlen = iov.size();
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
      if (segment > 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        cmsghdr* cm = CMSG_FIRSTHDR(&m);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t sz = static_cast<uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &sz, sizeof(sz));
      }
      if (::sendmsg(fd, &m, MSG_DONTWAIT) >= 0) co_return;
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
        boost::system::error_code ec;
        co_await udp_->Socket().async_wait(asio::socket_base::wait_write,
                                           asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        continue;
      }
      if (segment > 0 && (err == EIO || err == EINVAL || err == EOPNOTSUPP)) {
        // No GSO here (or not for this device): one datagram at a time.
        gso_ = false;
        for (const iovec& one : iov) {
          std::vector<iovec> single = {one};
          co_await SendOne(to, single, 0);
        }
      }
      co_return;  // UDP: an error loses the datagram, as the network could
    }
  }

  // The reader of a system socket: recvmsg with GRO, split into datagrams.
  static asio::awaitable<void> ReadLoopFast(std::shared_ptr<Endpoint> self) {
    std::vector<uint8_t> buf(65536);
    const int fd = self->udp_->Socket().native_handle();
    size_t since_yield = 0;
    for (;;) {
      sockaddr_storage from{};
      iovec iov{buf.data(), buf.size()};
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof(from);
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      m.msg_control = control;
      m.msg_controllen = sizeof(control);
      ssize_t n = self->closed_ ? -1 : ::recvmsg(fd, &m, MSG_DONTWAIT);
      if (n < 0) {
        if (self->closed_ || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        boost::system::error_code ec;
        co_await self->udp_->Socket().async_wait(asio::socket_base::wait_read,
                                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        continue;
      }
      size_t segment = static_cast<size_t>(n);
      for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int sz = 0;
          std::memcpy(&sz, CMSG_DATA(cm), sizeof(sz));
          if (sz > 0) segment = static_cast<size_t>(sz);
        }
      }
      const net::Socksaddr src = net::SocksaddrFromSockaddr(&from, m.msg_namelen);
      for (size_t off = 0; off < static_cast<size_t>(n); off += segment) {
        self->OnDatagram(std::span<uint8_t>(buf.data() + off, std::min(segment, static_cast<size_t>(n) - off)), src);
        // Let the connections answer every 32 datagrams: one ACK for a
        // whole GRO read (or for all a drain of the socket takes) is lost
        // with its one datagram, and a sender whose window that read held
        // then waits for its probe time-out.
        if (++since_yield >= kDatagramsPerYield) {
          since_yield = 0;
          co_await asio::post(self->udp_->Socket().get_executor(), asio::use_awaitable);
          if (self->closed_) break;
        }
      }
    }
    self->closed_ = true;
    self->accept_signal_.cancel();
    for (const auto& e : self->entries_) e->Notify();
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<Endpoint> self) {
    if (self->udp_) {
      co_await ReadLoopFast(self);
      co_return;
    }
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await self->pc_->ReadFrom(buf);
      if (!r) {
        if (r.error().IsTimeout() && !self->closed_) continue;
        break;
      }
      self->OnDatagram(std::span<uint8_t>(buf.data(), r->n), r->from);
    }
    self->closed_ = true;
    self->accept_signal_.cancel();
    for (const auto& e : self->entries_) e->Notify();
  }

  // `d` is the reader's own buffer: the connection opens its packets in it.
  void OnDatagram(std::span<uint8_t> d, const net::Socksaddr& from) {
    if (d.empty()) return;
    std::shared_ptr<ConnEntry> e;
    if (!server_) {
      if (!entries_.empty()) e = *entries_.begin();
    } else {
      View dcid;
      if (d[0] & 0x80) {
        if (d.size() < 6 || d[5] > wire::kMaxConnectionIdLen || d.size() < 6u + d[5]) return;
        dcid = d.subspan(6, d[5]);
      } else if (d.size() > kConnectionIdLen) {
        dcid = d.subspan(1, kConnectionIdLen);
      }
      auto it = routes_.find(IdView(dcid));
      if (it != routes_.end()) {
        e = it->second;
      } else if (d[0] & 0x80) {
        e = NewServerConnection(d, from);
      } else {
        SendStatelessReset(d, dcid, from);
      }
    }
    if (!e) return;
    // A peer's datagrams come from one address as a rule: its text is made
    // once, not for every datagram.
    if (from != last_from_ || last_key_.empty()) {
      last_from_ = from;
      last_key_ = from.String();
    }
    const Address& key = last_key_;
    if (!e->addrs.count(key)) {
      if (e->addrs.size() >= kMaxAddresses) {
        Address current = e->conn->Peer();
        for (auto it = e->addrs.begin(); it != e->addrs.end();) {
          it = it->first == current ? std::next(it) : e->addrs.erase(it);
        }
      }
      e->addrs[key] = from;
    }
    e->conn->OnDatagramInPlace(d, key, Now());
    Kick(*e);
  }

  void Send(Bytes b, const net::Socksaddr& to) {
    auto self = shared_from_this();
    asio::co_spawn(
        ex_,
        [self, b = std::move(b), to]() -> asio::awaitable<void> { (void)co_await self->pc_->WriteTo(b, to); },
        asio::detached);
  }

  // A short-header packet for no connection: the stateless reset its ID's
  // token makes, smaller than what came (so two endpoints never loop).
  void SendStatelessReset(View d, View dcid, const net::Socksaddr& to) {
    if (dcid.size() != kConnectionIdLen || d.size() < 22) return;
    size_t len = std::min<size_t>(d.size() - 1, 42);
    Bytes b = Random(len);
    b[0] = static_cast<uint8_t>(0x40 | (b[0] & 0x3f));
    Bytes mac = quarl::tls::crypto::HMAC(EVP_sha256(), reset_key_, dcid);
    std::memcpy(b.data() + len - 16, mac.data(), 16);
    Send(std::move(b), to);
  }

  // A token's MAC over its body and the client's address: the whole
  // address for a Retry's (used at once), the IP alone for NEW_TOKEN's (a
  // later connection comes from another port).
  Bytes TokenMac(const net::Socksaddr& from, View body, bool ip_only) const {
    Bytes in(body.begin(), body.end());
    std::string a = ip_only ? from.addr.String() : from.String();
    in.insert(in.end(), a.begin(), a.end());
    Bytes mac = quarl::tls::crypto::HMAC(EVP_sha256(), token_key_, in);
    mac.resize(16);
    return mac;
  }

  static void AppendTime(Bytes& t) {
    uint64_t ms = static_cast<uint64_t>(Now() / congestion::kMillisecond);
    for (int i = 7; i >= 0; --i) t.push_back(static_cast<uint8_t>(ms >> (8 * i)));
  }
  static bool Fresh(View t, int64_t lifetime_ms) {
    uint64_t ms = 0;
    for (int i = 0; i < 8; ++i) ms = ms << 8 | t[i];
    int64_t age = Now() / congestion::kMillisecond - static_cast<int64_t>(ms);
    return age >= 0 && age <= lifetime_ms;
  }

  // A Retry token: 'R', when, the client's first DCID, the Retry's SCID,
  // and the MAC.
  Bytes MakeToken(const net::Socksaddr& from, View odcid, View retry_scid) const {
    Bytes t = {'R'};
    AppendTime(t);
    t.push_back(static_cast<uint8_t>(odcid.size()));
    wire::AppendBytes(t, odcid);
    wire::AppendBytes(t, retry_scid);
    wire::AppendBytes(t, TokenMac(from, t, false));
    return t;
  }
  // A NEW_TOKEN token: 'N', when, and the MAC.
  Bytes MakeNewToken(const net::Socksaddr& from) const {
    Bytes t = {'N'};
    AppendTime(t);
    wire::AppendBytes(t, TokenMac(from, t, true));
    return t;
  }

  struct TokenCheck {
    bool valid = false;
    std::optional<Bytes> odcid;  // a Retry token's: the client's first DCID
  };
  // A Retry token must be for `dcid` (the Retry's SCID).
  TokenCheck CheckToken(const net::Socksaddr& from, View token, View dcid) const {
    if (token.size() < 1 + 8 + 16) return {};
    View body = token.first(token.size() - 16);
    const bool retry = token[0] == 'R';
    if (!retry && token[0] != 'N') return {};
    Bytes mac = TokenMac(from, body, !retry);
    if (CRYPTO_memcmp(mac.data(), token.data() + body.size(), 16) != 0) return {};
    if (!Fresh(token.subspan(1), retry ? kTokenLifetimeMs : kNewTokenLifetimeMs)) return {};
    if (!retry) return body.size() == 9 ? TokenCheck{true, std::nullopt} : TokenCheck{};
    size_t olen = token[9];
    if (token.size() != 10 + olen + kConnectionIdLen + 16) return {};
    View scid = token.subspan(10 + olen, kConnectionIdLen);
    if (!std::equal(scid.begin(), scid.end(), dcid.begin(), dcid.end())) return {};
    return {true, Bytes(token.begin() + 10, token.begin() + 10 + static_cast<std::ptrdiff_t>(olen))};
  }

  std::shared_ptr<ConnEntry> NewServerConnection(View d, const net::Socksaddr& from) {
    if (closed_) return nullptr;
    auto h = wire::ParseHeader(d, kConnectionIdLen);
    if (!h) return nullptr;
    if (h->type == wire::PacketType::kUnknownVersion) {
      if (d.size() >= 1200) Send(MakeVersionNegotiation(h->dcid, h->scid), from);
      return nullptr;
    }
    // Only a client's first Initial, whole, makes a connection.
    if (h->type != wire::PacketType::kInitial || d.size() < 1200 || h->dcid.size() < 8) return nullptr;
    const bool want_retry = listen_.retry || handshaking_ >= listen_.max_handshakes;
    Connection::ServerOptions o;
    o.tls = listen_.tls;
    o.transport = listen_.transport;
    o.reset_key = reset_key_;
    TokenCheck token = h->token.empty() ? TokenCheck{} : CheckToken(from, h->token, h->dcid);
    // A bad Retry token is dropped; a NEW_TOKEN one that no longer holds
    // (too old, another server's) counts as none.
    if (!h->token.empty() && !token.valid && h->token[0] == 'R') return nullptr;
    o.new_token = MakeNewToken(from);
    if (token.valid && token.odcid) {
      o.original_dcid = *token.odcid;
      o.retry_scid = Bytes(h->dcid.begin(), h->dcid.end());
      o.address_validated = true;
    } else if (token.valid) {
      o.original_dcid.assign(h->dcid.begin(), h->dcid.end());
      o.address_validated = true;
    } else if (want_retry) {
      Bytes scid = Random(kConnectionIdLen);
      Send(MakeRetry(h->dcid, h->scid, scid, MakeToken(from, h->dcid, scid)), from);
      return nullptr;
    } else {
      o.original_dcid.assign(h->dcid.begin(), h->dcid.end());
    }
    auto c = Connection::Server(std::move(o), from.String(), h->dcid, h->scid, Now());
    if (!listen_.congestion.empty()) congestion::SetCongestionController(*c, listen_.congestion, listen_.cwnd);
    return AddConnection(std::move(c), from);
  }

  net::PacketConnPtr pc_;
  asio::any_io_executor ex_;
  net::Socksaddr last_from_;  // the source of the last datagram, and its text
  Address last_key_;
  net::EnhanceUDPConn* udp_ = nullptr;  // pc_ when it is a system socket
  bool gro_ = false, gso_ = true;
  bool server_;
  bool closed_ = false;
  ListenOptions listen_;
  std::optional<net::Socksaddr> client_peer_;
  Bytes reset_key_, token_key_;
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, std::shared_ptr<ConnEntry>, IdHash, std::equal_to<>> routes_;
  size_t handshaking_ = 0;  // server connections not yet past their handshake
  std::set<std::shared_ptr<ConnEntry>> entries_;
  std::deque<std::shared_ptr<ConnEntry>> accept_queue_;
  asio::steady_timer accept_signal_;

  friend class QuicListener;
};

// ---- streams as net::Conn ------------------------------------------------------------

namespace {

class QuicStream final : public net::Conn {
 public:
  QuicStream(std::shared_ptr<Endpoint> ep, std::shared_ptr<ConnEntry> e, uint64_t id)
      : ep_(std::move(ep)), e_(std::move(e)), id_(id) {}
  ~QuicStream() override { (void)Close(); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    for (;;) {
      Connection& c = *e_->conn;
      size_t n = c.Read(id_, buf, Now());
      if (n > 0) {
        ep_->Kick(*e_);
        co_return n;
      }
      StreamInfo info = c.Stream(id_);
      if (info.reset_code) co_return Unexpected(Errorf("quic stream reset by peer: error {:#x}", *info.reset_code));
      if (info.finished) co_return Unexpected(ErrEOF);
      if (closed_) co_return Unexpected(ErrClosed);
      if (c.State() >= ConnState::kClosing || e_->ended) co_return Unexpected(ClosedError(c.Closed()));
      if (buf.empty()) co_return 0;
      if (read_deadline_ != net::Deadline{} && net::Clock::now() >= read_deadline_) {
        co_return Unexpected(ErrDeadlineExceeded);
      }
      co_await ep_->Wait(*e_, read_deadline_);
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    Connection& c = *e_->conn;
    if (closed_) co_return Unexpected(ErrClosed);
    if (auto code = c.Stream(id_).stop_sending_code) {
      co_return Unexpected(Errorf("quic stream stopped by peer: error {:#x}", *code));
    }
    if (c.State() >= ConnState::kClosing || e_->ended) co_return Unexpected(ClosedError(c.Closed()));
    if (c.Write(id_, buf) != buf.size()) co_return Unexpected(ErrClosed);
    ep_->Kick(*e_);
    // Back-pressure: wait while much is unacknowledged.
    while (c.Buffered(id_) > WriteBufferLimit(c)) {
      if (c.State() >= ConnState::kClosing || e_->ended) co_return Unexpected(ClosedError(c.Closed()));
      if (auto code = c.Stream(id_).stop_sending_code) {
        co_return Unexpected(Errorf("quic stream stopped by peer: error {:#x}", *code));
      }
      if (write_deadline_ != net::Deadline{} && net::Clock::now() >= write_deadline_) {
        co_return Unexpected(ErrDeadlineExceeded);
      }
      co_await ep_->Wait(*e_, write_deadline_);
    }
    co_return buf.size();
  }

  Result<void> Close() override {
    if (std::exchange(closed_, true)) return {};
    auto ep = ep_;
    auto e = e_;
    uint64_t id = id_;
    asio::post(ep->Executor(), [ep, e, id] {
      Connection& c = *e->conn;
      c.Finish(id);
      if (!c.Stream(id).finished) c.StopSending(id, 0);
      ep->Kick(*e);
      e->Notify();
    });
    return {};
  }

  Result<void> CloseWrite() override {
    auto ep = ep_;
    auto e = e_;
    uint64_t id = id_;
    asio::post(ep->Executor(), [ep, e, id] {
      e->conn->Finish(id);
      ep->Kick(*e);
    });
    return {};
  }

  net::Socksaddr LocalAddr() const override { return ep_->Packets().LocalAddr(); }
  net::Socksaddr RemoteAddr() const override {
    auto it = e_->addrs.find(e_->conn->Peer());
    return it == e_->addrs.end() ? net::Socksaddr{} : it->second;
  }
  Result<void> SetReadDeadline(net::Deadline d) override {
    read_deadline_ = d;
    e_->Notify();
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline d) override {
    write_deadline_ = d;
    e_->Notify();
    return {};
  }
  asio::any_io_executor GetExecutor() const override { return ep_->Executor(); }
  uint64_t ID() const { return id_; }

 private:
  std::shared_ptr<Endpoint> ep_;
  std::shared_ptr<ConnEntry> e_;
  uint64_t id_;
  bool closed_ = false;
  net::Deadline read_deadline_{}, write_deadline_{};
};

}  // namespace

std::optional<uint64_t> StreamID(const net::Conn& stream) {
  if (auto* s = dynamic_cast<const QuicStream*>(&stream)) return s->ID();
  return std::nullopt;
}

// ---- QuicConn ------------------------------------------------------------------------

QuicConn::QuicConn(std::shared_ptr<Endpoint> ep, std::shared_ptr<ConnEntry> entry)
    : ep_(std::move(ep)), entry_(std::move(entry)) {}

QuicConn::~QuicConn() = default;

Connection& QuicConn::Raw() { return *entry_->conn; }

asio::awaitable<Result<net::ConnPtr>> QuicConn::OpenStream(bool bidi) {
  for (;;) {
    Connection& c = *entry_->conn;
    if (c.State() >= ConnState::kClosing || entry_->ended) co_return Unexpected(ClosedError(c.Closed()));
    if (auto id = c.OpenStream(bidi)) {
      ep_->Kick(*entry_);
      co_return std::make_shared<QuicStream>(ep_, entry_, *id);
    }
    ep_->Kick(*entry_);  // STREAMS_BLOCKED
    co_await ep_->Wait(*entry_);
  }
}

Result<net::ConnPtr> QuicConn::TryOpenStream(bool bidi) {
  Connection& c = *entry_->conn;
  if (c.State() >= ConnState::kClosing || entry_->ended) return Unexpected(ClosedError(c.Closed()));
  auto id = c.OpenStream(bidi);
  ep_->Kick(*entry_);  // the stream's first frames, or STREAMS_BLOCKED
  if (!id) return Unexpected(ErrStreamLimit);
  return std::make_shared<QuicStream>(ep_, entry_, *id);
}

asio::awaitable<Result<net::ConnPtr>> QuicConn::AcceptStream() {
  for (;;) {
    Connection& c = *entry_->conn;
    if (auto id = c.AcceptStream()) co_return std::make_shared<QuicStream>(ep_, entry_, *id);
    if (c.State() >= ConnState::kClosing || entry_->ended) co_return Unexpected(ClosedError(c.Closed()));
    co_await ep_->Wait(*entry_);
  }
}

Result<void> QuicConn::SendDatagram(std::span<const uint8_t> payload) {
  Connection& c = *entry_->conn;
  if (c.State() >= ConnState::kClosing) return Unexpected(ClosedError(c.Closed()));
  if (auto r = c.SendDatagram(payload); !r) {
    return Unexpected(Error(fmt::format("{}: limit {}", ErrDatagramTooLarge.Message(), r.error().max_payload),
                            ErrDatagramTooLarge));
  }
  ep_->Kick(*entry_);
  return {};
}

asio::awaitable<Result<Bytes>> QuicConn::ReceiveDatagram() {
  for (;;) {
    Connection& c = *entry_->conn;
    if (auto d = c.ReceiveDatagram()) co_return std::move(*d);
    if (c.State() >= ConnState::kClosing || entry_->ended) co_return Unexpected(ClosedError(c.Closed()));
    co_await ep_->Wait(*entry_);
  }
}

asio::awaitable<Result<void>> QuicConn::HandshakeComplete() {
  for (;;) {
    Connection& c = *entry_->conn;
    if (c.HandshakeComplete()) co_return Result<void>{};
    if (c.State() >= ConnState::kClosing || entry_->ended) co_return Unexpected(ClosedError(c.Closed()));
    co_await ep_->Wait(*entry_);
  }
}

void QuicConn::Close(uint64_t app_code, std::string_view reason) {
  auto ep = ep_;
  auto e = entry_;
  asio::post(ep->Executor(), [ep, e, app_code, reason = std::string(reason)] {
    e->conn->Close(app_code, reason, Now());
    ep->Kick(*e);
  });
}

std::optional<Bytes> QuicConn::TakeNewToken() { return entry_->conn->TakeNewToken(); }

bool QuicConn::InitiateKeyUpdate() {
  bool ok = entry_->conn->InitiateKeyUpdate(Now());
  if (ok) ep_->Kick(*entry_);
  return ok;
}

Result<Bytes> QuicConn::ExportKeyingMaterial(std::string_view label, View context, size_t length) const {
  return entry_->conn->ExportKeyingMaterial(label, context, length);
}
const congestion::RTTStats& QuicConn::RTT() const { return entry_->conn->RTT(); }
void QuicConn::SetCongestionController(std::shared_ptr<congestion::CongestionController> cc) {
  entry_->conn->SetCongestionController(std::move(cc));
}
void QuicConn::SetCongestionController(std::string_view name, int64_t cwnd) {
  congestion::SetCongestionController(*entry_->conn, name, cwnd);
}
ConnState QuicConn::State() const { return entry_->conn->State(); }
std::optional<CloseReason> QuicConn::CloseError() const { return entry_->conn->Closed(); }
size_t QuicConn::MaxDatagramPayload() const { return entry_->conn->MaxDatagramPayload(); }
const std::string& QuicConn::ALPN() const { return entry_->conn->ALPN(); }
net::Socksaddr QuicConn::LocalAddr() const { return ep_->Packets().LocalAddr(); }
net::Socksaddr QuicConn::RemoteAddr() const {
  auto it = entry_->addrs.find(entry_->conn->Peer());
  return it == entry_->addrs.end() ? net::Socksaddr{} : it->second;
}
asio::any_io_executor QuicConn::GetExecutor() const { return ep_->Executor(); }

// ---- listening and dialing -----------------------------------------------------------

QuicListener::~QuicListener() = default;

asio::awaitable<Result<QuicConnPtr>> QuicListener::Accept() { return ep_->Accept(); }

void QuicListener::Close() {
  auto ep = ep_;
  asio::post(ep->Executor(), [ep] { ep->Shutdown(); });
}

net::Socksaddr QuicListener::Addr() const { return ep_->Packets().LocalAddr(); }

Result<QuicListenerPtr> Listen(net::PacketConnPtr pc, ListenOptions opts) {
  if (!pc) return Unexpected(Error("quic listen: no packet connection"));
  if (!opts.tls.Certificate) return Unexpected(Error("quic listen: no certificate"));
  if (opts.tls.ALPN.empty()) return Unexpected(Error("quic listen: no ALPN"));
  auto ep = std::make_shared<Endpoint>(std::move(pc), true);
  ep->SetListenOptions(std::move(opts));
  ep->StartReading();
  return std::make_shared<QuicListener>(ep);
}

asio::awaitable<Result<QuicConnPtr>> Dial(net::PacketConnPtr pc, net::Socksaddr server, DialOptions opts) {
  if (!pc) co_return Unexpected(Error("quic dial: no packet connection"));
  if (opts.tls.ALPN.empty()) co_return Unexpected(Error("quic dial: no ALPN"));
  if (!opts.tls.TLS) opts.tls.TLS = std::make_shared<ca::TLSConfig>();
  if (opts.tls.ECH) {
    // The server name's ECH configurations as they are now.
    auto r = co_await ech::ClientHandle(opts.tls.ECH, Background(), opts.tls.TLS->ServerName,
                                        opts.tls.EncryptedClientHelloConfigList);
    if (!r) co_return Unexpected(r.error());
  }
  auto ep = std::make_shared<Endpoint>(pc, false);
  ep->SetClientPeer(server);
  Connection::ClientOptions co;
  co.tls = std::move(opts.tls);
  co.transport = opts.transport;
  co.token = std::move(opts.token);
  auto c = Connection::Client(std::move(co), server.String(), Now());
  if (!opts.congestion.empty()) congestion::SetCongestionController(*c, opts.congestion, opts.cwnd);
  auto e = ep->AddConnection(std::move(c), server);
  ep->StartReading();
  auto qc = std::make_shared<QuicConn>(ep, e);
  const net::Deadline deadline = net::Clock::now() + opts.handshake_timeout;
  for (;;) {
    Connection& conn = *e->conn;
    if (conn.HandshakeComplete()) co_return qc;
    if (opts.early && conn.CanSendEarly()) co_return qc;
    if (conn.State() >= ConnState::kClosing || e->ended) {
      co_return Unexpected(Wrap(ClosedError(conn.Closed()), "quic handshake"));
    }
    if (net::Clock::now() >= deadline) {
      qc->Close(0, "handshake timeout");
      co_return Unexpected(Wrap(ErrDeadlineExceeded, "quic handshake"));
    }
    co_await ep->Wait(*e, deadline);
  }
}

}  // namespace quarl::quic
