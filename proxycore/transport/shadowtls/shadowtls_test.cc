#include "proxycore/transport/shadowtls/shadowtls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>

#include "proxycore/common/net/testing.h"
#include "proxycore/component/ca/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/shadowtls/server.h"
#include "proxycore/transport/shadowtls/testing.h"
#include "tests/interop/netconn/process.h"
#include "tests/testing/require.h"

namespace quarl::shadowtls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using internal::Bytes;
using internal::RunningMAC;
using net::testing::RunCo;
using shadowaead::testing::MemConn;

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
Bytes B(std::string_view s) { return {s.begin(), s.end()}; }

const Bytes kPassword = B("shadow-pw");

// The options of a dial to "localhost" with the password "pw".
ShadowTLSOption Opt(int64_t version, std::string fingerprint = "",
                    std::vector<std::string> alpn = kDefaultALPN) {
  ShadowTLSOption o;
  o.Password = "pw";
  o.Host = "localhost";
  o.ClientFingerprint = std::move(fingerprint);
  o.SkipCertVerify = true;
  o.Version = version;
  o.ALPN = std::move(alpn);
  return o;
}
Bytes ServerRandom() {
  Bytes r(32);
  for (int i = 0; i < 32; ++i) r[i] = static_cast<uint8_t>(i);
  return r;
}

// Vectors worked out by hand from the wire format (HMAC-SHA1 keyed with the
// password, 4-byte tags, tags chained into the running MAC).
TEST(ShadowTLSVectors, Tags) {
  // A minimal ClientHello with 0xff in the tag bytes: they count as zero.
  Bytes hello = Hex(
      "0100004b0303111111111111111111111111111111111111111111111111111111111111111120aaaaaaaaaaaa"
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaffffffff0002130101000000");
  auto tag = internal::ClientHelloTag(kPassword, hello);
  ASSERT_TRUE(tag);
  EXPECT_EQ(Bytes(tag->begin(), tag->end()), Hex("213b58d5"));
  EXPECT_FALSE(internal::CheckClientHello(kPassword, hello));
  std::copy(tag->begin(), tag->end(), hello.begin() + 39 + 28);
  EXPECT_TRUE(internal::CheckClientHello(kPassword, hello));
  EXPECT_FALSE(internal::CheckClientHello(B("other"), hello));
  // Any byte outside the tag changes it (first, random, session id, last).
  for (size_t at : {size_t{0} + 6, size_t{39}, size_t{39 + 27}, hello.size() - 1}) {
    Bytes bad = hello;
    bad[at] ^= 1;
    EXPECT_FALSE(internal::CheckClientHello(kPassword, bad)) << at;
  }
  Bytes short_id = hello;
  short_id[38] = 16;
  EXPECT_FALSE(internal::ClientHelloTag(kPassword, short_id));

  Bytes sr = ServerRandom();
  EXPECT_EQ(internal::MaskKey(kPassword, sr),
            Hex("d32fd59c04eff5ce01e5ac5ef769acc2af730d8f159f0a76eb86c8ef5f6e92d2"));
  Bytes payload = B("handshake");
  internal::XorMask(payload, internal::MaskKey(kPassword, sr));
  EXPECT_EQ(payload, Hex("bb4ebbf8778794a564"));
  RunningMAC h_sr(kPassword, sr);
  auto t = h_sr.Peek(payload);
  EXPECT_EQ(Bytes(t.begin(), t.end()), Hex("18e0da4c"));

  Bytes c = sr;
  c.push_back('C');
  RunningMAC h_c(kPassword, c);
  Bytes recs = internal::SealRecords(h_c, B("hello"));
  auto more = internal::SealRecords(h_c, B("world"));
  recs.insert(recs.end(), more.begin(), more.end());
  EXPECT_EQ(recs, Hex("170303000936fa1570" "68656c6c6f" "1703030009c6f2370a" "776f726c64"));
}

// Builds what the server sends for a decoy handshake: ServerHello, CCS and
// ApplicationData records masked and tagged.
struct Flight {
  Bytes original, rewritten;
};
Flight DecoyFlight(const Bytes& password, const Bytes& sr, std::vector<Bytes> app) {
  Flight f;
  Bytes sh = {0x02, 0x00, 0x00, 0x26, 0x03, 0x03};
  sh.insert(sh.end(), sr.begin(), sr.end());
  internal::Record hello{internal::kHandshake, sh}, ccs{internal::kChangeCipherSpec, {1}};
  for (auto* r : {&hello, &ccs}) {
    auto e = r->Encode();
    f.original.insert(f.original.end(), e.begin(), e.end());
    f.rewritten.insert(f.rewritten.end(), e.begin(), e.end());
  }
  RunningMAC h_sr(password, sr);
  auto mask = internal::MaskKey(password, sr);
  for (auto& a : app) {
    auto e = internal::Record{internal::kApplicationData, a}.Encode();
    f.original.insert(f.original.end(), e.begin(), e.end());
    internal::XorMask(a, mask);
    h_sr.Update(a);
    auto tag = h_sr.Peek();
    a.insert(a.begin(), tag.begin(), tag.end());
    e = internal::Record{internal::kApplicationData, a}.Encode();
    f.rewritten.insert(f.rewritten.end(), e.begin(), e.end());
  }
  return f;
}

Bytes ReadAll(asio::io_context& io, net::ConnPtr c, size_t bufsize) {
  return RunCo(io, [&]() -> asio::awaitable<Bytes> {
    Bytes out, buf(bufsize);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) co_return out;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
  }());
}

