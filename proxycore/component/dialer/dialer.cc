#include "proxycore/component/dialer/dialer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/packet.h"
#include "proxycore/component/dialer/keepalive.h"
#include "proxycore/component/dialer/tfo.h"
#include "proxycore/log/log.h"

namespace quarl::dialer {

namespace asio = boost::asio;
using Addrs = std::vector<netip::Addr>;
using ConnResult = Result<net::ConnPtr>;

// ---- options and process-wide settings ----

Option WithInterface(std::string name) {
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithAddrReuse(bool on) { return [on](option& o) { o.addrReuse = on; }; }
Option WithRoutingMark(int64_t mark) { return [mark](option& o) { o.routingMark = mark; }; }
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](option& o) { o.resolver = r; };
}
Option WithOnlySingleStack(bool ipv4) { return [ipv4](option& o) { o.network = ipv4 ? 4 : 6; }; }
Option WithPreferIPv4() { return [](option& o) { o.prefer = 4; }; }
Option WithPreferIPv6() { return [](option& o) { o.prefer = 6; }; }
Option WithTFO(bool on) { return [on](option& o) { o.tfo = on; }; }
Option WithMPTCP(bool on) { return [on](option& o) { o.mpTcp = on; }; }
Option WithNetDialer(NetDialerPtr d) {
  return [d = std::move(d)](option& o) { o.netDialer = d; };
}
Option WithOption(option opt) { return [opt = std::move(opt)](option& o) { o = opt; }; }

atomic::TypedValue<std::string>& DefaultInterfaceName() {
  static atomic::TypedValue<std::string> v;
  return v;
}
atomic::TypedValue<InterfaceFinderPtr>& DefaultInterfaceFinder() {
  static atomic::TypedValue<InterfaceFinderPtr> v;
  return v;
}
std::atomic<int32_t>& DefaultRoutingMark() {
  static std::atomic<int32_t> v{0};
  return v;
}

namespace {

std::mutex g_concurrent_mu;
bool g_tcp_concurrent = false;
std::atomic<bool> g_concurrent_strategy{false};
std::atomic<int64_t> g_fallback_delay_ns{std::chrono::nanoseconds(std::chrono::milliseconds(300)).count()};

option ApplyOptions(const std::vector<Option>& options) {
  option o;
  for (const auto& f : options) {
    if (f) f(o);
  }
  return o;
}

std::string InterfaceFor(const std::string& explicit_name, const netip::Addr& dest) {
  // Both settings are usually unset: checked without loading them.
  std::string name = explicit_name;
  if (name.empty() && !DefaultInterfaceName().IsZero()) name = DefaultInterfaceName().Load();
  if (name.empty() && !DefaultInterfaceFinder().IsZero()) {
    if (auto finder = DefaultInterfaceFinder().Load()) name = finder->FindInterfaceName(dest);
  }
  return name;
}

// ---- one attempt ----

asio::awaitable<ConnResult> DialOne(ContextPtr ctx, std::string network, netip::Addr ip,
                                    std::string port, option opt) {
  auto [addr, p] = resolver::LookupIP4P(ip, port);
  std::string text = netip::JoinHostPort(addr.String(), p);

  SocketDialerSettings s;
  if (opt.netDialer) {
    auto* sd = dynamic_cast<SocketDialer*>(opt.netDialer.get());
    if (!sd) co_return co_await opt.netDialer->DialContext(ctx, network, text);
    s = sd->settings;
  }
  keepalive::SetNetDialer(s);
  s.mptcp = opt.mpTcp;

  if (DefaultSocketHook()) {
    SocketHookToDialer(s);
    co_return co_await SocketDialer(s).DialContext(ctx, network, text);
  }
  if (std::string name = InterfaceFor(opt.interfaceName, addr); !name.empty()) {
    auto r = opt.fallbackBind ? FallbackBindIfaceToDialer(name, s, network, addr)
                              : BindIfaceToDialer(name, s, network, addr);
    if (!r) co_return Unexpected(r.error());
  }
  int64_t mark = opt.routingMark ? opt.routingMark : DefaultRoutingMark().load();
  if (mark != 0) AddControlToDialer(s, MarkControl(mark));
  if (opt.tfo) {
    s.tfo = true;
    auto ex = co_await asio::this_coro::executor;
    co_return std::make_shared<TFOConn>(
        ex, [s, network, text](ContextPtr c, std::vector<uint8_t> early) {
          return SocketDialer(s).DialTFO(std::move(c), network, text, std::move(early));
        });
  }
  co_return co_await SocketDialer(s).DialContext(ctx, network, text);
}

// ---- racing ----

struct DialResult {
  netip::Addr ip{};
  net::ConnPtr conn{};
  std::optional<Error> error{};
  bool isPrimary = false;
  bool tick = false;
};

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, DialResult)>;

