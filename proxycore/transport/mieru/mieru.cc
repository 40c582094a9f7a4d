#include "proxycore/transport/mieru/mieru.h"

#include <charconv>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/common/net/readfull.h"
#include "proxycore/log/log.h"

namespace quarl::mieru {

namespace {

constexpr std::chrono::seconds kHandshakeTimeout{10};

// Sessions one underlay carries at most, by multiplexing level.
size_t SessionsPerUnderlay(std::optional<MultiplexingLevel> l) {
  switch (l.value_or(MultiplexingLevel::kDefault)) {
    case MultiplexingLevel::kOff:
      return 1;
    case MultiplexingLevel::kMiddle:
      return 16;
    case MultiplexingLevel::kHigh:
      return 64;
    default:
      return 4;
  }
}

uint16_t RandomPort(uint16_t lo, uint16_t hi) {
  if (lo >= hi) return lo;
  uint32_t r = 0;
  crypto::RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
  return static_cast<uint16_t>(lo + r % (uint32_t{hi} - lo + 1));
}

// Greeting (no authentication) and request together.
std::vector<uint8_t> SocksRequest(uint8_t cmd, const socks5::Addr& dest) {
  std::vector<uint8_t> b(6 + dest.size());
  b[0] = 0x05;
  b[1] = 0x01;
  b[3] = 0x05;
  b[4] = cmd;
  std::copy(dest.begin(), dest.end(), b.begin() + 6);
  return b;
}

// The method choice and the reply of the server.
asio::awaitable<Result<void>> ReadSocksReplies(net::Conn& c) {
  uint8_t m[2];
  if (auto r = co_await net::io::ReadFull(c, m); !r) co_return Unexpected(r.error());
  if (m[0] != 0x05) co_return Unexpected(Error("SOCKS version error"));
  if (m[1] != 0x00) co_return Unexpected(Error("SOCKS need auth"));
  uint8_t h[3];
  if (auto r = co_await net::io::ReadFull(c, h); !r) co_return Unexpected(r.error());
  if (h[0] != 0x05) co_return Unexpected(Error("SOCKS version error"));
  if (h[1] != 0x00) co_return Unexpected(socks5::ReplyError(h[1]));
  if (auto a = co_await socks5::ReadAddr(c); !a) co_return Unexpected(a.error());
  co_return Result<void>{};
}

// A session in the no-wait mode: the open request goes with the first write
// (or before the first read), and the server's SOCKS5 replies are taken off
// the stream before the first read returns.
class EarlyConn final : public net::WrapperConn {
 public:
  EarlyConn(SessionPtr s, std::vector<uint8_t> request)
      : WrapperConn(s), session_(std::move(s)), request_(std::move(request)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (auto r = co_await EnsureOpen({}); !r) co_return Unexpected(r.error());
    if (!replied_) {
      if (auto r = co_await ReadSocksReplies(*session_); !r) co_return Unexpected(r.error());
      replied_ = true;
    }
    co_return co_await session_->Read(buf);
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto sent = co_await EnsureOpen(buf);
    if (!sent) co_return Unexpected(sent.error());
    if (*sent < buf.size()) {
      if (auto w = co_await session_->Write(buf.subspan(*sent)); !w) co_return w;
    }
    co_return buf.size();
  }