TEST(ShadowTLSHandshakeConn, UndoesTheServerRewrite) {
  asio::io_context io;
  Bytes sr = ServerRandom();
  auto f = DecoyFlight(kPassword, sr, {B("encrypted extensions"), B("certificate"), B("fin")});
  EXPECT_EQ(f.rewritten.size(), f.original.size() + 3 * 4);
  for (size_t limit : {size_t{1}, size_t{7}, SIZE_MAX}) {
    auto m = std::make_shared<MemConn>(io.get_executor());
    m->input = f.rewritten;
    m->read_limit = limit;
    auto hs = std::make_shared<internal::HandshakeConn>(m, kPassword);
    EXPECT_EQ(ReadAll(io, hs, limit == 7 ? 5 : 4096), f.original);
    EXPECT_FALSE(hs->Hijacked());
    EXPECT_EQ(hs->Authenticated(), 3);
    EXPECT_EQ(hs->ServerRandom(), sr);
  }
}

TEST(ShadowTLSHandshakeConn, Hijack) {
  asio::io_context io;
  Bytes sr = ServerRandom();
  struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"untagged", DecoyFlight(kPassword, sr, {B("x")}).original},
      {"other password", DecoyFlight(B("nope"), sr, {B("abcdef")}).rewritten},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<MemConn>(io.get_executor());
    m->input = c.input;
    auto hs = std::make_shared<internal::HandshakeConn>(m, kPassword);
    EXPECT_EQ(ReadAll(io, hs, 4096), c.input);
    EXPECT_TRUE(hs->Hijacked());
  }
  // A HelloRetryRequest's random is never taken as the server random.
  auto m = std::make_shared<MemConn>(io.get_executor());
  Bytes hrr(internal::kHelloRetryRandom.begin(), internal::kHelloRetryRandom.end());
  m->input = DecoyFlight(kPassword, hrr, {}).original;
  auto more = DecoyFlight(kPassword, sr, {B("ee")}).rewritten;
  m->input.insert(m->input.end(), more.begin(), more.end());
  auto hs = std::make_shared<internal::HandshakeConn>(m, kPassword);
  ReadAll(io, hs, 4096);
  EXPECT_EQ(hs->ServerRandom(), sr);
  EXPECT_FALSE(hs->Hijacked());
}