// The meeting point of one race. Racers never block: the channel has room
// for every racer plus one pending tick. Once the caller has returned,
// late successes are closed instead of queued.
struct Race : std::enable_shared_from_this<Race> {
  Race(asio::any_io_executor ex, size_t racers) : ch(ex, racers + 2), strand(asio::make_strand(ex)) {}

  void Offer(DialResult r) {
    std::lock_guard lk(mu);
    if (returned || !ch.try_send(boost::system::error_code{}, r)) {
      if (r.conn) (void)r.conn->Close();
    }
  }

  asio::awaitable<DialResult> Next() {
    auto [ec, r] = co_await ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return DialResult{.error = Error::FromErrorCode(ec)};
    if (r.tick) tick_pending.store(false);
    co_return r;
  }

  void StartTicker(std::chrono::nanoseconds period) {
    timer = std::make_shared<asio::steady_timer>(strand);
    asio::co_spawn(strand, [self = shared_from_this(), period]() -> asio::awaitable<void> {
      while (!self->stopped.load()) {
        self->timer->expires_after(period);
        co_await self->timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (self->stopped.load()) break;
        if (!self->tick_pending.exchange(true)) self->Offer(DialResult{.tick = true});
      }
    }, asio::detached);
  }

  // Raises the return signal: no racer queues anything afterwards, and every
  // success already queued is closed.
  void Finish() {
    {
      std::lock_guard lk(mu);
      returned = true;
    }
    stopped.store(true);
    if (timer) asio::post(strand, [t = timer] { t->cancel(); });
    while (ch.try_receive([](boost::system::error_code, DialResult r) {
      if (r.conn) (void)r.conn->Close();
    })) {
    }
  }

  std::recursive_mutex mu;
  bool returned = false;
  Channel ch;
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::steady_timer> timer;
  std::atomic<bool> stopped{false};
  std::atomic<bool> tick_pending{false};
};

using FamilyDial = asio::awaitable<ConnResult> (*)(ContextPtr, std::string, Addrs, std::string,
                                                   option);

asio::awaitable<ConnResult> SerialDial(ContextPtr ctx, std::string network, Addrs ips,
                                       std::string port, option opt) {
  if (ips.empty()) co_return Unexpected(ErrNoIPAddress);
  std::vector<Error> errs;
  for (const auto& ip : ips) {
    auto c = co_await DialOne(ctx, network, ip, port, opt);
    if (c) co_return c;
    errs.push_back(c.error());
  }
  co_return Unexpected(Error::Join(std::move(errs)));
}

asio::awaitable<ConnResult> ParallelDial(ContextPtr ctx, std::string network, Addrs ips,
                                         std::string port, option opt) {
  if (ips.empty()) co_return Unexpected(ErrNoIPAddress);
  if (ips.size() == 1) {
    // Nothing to race.
    auto c = co_await DialOne(ctx, network, ips.front(), port, opt);
    if (c) co_return c;
    co_return Unexpected(Error::Join(std::vector<Error>{c.error()}));
  }
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex, ips.size());
  for (const auto& ip : ips) {
    asio::co_spawn(ex, [=]() -> asio::awaitable<void> {
      auto c = co_await DialOne(ctx, network, ip, port, opt);
      DialResult r{.ip = ip, .isPrimary = true};
      if (c) r.conn = *c; else r.error = c.error();
      race->Offer(std::move(r));
    }, asio::detached);
  }
  std::vector<Error> errs;
  for (size_t i = 0; i < ips.size(); ++i) {
    DialResult r = co_await race->Next();
    if (r.conn) {
      race->Finish();
      co_return r.conn;
    }
    errs.push_back(r.error.value_or(Error("dial failed")));
  }
  race->Finish();
  co_return Unexpected(Error::Join(std::move(errs)));
}

