#include "proxycore/adapter/outbound/mieru.h"

#include <cstdio>

#include "proxycore/common/net/packet.h"

namespace quarl::outbound {

namespace {

const std::pair<const char*, mieru::MultiplexingLevel> kLevels[] = {
    {"MULTIPLEXING_DEFAULT", mieru::MultiplexingLevel::kDefault},
    {"MULTIPLEXING_OFF", mieru::MultiplexingLevel::kOff},
    {"MULTIPLEXING_LOW", mieru::MultiplexingLevel::kLow},
    {"MULTIPLEXING_MIDDLE", mieru::MultiplexingLevel::kMiddle},
    {"MULTIPLEXING_HIGH", mieru::MultiplexingLevel::kHigh},
};
const std::pair<const char*, mieru::HandshakeMode> kModes[] = {
    {"HANDSHAKE_DEFAULT", mieru::HandshakeMode::kDefault},
    {"HANDSHAKE_STANDARD", mieru::HandshakeMode::kStandard},
    {"HANDSHAKE_NO_WAIT", mieru::HandshakeMode::kNoWait},
};

template <typename T, size_t N>
std::optional<T> Lookup(const std::pair<const char*, T> (&table)[N], std::string_view name) {
  for (const auto& [k, v] : table) {
    if (name == k) return v;
  }
  return std::nullopt;
}

}  // namespace

const structure::Record<MieruOption>& MieruOption::Fields() {
  using O = MieruOption;
  static const auto r =
      structure::Record<O>("MieruOption")
          .Embed("BasicOption", &O::Basic)
          .Field("Name", &O::Name, R"(proxy:"name")")
          .Field("Server", &O::Server, R"(proxy:"server")")
          .Field("Port", &O::Port, R"(proxy:"port,omitempty")")
          .Field("PortRange", &O::PortRange, R"(proxy:"port-range,omitempty")")
          .Field("Transport", &O::Transport, R"(proxy:"transport")")
          .Field("UDP", &O::UDP, R"(proxy:"udp,omitempty")")
          .Field("UserName", &O::UserName, R"(proxy:"username")")
          .Field("Password", &O::Password, R"(proxy:"password")")
          .Field("Multiplexing", &O::Multiplexing, R"(proxy:"multiplexing,omitempty")")
          .Field("HandshakeMode", &O::HandshakeMode, R"(proxy:"handshake-mode,omitempty")");
  return r;
}

Result<std::pair<int64_t, int64_t>> beginAndEndPortFromPortRange(std::string_view range) {
  std::string s(range);
  long long b = 0, e = 0;
  if (std::sscanf(s.c_str(), "%lld-%lld", &b, &e) != 2) {
    return Unexpected(Error("invalid port-range format"));
  }
  return std::pair<int64_t, int64_t>{b, e};
}

Result<void> validateMieruOption(const MieruOption& o) {
  if (o.Name.empty()) return Unexpected(Error("name is empty"));
  if (o.Server.empty()) return Unexpected(Error("server is empty"));
  if (o.Port == 0 && o.PortRange.empty()) {
    return Unexpected(Error("either port or port-range must be set"));
  }
  if (o.Port != 0 && !o.PortRange.empty()) {
    return Unexpected(Error("port and port-range cannot be set at the same time"));
  }
  if (o.Port != 0 && (o.Port < 1 || o.Port > 65535)) {
    return Unexpected(Error("port must be between 1 and 65535"));
  }
  if (!o.PortRange.empty()) {
    auto r = beginAndEndPortFromPortRange(o.PortRange);
    if (!r) return Unexpected(r.error());
    auto [b, e] = *r;
    if (b < 1 || b > 65535) return Unexpected(Error("begin port must be between 1 and 65535"));
    if (e < 1 || e > 65535) return Unexpected(Error("end port must be between 1 and 65535"));
    if (b > e) return Unexpected(Error("begin port must be less than or equal to end port"));
  }
  if (o.Transport != "TCP" && o.Transport != "UDP") {
    return Unexpected(Error("transport must be TCP or UDP"));
  }
  if (o.UserName.empty()) return Unexpected(Error("username is empty"));
  if (o.Password.empty()) return Unexpected(Error("password is empty"));
  if (!o.Multiplexing.empty() && !Lookup(kLevels, o.Multiplexing)) {
    return Unexpected(Errorf("invalid multiplexing level: {}", o.Multiplexing));
  }
  if (!o.HandshakeMode.empty() && !Lookup(kModes, o.HandshakeMode)) {
    return Unexpected(Errorf("invalid handshake mode: {}", o.HandshakeMode));
  }
  return {};
}

Result<mieru::ClientConfig> buildMieruClientConfig(const MieruOption& o) {
  if (auto r = validateMieruOption(o); !r) {
    return Unexpected(Wrapf(r.error(), "failed to validate mieru option: {}", r.error().Message()));
  }
  mieru::ClientConfig c;
  c.profile.profileName = o.Name;
  c.profile.user = o.UserName;
  c.profile.password = o.Password;
  mieru::ServerEndpoint ep;
  if (netip::Addr::Parse(o.Server)) {
    ep.ipAddress = o.Server;
  } else {
    ep.domainName = o.Server;
  }
  mieru::PortBinding b;
  b.protocol = o.Transport == "TCP" ? mieru::TransportProtocol::kTCP : mieru::TransportProtocol::kUDP;
  if (!o.PortRange.empty()) {
    b.portRange = o.PortRange;
  } else {
    b.port = static_cast<uint16_t>(o.Port);
  }
  ep.portBindings.push_back(std::move(b));
  c.profile.servers.push_back(std::move(ep));
  if (!o.Multiplexing.empty()) c.profile.multiplexing = Lookup(kLevels, o.Multiplexing);
  if (!o.HandshakeMode.empty()) c.profile.handshakeMode = Lookup(kModes, o.HandshakeMode);
  c.bypassDialerDNS = true;
  return c;
}

std::pair<std::string, Result<socks5::Addr>> metadataToMieruNetAddrSpec(
    const constant::Metadata& m) {
  std::string network = "invalid";
  switch (m.NetWork) {
    case constant::NetWork::kTCP:
      network = "tcp";
      break;
    case constant::NetWork::kUDP:
      network = "udp";
      break;
    case constant::NetWork::kAll:
      network = "all";
      break;
    default:
      break;
  }
  return {network, SerializesSocksAddr(m)};
}

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option) {
  MieruOption o = option;
  auto cfg = buildMieruClientConfig(o);
  if (!cfg) {
    return Unexpected(
        Wrapf(cfg.error(), "failed to build mieru client config: {}", cfg.error().Message()));
  }
  auto client = std::make_unique<mieru::Client>();
  if (auto r = client->Store(*cfg); !r) {
    return Unexpected(
        Wrapf(r.error(), "failed to store mieru client config: {}", r.error().Message()));
  }
  int64_t port = o.Port;
  if (port == 0) port = beginAndEndPortFromPortRange(o.PortRange)->first;
  auto base = BaseFromBasic(o.Name, JoinAddr(o.Server, port), constant::AdapterType::kMieru, o.UDP,
                            o.Basic);
  base.XUDP = false;
  base.TFO = false;
  base.MPTCP = false;
  auto d = NewDialer(o.Basic, Base(base).DialOptions());
  return std::make_shared<Mieru>(std::move(base), std::move(d), std::move(o), std::move(client));
}