// Server-to-client data records: the good stream and every tampering.
TEST(ShadowTLSDataConn, ServerRecords) {
  asio::io_context io;
  Bytes sr = ServerRandom();
  auto seal = [&](const Bytes& random, char dir, std::vector<std::string> parts) {
    Bytes init = random;
    init.push_back(static_cast<uint8_t>(dir));
    RunningMAC mac(kPassword, init);
    std::vector<Bytes> recs;
    for (auto& p : parts) recs.push_back(internal::SealRecords(mac, B(p)));
    return recs;
  };
  auto join = [](std::vector<Bytes> rs) {
    Bytes out;
    for (auto& r : rs) out.insert(out.end(), r.begin(), r.end());
    return out;
  };
  auto good = seal(sr, 'S', {"one", "two", "three"});
  Bytes flipped = join(good);
  flipped[10] ^= 0x40;  // inside "one"
  Bytes swapped = join({good[1], good[0], good[2]});
  // The bodies of the first two records in one record; the first record's
  // body cut in two records.
  auto body = [](const Bytes& rec) { return Bytes(rec.begin() + 5, rec.end()); };
  Bytes both = body(good[0]);
  both.insert(both.end(), good[1].begin() + 5, good[1].end());
  Bytes merged = join({internal::Record{internal::kApplicationData, both}.Encode(), good[2]});
  Bytes first = body(good[0]);
  Bytes split = join({internal::Record{internal::kApplicationData, Bytes(first.begin(), first.end() - 1)}.Encode(),
                      internal::Record{internal::kApplicationData, Bytes(first.end() - 1, first.end())}.Encode()});
  Bytes reflected = join(seal(sr, 'C', {"one"}));
  Bytes other_random = sr;
  other_random[0] ^= 1;
  Bytes replayed = join(seal(other_random, 'S', {"one"}));
  // Leftover decoy records (H_SR) before the first data record are dropped,
  // but not after it.
  auto leftover = DecoyFlight(kPassword, sr, {B("ticket1"), B("ticket2")});
  Bytes leftovers(leftover.rewritten.begin() + 43 + 6, leftover.rewritten.end());

  struct Case {
    const char* name;
    Bytes input;
    std::string want;  // delivered before the end
    bool ok;           // ends cleanly (EOF) rather than with bad_record_mac
  } cases[] = {
      {"good", join(good), "onetwothree", true},
      {"flipped", flipped, "", false},
      {"swapped", swapped, "", false},
      {"merged", merged, "", false},
      {"split", join({split, good[1]}), "", false},
      {"reflected", reflected, "", false},
      {"replayed", replayed, "", false},
      {"leftover first", join({leftovers, good[0], good[1]}), "onetwo", true},
      {"leftover after data", join({good[0], leftovers}), "one", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<MemConn>(io.get_executor());
    m->input = c.input;
    m->read_limit = 5;
    auto conn = std::make_shared<internal::DataConn>(m, kPassword, sr,
                                                     std::make_unique<RunningMAC>(kPassword, sr),
                                                     Bytes{});
    std::string got;
    auto end = RunCo(io, [&]() -> asio::awaitable<Result<void>> {
      Bytes buf(3);
      for (;;) {
        auto n = co_await conn->Read(buf);
        if (!n) co_return Unexpected(n.error());
        got.append(buf.begin(), buf.begin() + static_cast<long>(*n));
      }
    }());
    EXPECT_EQ(got, c.want);
    ASSERT_FALSE(end);
    if (c.ok) {
      EXPECT_TRUE(end.error().Is(ErrEOF)) << end.error().Message();
      EXPECT_TRUE(m->writes.empty());
    } else {
      EXPECT_EQ(end.error().Message(), "shadowtls: bad record mac from the server");
      ASSERT_EQ(m->writes.size(), 1u);
      EXPECT_EQ(m->writes[0], Bytes(internal::kBadRecordMACAlert.begin(),
                                    internal::kBadRecordMACAlert.end()));
    }
  }
}

TEST(ShadowTLSDataConn, LargeWritesStayWithinRecordLimit) {
  asio::io_context io;
  auto m = std::make_shared<MemConn>(io.get_executor());
  Bytes sr = ServerRandom();
  internal::DataConn conn(m, kPassword, sr, nullptr, {});
  Bytes big(40000, 'x');
  ASSERT_EQ(RunCo(io, conn.Write(big)).value(), big.size());
  // The server side reads it back with its own MAC.
  Bytes c = sr;
  c.push_back('C');
  RunningMAC h_c(kPassword, c);
  Bytes wire = m->Written(), got;
  while (!wire.empty()) {
    ASSERT_GE(wire.size(), 5u);
    size_t len = static_cast<size_t>(wire[3]) << 8 | wire[4];
    ASSERT_LE(len, 16384u);
    Bytes body(wire.begin() + 5, wire.begin() + 5 + static_cast<long>(len));
    ASSERT_TRUE(internal::OpenRecord(h_c, body));
    got.insert(got.end(), body.begin() + 4, body.end());
    wire.erase(wire.begin(), wire.begin() + 5 + static_cast<long>(len));
  }
  EXPECT_EQ(got, big);
}

// Version 2: the handshake records reach the TLS client unchanged, however
// they are cut, and the proof is HMAC-SHA1(password, those records)[:8].
TEST(ShadowTLSV2, HandshakeProofAndFraming) {
  asio::io_context io;
  Bytes flight = Hex(
      "160303000c7365727665722068656c6c6f" "14030300010117030300"
      "12656e637279707465642066696e6973686564");
  for (size_t limit : {size_t{1}, size_t{6}, SIZE_MAX}) {
    SCOPED_TRACE(limit);
    auto m = std::make_shared<MemConn>(io.get_executor());
    m->input = flight;
    m->read_limit = limit;
    internal::HandshakeConn hs(m, kPassword, 2);
    auto before = hs.HandshakeTag();
    EXPECT_EQ(Bytes(before.begin(), before.end()), Hex("e51e2c654d4d1220"));
    EXPECT_EQ(ReadAll(io, std::shared_ptr<net::Conn>(&hs, [](net::Conn*) {}), 7), flight);
    auto tag = hs.HandshakeTag();
    EXPECT_EQ(Bytes(tag.begin(), tag.end()), Hex("b6e4923917187d28"));
    EXPECT_FALSE(hs.Hijacked());
  }

  // The proof leads the first record only; records stay within 16384 bytes.
  internal::Tag8 proof = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  Bytes wire = internal::FrameV2(data, &proof);
  ASSERT_EQ(wire.size(), data.size() + 8 + 2 * 5);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 13), Hex("1703034000" "0102030405060708"));
  EXPECT_EQ(Bytes(wire.begin() + 5 + 16384, wire.begin() + 5 + 16384 + 5), Hex("1703030e28"));
  Bytes back(wire.begin() + 13, wire.begin() + 5 + 16384);
  back.insert(back.end(), wire.begin() + 5 + 16384 + 5, wire.end());
  EXPECT_EQ(back, data);
  EXPECT_EQ(internal::FrameV2(B("ab")), Hex("17030300026162"));
}

