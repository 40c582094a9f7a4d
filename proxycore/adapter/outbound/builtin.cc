#include <atomic>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/event.h"
#include "proxycore/component/resolver/front/front.h"
#include "proxycore/log/log.h"

namespace quarl::outbound {

BaseOption BuiltinBase(std::string name, constant::AdapterType type) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = type;
  o.UDP = true;
  return o;
}

const structure::Record<DirectOption>& DirectOption::Fields() {
  static const auto r = structure::Record<DirectOption>("DirectOption")
                            .Embed("BasicOption", &DirectOption::Basic)
                            .Field("Name", &DirectOption::Name, R"(proxy:"name")");
  return r;
}

// ---- direct ----

Direct::Direct(BaseOption opt, std::shared_ptr<loopback::Detector> detector)
    : Base(std::move(opt)), detector_(std::move(detector)) {}

std::shared_ptr<Direct> NewDirect(BaseOption opt) {
  return std::make_shared<Direct>(std::move(opt), loopback::NewDetector());
}

asio::awaitable<Result<constant::ConnPtr>> Direct::DialContext(ContextPtr ctx,
                                                               constant::MetadataPtr m) {
  if (auto r = loopback::CheckConn(detector_.get(), *m);
      !r) {
    co_return Unexpected(r.error());
  }
  auto options = DialOptions();
  options.push_back(dialer::WithResolver(resolver::DirectOutboundResolver()));
  auto c = co_await dialer::DialContext(ctx, "tcp", m->RemoteAddress(), std::move(options));
  if (!c) co_return Unexpected(c.error());
  co_return NewConn(loopback::NewConn(detector_, *c), *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  auto pc = co_await dialer::ListenPacket(ctx, "udp", "",
                                          netip::AddrPort(m->DstIP.Unmap(), m->DstPort),
                                          DialOptions());
  if (!pc) co_return Unexpected(pc.error());
  co_return NewPacketConn(*pc, *this);
}

asio::awaitable<Result<void>> Direct::ResolveUDP(ContextPtr ctx, constant::MetadataPtr m) {
  // With DNS settings the direct resolver may answer differently from the
  // one that gave the address the flow has (direct-nameserver), so it asks
  // again; without them there is only the system's, and a known address stands.
  auto direct = resolver::DirectOutboundResolver();
  if (m->Host.empty() || (m->DstIP.IsValid() && !direct)) co_return Result<void>{};
  co_return co_await ResolveMetadataIP(ctx, *m, std::move(direct));
}

// ---- reject ----

namespace {

std::atomic<int64_t> g_drop_delay_ns{std::chrono::nanoseconds(std::chrono::seconds(60)).count()};

// REJECT: every read and write ends the stream at once. REJECT-DROP: reads
// hold the peer for the drop delay first, so it sees no answer at all.
class NopConn final : public net::Conn, public std::enable_shared_from_this<NopConn> {
 public:
  NopConn(asio::any_io_executor ex, bool drop) : ex_(ex), drop_(drop), timer_(ex) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override {
    if (drop_ && !closed_) {
      timer_.expires_after(std::chrono::nanoseconds(g_drop_delay_ns.load()));
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return Unexpected(ErrEOF);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t>) override {
    co_return Unexpected(ErrEOF);
  }
  Result<void> Close() override {
    closed_ = true;
    asio::post(ex_, [self = shared_from_this()] { self->timer_.cancel(); });
    return {};
  }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  bool drop_;
  std::atomic<bool> closed_{false};
  asio::steady_timer timer_;
};

class NopPacketConn final : public net::PacketConn {
 public:
  explicit NopPacketConn(asio::any_io_executor ex) : ex_(ex) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t>) override {
    co_return Unexpected(ErrEOF);
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b,
                                          const net::Socksaddr&) override {
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override {
    return net::Socksaddr::FromAddrPort({netip::Addr::IPv4Unspecified(), 0});
  }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
};

}  // namespace

void SetRejectDropDelay(std::chrono::nanoseconds d) { g_drop_delay_ns = d.count(); }

asio::awaitable<Result<constant::ConnPtr>> Reject::DialContext(ContextPtr,
                                                               constant::MetadataPtr) {
  auto ex = co_await asio::this_coro::executor;
  co_return NewConn(std::make_shared<NopConn>(ex, drop_), *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(
    ContextPtr, constant::MetadataPtr m) {
  if (!m->DstIP.IsValid()) m->DstIP = netip::Addr::IPv4Unspecified();
  auto ex = co_await asio::this_coro::executor;
  co_return NewPacketConn(std::make_shared<NopPacketConn>(ex), *this);
}

asio::awaitable<Result<void>> Reject::ResolveUDP(ContextPtr, constant::MetadataPtr m) {
  if (!m->DstIP.IsValid()) m->DstIP = netip::Addr::IPv4Unspecified();
  co_return Result<void>{};
}

// ---- dns ----

namespace {

constexpr size_t kDnsPacketSize = 2048;

class DnsPacketConn final : public net::PacketConn,
                            public std::enable_shared_from_this<DnsPacketConn> {
 public:
  explicit DnsPacketConn(asio::any_io_executor ex) : ex_(ex) {
    std::tie(ctx_, cancel_) = WithCancel(Background());
    changed_ = std::make_shared<net::Event>();
  }
  ~DnsPacketConn() override { cancel_(); }

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    for (;;) {
      net::EventPtr ev;
      {
        std::lock_guard lock(mu_);
        if (ctx_->Done()) co_return Unexpected(ErrClosed);
        if (answer_) {
          auto a = std::move(*answer_);
          answer_.reset();
          FireLocked();
          size_t n = std::min(buf.size(), a.data.size());
          std::copy_n(a.data.begin(), n, buf.begin());
          co_return Packet{n, a.from};
        }
        ev = changed_;
      }
      co_await net::WaitAny(ev.get());
    }
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b,
                                          const net::Socksaddr& to) override {
    if (ctx_->Done()) co_return Unexpected(ErrClosed);
    if (b.size() > kDnsPacketSize) co_return b.size();  // dropped unanswered
    std::vector<uint8_t> q(b.begin(), b.end());
    asio::co_spawn(ex_, Serve(shared_from_this(), std::move(q), to), asio::detached);
    co_return b.size();
  }

  Result<void> Close() override {
    cancel_();
    std::lock_guard lock(mu_);
    FireLocked();
    return {};
  }
  net::Socksaddr LocalAddr() const override {
    return net::Socksaddr::FromAddrPort({*netip::Addr::Parse("127.0.0.1"), 53});
  }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  struct Pending {
    std::vector<uint8_t> data;
    net::Socksaddr from;
  };

  void FireLocked() {
    changed_->Fire();
    changed_ = std::make_shared<net::Event>();
  }

  static asio::awaitable<void> Serve(std::shared_ptr<DnsPacketConn> self,
                                     std::vector<uint8_t> q, net::Socksaddr to) {
    auto [qctx, cancel] = WithTimeout(self->ctx_, std::chrono::seconds(5));
    auto a = co_await resolver::relayDnsPacket(qctx, q, kDnsPacketSize);
    cancel();
    if (!a) co_return;
    // One answer waits at a time; the task holds its own until a reader
    // takes the one before or the connection closes.
    for (;;) {
      net::EventPtr ev;
      {
        std::lock_guard lock(self->mu_);
        if (self->ctx_->Done()) co_return;
        if (!self->answer_) {
          self->answer_ = Pending{std::move(*a), to};
          self->FireLocked();
          co_return;
        }
        ev = self->changed_;
      }
      co_await net::WaitAny(ev.get());
    }
  }

  asio::any_io_executor ex_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::optional<Pending> answer_;
  net::EventPtr changed_;
};

}  // namespace

asio::awaitable<Result<constant::ConnPtr>> Dns::DialContext(ContextPtr, constant::MetadataPtr) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = net::deadline::Pipe(ex);
  // Ends when either end of the pair closes, so it needs no deadline.
  asio::co_spawn(ex, resolver::RelayDnsConn(Background(), b, std::chrono::nanoseconds(0)),
                 asio::detached);
  co_return NewConn(a, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(
    ContextPtr, constant::MetadataPtr m) {
  log::Debugln("[DNS] hijack udp:{} from {}", m->RemoteAddress(), m->SourceAddress());
  if (!m->DstIP.IsValid()) m->DstIP = *netip::Addr::Parse("127.0.0.2");
  auto ex = co_await asio::this_coro::executor;
  co_return NewPacketConn(std::make_shared<DnsPacketConn>(ex), *this);
}

asio::awaitable<Result<void>> Dns::ResolveUDP(ContextPtr, constant::MetadataPtr m) {
  if (!m->DstIP.IsValid()) m->DstIP = *netip::Addr::Parse("127.0.0.2");
  co_return Result<void>{};
}

}  // namespace quarl::outbound