  Result<void> CloseWrite() override { return session_->CloseWrite(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return session_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override {
    return session_->SetWriteDeadline(d);
  }

 private:
  // Sends the open request once, with as much of `first` as fits; returns
  // how much of `first` it took.
  asio::awaitable<Result<size_t>> EnsureOpen(std::span<const uint8_t> first) {
    co_await mu_.Lock();
    net::AsyncLock::Guard g{mu_};
    if (opened_) co_return size_t{0};
    const size_t take = std::min(first.size(), kMaxSessionPayload - request_.size());
    std::vector<uint8_t> p = request_;
    p.insert(p.end(), first.begin(), first.begin() + static_cast<long>(take));
    if (auto r = co_await session_->Open(p); !r) co_return Unexpected(r.error());
    opened_ = true;
    co_return take;
  }

  SessionPtr session_;
  std::vector<uint8_t> request_;
  net::AsyncLock mu_;
  bool opened_ = false;
  bool replied_ = false;  // read side only
};

class StreamPacketConn final : public net::PacketConn {
 public:
  explicit StreamPacketConn(net::ConnPtr c) : c_(std::move(c)) {}

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    auto f = co_await ReadFrame(*c_);
    if (!f) co_return Unexpected(f.error());
    auto p = socks5::DecodeUDPPacket(*f);
    if (!p) co_return Unexpected(p.error());
    auto from = p->addr.Socksaddr();
    if (!from) co_return Unexpected(Error("mieru: bad datagram address"));
    const size_t n = std::min(buf.size(), p->payload.size());
    std::copy_n(p->payload.begin(), n, buf.begin());
    co_return Packet{n, *from};
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override {
    auto a = socks5::ParseAddrToSocksAddr(to);
    if (!a) co_return Unexpected(Errorf("mieru: bad datagram address {}", to.String()));
    auto d = socks5::EncodeUDPPacket(*a, buf);
    if (!d) co_return Unexpected(d.error());
    if (auto w = co_await WriteFrame(*c_, *d); !w) co_return Unexpected(w.error());
    co_return buf.size();
  }

  Result<void> Close() override { return c_->Close(); }
  net::Socksaddr LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }

 private:
  net::ConnPtr c_;
};

}  // namespace

Result<std::pair<uint16_t, uint16_t>> BindingPorts(const PortBinding& b) {
  if (b.portRange.empty()) {
    if (b.port == 0) return Unexpected(Error("port is not set"));
    return std::pair{b.port, b.port};
  }
  int lo = 0, hi = 0;
  char tail = 0;
  if (std::sscanf(b.portRange.c_str(), "%d-%d%c", &lo, &hi, &tail) != 2) {
    return Unexpected(Errorf("invalid port range {}", b.portRange));
  }
  if (lo < 1 || lo > 65535 || hi < 1 || hi > 65535 || hi < lo) {
    return Unexpected(Errorf("invalid port range {}", b.portRange));
  }
  return std::pair{static_cast<uint16_t>(lo), static_cast<uint16_t>(hi)};
}

asio::awaitable<Result<void>> WriteFrame(net::Conn& c, std::span<const uint8_t> d) {
  if (d.size() > 0xffff) co_return Unexpected(Error("mieru: datagram too long"));
  std::vector<uint8_t> f;
  f.reserve(d.size() + 4);
  f.push_back(0x00);
  f.push_back(static_cast<uint8_t>(d.size() >> 8));
  f.push_back(static_cast<uint8_t>(d.size()));
  f.insert(f.end(), d.begin(), d.end());
  f.push_back(0xff);
  if (auto w = co_await c.Write(f); !w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<uint8_t>>> ReadFrame(net::Conn& c) {
  uint8_t h[3];
  if (auto r = co_await net::io::ReadFull(c, h); !r) co_return Unexpected(r.error());
  if (h[0] != 0x00) co_return Unexpected(Error("mieru: bad datagram frame"));
  std::vector<uint8_t> d((size_t{h[1]} << 8 | h[2]) + 1);
  if (auto r = co_await net::io::ReadFull(c, d); !r) {
    co_return Unexpected(r.error().Is(ErrEOF) ? ErrUnexpectedEOF : r.error());
  }
  if (d.back() != 0xff) co_return Unexpected(Error("mieru: bad datagram frame"));
  d.pop_back();
  co_return d;
}

net::PacketConnPtr NewPacketConn(net::ConnPtr stream) {
  return std::make_shared<StreamPacketConn>(std::move(stream));
}

// ---- Client ----

Client::~Client() { (void)Stop(); }

Result<void> Client::Store(ClientConfig c) {
  const auto& p = c.profile;
  if (p.user.empty()) return Unexpected(Error("mieru: user name is empty"));
  if (p.password.empty()) return Unexpected(Error("mieru: password is empty"));
  if (p.servers.empty()) return Unexpected(Error("mieru: no server"));
  for (const auto& s : p.servers) {
    if (s.ipAddress.empty() == s.domainName.empty()) {
      return Unexpected(Error("mieru: a server needs either an IP address or a domain name"));
    }
    if (s.portBindings.empty()) return Unexpected(Error("mieru: server has no port binding"));
    for (const auto& b : s.portBindings) {
      if (auto r = BindingPorts(b); !r) return Unexpected(r.error());
      if (b.protocol != TransportProtocol::kTCP && b.protocol != TransportProtocol::kUDP) {
        return Unexpected(Error("mieru: unknown transport protocol"));
      }
    }
  }
  std::lock_guard lk(mu_);
  config_ = std::move(c);
  keys_ = std::make_shared<UserKeys>(config_->profile.user, config_->profile.password);
  return {};
}

Result<ClientConfig> Client::Load() const {
  std::lock_guard lk(mu_);
  if (!config_) return Unexpected(Error("mieru: no client configuration"));
  return *config_;
}

Result<void> Client::Start() {
  std::lock_guard lk(mu_);
  if (!config_) return Unexpected(Error("mieru: no client configuration"));
  if (!config_->dialer) return Unexpected(Error("mieru: no dialer"));
  for (const auto& s : config_->profile.servers) {
    for (const auto& b : s.portBindings) {
      if (b.protocol == TransportProtocol::kUDP && !config_->packetDialer) {
        return Unexpected(Error("mieru: no packet dialer"));
      }
    }
  }
  running_.store(true);
  return {};
}

Result<void> Client::Stop() {
  std::vector<std::shared_ptr<UnderlayBase>> gone;
  {
    std::lock_guard lk(mu_);
    running_.store(false);
    gone.swap(underlays_);
  }
  for (auto& u : gone) u->Close();
  return {};
}

size_t Client::UnderlayCount() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& u : underlays_) n += !u->IsClosed();
  return n;
}

asio::awaitable<Result<std::shared_ptr<UnderlayBase>>> Client::DialUnderlay(ContextPtr ctx) {
  ClientConfig cfg;
  std::shared_ptr<UserKeys> keys;
  {
    std::lock_guard lk(mu_);
    cfg = *config_;
    keys = keys_;
  }
  const ServerEndpoint& ep = cfg.profile.servers.front();
  const PortBinding& b = ep.portBindings.front();
  auto ports = BindingPorts(b);
  if (!ports) co_return Unexpected(ports.error());
  const uint16_t port = RandomPort(ports->first, ports->second);
  std::string host = ep.ipAddress.empty() ? ep.domainName : ep.ipAddress;
  if (!ep.domainName.empty() && (cfg.bypassDialerDNS || b.protocol == TransportProtocol::kUDP) &&
      cfg.resolver) {
    auto ips = co_await cfg.resolver(ctx, ep.domainName);
    if (!ips) co_return Unexpected(ips.error());
    if (ips->empty()) co_return Unexpected(Errorf("mieru: no address for {}", ep.domainName));
    host = ips->front().String();
  }
  const std::string addr = netip::JoinHostPort(host, std::to_string(port));
  if (b.protocol == TransportProtocol::kTCP) {
    auto c = co_await cfg.dialer(ctx, "tcp", addr);
    if (!c) co_return Unexpected(c.error());
    auto u = TCPUnderlay::NewClient(*c, keys);
    u->Start();
    co_return std::shared_ptr<UnderlayBase>(u);
  }
  auto server = net::Socksaddr::Parse(addr);
  if (!server || !server->IsIP()) co_return Unexpected(Errorf("mieru: bad server address {}", addr));
  auto pc = co_await cfg.packetDialer(ctx, "udp", addr);
  if (!pc) co_return Unexpected(pc.error());
  auto u = UDPEndpoint::NewClient(*pc, *server, keys);
  u->Start();
  co_return std::shared_ptr<UnderlayBase>(u);
}

asio::awaitable<Result<SessionPtr>> Client::NewSession(ContextPtr ctx) {
  size_t cap;
  {
    std::lock_guard lk(mu_);
    if (!running_.load() || !config_) co_return Unexpected(Error("mieru: client is not running"));
    cap = SessionsPerUnderlay(config_->profile.multiplexing);
    std::erase_if(underlays_, [](const auto& u) { return u->IsClosed(); });
    for (auto& u : underlays_) {
      if (cap > 1 && u->SessionCount() < cap) {
        if (auto s = u->NewSession()) co_return *s;
      }
    }
  }
  auto u = co_await DialUnderlay(ctx);
  if (!u) co_return Unexpected(u.error());
  auto s = (*u)->NewSession();
  if (!s) {
    (*u)->Close();
    co_return Unexpected(s.error());
  }
  std::lock_guard lk(mu_);
  if (!running_.load()) {
    (*u)->Close();
    co_return Unexpected(Error("mieru: client is not running"));
  }
  underlays_.push_back(*u);
  co_return *s;
}

asio::awaitable<Result<net::ConnPtr>> Client::DialContext(ContextPtr ctx, std::string network,
                                                          const socks5::Addr& dest) {
  uint8_t cmd;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    cmd = socks5::kCmdConnect;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    cmd = socks5::kCmdUDPAssociate;
  } else {
    co_return Unexpected(Errorf("mieru: unsupported network {}", network));
  }
  auto s = co_await NewSession(ctx);
  if (!s) co_return Unexpected(s.error());
  auto request = SocksRequest(cmd, dest);
  HandshakeMode mode;
  {
    std::lock_guard lk(mu_);
    mode = config_->profile.handshakeMode.value_or(HandshakeMode::kDefault);
  }
  if (mode == HandshakeMode::kNoWait && cmd == socks5::kCmdConnect) {
    co_return net::ConnPtr(std::make_shared<EarlyConn>(*s, std::move(request)));
  }
  SessionPtr sess = *s;
  // The context, or the handshake's own limit, ends a wait for the replies.
  auto reg = ctx->OnDone([sess] { (void)sess->Close(); });
  (void)sess->SetReadDeadline(net::Clock::now() + kHandshakeTimeout);
  Result<void> r = co_await sess->Open(request);
  if (r) r = co_await ReadSocksReplies(*sess);
  reg.Stop();
  (void)sess->SetReadDeadline({});
  if (!r) {
    (void)sess->Close();
    if (ctx->Done()) co_return Unexpected(ctx->Err().value_or(ErrCanceled));
    co_return Unexpected(r.error());
  }
  co_return net::ConnPtr(sess);
}

// ---- Server ----

struct Server::State : std::enable_shared_from_this<Server::State> {
  KeyFinder finder;
  std::shared_ptr<ReplayCache> replay = std::make_shared<ReplayCache>();
  std::mutex mu;
  std::deque<Accepted> queue;
  Signal arrived;
  net::EventPtr stopped = std::make_shared<net::Event>();
  std::vector<net::ListenerPtr> listeners;
  std::vector<std::shared_ptr<UDPEndpoint>> endpoints;
  std::vector<std::weak_ptr<TCPUnderlay>> underlays;
  std::vector<net::Socksaddr> tcpAddrs, udpAddrs;