// Echoes every connection and counts them.
class Echo {
 public:
  explicit Echo(asio::io_context& io)
      : port_(net::testing::FreeLoopbackPort()),
        acc_(io, {asio::ip::make_address("127.0.0.1"), port_}) {
    asio::co_spawn(io, Accept(), asio::detached);
  }
  uint16_t port() const { return port_; }
  int accepts = 0;

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepts;
      asio::co_spawn(acc_.get_executor(), Run(net::NewTCPConn(std::move(s))), asio::detached);
    }
  }
  static asio::awaitable<void> Run(net::ConnPtr c) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n || !co_await c->Write(std::span(buf).first(*n))) break;
    }
    (void)c->Close();
  }
  uint16_t port_;
  asio::ip::tcp::acceptor acc_;
};

// The client against the test server in front of `openssl s_server`.
struct RoundTrip : ::testing::Test {
  asio::io_context io;
  std::filesystem::path dir;
  std::string openssl = interop::FindBinary("openssl");

  void SetUp() override {
    if (openssl.empty()) QUARL_SKIP_OR_FAIL() << "openssl is not installed";
    char tmpl[] = "/tmp/shadowtls-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto chain = ca::testing::MakeChain();
    std::ofstream(dir / "cert.pem") << chain.leaf.CertPEM() << chain.inter.CertPEM();
    std::ofstream(dir / "key.pem") << chain.leaf.KeyPEM();
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::unique_ptr<interop::Process> Decoy(uint16_t port, std::vector<std::string> args) {
    std::vector<std::string> argv = {openssl,         "s_server", "-accept", std::to_string(port),
                                     "-cert",         (dir / "cert.pem").string(),
                                     "-key",          (dir / "key.pem").string(),
                                     "-quiet",        "-www"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<interop::Process>(argv, (dir / "server.log").string());
    int fd = interop::ConnectLoopback(port, 10s);
    if (fd >= 0) ::close(fd);
    return p;
  }

  // Dials through ShadowTLS and echoes `size` bytes.
  Result<Bytes> Talk(uint16_t port, ShadowTLSOption opt, size_t size) {
    return RunCo(
        io,
        [&]() -> asio::awaitable<Result<Bytes>> {
          auto tcp = co_await testing::DialLoopback(port);
          if (!tcp) co_return Unexpected(Error("dial failed"));
          auto c = co_await NewShadowTLS(Background(), *tcp, opt);
          if (!c) co_return Unexpected(c.error());
          Bytes out(size);
          for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 251);
          if (auto w = co_await (*c)->Write(out); !w) co_return Unexpected(w.error());
          Bytes got, buf(8192);
          while (got.size() < size) {
            auto n = co_await (*c)->Read(buf);
            if (!n) co_return Unexpected(n.error());
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
          }
          (void)(*c)->Close();
          if (got != out) co_return Unexpected(Error("echo differs"));
          co_return got;
        }(),
        30s);
  }
};

TEST_F(RoundTrip, Versions) {
  struct Case {
    const char* name;
    int version;
    std::vector<std::string> decoy;
    const char* fingerprint;
    std::chrono::milliseconds switch_delay{0};
  } cases[] = {
      {"v3 tls1.3 chrome", 3, {"-tls1_3"}, "chrome"},
      {"v3 tls1.3 plain", 3, {"-tls1_3"}, ""},
      // The second hello after a HelloRetryRequest keeps the tagged id.
      {"v3 tls1.3 retry", 3, {"-tls1_3", "-groups", "P-256"}, "chrome"},
      {"v3 tls1.2 firefox", 3, {"-tls1_2"}, "firefox"},
      {"v2 tls1.3 chrome", 2, {"-tls1_3"}, "chrome"},
      {"v2 tls1.3 retry", 2, {"-tls1_3", "-groups", "P-256"}, "firefox"},
      {"v2 tls1.2 plain", 2, {"-tls1_2"}, ""},
      // The decoy's session tickets reach the client before the data.
      {"v2 tls1.3 late tickets", 2, {"-tls1_3"}, "chrome", 300ms},
      {"v1 tls1.2", 1, {"-tls1_2"}, "chrome"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t decoy_port = net::testing::FreeLoopbackPort();
    auto decoy = Decoy(decoy_port, c.decoy);
    Echo echo(io);
    testing::Server srv(io, decoy_port, echo.port(), "pw", c.version, 0, c.switch_delay);
    auto r = Talk(srv.port(), Opt(c.version, c.fingerprint), 300000);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(srv.stats().switched.load(), 1);
    EXPECT_EQ(srv.stats().probes.load(), 0);
    EXPECT_EQ(srv.stats().bad_records.load(), 0);
    if (c.switch_delay.count() > 0) {
      EXPECT_GE(srv.stats().leftovers.load(), 1);
    }
  }
}

// A wrong password makes the server a plain relay to the decoy: the client
// sees untagged records and sends no proxy data.
TEST_F(RoundTrip, WrongPasswordIsHijack) {
  uint16_t decoy_port = net::testing::FreeLoopbackPort();
  auto decoy = Decoy(decoy_port, {"-tls1_3"});
  Echo echo(io);
  testing::Server srv(io, decoy_port, echo.port(), "right", 3);
  auto opt = Opt(3);
  opt.Password = "wrong";
  auto r = Talk(srv.port(), opt, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "shadow-tls: traffic hijacked or TLS1.3 is not supported");
  EXPECT_EQ(srv.stats().probes.load(), 1);
  EXPECT_EQ(srv.stats().switched.load(), 0);
  EXPECT_EQ(echo.accepts, 0);
}

// Version 2 cannot tell: its data goes to the decoy, which ends the
// connection, and nothing reaches the data server.
TEST_F(RoundTrip, WrongPasswordV2NeverReachesTheDataServer) {
  uint16_t decoy_port = net::testing::FreeLoopbackPort();
  auto decoy = Decoy(decoy_port, {"-tls1_3"});
  Echo echo(io);
  testing::Server srv(io, decoy_port, echo.port(), "right", 2);
  auto opt = Opt(2, "chrome");
  opt.Password = "wrong";
  EXPECT_FALSE(Talk(srv.port(), opt, 10));
  io.restart();
  io.run_for(200ms);
  EXPECT_EQ(srv.stats().probes.load(), 1);
  EXPECT_EQ(srv.stats().switched.load(), 0);
  EXPECT_EQ(echo.accepts, 0);
}

// The decoy handshake runs under the dial's context: a server that accepts
// and never answers holds the dial only until the context ends.
TEST(ShadowTLS, HandshakeEndsWithTheContext) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(io);
  acc.async_accept(held, [](boost::system::error_code) {});
  for (int version : {1, 2, 3}) {
    auto [ctx, cancel] = Context::WithDeadline(Background(), Context::Clock::now() + 200ms);
    auto r = RunCo(io, [&]() -> asio::awaitable<Result<net::ConnPtr>> {
      auto tcp = co_await testing::DialLoopback(acc.local_endpoint().port());
      if (!tcp) co_return Unexpected(Error("dial failed"));
      co_return co_await NewShadowTLS(ctx, *tcp, Opt(version));
    }(), 5s);
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrContextDeadline)) << r.error().Message();
  }
}

