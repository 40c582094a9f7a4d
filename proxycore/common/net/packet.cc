#include "proxycore/common/net/packet.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/async_lock.h"
#include "proxycore/common/net/event.h"
#include "proxycore/common/pool/pool.h"

namespace quarl::net {

namespace {

// A pooled buffer handed out with its give-back operation. The buffer lives
// in a shared slot so the operation fits a copyable std::function.
struct Lent {
  std::shared_ptr<pool::Buffer> buf;
  std::function<void()> put;
};

Lent LendBuffer() {
  auto b = std::make_shared<pool::Buffer>(pool::Get(kPacketBufferSize));
  auto put = [b] { (void)pool::Put(std::move(*b)); };
  return {b, std::move(put)};
}

asio::ip::udp::endpoint ToEndpoint(const Socksaddr& to) {
  auto a = to.addr.Unmap();
  if (a.Is4()) {
    return {asio::ip::address_v4(a.As4()), to.port};
  }
  asio::ip::address_v6 v6(a.As16());
  return {v6, to.port};
}

}  // namespace

Socksaddr SocksaddrFromSockaddr(const void* raw, size_t len) {
  Socksaddr out;
  if (!raw || len < sizeof(sa_family_t)) return out;
  auto* sa = static_cast<const sockaddr*>(raw);
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* in = static_cast<const sockaddr_in*>(raw);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    out.addr = netip::Addr::From4(b);
    out.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* in6 = static_cast<const sockaddr_in6*>(raw);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    out.addr = netip::Addr::From16(b);
    if (in6->sin6_scope_id != 0) out.addr = out.addr.WithZone(std::to_string(in6->sin6_scope_id));
    out.port = ntohs(in6->sin6_port);
  }
  return out;
}

// ---------------------------------------------------------------------------
// System UDP socket.

EnhanceUDPConn::EnhanceUDPConn(asio::ip::udp::socket sock)
    : sock_(std::move(sock)),
      ex_(sock_.get_executor()),
      fd_(sock_.native_handle()),
      read_deadline_(sock_.get_executor()),
      write_deadline_(sock_.get_executor()) {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  sockaddr_storage ss{};
  socklen_t sl = sizeof(ss);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) {
    local_ = SocksaddrFromSockaddr(&ss, sl);
  }
}

EnhanceUDPConn::~EnhanceUDPConn() = default;

EnhancePacketConnPtr NewEnhanceUDPConn(asio::ip::udp::socket sock) {
  return std::make_shared<EnhanceUDPConn>(std::move(sock));
}

asio::awaitable<Result<void>> EnhanceUDPConn::WaitReadable() {
  if (closed_) co_return Unexpected(ErrClosed);
  EventPtr dl = read_deadline_.Wait();
  if (dl->Fired()) co_return Unexpected(ErrDeadlineExceeded);
  asio::cancellation_signal sig;
  uint64_t id = dl->Add([ex = ex_, weak = weak_from_this(), s = &sig] {
    asio::post(ex, [weak, s] {
      if (auto self = weak.lock()) s->emit(asio::cancellation_type::terminal);
    });
  });
  auto [ec] = co_await sock_.async_wait(
      asio::ip::udp::socket::wait_read,
      asio::bind_cancellation_slot(sig.slot(), asio::as_tuple(asio::use_awaitable)));
  dl->Remove(id);
  // The posted emit may still be queued: let it run while `sig` is alive.
  if (dl->Fired()) co_await asio::post(ex_, asio::use_awaitable);
  if (closed_) co_return Unexpected(ErrClosed);
  if (ec == asio::error::operation_aborted && dl->Fired()) {
    co_return Unexpected(ErrDeadlineExceeded);
  }
  if (ec) co_return Unexpected(Error::FromErrorCode(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<WaitReadResult>> EnhanceUDPConn::WaitReadFrom() {
  for (;;) {
    if (auto w = co_await WaitReadable(); !w) co_return Unexpected(w.error());
    Lent lent = LendBuffer();
    sockaddr_storage ss{};
    iovec iov{lent.buf->data(), lent.buf->size()};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof(ss);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    int err = n < 0 ? errno : 0;
    if (n <= 0) lent.put();
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
    if (err != 0) {
      if (closed_) co_return Unexpected(ErrClosed);
      co_return Unexpected(Error::FromErrno(err));
    }
    WaitReadResult r;
    r.from = SocksaddrFromSockaddr(&ss, msg.msg_namelen);
    if (n > 0) {
      // MSG_TRUNC is not asked for: a longer datagram is cut to the buffer.
      r.data = {lent.buf->data(), static_cast<size_t>(n)};
      r.put = std::move(lent.put);
    }
    co_return r;
  }
}

asio::awaitable<Result<PacketConn::Packet>> EnhanceUDPConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    if (auto w = co_await WaitReadable(); !w) co_return Unexpected(w.error());
    sockaddr_storage ss{};
    socklen_t sl = sizeof(ss);
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      if (closed_) co_return Unexpected(ErrClosed);
      co_return Unexpected(Error::FromErrno(err));
    }
    co_return Packet{static_cast<size_t>(n), SocksaddrFromSockaddr(&ss, sl)};
  }
}