asio::awaitable<ConnResult> DualStackDial(ContextPtr ctx, FamilyDial dial, std::string network,
                                          Addrs ips, std::string port, option opt) {
  Addrs v4, v6;
  for (const auto& ip : ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip.Unmap());
  if (v4.empty() && v6.empty()) co_return Unexpected(ErrNoIPAddress);
  if (v4.empty() || v6.empty()) {
    // One family only (an address literal, a single-stack host): no race.
    auto c = co_await dial(ctx, network, v4.empty() ? v6 : v4, port, opt);
    if (c) co_return c;
    co_return Unexpected(Error::Join(std::vector<Error>{Wrap(c.error(), "connect failed")}));
  }
  auto ex = co_await asio::this_coro::executor;
  size_t racers = (v4.empty() ? 0 : 1) + (v6.empty() ? 0 : 1);
  auto race = std::make_shared<Race>(ex, racers);
  auto start = [&](Addrs list, bool primary) {
    asio::co_spawn(ex, [=]() -> asio::awaitable<void> {
      auto c = co_await dial(ctx, network, list, port, opt);
      DialResult r{.isPrimary = primary};
      if (c) r.conn = *c; else r.error = c.error();
      race->Offer(std::move(r));
    }, asio::detached);
  };
  if (!v4.empty()) start(v4, opt.prefer != 6);
  if (!v6.empty()) start(v6, opt.prefer != 4);
  race->StartTicker(std::chrono::nanoseconds(g_fallback_delay_ns.load()));

  std::deque<Error> errs;
  net::ConnPtr fallback;
  size_t done = 0;
  auto finish = [&](net::ConnPtr winner) {
    race->Finish();
    if (fallback && fallback != winner) (void)fallback->Close();
    return winner;
  };
  while (done < racers) {
    DialResult r = co_await race->Next();
    if (r.tick) {
      if (fallback) co_return finish(fallback);
      continue;
    }
    ++done;
    if (r.conn) {
      if (r.isPrimary) co_return finish(r.conn);
      fallback = r.conn;
      continue;
    }
    Error e = Wrap(r.error.value_or(Error("dial failed")), "connect failed");
    if (r.isPrimary) errs.push_front(e); else errs.push_back(e);
  }
  if (fallback) co_return finish(fallback);
  race->Finish();
  co_return Unexpected(Error::Join(std::vector<Error>(errs.begin(), errs.end())));
}

asio::awaitable<ConnResult> SingleStack(ContextPtr ctx, std::string network, Addrs ips,
                                        std::string port, option opt) {
  if (g_concurrent_strategy.load()) co_return co_await ParallelDial(ctx, network, ips, port, opt);
  co_return co_await SerialDial(ctx, network, ips, port, opt);
}

asio::awaitable<ConnResult> DualStack(ContextPtr ctx, std::string network, Addrs ips,
                                      std::string port, option opt) {
  if (!g_concurrent_strategy.load()) {
    co_return co_await DualStackDial(ctx, SerialDial, network, ips, port, opt);
  }
  if (opt.prefer == 4 || opt.prefer == 6) {
    co_return co_await DualStackDial(ctx, ParallelDial, network, ips, port, opt);
  }
  co_return co_await ParallelDial(ctx, network, ips, port, opt);
}

struct Parsed {
  Addrs ips;
  std::string port;
};

asio::awaitable<Result<Parsed>> ParseAddr(ContextPtr ctx, std::string network,
                                          std::string address, resolver::ResolverPtr r) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Unexpected(Errorf("address {}: missing port in address", address));
  if (!r) r = resolver::ProxyServerResolver();
  Result<Addrs> ips;
  if (network == "tcp4" || network == "udp4") {
    ips = co_await resolver::LookupIPv4WithResolver(ctx, hp->host, r);
  } else if (network == "tcp6" || network == "udp6") {
    ips = co_await resolver::LookupIPv6WithResolver(ctx, hp->host, r);
  } else {
    ips = co_await resolver::LookupIPWithResolver(ctx, hp->host, r);
  }
  if (!ips) co_return Unexpected(Wrap(ips.error(), "dns resolve failed"));
  for (auto& ip : *ips) ip = ip.Unmap();
  co_return Parsed{std::move(*ips), hp->port};
}

}  // namespace

void SetTcpConcurrent(bool on) {
  std::lock_guard lk(g_concurrent_mu);
  g_tcp_concurrent = on;
  g_concurrent_strategy.store(on);
}

bool GetTcpConcurrent() {
  std::lock_guard lk(g_concurrent_mu);
  return g_tcp_concurrent;
}

void SetDualStackFallbackDelay(std::chrono::nanoseconds d) { g_fallback_delay_ns.store(d.count()); }

asio::awaitable<ConnResult> DialContext(ContextPtr ctx, std::string network, std::string address,
                                        std::vector<Option> options) {
  option opt = ApplyOptions(options);
  if (opt.network == 4 || opt.network == 6) {
    network = std::string(network.find("tcp") != std::string::npos ? "tcp" : "udp") +
              std::to_string(opt.network);
  }
  auto parsed = co_await ParseAddr(ctx, network, address, opt.resolver);
  if (!parsed) co_return Unexpected(parsed.error());
  if (network == "tcp" || network == "udp") {
    co_return co_await DualStack(ctx, network, std::move(parsed->ips), parsed->port, opt);
  }
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    co_return co_await SingleStack(ctx, network, std::move(parsed->ips), parsed->port, opt);
  }
  co_return Unexpected(ErrInvalidNetworkStack);
}

asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network,
                                                         std::string address,
                                                         netip::AddrPort remote,
                                                         std::vector<Option> options) {
  option opt = ApplyOptions(options);
  ListenConfig lc;
  if (opt.addrReuse) AddrReuseToListenConfig(lc);
  if (DefaultSocketHook()) {
    SocketHookToListenConfig(lc);
  } else {
    netip::Addr raddr = remote.addr().Unmap();
    std::string name = InterfaceFor(opt.interfaceName, raddr);
    if (raddr.IsValid() && raddr.IsLoopback()) name.clear();
    if (!name.empty()) {
      auto a = opt.fallbackBind
                   ? FallbackBindIfaceToListenConfig(name, lc, network, address, remote.String())
                   : BindIfaceToListenConfig(name, lc, network, address, remote.String());
      if (!a) co_return Unexpected(a.error());
      address = *a;
    }
    int64_t mark = opt.routingMark ? opt.routingMark : DefaultRoutingMark().load();
    if (mark != 0) AddControlToListenConfig(lc, MarkControl(mark));
  }
  if (ctx->Done()) co_return Unexpected(ctx->Err().value_or(ErrCanceled));

  netip::AddrPort local;
  if (!address.empty()) {
    auto hp = netip::SplitHostPort(address);
    if (!hp) co_return Unexpected(Errorf("address {}: missing port in address", address));
    uint16_t port = 0;
    if (!hp->port.empty()) {
      auto ap = netip::AddrPort::Parse("0.0.0.0:" + hp->port);
      if (!ap) co_return Unexpected(Errorf("address {}: invalid port", address));
      port = ap->port();
    }
    netip::Addr a;
    if (!hp->host.empty()) {
      auto pa = netip::Addr::Parse(hp->host);
      if (!pa) co_return Unexpected(Errorf("listen {} {}: host is not an IP address", network, address));
      a = *pa;
    }
    local = netip::AddrPort(a, port);
  }
  bool v4 = network == "udp4" || (local.addr().IsValid() && local.addr().Unmap().Is4() && network != "udp6");
  if (network != "udp" && network != "udp4" && network != "udp6") {
    co_return Unexpected(Errorf("listen {}: unknown network", network));
  }
  netip::Addr bind_addr = local.addr().IsValid() ? (v4 ? local.addr().Unmap() : local.addr())
                                                 : (v4 ? netip::Addr::IPv4Unspecified()
                                                       : netip::Addr::IPv6Unspecified());
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (ec) co_return Unexpected(Error::FromErrorCode(ec));
  int fd = sock.native_handle();
  if (!v4 && network == "udp") {
    int off = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (lc.control) {
    if (auto r = lc.control(SocketNetwork("udp", bind_addr), address, fd); !r) {
      co_return Unexpected(r.error());
    }
  }
  sockaddr_storage ss{};
  unsigned len = bind_addr.ToSockaddr(local.port(), &ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    co_return Unexpected(Wrap(Error::FromErrno(errno), fmt::format("listen {} {}", network, address)));
  }
  co_return net::NewEnhanceUDPConn(std::move(sock));
}

Dialer NewDialer(std::vector<Option> options) { return Dialer(ApplyOptions(options)); }

asio::awaitable<ConnResult> Dialer::DialContext(ContextPtr ctx, std::string network,
                                                std::string address) {
  return dialer::DialContext(std::move(ctx), std::move(network), std::move(address),
                             {WithOption(Opt)});
}

asio::awaitable<Result<net::PacketConnPtr>> Dialer::ListenPacket(ContextPtr ctx,
                                                                 std::string network,
                                                                 std::string address,
                                                                 netip::AddrPort remote) {
  return dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), remote,
                              {WithOption(Opt)});
}

Control ICMPControl(netip::Addr destination) {
  return [destination](const std::string& network, const std::string& address,
                       int fd) -> Result<void> {
    if (auto hook = DefaultSocketHook()) return (*hook)(network, address, fd);
    SocketDialerSettings s;
    std::string name = InterfaceFor("", destination);
    if (!name.empty()) {
      if (auto r = BindIfaceToDialer(name, s, network, destination); !r) return r;
    }
    if (int64_t mark = DefaultRoutingMark().load(); mark != 0) {
      AddControlToDialer(s, MarkControl(mark));
    }
    if (s.control_context || s.control) return RunControls(s, Background(), network, address, fd);
    return {};
  };
}

}  // namespace quarl::dialer
