#include "proxycore/adapter/outbound/ssr.h"

#include <algorithm>
#include <cstring>

#include "proxycore/transport/shadowsocks/shadowstream/shadowstream.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::outbound {

const structure::Record<ShadowSocksROption>& ShadowSocksROption::Fields() {
  using O = ShadowSocksROption;
  static const auto r =
      structure::Record<O>("ShadowSocksROption")
          .Embed("BasicOption", &O::Basic)
          .Field("Name", &O::Name, R"(proxy:"name")")
          .Field("Server", &O::Server, R"(proxy:"server")")
          .Field("Port", &O::Port, R"(proxy:"port")")
          .Field("Password", &O::Password, R"(proxy:"password")")
          .Field("Cipher", &O::Cipher, R"(proxy:"cipher")")
          .Field("Obfs", &O::Obfs, R"(proxy:"obfs")")
          .Field("ObfsParam", &O::ObfsParam, R"(proxy:"obfs-param,omitempty")")
          .Field("Protocol", &O::Protocol, R"(proxy:"protocol")")
          .Field("ProtocolParam", &O::ProtocolParam, R"(proxy:"protocol-param,omitempty")")
          .Field("UDP", &O::UDP, R"(proxy:"udp,omitempty")");
  return r;
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option) {
  ShadowSocksROption o = option;
  if (o.Cipher == "none") o.Cipher = "dummy";
  std::string addr = JoinAddr(o.Server, o.Port);
  auto cipher = core::PickCipher(o.Cipher, {}, o.Password);
  if (!cipher) {
    return Unexpected(Wrapf(cipher.error(), "ssr {} cipher: {} initialize error: {}", addr,
                            o.Cipher, cipher.error()));
  }
  std::vector<uint8_t> key;
  int iv_size = 0;
  if (o.Cipher == "dummy") {
    key = core::Kdf(o.Password, 16);
  } else if (auto* s = dynamic_cast<const core::StreamCipher*>(cipher->get())) {
    key = s->key;
    iv_size = int(s->cipher->IVSize());
  } else {
    return Unexpected(Errorf("{} is not none or a supported stream cipher in ssr", o.Cipher));
  }
  auto obfs = ssr::obfs::PickObfs(
      o.Obfs,
      {.Host = o.Server, .Port = int(o.Port), .Key = key, .IVSize = iv_size, .Param = o.ObfsParam});
  if (!obfs) {
    return Unexpected(Wrapf(obfs.error(), "ssr {} initialize obfs error: {}", addr, obfs.error()));
  }
  auto protocol = ssr::protocol::PickProtocol(
      o.Protocol, {.Key = key, .Overhead = obfs->overhead, .Param = o.ProtocolParam});
  if (!protocol) {
    return Unexpected(
        Wrapf(protocol.error(), "ssr {} initialize protocol error: {}", addr, protocol.error()));
  }
  auto base = BaseFromBasic(o.Name, addr, constant::AdapterType::kShadowsocksR, o.UDP, o.Basic);
  auto d = NewDialer(o.Basic, Base(base).DialOptions());
  return std::make_shared<ShadowSocksR>(std::move(base), std::move(d), std::move(o), *cipher,
                                        obfs->obfs, *protocol);
}

ShadowSocksR::ShadowSocksR(BaseOption base, std::shared_ptr<constant::Dialer> d,
                           ShadowSocksROption opt, core::CipherPtr cipher,
                           ssr::obfs::ObfsPtr obfs, ssr::protocol::ProtocolPtr protocol)
    : Base(std::move(base), std::move(d)),
      option_(std::move(opt)),
      cipher_(std::move(cipher)),
      obfs_(std::move(obfs)),
      protocol_(std::move(protocol)) {}

constant::ProxyInfo ShadowSocksR::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