  void OnSession(SessionPtr s);
  static asio::awaitable<void> Handshake(std::shared_ptr<State> self, SessionPtr s);
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<State> self, net::ListenerPtr l);
};

void Server::State::OnSession(SessionPtr s) {
  asio::co_spawn(s->GetExecutor(), Handshake(shared_from_this(), s), asio::detached);
}

asio::awaitable<void> Server::State::Handshake(std::shared_ptr<State> self, SessionPtr s) {
  (void)s->SetReadDeadline(net::Clock::now() + kHandshakeTimeout);
  auto fail = [&](std::string_view why) {
    log::Debugln("[Mieru] session {} of {}: {}", s->ID(), s->User(), why);
    (void)s->Close();
  };
  uint8_t g[2];
  if (!co_await net::io::ReadFull(*s, g) || g[0] != 0x05 || g[1] == 0) co_return fail("bad greeting");
  std::vector<uint8_t> methods(g[1]);
  if (!co_await net::io::ReadFull(*s, methods)) co_return fail("bad greeting");
  const bool none = std::find(methods.begin(), methods.end(), 0x00) != methods.end();
  const uint8_t choice[2] = {0x05, static_cast<uint8_t>(none ? 0x00 : 0xff)};
  if (!co_await s->Write(choice) || !none) co_return fail("no acceptable method");
  uint8_t h[3];
  if (!co_await net::io::ReadFull(*s, h) || h[0] != 0x05) co_return fail("bad request");
  auto target = co_await socks5::ReadAddr(*s);
  if (!target) co_return fail("bad request address");
  (void)s->SetReadDeadline({});
  {
    std::lock_guard lk(self->mu);
    if (self->stopped->Fired()) co_return fail("server stopped");
    self->queue.push_back({s, {h[1], std::move(*target)}});
  }
  self->arrived.Raise();
}

