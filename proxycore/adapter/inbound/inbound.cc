#include "proxycore/adapter/inbound/inbound.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "proxycore/component/dialer/keepalive.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace quarl::inbound {

namespace asio = boost::asio;
using constant::Metadata;
using constant::MetadataPtr;

void Apply(Metadata& m, const Additions& additions) {
  for (const auto& a : additions) {
    if (a) a(m);
  }
}

Addition WithInName(std::string name) {
  return [name = std::move(name)](Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
  return [user = std::move(user)](Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string rules) {
  return [rules = std::move(rules)](Metadata& m) { m.SpecialRules = rules; };
}
Addition WithSpecialProxy(std::string proxy) {
  return [proxy = std::move(proxy)](Metadata& m) { m.SpecialProxy = proxy; };
}
Addition WithDstAddr(net::Socksaddr addr) {
  return [addr = std::move(addr)](Metadata& m) { (void)m.SetRemoteAddr(addr); };
}
Addition WithSrcAddr(net::Socksaddr addr) {
  return [addr = std::move(addr)](Metadata& m) {
    Metadata scratch;
    if (scratch.SetRemoteAddr(addr)) {
      m.SrcIP = scratch.DstIP;
      m.SrcPort = scratch.DstPort;
    }
  };
}
Addition WithInAddr(net::Socksaddr addr) {
  return [addr = std::move(addr)](Metadata& m) {
    Metadata scratch;
    if (scratch.SetRemoteAddr(addr)) {
      m.InIP = scratch.DstIP;
      m.InPort = scratch.DstPort;
    }
  };
}
Addition Placeholder() {
  return [](Metadata&) {};
}

void ParseSocksAddr(const socks5::Addr& t, Metadata& m) {
  if (t.empty()) return;
  auto port_at = [&](size_t i) -> uint16_t {
    if (t.size() < i + 2) return 0;
    return static_cast<uint16_t>(t[i] << 8 | t[i + 1]);
  };
  switch (t[0]) {
    case socks5::kAtypIPv4:
      if (t.size() < 7) return;
      m.DstIP = netip::Addr::From4({t[1], t[2], t[3], t[4]});
      m.DstPort = port_at(5);
      break;
    case socks5::kAtypDomainName: {
      if (t.size() < 2) return;
      size_t n = t[1];
      if (t.size() < 2 + n + 2) return;
      std::string host(reinterpret_cast<const char*>(t.data() + 2), n);
      while (!host.empty() && host.back() == '.') host.pop_back();
      m.Host = std::move(host);
      m.DstPort = port_at(2 + n);
      break;
    }
    case socks5::kAtypIPv6: {
      if (t.size() < 19) return;
      std::array<uint8_t, 16> b;
      std::copy(t.begin() + 1, t.begin() + 17, b.begin());
      m.DstIP = netip::Addr::From16(b).Unmap();
      m.DstPort = port_at(17);
      break;
    }
    default:
      break;
  }
}

Result<void> ParseHTTPAddr(std::string_view authority, Metadata& m) {
  std::string host;
  std::string port;
  if (auto hp = netip::SplitHostPort(authority)) {
    host = hp->host;
    port = hp->port;
  } else {
    host = std::string(authority);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (port.empty()) port = "80";
  return m.SetRemoteAddress(netip::JoinHostPort(host, port));
}

namespace {

MetadataPtr Base(constant::NetWork nw, constant::Type type) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = nw;
  m->Type = type;
  return m;
}

}  // namespace

MetadataPtr NewSocket(const socks5::Addr& target, const net::Conn& conn, constant::Type type,
                      const Additions& additions) {
  auto m = Base(constant::NetWork::kTCP, type);
  ParseSocksAddr(target, *m);
  WithSrcAddr(conn.RemoteAddr())(*m);
  WithInAddr(conn.LocalAddr())(*m);
  Apply(*m, additions);
  return m;
}

MetadataPtr NewHTTP(const socks5::Addr& target, const net::Conn& source,
                    const Additions& additions) {
  auto m = Base(constant::NetWork::kTCP, constant::Type::kHTTP);
  ParseSocksAddr(target, *m);
  m->RawSrcAddr = source.RemoteAddr();
  m->RawDstAddr = source.LocalAddr();
  WithSrcAddr(source.RemoteAddr())(*m);
  WithInAddr(source.LocalAddr())(*m);
  Apply(*m, additions);
  return m;
}

MetadataPtr NewHTTPS(std::string_view host, const net::Conn& conn, const Additions& additions) {
  auto m = Base(constant::NetWork::kTCP, constant::Type::kHTTPS);
  (void)ParseHTTPAddr(host, *m);
  m->RawSrcAddr = conn.RemoteAddr();
  m->RawDstAddr = conn.LocalAddr();
  WithSrcAddr(conn.RemoteAddr())(*m);
  WithInAddr(conn.LocalAddr())(*m);
  Apply(*m, additions);
  return m;
}

MetadataPtr NewPacket(const socks5::Addr& target, const constant::UDPPacket& packet,
                      constant::Type type, const Additions& additions) {
  auto m = Base(constant::NetWork::kUDP, type);
  ParseSocksAddr(target, *m);
  m->RawSrcAddr = packet.LocalAddr();
  if (auto ua = target.UDPAddr()) {
    m->RawDstAddr = *ua;
  } else {
    m->RawDstAddr = net::Socksaddr{};
  }
  WithSrcAddr(packet.LocalAddr())(*m);
  if (auto* in = dynamic_cast<const constant::UDPPacketInAddr*>(&packet)) {
    WithInAddr(in->InAddr())(*m);
  }
  Apply(*m, additions);
  return m;
}

// ---- access lists ----

namespace {

using PrefixList = std::shared_ptr<const std::vector<netip::Prefix>>;

struct Lists {
  std::atomic<PrefixList> skip{std::make_shared<const std::vector<netip::Prefix>>()};
  std::atomic<PrefixList> allowed{std::make_shared<const std::vector<netip::Prefix>>()};
  std::atomic<PrefixList> disallowed{std::make_shared<const std::vector<netip::Prefix>>()};
  // Whether skip and disallowed are empty, as they usually are: every
  // accepted connection asks, and loading a list takes a lock word that
  // every thread writes. Writers hold write_mu so each flag matches its list.
  std::mutex write_mu;
  std::atomic<bool> skip_empty{true};
  std::atomic<bool> disallowed_empty{true};
  // Bumped after every store of `allowed`: each thread keeps the list it
  // loaded last and loads again only when this moved.
  std::atomic<uint64_t> allowed_gen{0};
};
Lists& L() {
  static Lists l;
  return l;
}

// The allowed list as this thread last loaded it, current as of the last
// change it has seen.
const std::vector<netip::Prefix>& AllowedNow() {
  thread_local uint64_t gen = ~uint64_t{0};
  thread_local PrefixList list;
  const uint64_t now = L().allowed_gen.load(std::memory_order_acquire);
  if (gen != now || !list) {
    list = L().allowed.load();
    gen = now;
  }
  return *list;
}

std::optional<netip::Addr> RemoteIP(const net::Socksaddr& addr) {
  // An accepted connection's peer: the address as the metadata would take it.
  if (addr.addr.IsValid() && addr.port != 0) return addr.addr.Unmap();
  Metadata scratch;
  if (!scratch.SetRemoteAddr(addr)) return std::nullopt;
  if (!scratch.DstIP.IsValid()) return std::nullopt;
  return scratch.DstIP.Unmap();
}

}  // namespace

void SetSkipAuthPrefixes(std::vector<netip::Prefix> p) {
  std::lock_guard lk(L().write_mu);
  const bool empty = p.empty();
  L().skip.store(std::make_shared<const std::vector<netip::Prefix>>(std::move(p)));
  L().skip_empty.store(empty, std::memory_order_release);
}
void SetAllowedIPs(std::vector<netip::Prefix> p) {
  std::lock_guard lk(L().write_mu);
  L().allowed.store(std::make_shared<const std::vector<netip::Prefix>>(std::move(p)));
  L().allowed_gen.fetch_add(1, std::memory_order_release);
}
void SetDisAllowedIPs(std::vector<netip::Prefix> p) {
  std::lock_guard lk(L().write_mu);
  const bool empty = p.empty();
  L().disallowed.store(std::make_shared<const std::vector<netip::Prefix>>(std::move(p)));
  L().disallowed_empty.store(empty, std::memory_order_release);
}
std::vector<netip::Prefix> SkipAuthPrefixes() { return *L().skip.load(); }
std::vector<netip::Prefix> AllowedIPs() { return *L().allowed.load(); }
std::vector<netip::Prefix> DisAllowedIPs() { return *L().disallowed.load(); }

bool PrefixesContains(const std::vector<netip::Prefix>& prefixes, netip::Addr ip) {
  if (prefixes.empty() || !ip.IsValid()) return false;
  ip = ip.Unmap().WithZone("");
  for (const auto& p : prefixes) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

bool IsRemoteAddrDisAllowed(const net::Socksaddr& addr) {
  auto ip = RemoteIP(addr);
  if (!ip) return false;
  if (!PrefixesContains(AllowedNow(), *ip)) return false;
  if (L().disallowed_empty.load(std::memory_order_acquire)) return true;
  return !PrefixesContains(*L().disallowed.load(), *ip);
}

bool SkipAuthRemoteAddr(const net::Socksaddr& addr) {
  if (L().skip_empty.load(std::memory_order_acquire)) return false;
  auto ip = RemoteIP(addr);
  if (!ip) return false;
  return PrefixesContains(*L().skip.load(), *ip);
}

// ---- listen settings ----

namespace {

struct ListenSettings {
  std::shared_mutex mu;
  bool tfo = false;
  std::optional<bool> mptcp;
};
ListenSettings& S() {
  static ListenSettings s;
  return s;
}
std::atomic<int64_t> g_handshake_ms{30000};

struct ExecHolder {
  std::mutex mu;
  std::optional<asio::any_io_executor> ex;
};
ExecHolder& E() {
  static ExecHolder e;
  return e;
}

struct ConnExecutors {
  std::mutex mu;
  std::shared_ptr<const std::vector<asio::any_io_executor>> list;
  std::atomic<size_t> next{0};
};
ConnExecutors& CE() {
  static ConnExecutors e;
  return e;
}

}  // namespace

void SetTfo(bool on) {
  std::unique_lock lk(S().mu);
  S().tfo = on;
}
bool Tfo() {
  std::shared_lock lk(S().mu);
  return S().tfo;
}
void SetMPTCP(bool on) {
  std::unique_lock lk(S().mu);
  S().mptcp = on;
}
bool MPTCP() {
  std::shared_lock lk(S().mu);
  return S().mptcp.value_or(false);
}

std::chrono::milliseconds HandshakeTimeout() {
  return std::chrono::milliseconds(g_handshake_ms.load());
}
void SetHandshakeTimeout(std::chrono::milliseconds d) { g_handshake_ms.store(d.count()); }

void SetDefaultExecutor(asio::any_io_executor ex) {
  std::lock_guard lk(E().mu);
  E().ex = std::move(ex);
}
asio::any_io_executor DefaultExecutor() {
  std::lock_guard lk(E().mu);
  return E().ex.value_or(asio::any_io_executor{});
}

void SetConnExecutors(std::vector<asio::any_io_executor> executors) {
  auto list = executors.empty()
                  ? nullptr
                  : std::make_shared<const std::vector<asio::any_io_executor>>(std::move(executors));
  std::lock_guard lk(CE().mu);
  CE().list = std::move(list);
}

asio::any_io_executor NextConnExecutor() {
  std::shared_ptr<const std::vector<asio::any_io_executor>> list;
  {
    std::lock_guard lk(CE().mu);
    list = CE().list;
  }
  if (!list) return {};
  return (*list)[CE().next.fetch_add(1, std::memory_order_relaxed) % list->size()];
}

Result<std::string> PreResolve(std::string_view network, std::string_view address) {
  static constexpr std::string_view kNets[] = {"ip",  "ip4",  "ip6",  "tcp", "tcp4",
                                               "tcp6", "udp", "udp4", "udp6"};
  if (std::find(std::begin(kNets), std::end(kNets), network) == std::end(kNets)) {
    return std::string(address);
  }
  auto hp = netip::SplitHostPort(address);
  if (!hp || hp->host.empty()) return std::string(address);
  if (hp->host == "localhost") {
    bool v6 = network == "ip6" || network == "tcp6" || network == "udp6";
    return netip::JoinHostPort(v6 ? "::1" : "127.0.0.1", hp->port);
  }
  if (!netip::Addr::Parse(hp->host)) {
    return Unexpected(Errorf("invalid network address: {}", address));
  }
  return std::string(address);
}

namespace {

struct Endpoint {
  netip::Addr ip;  // invalid: every address
  uint16_t port = 0;
};

Result<Endpoint> ResolveListen(std::string_view network, std::string_view address) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) return Unexpected(Errorf("address {}: missing port in address", address));
  uint16_t port = 0;
  if (!hp->port.empty()) {
    auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (ec != std::errc() || p != hp->port.data() + hp->port.size()) {
      return Unexpected(Errorf("address {}: invalid port", address));
    }
  }
  Endpoint ep;
  ep.port = port;
  if (!hp->host.empty()) {
    auto ip = netip::Addr::Parse(hp->host);
    if (!ip) return Unexpected(Errorf("invalid network address: {}", address));
    ep.ip = *ip;
  } else if (network.ends_with('4')) {
    ep.ip = netip::Addr::IPv4Unspecified();
  }
  return ep;
}

// Fills a sockaddr for `ep`; an absent address listens on every IPv6 and
// IPv4 address (dual stack).
socklen_t ToSockaddr(const Endpoint& ep, sockaddr_storage& ss, int& family) {
  std::memset(&ss, 0, sizeof ss);
  if (ep.ip.IsValid() && ep.ip.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(ep.port);
    auto b = ep.ip.As4();
    std::memcpy(&sa->sin_addr, b.data(), 4);
    family = AF_INET;
    return sizeof(sockaddr_in);
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(ep.port);
  if (ep.ip.IsValid()) {
    auto b = ep.ip.As16();
    std::memcpy(&sa->sin6_addr, b.data(), 16);
  }
  family = AF_INET6;
  return sizeof(sockaddr_in6);
}

// A listening TCP socket; errno on failure.
std::expected<int, int> OpenListenSocket(int family, const sockaddr_storage& ss, socklen_t len,
                                         bool dual_stack, bool tfo, bool mptcp) {
  int fd = -1;
  if (mptcp) fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
  if (fd < 0) fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted connections inherit it (every TCPConn has it set).
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (family == AF_INET6 && dual_stack) {
    int zero = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (tfo) {
    int qlen = 256;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
  }
  // The longest accept queue the system allows: a burst of new connections
  // waits there instead of being dropped and retried a second later.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}

// The listener over a listening socket, accepting on `ex`.
Result<net::ListenerPtr> ListenerOver(asio::any_io_executor ex, int family, int fd,
                                      net::ExecutorPicker pick, net::AcceptedOptions opts) {
  asio::ip::tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.assign(family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return Unexpected(Error::FromErrorCode(ec));
  }
  return net::NewTCPListener(std::move(acc), std::move(pick), opts);
}

}  // namespace

Result<net::ListenerPtr> ListenContext(asio::any_io_executor ex, std::string_view network,
                                       std::string_view address, bool plain, bool spread,
                                       bool keep_alive) {
  auto resolved = PreResolve(network, address);
  if (!resolved) return Unexpected(resolved.error());
  auto ep = ResolveListen(network, *resolved);
  if (!ep) return Unexpected(ep.error());
  bool tfo, mptcp;
  {
    std::shared_lock lk(S().mu);
    tfo = S().tfo;
    mptcp = S().mptcp.value_or(false);
  }
  if (plain) tfo = mptcp = false;
  sockaddr_storage ss;
  int family;
  socklen_t len = ToSockaddr(*ep, ss, family);
  const bool dual_stack = !ep->ip.IsValid();
  auto fail = [&](int e) -> Result<net::ListenerPtr> {
    return Unexpected(Errorf("listen {} {}: {}", network, address, Error::FromErrno(e).Message()));
  };

  std::shared_ptr<const std::vector<asio::any_io_executor>> workers;
  if (spread) {
    std::lock_guard lk(CE().mu);
    workers = CE().list;
  }
  auto fd = OpenListenSocket(family, ss, len, dual_stack, tfo, mptcp);
  if (!fd) return fail(fd.error());
  net::AcceptedOptions opts{.no_delay = true};
  if (keep_alive) {
    // Read before the settings: a change meanwhile makes the tag stale, and
    // ApplyAcceptedKeepAlive then sets each connection itself.
    opts.keep_alive_tag = keepalive::Generation();
    keepalive::TCPKeepAliveFd(*fd);
  }
  if (!workers || workers->size() < 2) {
    net::ExecutorPicker pick;
    if (workers) pick = NextConnExecutor;
    return ListenerOver(ex, family, *fd, std::move(pick), opts);
  }

  // Every worker accepts from the one accept queue: a connection waits for
  // whichever worker is free first, not for the one a hash of its address
  // picked (as with one socket per worker), so a worker held up by long work
  // or by the scheduler leaves no connections waiting behind it.
  opts.wake_one = true;
  std::vector<net::ListenerPtr> shards;
  auto close_all = [&] {
    for (auto& l : shards) (void)l->Close();
  };
  for (const auto& w : *workers) {
    int own = shards.empty() ? *fd : ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      int e = errno;
      close_all();
      return fail(e);
    }
    auto l = ListenerOver(w, family, own, nullptr, opts);
    if (!l) {
      close_all();
      return Unexpected(l.error());
    }
    shards.push_back(std::move(*l));
  }
  return net::NewShardedListener(std::move(shards), ex);
}

Result<net::EnhancePacketConnPtr> ListenPacketContext(asio::any_io_executor ex,
                                                      std::string_view network,
                                                      std::string_view address) {
  auto resolved = PreResolve(network, address);
  if (!resolved) return Unexpected(resolved.error());
  auto ep = ResolveListen(network, *resolved);
  if (!ep) return Unexpected(ep.error());
  sockaddr_storage ss;
  int family;
  socklen_t len = ToSockaddr(*ep, ss, family);
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(Error::FromErrno(errno));
  // A relay re-opened on a wider address while the old socket is still
  // being released must not fail.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6 && !ep->ip.IsValid()) {
    int zero = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return Unexpected(Errorf("listen {} {}: {}", network, address, Error::FromErrno(e).Message()));
  }
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return Unexpected(Error::FromErrorCode(ec));
  }
  return net::NewEnhanceUDPConn(std::move(sock));
}

void ApplyAcceptedKeepAlive(net::Conn* c) { keepalive::TCPKeepAlive(c); }

}  // namespace quarl::inbound