Mieru::Mieru(BaseOption base, std::shared_ptr<constant::Dialer> d, MieruOption opt,
             std::unique_ptr<mieru::Client> client)
    : Base(std::move(base), std::move(d)), option_(std::move(opt)), client_(std::move(client)) {}

constant::ProxyInfo Mieru::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Result<void> Mieru::ensureClientIsRunning() {
  std::lock_guard lk(mu_);
  if (client_->IsRunning()) return {};
  auto cfg = client_->Load();
  if (!cfg) return Unexpected(cfg.error());
  auto d = dialer_;
  cfg->dialer = [d](ContextPtr ctx, std::string network,
                    std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
    co_return co_await d->DialContext(ctx, std::move(network), std::move(address));
  };
  cfg->packetDialer = [d](ContextPtr ctx, std::string network,
                          std::string address) -> asio::awaitable<Result<net::PacketConnPtr>> {
    auto ap = netip::AddrPort::Parse(address);
    if (!ap) {
      co_return Unexpected(Errorf("invalid address {}: not an IP and port", address));
    }
    co_return co_await d->ListenPacket(ctx, network, "", *ap);
  };
  const auto prefer = opt_.Prefer;
  cfg->resolver = [prefer](ContextPtr ctx,
                           std::string host) -> asio::awaitable<Result<std::vector<netip::Addr>>> {
    auto ap = co_await ResolveUDPAddr(ctx, "udp", JoinAddr(host, 0), prefer);
    if (!ap) co_return Unexpected(Wrapf(ap.error(), "can't resolve ip: {}", ap.error().Message()));
    co_return std::vector<netip::Addr>{ap->addr()};
  };
  if (auto r = client_->Store(std::move(*cfg)); !r) return Unexpected(r.error());
  if (auto r = client_->Start(); !r) {
    return Unexpected(Wrapf(r.error(), "failed to start mieru client: {}", r.error().Message()));
  }
  return {};
}

asio::awaitable<Result<constant::ConnPtr>> Mieru::DialContext(ContextPtr ctx,
                                                              constant::MetadataPtr m) {
  if (auto r = ensureClientIsRunning(); !r) co_return Unexpected(r.error());
  auto [network, dest] = metadataToMieruNetAddrSpec(*m);
  if (!dest) co_return Unexpected(dest.error());
  auto c = co_await client_->DialContext(ctx, "tcp", *dest);
  if (!c) {
    co_return Unexpected(
        Wrapf(c.error(), "dial to {} failed: {}", m->RemoteAddress(), c.error().Message()));
  }
  co_return NewConn(*c, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Mieru::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  if (auto r = ensureClientIsRunning(); !r) co_return Unexpected(r.error());
  auto ap = m->UDPAddr();
  if (!ap) co_return Unexpected(Errorf("dial to {} failed: no address", m->RemoteAddress()));
  auto dest = socks5::AddrFromStdAddrPort(ap->addr(), ap->port());
  auto c = co_await client_->DialContext(ctx, "udp", dest);
  if (!c) {
    co_return Unexpected(
        Wrapf(c.error(), "dial to {} failed: {}", ap->String(), c.error().Message()));
  }
  auto pc = mieru::NewPacketConn(*c);
  co_return NewPacketConn(net::NewThreadSafePacketConn(pc), *this);
}

Result<void> Mieru::Close() {
  std::lock_guard lk(mu_);
  if (client_->IsRunning()) return client_->Stop();
  return {};
}

}  // namespace quarl::outbound
