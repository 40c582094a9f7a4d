#include "proxycore/adapter/outbound/snell.h"

#include "proxycore/transport/simple-obfs/obfs.h"
#include "proxycore/transport/snell/pool.h"
#include "proxycore/transport/snell/snell.h"

namespace quarl::outbound {

namespace {

// The host shown by simple-obfs when the entry names none.
constexpr const char* kDefaultObfsHost = "bing.com";

// obfs, AEAD stream, Snell, over `c`.
snell::SnellPtr Layers(net::ConnPtr c, const SimpleObfsOption& obfs, const std::string& port,
                       const shadowaead::CipherPtr& cipher) {
  if (obfs.Mode == "tls") {
    c = std::make_shared<obfs::TLSObfs>(std::move(c), obfs.Host);
  } else if (obfs.Mode == "http") {
    c = std::make_shared<obfs::HTTPObfs>(std::move(c), obfs.Host, port);
  }
  return snell::NewSnell(shadowaead::NewConn(std::move(c), cipher));
}

std::string PortOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// The header the request needs, watched by `ctx`.
asio::awaitable<Result<void>> WriteHeaderContext(ContextPtr ctx, net::Conn& c,
                                                 const constant::Metadata& m, int version) {
  auto write = [&]() -> asio::awaitable<Result<void>> {
    if (m.NetWork == constant::NetWork::kUDP) co_return co_await snell::WriteUDPHeader(c, version);
    co_return co_await snell::WriteHeader(c, m.String(), m.DstPort, version);
  };
  co_return co_await WithContextWatch(ctx, c, write());
}

Result<void> CheckHost(const constant::Metadata& m) {
  if (m.NetWork != constant::NetWork::kUDP && m.String().size() > 255) {
    return Unexpected(Error("host name too long"));
  }
  return {};
}

}  // namespace

const structure::Record<SnellOption>& SnellOption::Fields() {
  using O = SnellOption;
  static const auto r = structure::Record<O>("SnellOption")
                            .Embed("BasicOption", &O::Basic)
                            .Field("Name", &O::Name, R"(proxy:"name")")
                            .Field("Server", &O::Server, R"(proxy:"server")")
                            .Field("Port", &O::Port, R"(proxy:"port")")
                            .Field("Psk", &O::Psk, R"(proxy:"psk")")
                            .Field("UDP", &O::UDP, R"(proxy:"udp,omitempty")")
                            .Field("Version", &O::Version, R"(proxy:"version,omitempty")")
                            .Field("ObfsOpts", &O::ObfsOpts, R"(proxy:"obfs-opts,omitempty")");
  return r;
}

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option, pool::MillisClock clock) {
  SnellOption o = option;
  std::string addr = JoinAddr(o.Server, o.Port);
  // An empty key is one everybody knows.
  if (o.Psk.empty()) return Unexpected(Error("empty psk"));
  SimpleObfsOption obfs{.Mode = "", .Host = kDefaultObfsHost};
  if (!o.ObfsOpts.IsNull()) {
    structure::Decoder d({.TagFamily = "obfs", .WeakTyping = true, .KeyNormalizer = {}});
    if (auto r = d.Decode(o.ObfsOpts, &obfs); !r) {
      return Unexpected(Wrapf(r.error(), "snell {} initialize obfs error: {}", addr, r.error()));
    }
  }
  if (!obfs.Mode.empty() && obfs.Mode != "tls" && obfs.Mode != "http") {
    return Unexpected(Errorf("snell {} obfs mode error: {}", addr, obfs.Mode));
  }
  int64_t version = o.Version == 0 ? 1 : o.Version;
  if ((version == 1 || version == 2) && o.UDP) {
    return Unexpected(Errorf("snell version {} not support UDP", version));
  }
  if (version < 1 || version > 3) return Unexpected(Errorf("snell version error: {}", version));
  auto base = BaseFromBasic(o.Name, addr, constant::AdapterType::kSnell, o.UDP, o.Basic);
  auto d = NewDialer(o.Basic, Base(base).DialOptions());
  return std::make_shared<Snell>(std::move(base), std::move(d), std::move(o), std::move(obfs),
                                 int(version), std::move(clock));
}

Snell::Snell(BaseOption base, std::shared_ptr<constant::Dialer> d, SnellOption opt,
             SimpleObfsOption obfs, int version, pool::MillisClock clock)
    : Base(std::move(base), std::move(d)),
      option_(std::move(opt)),
      obfs_(std::move(obfs)),
      version_(version) {
  std::span<const uint8_t> psk(reinterpret_cast<const uint8_t*>(option_.Psk.data()),
                               option_.Psk.size());
  cipher_ = snell::NewCipher(psk, version_);
  if (version_ == 2) {
    // The pool outlives nothing it names: it keeps its own copies.
    pool_ = snell::NewPool(
        [dialer = dialer_, addr = Addr(), obfs = obfs_,
         cipher = cipher_](ContextPtr ctx) -> asio::awaitable<Result<snell::SnellPtr>> {
          auto c = co_await dialer->DialContext(ctx, "tcp", addr);
          if (!c) co_return Unexpected(c.error());
          co_return Layers(*c, obfs, PortOf(addr), cipher);
        },
        std::move(clock));
  }
}

size_t Snell::PoolIdle() const { return pool_ ? pool_->IdleCount() : 0; }

constant::ProxyInfo Snell::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

asio::awaitable<Result<net::ConnPtr>> Snell::StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                               constant::MetadataPtr m) {
  auto s = Layers(std::move(c), obfs_, PortOf(Addr()), cipher_);
  if (auto r = co_await WriteHeaderContext(ctx, *s, *m, version_); !r) {
    co_return Unexpected(r.error());
  }
  co_return net::ConnPtr(s);
}

asio::awaitable<Result<constant::ConnPtr>> Snell::DialContext(ContextPtr ctx,
                                                              constant::MetadataPtr m) {
  if (auto r = CheckHost(*m); !r) co_return Unexpected(r.error());
  if (pool_) {
    auto c = co_await pool_->GetContext(Context::Background());
    if (!c) co_return Unexpected(c.error());
    if (auto r = co_await WriteHeaderContext(ctx, **c, *m, version_); !r) {
      (void)(*c)->Close();
      co_return Unexpected(r.error());
    }
    co_return NewConn(*c, *this);
  }
  auto c = co_await dialer_->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Unexpected(Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
  auto s = co_await StreamConnContext(ctx, *c, m);
  if (!s) {
    (void)(*c)->Close();
    co_return Unexpected(s.error());
  }
  co_return NewConn(*s, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> Snell::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  auto udp = std::make_shared<constant::Metadata>(*m);
  udp->NetWork = constant::NetWork::kUDP;
  auto c = co_await dialer_->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Unexpected(c.error());
  auto s = co_await StreamConnContext(ctx, *c, udp);
  if (!s) {
    (void)(*c)->Close();
    co_return Unexpected(s.error());
  }
  auto sn = std::static_pointer_cast<snell::Snell>(*s);
  co_return NewPacketConn(snell::NewPacketConn(sn), *this);
}

}  // namespace quarl::outbound