// The extensions of the ClientHello in a record, by type.
std::map<uint16_t, Bytes> HelloExtensions(const Bytes& rec) {
  std::map<uint16_t, Bytes> out;
  size_t p = 5 + 4 + 2 + 32;
  auto u16 = [&](size_t at) { return static_cast<size_t>(rec.at(at) << 8 | rec.at(at + 1)); };
  p += 1 + rec.at(p);
  p += 2 + u16(p);
  p += 1 + rec.at(p);
  size_t end = p + 2 + u16(p);
  for (p += 2; p + 4 <= end; p += 4 + u16(p + 2)) {
    out[static_cast<uint16_t>(u16(p))] = Bytes(rec.begin() + static_cast<long>(p + 4),
                                               rec.begin() + static_cast<long>(p + 4 + u16(p + 2)));
  }
  return out;
}

// The first hello each setting sends: the tag the server checks, the TLS
// versions offered, the ALPN list and the Chrome generation (its ALPS
// extension: 0x44cd from Chrome 133, 0x4469 before).
TEST(ShadowTLS, ClientHello) {
  asio::io_context io;
  const Bytes h2_and_http11 = {0x00, 0x0c, 0x02, 'h', '2', 0x08, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  const Bytes http11 = {0x00, 0x09, 0x08, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  const Bytes h2 = {0x00, 0x03, 0x02, 'h', '2'};
  struct Case {
    const char* name;
    int version;
    const char* fingerprint;
    std::vector<std::string> alpn;
    bool tls13;
    Bytes want_alpn;
    uint16_t alps;  // 0: none
  } cases[] = {
      {"v1 ignores the fingerprint", 1, "chrome", kDefaultALPN, false, h2_and_http11, 0},
      {"v1 configured alpn", 1, "", {"http/1.1"}, false, http11, 0},
      {"v3 chrome is Chrome 133", 3, "chrome", kDefaultALPN, true, h2_and_http11, 0x44cd},
      {"v2 chrome is Chrome 120", 2, "chrome", kDefaultALPN, true, h2_and_http11, 0x4469},
      {"v2 other fingerprints stay", 2, "firefox", kDefaultALPN, true, h2_and_http11, 0},
      {"v3 chrome websocket alpn", 3, "chrome", kWebsocketALPN, true, http11, 0x44cd},
      {"v2 chrome websocket alpn", 2, "chrome", kWebsocketALPN, true, http11, 0x4469},
      {"v3 unknown fingerprint", 3, "no-such-browser", kDefaultALPN, true, h2_and_http11, 0},
      {"v3 plain hello configured alpn", 3, "", {"h2"}, true, h2, 0},
      {"v2 plain hello configured alpn", 2, "", {"http/1.1"}, true, http11, 0},
      {"v3 fingerprint configured alpn", 3, "safari", {"h2"}, true, h2, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<MemConn>(io.get_executor());
    auto opt = Opt(c.version, c.fingerprint, c.alpn);
    opt.Host = "example.com";
    EXPECT_FALSE(RunCo(io, NewShadowTLS(Background(), m, opt)));
    ASSERT_FALSE(m->writes.empty());
    Bytes rec = m->writes[0];
    ASSERT_GT(rec.size(), 5u);
    Bytes hello(rec.begin() + 5, rec.end());
    if (c.version == 3) {
      EXPECT_TRUE(internal::CheckClientHello(B("pw"), hello));
      EXPECT_FALSE(internal::CheckClientHello(B("pW"), hello));
    }
    auto ext = HelloExtensions(rec);
    EXPECT_EQ(ext.count(0x002b), c.tls13 ? 1u : 0u);
    EXPECT_EQ(ext[0x0010], c.want_alpn);
    EXPECT_EQ(ext.count(0x44cd), c.alps == 0x44cd ? 1u : 0u);
    EXPECT_EQ(ext.count(0x4469), c.alps == 0x4469 ? 1u : 0u);
  }
}

TEST(ShadowTLS, RefusedVersions) {
  asio::io_context io;
  for (int v : {0, 4, -1}) {
    auto m = std::make_shared<MemConn>(io.get_executor());
    auto r = RunCo(io, NewShadowTLS(Background(), m, Opt(v)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "shadow-tls: unknown version " + std::to_string(v));
    EXPECT_TRUE(m->writes.empty());
  }
}


// ---- the server ----

// Our server on a loopback port: its handshake servers are dialled
// directly, each dial noted; the inner streams of proven clients are echoed.
class OurServer {
 public:
  OurServer(asio::io_context& io, ServerOptions o)
      : acc_(io, {asio::ip::make_address("127.0.0.1"), 0}), st_(std::make_shared<State>()) {
    auto s = Server::New(std::move(o));
    if (!s) throw std::runtime_error(s.error().Message());
    server_ = *s;
    asio::co_spawn(io, Accept(), asio::detached);
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }
  int inner() const { return st_->inner; }
  const std::string& user() const { return st_->user; }
  const std::vector<std::string>& dialled() const { return st_->dialled; }

  struct State {
    int inner = 0;
    std::string user;
    std::vector<std::string> dialled;
  };
  // Dials `fixed` (or the port of the address asked), noting the address.
  static HandshakeDialFunc Dial(std::shared_ptr<State> st, uint16_t fixed) {
    return [st, fixed](const std::string& address) -> asio::awaitable<Result<net::ConnPtr>> {
      st->dialled.push_back(address);
      uint16_t port = fixed ? fixed : uint16_t(std::stoi(address.substr(address.rfind(':') + 1)));
      auto c = co_await testing::DialLoopback(port);
      if (!c) co_return Unexpected(Error("dial failed"));
      co_return *c;
    };
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acc_.get_executor(), ServeOne(server_, net::NewTCPConn(std::move(s)), st_),
                     asio::detached);
    }
  }
  // Holds the server for as long as the connection is served.
  static asio::awaitable<void> ServeOne(std::shared_ptr<Server> server, net::ConnPtr c,
                                        std::shared_ptr<State> st) {
    InnerHandler echo = [st](net::ConnPtr c, std::string user) -> asio::awaitable<void> {
      ++st->inner;
      st->user = user;
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n || !co_await c->Write(std::span(buf).first(*n))) break;
      }
      (void)c->Close();
    };
    co_await server->Serve(std::move(c), echo);
  }
  asio::ip::tcp::acceptor acc_;
  std::shared_ptr<State> st_;
  std::shared_ptr<Server> server_;
};