asio::awaitable<Result<size_t>> EnhanceUDPConn::WriteTo(std::span<const uint8_t> buf,
                                                        const Socksaddr& to) {
  if (closed_) co_return Unexpected(ErrClosed);
  if (!to.IsIP()) co_return Unexpected(Error("udp write needs an ip address"));
  EventPtr dl = write_deadline_.Wait();
  if (dl->Fired()) co_return Unexpected(ErrDeadlineExceeded);
  auto [ec, n] = co_await sock_.async_send_to(asio::buffer(buf.data(), buf.size()),
                                             ToEndpoint(to), asio::as_tuple(asio::use_awaitable));
  if (closed_) co_return Unexpected(ErrClosed);
  if (ec) co_return Unexpected(Error::FromErrorCode(ec));
  co_return n;
}

Result<void> EnhanceUDPConn::Close() {
  if (closed_.exchange(true)) return {};
  // Wake a pending wait from any thread; the descriptor is released on the
  // socket's executor.
  asio::post(ex_, [self = weak_from_this()] {
    if (auto s = self.lock()) {
      boost::system::error_code ec;
      s->sock_.close(ec);
    }
  });
  return {};
}

Result<void> EnhanceUDPConn::SetReadDeadline(Deadline d) {
  read_deadline_.Set(d);
  return {};
}

Result<void> EnhanceUDPConn::SetWriteDeadline(Deadline d) {
  write_deadline_.Set(d);
  return {};
}

// ---------------------------------------------------------------------------
// Generic, reference-holding and thread-safe forms.

namespace {

class PassThrough : public EnhancePacketConn {
 public:
  explicit PassThrough(PacketConnPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    return inner_->ReadFrom(buf);
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const Socksaddr& to) override {
    return inner_->WriteTo(buf, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  Result<void> SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  PacketConn* Upstream() const override { return inner_.get(); }

 protected:
  PacketConnPtr inner_;
};

class GenericEnhance final : public PassThrough {
 public:
  using PassThrough::PassThrough;
  asio::awaitable<Result<WaitReadResult>> WaitReadFrom() override {
    Lent lent = LendBuffer();
    auto r = co_await inner_->ReadFrom(lent.buf->span());
    if (!r || r->n == 0) {
      lent.put();
      if (!r) co_return Unexpected(r.error());
      co_return WaitReadResult{{}, nullptr, r->from};
    }
    co_return WaitReadResult{{lent.buf->data(), r->n}, std::move(lent.put), r->from};
  }
};

// Forwards to an enhanced connection; the base of the two decorators.
class EnhanceForward : public EnhancePacketConn {
 public:
  explicit EnhanceForward(EnhancePacketConnPtr pc) : pc_(std::move(pc)) {}
  asio::awaitable<Result<WaitReadResult>> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    return pc_->ReadFrom(buf);
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const Socksaddr& to) override {
    return pc_->WriteTo(buf, to);
  }
  Result<void> Close() override { return pc_->Close(); }
  Socksaddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(Deadline d) override { return pc_->SetDeadline(d); }
  Result<void> SetReadDeadline(Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return pc_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return pc_->GetExecutor(); }
  PacketConn* Upstream() const override { return pc_.get(); }

 protected:
  EnhancePacketConnPtr pc_;
};

// The owner is a member: it lives exactly as long as the wrapper, so every
// call made through the wrapper runs with the owner held.
class RefPacketConn final : public EnhanceForward {
 public:
  RefPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<void> ref)
      : EnhanceForward(std::move(pc)), ref_(std::move(ref)) {}

 private:
  std::shared_ptr<void> ref_;
};

using AsyncMutex = AsyncLock;

class ThreadSafePacketConn final : public EnhanceForward {
 public:
  using EnhanceForward::EnhanceForward;
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const Socksaddr& to) override {
    co_await access_.Lock();
    struct Unlock {
      AsyncMutex* m;
      ~Unlock() { m->Unlock(); }
    } unlock{&access_};
    co_return co_await pc_->WriteTo(buf, to);
  }

 private:
  AsyncMutex access_;
};

}  // namespace

EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) {
  if (auto e = std::dynamic_pointer_cast<EnhancePacketConn>(pc)) return e;
  return std::make_shared<GenericEnhance>(std::move(pc));
}

EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<void> owner) {
  return std::make_shared<RefPacketConn>(NewEnhancePacketConn(std::move(pc)), std::move(owner));
}

EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc) {
  return std::make_shared<ThreadSafePacketConn>(NewEnhancePacketConn(std::move(pc)));
}

}  // namespace quarl::net
