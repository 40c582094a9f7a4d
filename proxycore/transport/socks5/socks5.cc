#include "proxycore/transport/socks5/socks5.h"

#include <charconv>

#include <fmt/format.h>

namespace quarl::socks5 {

namespace {

const Error kErrVersion = Error::Sentinel("SOCKS version error");
const Error kErrRejected = Error::Sentinel("rejected username/password");
const Error kErrNeedAuth = Error::Sentinel("SOCKS need auth");
const Error kErrUserTooLong = Error::Sentinel("username or password too long");

void PutPort(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
}

uint16_t GetPort(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

Error ReplyError(uint8_t code) {
  static const std::vector<Error> errors = [] {
    std::vector<Error> v;
    v.reserve(256);
    for (int i = 0; i < 256; ++i) v.push_back(Error::Sentinel(fmt::format("SOCKS error: {}", i)));
    return v;
  }();
  return errors[code];
}

std::optional<net::Socksaddr> Addr::Socksaddr() const {
  if (empty()) return std::nullopt;
  const uint8_t* p = data();
  switch (p[0]) {
    case kAtypIPv4:
      if (size() < 7) return std::nullopt;
      return net::Socksaddr{netip::Addr::From4({p[1], p[2], p[3], p[4]}), {}, GetPort(p + 5)};
    case kAtypIPv6: {
      if (size() < 19) return std::nullopt;
      std::array<uint8_t, 16> b;
      std::copy(p + 1, p + 17, b.begin());
      return net::Socksaddr{netip::Addr::From16(b), {}, GetPort(p + 17)};
    }
    case kAtypDomainName: {
      if (size() < 2 || size() < size_t{p[1]} + 4) return std::nullopt;
      return net::Socksaddr::FromFqdn(std::string(reinterpret_cast<const char*>(p + 2), p[1]),
                                      GetPort(p + 2 + p[1]));
    }
    default:
      return std::nullopt;
  }
}

std::string Addr::String() const {
  auto a = Socksaddr();
  if (!a) return ":";
  return a->String();
}

std::optional<net::Socksaddr> Addr::UDPAddr() const {
  if (empty() || (front() != kAtypIPv4 && front() != kAtypIPv6)) return std::nullopt;
  return Socksaddr();
}

asio::awaitable<Result<void>> ReadFull(net::Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await c.Read(buf.subspan(got));
    if (!n) {
      if (got > 0 && n.error().Is(ErrEOF)) co_return Unexpected(ErrUnexpectedEOF);
      co_return Unexpected(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<Addr>> ReadAddr(net::Conn& c) {
  Addr a(2);
  if (auto r = co_await ReadFull(c, std::span(a.data(), 1)); !r) co_return Unexpected(r.error());
  size_t rest;
  switch (a[0]) {
    case kAtypIPv4:
      rest = 6;
      break;
    case kAtypIPv6:
      rest = 18;
      break;
    case kAtypDomainName:
      if (auto r = co_await ReadFull(c, std::span(a.data() + 1, 1)); !r) {
        co_return Unexpected(r.error());
      }
      rest = size_t{a[1]} + 2;
      a.resize(2 + rest);
      if (auto r = co_await ReadFull(c, std::span(a.data() + 2, rest)); !r) {
        co_return Unexpected(r.error());
      }
      co_return a;
    default:
      co_return Unexpected(ReplyError(kErrAddressNotSupported));
  }
  a.resize(1 + rest);
  if (auto r = co_await ReadFull(c, std::span(a.data() + 1, rest)); !r) {
    co_return Unexpected(r.error());
  }
  co_return a;
}

std::optional<Addr> SplitAddr(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  size_t len;
  switch (b[0]) {
    case kAtypDomainName:
      if (b.size() < 2) return std::nullopt;
      len = size_t{b[1]} + 4;
      break;
    case kAtypIPv4:
      len = 7;
      break;
    case kAtypIPv6:
      len = 19;
      break;
    default:
      return std::nullopt;
  }
  if (b.size() < len) return std::nullopt;
  return Addr(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(len));
}

Addr AddrFromStdAddrPort(const netip::Addr& ip, uint16_t port) {
  Addr a;
  if (ip.Is4()) {
    a.push_back(kAtypIPv4);
    auto b = ip.As4();
    a.insert(a.end(), b.begin(), b.end());
  } else {
    a.push_back(kAtypIPv6);
    std::array<uint8_t, 16> b{};
    if (ip.IsValid()) b = ip.As16();
    a.insert(a.end(), b.begin(), b.end());
  }
  PutPort(a, port);
  return a;
}

std::optional<Addr> ParseAddr(std::string_view hostport) {
  auto hp = netip::SplitHostPort(hostport);
  if (!hp) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (hp->port.empty() || ec != std::errc() || end != hp->port.data() + hp->port.size() ||
      port > 65535) {
    return std::nullopt;
  }
  if (auto ip = netip::Addr::Parse(hp->host)) {
    return AddrFromStdAddrPort(ip->Unmap(), static_cast<uint16_t>(port));
  }
  if (hp->host.size() > 255) return std::nullopt;
  Addr a;
  a.push_back(kAtypDomainName);
  a.push_back(static_cast<uint8_t>(hp->host.size()));
  a.insert(a.end(), hp->host.begin(), hp->host.end());
  PutPort(a, static_cast<uint16_t>(port));
  return a;
}

std::optional<Addr> ParseAddrToSocksAddr(const net::Socksaddr& s) {
  if (s.IsIP()) return AddrFromStdAddrPort(s.addr.Unmap(), s.port);
  if (!s.IsFqdn()) return std::nullopt;
  return ParseAddr(s.String());
}

asio::awaitable<Result<ServerResult>> ServerHandshake(net::Conn& c, const Authenticator& auth) {
  ServerResult out;
  uint8_t head[2];
  if (auto r = co_await ReadFull(c, head); !r) co_return Unexpected(r.error());
  std::vector<uint8_t> methods(head[1]);
  if (auto r = co_await ReadFull(c, methods); !r) co_return Unexpected(r.error());

  Authenticator effective = auth;
  // A client that can only do user/password still gets through an open
  // server, but whatever name it claims is not recorded.
  bool record_user = static_cast<bool>(auth);
  if (!effective && methods.size() == 1 && methods[0] == 2) {
    effective = [](std::string_view, std::string_view) { return true; };
  }

  if (effective) {
    static const uint8_t kPickUserPass[] = {5, 2};
    if (auto w = co_await c.Write(kPickUserPass); !w) co_return Unexpected(w.error());
    static const uint8_t kFail[] = {1, 1};
    uint8_t sub[2];
    if (auto r = co_await ReadFull(c, sub); !r) co_return Unexpected(r.error());
    if (sub[1] == 0) {
      (void)co_await c.Write(kFail);
      co_return Unexpected(ErrAuth);
    }
    std::string user(sub[1], '\0');
    if (auto r = co_await ReadFull(c, std::span(reinterpret_cast<uint8_t*>(user.data()),
                                                user.size()));
        !r) {
      co_return Unexpected(r.error());
    }
    uint8_t plen;
    if (auto r = co_await ReadFull(c, std::span(&plen, 1)); !r) co_return Unexpected(r.error());
    if (plen == 0) {
      (void)co_await c.Write(kFail);
      co_return Unexpected(ErrAuth);
    }
    std::string pass(plen, '\0');
    if (auto r = co_await ReadFull(c, std::span(reinterpret_cast<uint8_t*>(pass.data()),
                                                pass.size()));
        !r) {
      co_return Unexpected(r.error());
    }
    if (!effective(user, pass)) {
      (void)co_await c.Write(kFail);
      co_return Unexpected(ErrAuth);
    }
    static const uint8_t kOK[] = {1, 0};
    if (auto w = co_await c.Write(kOK); !w) co_return Unexpected(w.error());
    if (record_user) out.user = std::move(user);
  } else {
    static const uint8_t kNoAuth[] = {5, 0};
    if (auto w = co_await c.Write(kNoAuth); !w) co_return Unexpected(w.error());
  }

  uint8_t req[3];
  if (auto r = co_await ReadFull(c, req); !r) co_return Unexpected(r.error());
  out.command = req[1];
  auto target = co_await ReadAddr(c);
  if (!target) co_return Unexpected(target.error());
  out.target = std::move(*target);

  if (out.command != kCmdConnect && out.command != kCmdUDPAssociate) {
    co_return Unexpected(ReplyError(kErrCommandNotSupported));
  }
  auto local = ParseAddrToSocksAddr(c.LocalAddr());
  if (!local) co_return Unexpected(ReplyError(kErrAddressNotSupported));
  std::vector<uint8_t> reply;
  reply.reserve(3 + local->size());
  reply.push_back(5);
  reply.push_back(0);
  reply.push_back(0);
  reply.insert(reply.end(), local->begin(), local->end());
  if (auto w = co_await c.Write(reply); !w) co_return Unexpected(w.error());
  co_return out;
}

asio::awaitable<Result<Addr>> ClientHandshake(net::Conn& c, const Addr& target, uint8_t command,
                                              const std::optional<User>& user) {
  // Lengths travel in one byte; cutting a credential short would log in as
  // someone else.
  if (user && (user->username.size() > 255 || user->password.size() > 255)) {
    co_return Unexpected(kErrUserTooLong);
  }
  const uint8_t greeting[] = {5, 1, static_cast<uint8_t>(user ? 2 : 0)};
  if (auto w = co_await c.Write(greeting); !w) co_return Unexpected(w.error());
  uint8_t buf[3];
  if (auto r = co_await ReadFull(c, std::span(buf, 2)); !r) co_return Unexpected(r.error());
  if (buf[0] != 5) co_return Unexpected(kErrVersion);
  if (buf[1] == 2) {
    if (!user) co_return Unexpected(ErrAuth);
    std::vector<uint8_t> auth;
    auth.reserve(3 + user->username.size() + user->password.size());
    auth.push_back(1);
    auth.push_back(static_cast<uint8_t>(user->username.size()));
    auth.insert(auth.end(), user->username.begin(), user->username.end());
    auth.push_back(static_cast<uint8_t>(user->password.size()));
    auth.insert(auth.end(), user->password.begin(), user->password.end());
    if (auto w = co_await c.Write(auth); !w) co_return Unexpected(w.error());
    if (auto r = co_await ReadFull(c, std::span(buf, 2)); !r) co_return Unexpected(r.error());
    if (buf[1] != 0) co_return Unexpected(kErrRejected);
  } else if (buf[1] != 0) {
    co_return Unexpected(kErrNeedAuth);
  }
  std::vector<uint8_t> req;
  req.reserve(3 + target.size());
  req.push_back(5);
  req.push_back(command);
  req.push_back(0);
  req.insert(req.end(), target.begin(), target.end());
  if (auto w = co_await c.Write(req); !w) co_return Unexpected(w.error());
  if (auto r = co_await ReadFull(c, std::span(buf, 3)); !r) co_return Unexpected(r.error());
  // A refusal must not pass for an open tunnel.
  if (buf[0] != 5) co_return Unexpected(kErrVersion);
  if (buf[1] != 0) co_return Unexpected(ReplyError(buf[1]));
  co_return co_await ReadAddr(c);
}

Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload) {
  if (addr.empty()) return Unexpected(Error("address is invalid"));
  std::vector<uint8_t> out;
  out.reserve(3 + addr.size() + payload.size());
  out.resize(3, 0);
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> d) {
  if (d.size() < 5) return Unexpected(Error("insufficient length of packet"));
  if (d[0] != 0 || d[1] != 0) return Unexpected(Error("reserved fields should be zero"));
  if (d[2] != 0) return Unexpected(Error("discarding fragmented payload"));
  auto a = SplitAddr(d.subspan(3));
  if (!a) return Unexpected(Error("failed to read UDP header"));
  UDPPacket p;
  p.payload = d.subspan(3 + a->size());
  p.addr = std::move(*a);
  return p;
}

}  // namespace quarl::socks5