asio::awaitable<void> Server::State::AcceptLoop(std::shared_ptr<State> self, net::ListenerPtr l) {
  while (!self->stopped->Fired()) {
    auto c = co_await l->Accept();
    if (!c) {
      if (self->stopped->Fired()) break;
      continue;
    }
    std::weak_ptr<State> weak = self;
    auto u = TCPUnderlay::NewServer(*c, self->finder, self->replay, [weak](SessionPtr s) {
      if (auto st = weak.lock()) st->OnSession(std::move(s));
    });
    {
      std::lock_guard lk(self->mu);
      std::erase_if(self->underlays, [](const auto& w) { return w.expired(); });
      self->underlays.push_back(u);
    }
    u->Start();
  }
}

Server::~Server() { (void)Stop(); }

Result<void> Server::Store(ServerConfig c) {
  if (c.users.empty()) return Unexpected(Error("users is empty"));
  for (const auto& u : c.users) {
    if (u.name.empty()) return Unexpected(Error("username is empty"));
    if (u.password.empty()) return Unexpected(Error("password is empty"));
  }
  if (c.portBindings.empty()) return Unexpected(Error("port is not set"));
  for (const auto& b : c.portBindings) {
    if (auto r = BindingPorts(b); !r) return Unexpected(r.error());
    if (b.protocol != TransportProtocol::kTCP && b.protocol != TransportProtocol::kUDP) {
      return Unexpected(Error("unknown transport protocol"));
    }
  }
  if (!c.listen || !c.listenPacket) return Unexpected(Error("no listener factory"));
  config_ = std::move(c);
  return {};
}

