// ss-test-server: a Shadowsocks server for tests, built from the core's own
// ciphers, for what ss-server does not offer (the 2022 methods with their
// header, replay and session checks, CCM, reduced-round ChaCha, "none", the
// AEAD ciphers only the client methods name: AES-GCM-SIV, AEGIS, Ascon),
// and for UDP over TCP.
//
//   ss-test-server -s 127.0.0.1 -p 8388 -m 2022-blake3-aes-128-gcm -k BASE64KEY [-u]
//
// For the 2022 methods with "iPSK:uPSK" it expects one identity header
// naming uPSK. It prints "ready" once it listens on TCP (and UDP with -u).
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/transport/shadowsocks/core/core.h"
#include "proxycore/transport/shadowsocks/method/method.h"
#include "proxycore/transport/shadowsocks/method/ss2022.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"
#include "proxycore/transport/uot/uot.h"

namespace asio = boost::asio;
using namespace quarl;
namespace ss22 = quarl::shadowsocks::ss2022;
using Bytes = std::vector<uint8_t>;

namespace {

struct Config {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string method;
  std::string password;
  bool udp = false;
};
Config cfg;

// Classic ciphers: the registry under the method's registry name.
core::CipherPtr classic;
// 2022: what the method fixes, and the keys.
ss22::Spec spec;
std::vector<Bytes> keys;  // [identity key,] user key
const Bytes& UserKey() { return keys.back(); }

uint64_t Now() { return ss22::Unix(nullptr); }

void PutU16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void PutU64(Bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

asio::awaitable<Result<net::ConnPtr>> DialTarget(const net::Socksaddr& a) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver res(ex);
  // Named first: temporaries inside a co_await expression are not safe
  // with this compiler.
  std::string host = a.IsFqdn() ? a.fqdn : a.addr.String();
  std::string port = std::to_string(a.port);
  auto [ec, eps] = co_await res.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Unexpected(Error::FromErrorCode(ec));
  asio::ip::tcp::socket s(ex);
  auto [ec2, ep] = co_await asio::async_connect(s, eps, asio::as_tuple(asio::use_awaitable));
  if (ec2) co_return Unexpected(Error::FromErrorCode(ec2));
  co_return net::NewTCPConn(std::move(s));
}

// UDP over TCP on the server side: frames both ways, one socket per stream.
asio::awaitable<void> ServeUoT(net::ConnPtr c, bool v2) {
  if (v2) {
    uint8_t flag;
    if (!co_await shadowaead::ReadFull(*c, {&flag, 1})) co_return;
    uint8_t atyp;
    if (!co_await shadowaead::ReadFull(*c, {&atyp, 1})) co_return;
    size_t rest = atyp == 1 ? 6 : atyp == 4 ? 18 : 0;
    if (atyp == 3) {
      uint8_t l;
      if (!co_await shadowaead::ReadFull(*c, {&l, 1})) co_return;
      rest = size_t(l) + 2;
    }
    Bytes skip(rest);
    if (!co_await shadowaead::ReadFull(*c, skip)) co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<asio::ip::udp::socket>(ex, asio::ip::udp::v4());
  asio::co_spawn(
      ex,
      [sock, c]() -> asio::awaitable<void> {
        Bytes b(65536);
        asio::ip::udp::endpoint from;
        for (;;) {
          auto [ec, n] = co_await sock->async_receive_from(asio::buffer(b), from,
                                                           asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          auto a = net::Socksaddr::FromAddrPort(
              {*netip::Addr::Parse(from.address().to_string()), from.port()});
          auto f = uot::EncodeFrame(a, std::span(b).first(n));
          if (!f || !co_await c->Write(*f)) co_return;
        }
      },
      asio::detached);
  Bytes buf(65536);
  for (;;) {
    auto p = co_await uot::ReadFrame(*c, buf);
    if (!p) break;
    asio::ip::udp::endpoint to(asio::ip::make_address(p->from.addr.String()), p->from.port);
    co_await sock->async_send_to(asio::buffer(buf.data(), p->n), to,
                                 asio::as_tuple(asio::use_awaitable));
  }
  sock->close();
}

asio::awaitable<void> Serve(net::ConnPtr c, net::Socksaddr dest) {
  if (dest.IsFqdn() && (dest.fqdn == uot::kMagicAddress || dest.fqdn == uot::kLegacyMagicAddress)) {
    co_await ServeUoT(c, dest.fqdn == uot::kMagicAddress);
    c->Close();
    co_return;
  }
  auto t = co_await DialTarget(dest);
  if (!t) {
    c->Close();
    co_return;
  }
  co_await net::Relay(c, *t);
}

// ---- classic ----

asio::awaitable<void> ClassicConn(asio::ip::tcp::socket s) {
  auto c = classic->StreamConn(net::NewTCPConn(std::move(s)));
  uint8_t atyp;
  if (!co_await shadowaead::ReadFull(*c, {&atyp, 1})) {
    (void)c->Close();
    co_return;
  }
  Bytes addr = {atyp};
  size_t rest = atyp == 1 ? 6 : atyp == 4 ? 18 : 0;
  if (atyp == 3) {
    uint8_t l;
    if (!co_await shadowaead::ReadFull(*c, {&l, 1})) {
      (void)c->Close();
      co_return;
    }
    addr.push_back(l);
    rest = size_t(l) + 2;
  }
  Bytes more(rest);
  if (rest == 0 || !co_await shadowaead::ReadFull(*c, more)) {
    (void)c->Close();
    co_return;
  }
  addr.insert(addr.end(), more.begin(), more.end());
  auto a = shadowsocks::DecodeAddr(addr);
  if (!a) {
    (void)c->Close();
    co_return;
  }
  co_await Serve(c, a->first);
}

// ---- 2022 TCP ----

std::mutex salt_mu;
std::map<Bytes, uint64_t> salts;  // exact pool: salt -> seen at

// Seen within 60 s: a replay. Otherwise remembered.
bool SaltFresh(const Bytes& salt) {
  std::lock_guard l(salt_mu);
  uint64_t now = Now();
  for (auto it = salts.begin(); it != salts.end();) {
    it = now - it->second > 60 ? salts.erase(it) : std::next(it);
  }
  return salts.emplace(salt, now).second;
}

class Server2022Conn final : public net::Conn {
 public:
  Server2022Conn(net::ConnPtr inner, ss22::Sealer reader, Bytes request_salt)
      : inner_(std::move(inner)),
        reader_(std::move(reader)),
        request_salt_(std::move(request_salt)) {}
  Bytes pending;  // initial payload of the request

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    while (pending.size() == pos_) {
      uint8_t lb[18];
      if (auto r = co_await shadowaead::ReadFull(*inner_, lb); !r) co_return Unexpected(r.error());
      if (!reader_.Open(lb)) co_return Unexpected(Error("auth"));
      size_t n = size_t(lb[0]) << 8 | lb[1];
      pending.assign(n + 16, 0);
      pos_ = 0;
      if (auto r = co_await shadowaead::ReadFull(*inner_, pending); !r)
        co_return Unexpected(r.error());
      if (!reader_.Open(pending)) co_return Unexpected(Error("auth"));
      pending.resize(n);
    }
    size_t n = std::min(b.size(), pending.size() - pos_);
    std::memcpy(b.data(), pending.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    size_t done = 0;
    while (done < b.size()) {
      size_t n = std::min(b.size() - done, ss22::kMaxChunk);
      Bytes out;
      if (!writer_.aead) {
        Bytes salt(spec.key_size);
        crypto::RandomBytes(salt);
        auto sub = ss22::SessionSubkey(UserKey(), salt);
        writer_.aead = *ss22::StreamAEAD(spec, sub);
        out = salt;
        Bytes hdr = {ss22::kHeaderTypeServer};
        PutU64(hdr, Now());
        hdr.insert(hdr.end(), request_salt_.begin(), request_salt_.end());
        PutU16(hdr, uint16_t(n));
        writer_.Seal(out, hdr);
      } else {
        Bytes len;
        PutU16(len, uint16_t(n));
        writer_.Seal(out, len);
      }
      writer_.Seal(out, b.subspan(done, n));
      if (auto w = co_await inner_->Write(out); !w) co_return Unexpected(w.error());
      done += n;
    }
    co_return done;
  }
  Result<void> Close() override { return inner_->Close(); }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

 private:
  net::ConnPtr inner_;
  ss22::Sealer reader_, writer_;
  Bytes request_salt_;
  size_t pos_ = 0;
};

// A request that fails its checks: stop sending, then read and drop until
// the client gives up, so the byte count where it failed stays hidden.
asio::awaitable<void> Reject(net::ConnPtr c, const char* why) {
  std::fprintf(stderr, "ss-test-server: rejected: %s\n", why);
  (void)c->CloseWrite();
  Bytes sink(4096);
  while (co_await c->Read(sink)) {
  }
  c->Close();
}

asio::awaitable<void> Conn2022(asio::ip::tcp::socket s) {
  net::ConnPtr c = net::NewTCPConn(std::move(s));
  const size_t salt_len = spec.key_size;
  const size_t eih = keys.size() - 1;
  Bytes head(salt_len + 16 * eih + 11 + 16);
  if (!co_await shadowaead::ReadFull(*c, head)) co_return co_await Reject(c, "short first read");
  Bytes salt(head.begin(), head.begin() + salt_len);
  if (eih) {
    auto sub = ss22::IdentitySubkey(keys[0], salt);
    auto block = crypto::AESBlock::New(sub);
    uint8_t plain[16];
    block->Decrypt(plain, head.data() + salt_len);
    auto want = ss22::PskHash(UserKey());
    if (std::memcmp(plain, want.data(), 16) != 0) co_return co_await Reject(c, "unknown user");
  }
  auto sub = ss22::SessionSubkey(UserKey(), salt);
  ss22::Sealer reader{*ss22::StreamAEAD(spec, sub), {}};
  auto fixed = std::span(head).subspan(salt_len + 16 * eih);
  if (!reader.Open(fixed)) co_return co_await Reject(c, "fixed header tag");
  if (fixed[0] != ss22::kHeaderTypeClient) co_return co_await Reject(c, "header type");
  if (!ss22::TimeOK(GetU64(&fixed[1]), nullptr)) co_return co_await Reject(c, "timestamp");
  if (!SaltFresh(salt)) co_return co_await Reject(c, "replayed salt");
  size_t L = size_t(fixed[9]) << 8 | fixed[10];
  Bytes var(L + 16);
  if (!co_await shadowaead::ReadFull(*c, var)) co_return co_await Reject(c, "short header");
  if (!reader.Open(var)) co_return co_await Reject(c, "variable header tag");
  var.resize(L);
  auto a = shadowsocks::DecodeAddr(var);
  if (!a || a->second + 2 > L) co_return co_await Reject(c, "address");
  size_t p = size_t(var[a->second]) << 8 | var[a->second + 1];
  size_t start = a->second + 2 + p;
  if (start > L) co_return co_await Reject(c, "padding past header");
  if (p == 0 && start == L) co_return co_await Reject(c, "no padding and no payload");
  auto conn = std::make_shared<Server2022Conn>(c, std::move(reader), salt);
  conn->pending.assign(var.begin() + start, var.end());
  co_await Serve(conn, a->first);
}

// ---- UDP ----

struct UdpSession {
  std::shared_ptr<asio::ip::udp::socket> out;
  asio::ip::udp::endpoint client;
  // 2022
  Bytes client_sid;
  Bytes server_sid;
  uint64_t server_pid = 0;
  ss22::ReplayWindow window;
  crypto::AEADPtr reply_aead;
};

asio::awaitable<void> UdpServer(asio::ip::udp::socket& sock) {
  std::map<std::string, std::shared_ptr<UdpSession>> sessions;
  Bytes buf(65536);
  auto ex = co_await asio::this_coro::executor;
  bool v22 = classic == nullptr;
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from,
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::span<uint8_t> pkt(buf.data(), n);
    Bytes plain;
    std::string key;
    Bytes csid;
    uint64_t cpid = 0;
    if (!v22) {
      auto* a = dynamic_cast<const core::AeadCipher*>(classic.get());
      auto* st = dynamic_cast<const core::StreamCipher*>(classic.get());
      if (a) {
        Bytes out(n);
        auto r = shadowaead::Unpack(out, pkt, *a->cipher);
        if (!r) continue;
        plain.assign(r->begin(), r->end());
      } else if (st) {
        auto r = shadowstream::UnpackInplace(pkt, *st->cipher);
        if (!r) continue;
        plain.assign(r->begin(), r->end());
      } else {
        plain.assign(pkt.begin(), pkt.end());
      }
      key = from.address().to_string() + ":" + std::to_string(from.port());
    } else if (spec.aes) {
      size_t eih = keys.size() - 1;
      if (n < 16 + 16 * eih + 16) continue;
      auto hb = *crypto::AESBlock::New(keys[0]);
      uint8_t header[16];
      hb.Decrypt(header, pkt.data());
      if (eih) {
        uint8_t id[16];
        hb.Decrypt(id, pkt.data() + 16);
        auto want = ss22::PskHash(UserKey());
        for (int i = 0; i < 16; ++i) id[i] ^= header[i];
        if (std::memcmp(id, want.data(), 16) != 0) continue;
      }
      csid.assign(header, header + 8);
      cpid = GetU64(header + 8);
      auto sub = ss22::SessionSubkey(UserKey(), csid);
      auto aead = *ss22::StreamAEAD(spec, sub);
      auto body = pkt.subspan(16 + 16 * eih);
      plain.resize(body.size() - 16);
      if (!aead->Open(plain.data(), std::span(header + 4, 12), body)) continue;
    } else {
      if (n < 24 + 16 + 16) continue;
      auto aead = *ss22::PacketAEAD(spec, UserKey());
      plain.resize(n - 24 - 16);
      if (!aead->Open(plain.data(), pkt.first(24), pkt.subspan(24))) continue;
      csid.assign(plain.begin(), plain.begin() + 8);
      cpid = GetU64(plain.data() + 8);
      plain.erase(plain.begin(), plain.begin() + 16);
    }
    size_t off = 0;
    if (v22) {
      if (plain.size() < 11 || plain[0] != ss22::kHeaderTypeClient) continue;
      if (!ss22::TimeOK(GetU64(&plain[1]), nullptr)) continue;
      size_t p = size_t(plain[9]) << 8 | plain[10];
      off = 11 + p;
      if (off > plain.size()) continue;
      key = std::string(csid.begin(), csid.end());
    }
    auto a = shadowsocks::DecodeAddr(std::span(plain).subspan(off));
    if (!a) continue;
    auto& s = sessions[key];
    if (!s) {
      s = std::make_shared<UdpSession>();
      s->out = std::make_shared<asio::ip::udp::socket>(ex, asio::ip::udp::v4());
      s->client_sid = csid;
      if (v22) {
        do {
          s->server_sid.assign(8, 0);
          crypto::RandomBytes(s->server_sid);
        } while (s->server_sid == csid);
        auto sub = ss22::SessionSubkey(UserKey(), s->server_sid);
        s->reply_aead =
            spec.aes ? *ss22::StreamAEAD(spec, sub) : *ss22::PacketAEAD(spec, UserKey());
      }
      asio::co_spawn(
          ex,
          [s, &sock]() -> asio::awaitable<void> {
            Bytes b(65536);
            asio::ip::udp::endpoint src;
            for (;;) {
              auto [ec, m] = co_await s->out->async_receive_from(
                  asio::buffer(b), src, asio::as_tuple(asio::use_awaitable));
              if (ec) co_return;
              auto addr = shadowsocks::EncodeAddr(net::Socksaddr::FromAddrPort(
                  {*netip::Addr::Parse(src.address().to_string()), src.port()}));
              Bytes body;
              Bytes out(65536 + 128);
              if (!classic) {
                body.push_back(ss22::kHeaderTypeServer);
                PutU64(body, Now());
                body.insert(body.end(), s->client_sid.begin(), s->client_sid.end());
                PutU16(body, 0);
              }
              body.insert(body.end(), addr->begin(), addr->end());
              body.insert(body.end(), b.begin(), b.begin() + m);
              std::span<const uint8_t> wire;
              Bytes w;
              if (classic) {
                auto* a = dynamic_cast<const core::AeadCipher*>(classic.get());
                auto* st = dynamic_cast<const core::StreamCipher*>(classic.get());
                if (a) {
                  wire = *shadowaead::Pack(out, body, *a->cipher);
                } else if (st) {
                  wire = *shadowstream::Pack(out, body, *st->cipher);
                } else {
                  wire = body;
                }
              } else {
                Bytes header = s->server_sid;
                PutU64(header, s->server_pid++);
                if (spec.aes) {
                  w.resize(16);
                  crypto::AESBlock::New(UserKey())->Encrypt(w.data(), header.data());
                  w.resize(16 + body.size() + 16);
                  s->reply_aead->Seal(w.data() + 16, std::span(header).subspan(4, 12), body);
                } else {
                  Bytes pl = header;
                  pl.insert(pl.end(), body.begin(), body.end());
                  w.resize(24 + pl.size() + 16);
                  crypto::RandomBytes(std::span(w).first(24));
                  s->reply_aead->Seal(w.data() + 24, std::span(w).first(24), pl);
                }
                wire = w;
              }
              co_await sock.async_send_to(asio::buffer(wire.data(), wire.size()), s->client,
                                          asio::as_tuple(asio::use_awaitable));
            }
          },
          asio::detached);
    }
    if (v22) {
      if (!s->window.Check(cpid)) continue;
      s->window.Update(cpid);
    }
    s->client = from;
    auto dst = a->first;
    auto payload = std::span(plain).subspan(off + a->second);
    if (!dst.IsIP()) continue;
    asio::ip::udp::endpoint to(asio::ip::make_address(dst.addr.String()), dst.port);
    co_await s->out->async_send_to(asio::buffer(payload.data(), payload.size()), to,
                                   asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Accept(asio::ip::tcp::acceptor& acc) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    if (classic) {
      asio::co_spawn(acc.get_executor(), ClassicConn(std::move(s)), asio::detached);
    } else {
      asio::co_spawn(acc.get_executor(), Conn2022(std::move(s)), asio::detached);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "-s")
      cfg.host = next();
    else if (a == "-p")
      cfg.port = uint16_t(std::stoi(next()));
    else if (a == "-m")
      cfg.method = next();
    else if (a == "-k")
      cfg.password = next();
    else if (a == "-u")
      cfg.udp = true;
    else {
      std::fprintf(stderr, "usage: ss-test-server -s ADDR -p PORT -m METHOD -k PASSWORD [-u]\n");
      return 2;
    }
  }
  if (auto s = ss22::Lookup(cfg.method)) {
    spec = *s;
    auto k = ss22::ParseKeys(cfg.password, spec);
    if (!k) {
      std::fprintf(stderr, "ss-test-server: %s\n", k.error().Message().c_str());
      return 1;
    }
    keys = std::move(*k);
    if (keys.size() > 2) {
      std::fprintf(stderr, "ss-test-server: at most one identity key\n");
      return 1;
    }
  } else {
    auto c = core::IsMethodAEAD(cfg.method)
                 ? core::PickMethodAEAD(cfg.method, cfg.password)
                 : core::PickCipher(cfg.method == "none" ? "dummy" : cfg.method, {}, cfg.password);
    if (!c) {
      std::fprintf(stderr, "ss-test-server: %s\n", c.error().Message().c_str());
      return 1;
    }
    classic = *c;
  }
  asio::io_context io;
  // UDP first: a client that sees the TCP port open may send datagrams at once.
  std::optional<asio::ip::udp::socket> udp;
  if (cfg.udp) {
    udp.emplace(io, asio::ip::udp::endpoint(asio::ip::make_address(cfg.host), cfg.port));
    asio::co_spawn(io, UdpServer(*udp), asio::detached);
  }
  asio::ip::tcp::endpoint ep(asio::ip::make_address(cfg.host), cfg.port);
  asio::ip::tcp::acceptor acc(io, ep);
  asio::co_spawn(io, Accept(acc), asio::detached);
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();
}