asio::awaitable<Result<net::ConnPtr>> ShadowSocksR::StreamConnContext(ContextPtr ctx,
                                                                      net::ConnPtr c,
                                                                      constant::MetadataPtr m) {
  c = obfs_->StreamConn(std::move(c));
  c = cipher_->StreamConn(std::move(c));
  std::vector<uint8_t> iv;
  if (auto* sc = dynamic_cast<shadowstream::Conn*>(c.get())) {
    auto w = sc->ObtainWriteIV();
    if (!w) co_return Unexpected(w.error());
    iv = std::move(*w);
  }
  c = protocol_->StreamConn(std::move(c), std::move(iv));
  auto addr = SerializesSocksAddr(*m);
  if (!addr) co_return Unexpected(addr.error());
  auto write = [&]() -> asio::awaitable<Result<void>> {
    auto w = co_await c->Write(*addr);
    if (!w) co_return Unexpected(w.error());
    co_return Result<void>{};
  };
  auto op = write();
  if (auto r = co_await WithContextWatch(ctx, *c, std::move(op)); !r) {
    co_return Unexpected(r.error());
  }
  co_return c;
}

asio::awaitable<Result<constant::ConnPtr>> ShadowSocksR::DialContext(ContextPtr ctx,
                                                                     constant::MetadataPtr m) {
  auto c = co_await dialer_->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Unexpected(Wrapf(c.error(), "{} connect error: {}", Addr(), c.error()));
  auto s = co_await StreamConnContext(ctx, *c, m);
  if (!s) {
    (void)(*c)->Close();
    co_return Unexpected(s.error());
  }
  co_return NewConn(*s, *this);
}

asio::awaitable<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr m) {
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Unexpected(r.error());
  auto server = co_await ResolveUDPAddr(ctx, "udp", Addr(), base_option().Prefer);
  if (!server) co_return Unexpected(server.error());
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return Unexpected(pc.error());
  auto enc = cipher_->PacketConn(net::NewEnhancePacketConn(*pc));
  auto proto = protocol_->PacketConn(std::move(enc));
  auto ssr = std::make_shared<SSRPacketConn>(std::move(proto),
                                             net::Socksaddr::FromAddrPort(*server));
  co_return NewPacketConn(std::move(ssr), *this);
}

namespace {

// The length of the leading SOCKS address of a server datagram; domain
// names are refused.
Result<std::pair<size_t, net::Socksaddr>> ParseLeadingAddr(std::span<const uint8_t> d) {
  if (d.empty()) return Unexpected(ErrSSRParseAddr);
  size_t need = 0;
  if (d[0] == 1) {
    need = 7;
  } else if (d[0] == 4) {
    need = 19;
  } else {
    return Unexpected(ErrSSRParseAddr);
  }
  if (d.size() < need) return Unexpected(ErrSSRParseAddr);
  netip::Addr ip;
  if (d[0] == 1) {
    std::array<uint8_t, 4> b;
    std::copy_n(d.begin() + 1, 4, b.begin());
    ip = netip::Addr::From4(b);
  } else {
    std::array<uint8_t, 16> b;
    std::copy_n(d.begin() + 1, 16, b.begin());
    ip = netip::Addr::From16(b);
  }
  uint16_t port = uint16_t(d[need - 2] << 8 | d[need - 1]);
  return std::pair{need, net::Socksaddr{ip, {}, port}};
}

}  // namespace

asio::awaitable<Result<size_t>> SSRPacketConn::WriteTo(std::span<const uint8_t> buf,
                                                       const net::Socksaddr& to) {
  auto addr = socks5::ParseAddrToSocksAddr(to);
  if (!addr) co_return Unexpected(Error("address is invalid"));
  auto pkt = socks5::EncodeUDPPacket(*addr, buf);
  if (!pkt) co_return Unexpected(pkt.error());
  co_return co_await inner_->WriteTo(std::span(*pkt).subspan(3), server_);
}

asio::awaitable<Result<net::PacketConn::Packet>> SSRPacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto p = co_await inner_->ReadFrom(buf);
  if (!p) co_return Unexpected(p.error());
  auto a = ParseLeadingAddr(buf.first(p->n));
  if (!a) co_return Unexpected(a.error());
  size_t n = p->n - a->first;
  std::memmove(buf.data(), buf.data() + a->first, n);
  co_return Packet{n, a->second};
}

asio::awaitable<Result<net::WaitReadResult>> SSRPacketConn::WaitReadFrom() {
  auto r = co_await inner_->WaitReadFrom();
  if (!r) co_return Unexpected(r.error());
  auto a = ParseLeadingAddr(r->data);
  if (!a) {
    if (r->put) r->put();
    co_return Unexpected(a.error());
  }
  r->data = r->data.subspan(a->first);
  r->from = a->second;
  co_return std::move(*r);
}

}  // namespace quarl::outbound