Result<void> Server::Start(asio::any_io_executor ex) {
  if (running_.load()) return {};
  if (!config_) return Unexpected(Error("no server configuration"));
  auto st = std::make_shared<State>();
  std::vector<std::shared_ptr<UserKeys>> users;
  for (const auto& u : config_->users) users.push_back(std::make_shared<UserKeys>(u.name, u.password));
  st->finder = FinderFor(std::move(users));
  auto fail = [&](Error e) -> Result<void> {
    for (auto& l : st->listeners) (void)l->Close();
    for (auto& e2 : st->endpoints) e2->Close();
    return Unexpected(std::move(e));
  };
  const std::string host = config_->listenHost;
  for (const auto& b : config_->portBindings) {
    auto ports = BindingPorts(b);
    if (!ports) return fail(ports.error());
    for (uint32_t p = ports->first; p <= ports->second; ++p) {
      const std::string addr = netip::JoinHostPort(host, std::to_string(p));
      if (b.protocol == TransportProtocol::kTCP) {
        auto l = config_->listen("tcp", addr);
        if (!l) return fail(l.error());
        st->listeners.push_back(*l);
        st->tcpAddrs.push_back((*l)->Addr());
      } else {
        auto pc = config_->listenPacket("udp", addr);
        if (!pc) return fail(pc.error());
        std::weak_ptr<State> weak = st;
        auto e = UDPEndpoint::NewServer(*pc, st->finder, st->replay, [weak](SessionPtr s) {
          if (auto s2 = weak.lock()) s2->OnSession(std::move(s));
        });
        st->endpoints.push_back(e);
        st->udpAddrs.push_back((*pc)->LocalAddr());
      }
    }
  }
  for (auto& l : st->listeners) asio::co_spawn(l->GetExecutor(), State::AcceptLoop(st, l), asio::detached);
  for (auto& e : st->endpoints) e->Start();
  (void)ex;
  st_ = st;
  running_.store(true);
  return {};
}

Result<void> Server::Stop() {
  if (!running_.exchange(false)) return {};
  auto st = std::move(st_);
  std::vector<std::weak_ptr<TCPUnderlay>> underlays;
  std::deque<Accepted> pending;
  {
    std::lock_guard lk(st->mu);
    st->stopped->Fire();
    underlays.swap(st->underlays);
    pending.swap(st->queue);
  }
  st->arrived.Raise();
  for (auto& l : st->listeners) (void)l->Close();
  for (auto& e : st->endpoints) e->Close();
  for (auto& w : underlays) {
    if (auto u = w.lock()) u->Close();
  }
  for (auto& a : pending) (void)a.conn->Close();
  return {};
}

asio::awaitable<Result<Accepted>> Server::Accept() {
  auto st = st_;
  if (!st) co_return Unexpected(ErrClosed);
  for (;;) {
    auto ev = st->arrived.Wait();
    {
      std::lock_guard lk(st->mu);
      if (st->stopped->Fired()) co_return Unexpected(ErrClosed);
      if (!st->queue.empty()) {
        Accepted a = std::move(st->queue.front());
        st->queue.pop_front();
        co_return a;
      }
    }
    co_await net::WaitAny(ev.get(), st->stopped.get());
  }
}

std::vector<net::Socksaddr> Server::Addrs() const {
  if (!st_) return {};
  auto out = st_->tcpAddrs;
  out.insert(out.end(), st_->udpAddrs.begin(), st_->udpAddrs.end());
  return out;
}

}  // namespace quarl::mieru