ServerOptions ServerOpt(int64_t version, uint16_t decoy_port) {
  ServerOptions o;
  o.Version = version;
  o.Password = "pw";
  o.Users = {{"alice", "other"}, {"bob", "pw"}};
  o.Handshake = HandshakeServer{"127.0.0.1:" + std::to_string(decoy_port),
                                OurServer::Dial(std::make_shared<OurServer::State>(), decoy_port)};
  o.HandshakeTimeout = 2s;
  return o;
}

// Our client through our server, every version against the decoys it
// takes; the version 3 user is the one whose password tagged the hello.
TEST_F(RoundTrip, OurServer) {
  struct Case {
    const char* name;
    int version;
    std::vector<std::string> decoy;
    const char* fingerprint;
  } cases[] = {
      {"v3 tls1.3", 3, {"-tls1_3"}, "chrome"},
      {"v3 tls1.3 retry", 3, {"-tls1_3", "-groups", "P-256"}, "chrome"},
      {"v3 tls1.2", 3, {"-tls1_2"}, "firefox"},
      {"v2 tls1.3", 2, {"-tls1_3"}, "chrome"},
      {"v2 tls1.2", 2, {"-tls1_2"}, ""},
      {"v1 tls1.2", 1, {"-tls1_2"}, "chrome"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t decoy_port = net::testing::FreeLoopbackPort();
    auto decoy = Decoy(decoy_port, c.decoy);
    OurServer srv(io, ServerOpt(c.version, decoy_port));
    auto r = Talk(srv.port(), Opt(c.version, c.fingerprint), 300000);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(srv.inner(), 1);
    EXPECT_EQ(srv.user(), c.version == 3 ? "bob" : "");
  }
}

// Strangers and wrong passwords meet the decoy and never the inner
// handler; strict mode leaves a TLS 1.2 decoy's connections a plain relay.
TEST_F(RoundTrip, OurServerRelaysTheOthers) {
  struct Case {
    const char* name;
    const char* password;
    std::vector<std::string> decoy;
    bool strict;
    const char* error;  // nullptr: any failure
  } cases[] = {
      {"wrong password", "nope", {"-tls1_3"}, false,
       "shadow-tls: traffic hijacked or TLS1.3 is not supported"},
      // The client cannot tell in TLS 1.2; its data meets the decoy.
      {"strict, tls1.2 decoy", "pw", {"-tls1_2"}, true, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t decoy_port = net::testing::FreeLoopbackPort();
    auto decoy = Decoy(decoy_port, c.decoy);
    auto o = ServerOpt(3, decoy_port);
    o.StrictMode = c.strict;
    OurServer srv(io, std::move(o));
    auto opt = Opt(3, "firefox");
    opt.Password = c.password;
    auto r = Talk(srv.port(), opt, 10);
    ASSERT_FALSE(r);
    if (c.error) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
    EXPECT_EQ(srv.inner(), 0);
  }
  // A plain TLS client gets the decoy's own answer through the relay.
  uint16_t decoy_port = net::testing::FreeLoopbackPort();
  auto decoy = Decoy(decoy_port, {"-tls1_3"});
  OurServer srv(io, ServerOpt(3, decoy_port));
  std::string cmd = "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 10 " + openssl +
                    " s_client -connect 127.0.0.1:" + std::to_string(srv.port()) +
                    " -servername localhost -quiet 2>/dev/null";
  auto fut = std::async(std::launch::async, [cmd] {
    std::string got;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return got;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) got.append(buf, n);
    ::pclose(p);
    return got;
  });
  io.restart();
  while (fut.wait_for(0s) != std::future_status::ready) io.run_for(10ms);
  auto out = fut.get();
  EXPECT_NE(out.find("HTTP/1.0 200"), std::string::npos) << out;
  EXPECT_EQ(srv.inner(), 0);
}

// The handshake server follows the server name: the per-name table first,
// then the wildcard (for proven clients only in "authed"), then the
// default one.
TEST_F(RoundTrip, OurServerPicksTheHandshakeServer) {
  uint16_t decoy_port = net::testing::FreeLoopbackPort();
  auto decoy = Decoy(decoy_port, {"-tls1_3"});
  struct Case {
    const char* name;
    bool per_name;
    WildcardSNI wildcard;
    const char* password;
    const char* want;
  } cases[] = {
      {"per name", true, WildcardSNI::kAll, "pw", "named:1"},
      {"wildcard authed, proven", false, WildcardSNI::kAuthed, "pw", "localhost:443"},
      {"wildcard authed, stranger", false, WildcardSNI::kAuthed, "nope", "default:1"},
      {"wildcard all, stranger", false, WildcardSNI::kAll, "nope", "localhost:443"},
      {"off", false, WildcardSNI::kOff, "pw", "default:1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<OurServer::State>();
    ServerOptions o = ServerOpt(3, decoy_port);
    o.Handshake = HandshakeServer{"default:1", OurServer::Dial(st, decoy_port)};
    if (c.per_name) o.HandshakeForServerName["localhost"] = {"named:1", OurServer::Dial(st, decoy_port)};
    o.Wildcard = c.wildcard;
    o.WildcardDial = OurServer::Dial(st, decoy_port);
    OurServer srv(io, std::move(o));
    auto opt = Opt(3, "chrome");
    opt.Password = c.password;
    (void)Talk(srv.port(), opt, 10);
    ASSERT_EQ(st->dialled.size(), 1u);
    EXPECT_EQ(st->dialled[0], c.want);
  }
}

// Connections that say nothing are closed at the handshake deadline.
TEST_F(RoundTrip, OurServerClosesSilentConnections) {
  auto o = ServerOpt(3, net::testing::FreeLoopbackPort());
  o.HandshakeTimeout = 200ms;
  OurServer srv(io, std::move(o));
  auto start = std::chrono::steady_clock::now();
  auto r = RunCo(io, [&]() -> asio::awaitable<Result<size_t>> {
    auto tcp = co_await testing::DialLoopback(srv.port());
    if (!tcp) co_return Unexpected(Error("dial failed"));
    std::vector<uint8_t> buf(16);
    co_return co_await (*tcp)->Read(buf);
  }(), 5s);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(ShadowTLSServer, RefusedOptions) {
  struct Case {
    int64_t version;
    bool users, handshake;
    WildcardSNI wildcard;
    const char* error;
  } cases[] = {
      {0, true, true, WildcardSNI::kOff, "unknown protocol version: 0"},
      {4, true, true, WildcardSNI::kOff, "unknown protocol version: 4"},
      {3, false, true, WildcardSNI::kOff, "missing users"},
      {2, false, false, WildcardSNI::kOff, "missing default handshake information"},
      {2, false, false, WildcardSNI::kAll, nullptr},
      {3, true, false, WildcardSNI::kAuthed, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ServerOptions o;
    o.Version = c.version;
    if (c.users) o.Users = {{"u", "p"}};
    auto dial = OurServer::Dial(std::make_shared<OurServer::State>(), 1);
    if (c.handshake) o.Handshake = HandshakeServer{"127.0.0.1:1", dial};
    o.Wildcard = c.wildcard;
    o.WildcardDial = dial;
    auto s = Server::New(o);
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    } else {
      EXPECT_TRUE(s) << s.error().Message();
    }
  }
}

// The two hello parsers read the fields they need and nothing past a
// message's end.
TEST(ShadowTLSServer, HelloParsers) {
  // ServerHello: version, random, empty session id, suite, compression,
  // supported_versions 0x0304.
  Bytes sh = Hex("0200002e0303" + std::string(64, '1') + "00" "1301" "00" "0006" "002b00020304");
  EXPECT_TRUE(internal::ServerHelloIsTLS13(sh));
  Bytes tls12 = sh;
  tls12.back() = 0x03;
  EXPECT_FALSE(internal::ServerHelloIsTLS13(tls12));
  for (size_t n = 0; n < sh.size(); ++n) {
    EXPECT_FALSE(internal::ServerHelloIsTLS13(std::span(sh).first(n))) << n;
  }
  // ClientHello with one server name "a.example".
  std::string ext = "0000" "000e" "000c" "00" "0009" "612e6578616d706c65";
  Bytes ch = Hex("010000" "3d" "0303" + std::string(64, '2') + "00" "0002" "1301" "0100" "0012" + ext);
  EXPECT_EQ(internal::ClientHelloServerName(ch), "a.example");
  for (size_t n = 0; n < ch.size(); ++n) {
    EXPECT_EQ(internal::ClientHelloServerName(std::span(ch).first(n)), "") << n;
  }
}
}  // namespace
}  // namespace quarl::shadowtls
