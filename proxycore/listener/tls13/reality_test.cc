// The REALITY front with our own REALITY client: proven clients get a TLS
// session, everyone else (strangers, replays, stale clocks, wrong ids) is
// relayed byte for byte to an echoing `dest`.
#include "proxycore/listener/tls13/reality.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/crypto/base64.h"
#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/tls/crypto.h"
#include "proxycore/component/tls/reality.h"
#include "proxycore/component/tls/wire.h"
#include "proxycore/listener/tls13/tls13.h"
#include "proxycore/ntp/ntp.h"

namespace quarl::listener::reality {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::RunCo;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Remembers what is written through it (the client's hello comes first).
class Recorder final : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    co_return co_await inner_->Read(b);
  }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    writes.emplace_back(b.begin(), b.end());
    co_return co_await inner_->Write(b);
  }
  std::vector<Bytes> writes;
};

// Remembers what is read through it (the server's side of the session).
class ReadRecorder final : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await inner_->Read(b);
    if (n) got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
    co_return n;
  }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    co_return co_await inner_->Write(b);
  }
  Bytes got;
};

// What the stand-in dest answers a client hello with: a TLS 1.3 server's
// first flight as an observer sees it (the encrypted records are noise of
// the given lengths), or any bytes.
struct DestReply {
  uint16_t suite = 0x1301;
  uint16_t group = 0x001d;
  std::vector<uint16_t> order = {43, 51};  // ServerHello extensions
  uint16_t version = 0x0304;               // in supported_versions
  bool hrr = false;
  bool ccs = true;
  std::vector<size_t> records = {23, 1200, 281, 53};
  std::string raw;  // instead of all the above when set

  Bytes For(const ClientHello& ch) const {
    if (!raw.empty()) return Bytes(raw.begin(), raw.end());
    tls::wire::Builder b;
    b.U8(22);
    b.U16(0x0303);
    {
      auto rec = b.Len16();
      b.U8(2);
      auto body = b.Len24();
      b.U16(0x0303);
      Bytes random(32);
      tls::crypto::Random(random);
      if (hrr) {
        random = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                  0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                  0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
      }
      b.Bytes(random);
      {
        auto l = b.Len8();
        b.Bytes(ch.session_id);
      }
      b.U16(suite);
      b.U8(0);
      auto exts = b.Len16();
      for (uint16_t e : order) {
        b.U16(e);
        auto l = b.Len16();
        if (e == 43) b.U16(version);
        if (e == 51) {
          b.U16(group);
          auto k = b.Len16();
          Bytes key(group == 0x0017 ? 65 : 32, 4);
          b.Bytes(key);
        }
      }
    }
    Bytes out = b.out();
    if (ccs) out.insert(out.end(), {20, 3, 3, 0, 1, 1});
    for (size_t len : records) {
      out.insert(out.end(), {23, 3, 3, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
      Bytes noise(len);
      tls::crypto::Random(noise);
      out.insert(out.end(), noise.begin(), noise.end());
    }
    return out;
  }
};

template <typename F>
DestReply With(F f) {
  DestReply d;
  f(d);
  return d;
}
DestReply Answer(std::string bytes) {
  DestReply d;
  d.raw = std::move(bytes);
  return d;
}

struct RealityFrontTest : ::testing::Test {
  asio::io_context io;
  asio::ip::tcp::acceptor dest{io, {asio::ip::address_v4::loopback(), 0}};
  asio::ip::tcp::acceptor front{io, {asio::ip::address_v4::loopback(), 0}};
  std::string dest_got;          // every byte dest received
  std::string dest_sent;         // every byte dest sent
  DestReply reply;               // dest's answer to a client hello
  bool dest_speaks_tls = true;   // else dest echoes everything
  std::vector<std::string> outcomes;  // per front connection
  std::vector<std::string> alpns;     // per session served
  std::array<uint8_t, 32> pub{};
  Config cfg;
  BuilderPtr builder;

  void SetUp() override {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    uint8_t priv[32];
    size_t n = 32;
    EVP_PKEY_get_raw_private_key(k, priv, &n);
    n = 32;
    EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
    EVP_PKEY_free(k);
    std::string b64 = crypto::Base64Encode(priv, true);
    while (b64.back() == '=') b64.pop_back();
    cfg.Dest = "127.0.0.1:" + std::to_string(dest.local_endpoint().port());
    cfg.PrivateKey = b64;
    cfg.ShortID = {"0123", ""};
    cfg.ServerNames = {"www.example.com"};
    asio::co_spawn(io, ServeDest(), asio::detached);
    asio::co_spawn(io, ServeFront(), asio::detached);
  }

  void Make() {
    auto b = Builder::New(cfg, [this](std::string addr) -> asio::awaitable<Result<net::ConnPtr>> {
      EXPECT_EQ(addr, cfg.Dest);
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(dest.local_endpoint(), ec);
      if (ec) co_return Unexpected(Error(ec.message()));
      co_return net::NewTCPConn(std::move(s));
    });
    ASSERT_TRUE(b) << b.error().Message();
    builder = *b;
  }

  asio::awaitable<void> ServeDest() {
    for (;;) {
      auto s = co_await dest.async_accept(asio::use_awaitable);
      asio::co_spawn(io, Dest(net::NewTCPConn(std::move(s))), asio::detached);
    }
  }
  // Answers a client hello as `reply` says, then echoes.
  asio::awaitable<void> Dest(net::ConnPtr c) {
    Bytes in;
    std::array<uint8_t, 8192> buf;
    while (dest_speaks_tls) {
      auto n = co_await c->Read(buf);
      if (!n) co_return;
      dest_got.append(reinterpret_cast<const char*>(buf.data()), *n);
      in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      auto ch = ParseClientHello(in);
      if (!ch) break;
      if (!*ch) continue;
      Bytes out = reply.For(**ch);
      dest_sent.append(out.begin(), out.end());
      if (!co_await c->Write(out)) co_return;
      break;
    }
    co_await Echo(c, &dest_got, &dest_sent);
  }
  static asio::awaitable<void> Echo(net::ConnPtr c, std::string* got, std::string* sent = nullptr) {
    std::array<uint8_t, 8192> buf;
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (got) got->append(reinterpret_cast<const char*>(buf.data()), *n);
      if (sent) sent->append(reinterpret_cast<const char*>(buf.data()), *n);
      if (!co_await c->Write(std::span(buf).first(*n))) break;
    }
    (void)c->CloseWrite();
  }
  asio::awaitable<void> ServeFront() {
    for (;;) {
      auto s = co_await front.async_accept(asio::use_awaitable);
      asio::co_spawn(io, ServeOne(net::NewTCPConn(std::move(s))), asio::detached);
    }
  }
  asio::awaitable<void> ServeOne(net::ConnPtr c) {
    auto r = co_await Handshake(c, builder);
    if (!r) {
      outcomes.push_back(IsRelayed(r.error()) ? "relayed" : r.error().Message());
      co_return;
    }
    outcomes.push_back("served");
    if (auto t = std::dynamic_pointer_cast<tls13::ServerConn>(*r)) alpns.push_back(t->NegotiatedProtocol());
    co_await Echo(*r, nullptr);
  }

  net::ConnPtr Connect() {
    asio::ip::tcp::socket s(io);
    s.connect(front.local_endpoint());
    return net::NewTCPConn(std::move(s));
  }

  tls::RealityConfig Client(std::array<uint8_t, 8> sid = {0x01, 0x23}) {
    tls::RealityConfig c;
    c.PublicKey = pub;
    c.ShortID = sid;
    return c;
  }

  // Our REALITY client: "ping" echoed through the session, or its error.
  Result<std::string> Ping(tls::RealityConfig c, std::string sni = "www.example.com",
                           std::string* hello = nullptr, std::string_view fp = "chrome",
                           Bytes* server_side = nullptr) {
    auto reads = std::make_shared<ReadRecorder>(Connect());
    auto rec = std::make_shared<Recorder>(reads);
    net::ConnPtr conn = rec;
    auto r = RunCo(
        io,
        [](net::ConnPtr conn, tls::RealityConfig c, std::string sni,
           std::string fp) -> asio::awaitable<Result<std::string>> {
          auto u = co_await tls::GetRealityConn(Context::Background(), conn,
                                                tls::GetFingerprint(fp).first, sni, c);
          if (!u) co_return Unexpected(u.error());
          if (auto w = co_await (*u)->Write(AsBytes("ping")); !w) co_return Unexpected(w.error());
          std::array<uint8_t, 64> buf;
          auto n = co_await (*u)->Read(buf);
          if (!n) co_return Unexpected(n.error());
          (void)(*u)->Close();
          co_return std::string(reinterpret_cast<const char*>(buf.data()), *n);
        }(conn, c, sni, std::string(fp)),
        10s);
    if (hello && !rec->writes.empty()) hello->assign(rec->writes[0].begin(), rec->writes[0].end());
    if (server_side) *server_side = reads->got;
    return r;
  }

  // Raw bytes in, everything that comes back until the far end closes.
  std::string Raw(std::string_view out) {
    return RunCo(
        io,
        [](net::ConnPtr c, std::string out) -> asio::awaitable<std::string> {
          (void)co_await c->Write(AsBytes(out));
          (void)c->CloseWrite();
          std::string got;
          std::array<uint8_t, 8192> buf;
          for (;;) {
            auto n = co_await c->Read(buf);
            if (!n) break;
            got.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
          co_return got;
        }(Connect(), std::string(out)),
        10s);
  }

  void Settle() {
    // Let the server side record its outcome.
    io.restart();
    io.run_for(50ms);
  }
};

TEST_F(RealityFrontTest, ProvenClientsAreServedOverTheirSession) {
  Make();
  for (auto fp : {"chrome", "firefox", "safari"}) {
    auto r = Ping(Client(), "www.example.com", nullptr, fp);
    ASSERT_TRUE(r) << fp << ": " << r.error().Message();
    EXPECT_EQ(*r, "ping");
  }
  // The empty short id is the all-zero one.
  auto z = Ping(Client({}));
  ASSERT_TRUE(z) << z.error().Message();
  // With the hybrid share the X25519 half carries the proof.
  auto h = Client();
  h.SupportX25519MLKEM768 = true;
  ASSERT_TRUE(Ping(h));
  Settle();
  EXPECT_EQ(outcomes, std::vector<std::string>(5, "served"));
  // dest answers the hellos; nothing of the sessions reaches it.
  EXPECT_EQ(dest_got.find("ping"), std::string::npos);
}

// The session agrees on the listener's first protocol that the client
// offers (chrome offers "h2" and "http/1.1").
TEST_F(RealityFrontTest, ProvenClientsAgreeOnTheListenersALPN) {
  Make();
  std::vector<std::vector<std::string>> offers = {{"h2"}, {"http/1.1", "h2"}, {"http/1.1"}, {}};
  for (auto& o : offers) {
    builder->ALPN = o;
    ASSERT_TRUE(Ping(Client()));
  }
  Settle();
  EXPECT_EQ(alpns, (std::vector<std::string>{"h2", "http/1.1", "http/1.1", ""}));
}

// A proven client's session looks like dest's to an observer: dest's suite
// and ServerHello extension order, a change_cipher_spec only when dest sent
// one, and the encrypted handshake records of dest's count and lengths.
TEST_F(RealityFrontTest, ProvenClientsSeeDestsFlightShape) {
  Make();
  struct Case {
    const char* name;
    DestReply d;
    bool padded;  // ours fit in dest's records
    const char* fp = "chrome";
  } cases[] = {
      {"AES-128, big chain", {}, true},
      {"AES-256, key share first, no CCS",
       With([](DestReply& d) {
         d.suite = 0x1302;
         d.order = {51, 43};
         d.ccs = false;
         d.records = {40, 5000, 280, 69};
       }),
       true},
      {"ChaCha20, chain over two records",
       With([](DestReply& d) {
         d.suite = 0x1303;
         d.records = {23, 16401, 3000, 281, 53};
       }),
       true},
      {"messages coalesced into one record", With([](DestReply& d) { d.records = {2000}; }), true},
      // firefox sends a P-256 share beside its X25519 one.
      {"P-256 share",
       With([](DestReply& d) {
         d.group = 0x0017;
         d.records = {23, 900, 90, 53};
       }),
       true, "firefox"},
      // Ours are bigger than these: sent unpadded.
      {"tiny records", With([](DestReply& d) { d.records = {23, 60, 40, 53}; }), false},
  };
  for (auto& c : cases) {
    reply = c.d;
    Bytes got;
    auto r = Ping(Client(), "www.example.com", nullptr, c.fp, &got);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    auto f = ParseDestFlight(got);
    ASSERT_TRUE(f) << c.name << ": " << f.error().Message();
    EXPECT_EQ(f->suite, c.d.suite) << c.name;
    EXPECT_EQ(f->group, c.d.group) << c.name;
    EXPECT_EQ(f->extensions, c.d.order) << c.name;
    EXPECT_EQ(f->ccs, c.d.ccs) << c.name;
    // The session's first records after the flight are the echoed "ping".
    std::vector<size_t> flight(f->records.begin(),
                               f->records.begin() + static_cast<std::ptrdiff_t>(
                                                        std::min(f->records.size(), c.d.records.size())));
    EXPECT_EQ(flight == c.d.records, c.padded) << c.name;
  }
}

// What we cannot mirror fails the proven client's handshake cleanly.
TEST_F(RealityFrontTest, DestAnswersThatCannotBeMirroredFailProvenClients) {
  auto was = inbound::HandshakeTimeout();
  inbound::SetHandshakeTimeout(1500ms);
  struct Restore {
    std::chrono::milliseconds d;
    ~Restore() { inbound::SetHandshakeTimeout(d); }
  } restore{was};
  Make();
  // A TLS 1.2 hello without extensions, its (empty) Certificate in the
  // same record.
  std::string tls12 = std::string("\x16\x03\x03\x00\x51\x02\x00\x00\x46\x03\x03", 11) +
                      std::string(32, '\x11') + '\x20' + std::string(32, '\x22') +
                      std::string("\xc0\x2f\x00\x0b\x00\x00\x03\x00\x00\x00", 10);
  struct Case {
    const char* name;
    DestReply d;
    std::string why;  // in the error
  } cases[] = {
      {"TLS 1.2 in supported_versions", With([](DestReply& d) { d.version = 0x0303; }), "not TLS 1.3"},
      {"TLS 1.2 hello", Answer(tls12), "dest speaks TLS 0x0303, not TLS 1.3"},
      {"HelloRetryRequest", With([](DestReply& d) {
         d.hrr = true;
         d.ccs = false;
         d.records.clear();
       }),
       "HelloRetryRequest"},
      {"alert", Answer(std::string("\x15\x03\x03\x00\x02\x02\x28", 7)), "alert 40"},
      {"not TLS", Answer("HTTP/1.1 400 Bad Request\r\n\r\n"), "not a TLS record"},
      // dest stops inside its hello: the handshake time runs out.
      {"cut short", Answer(std::string("\x16\x03\x03\x00\x50\x02\x00", 7)), "cut short"},
  };
  for (auto& c : cases) {
    reply = c.d;
    outcomes.clear();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Ping(Client())) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << c.name;
    Settle();
    ASSERT_EQ(outcomes.size(), 1u) << c.name;
    EXPECT_TRUE(outcomes[0].starts_with("REALITY: dest's answer cannot be mirrored: ")) << outcomes[0];
    EXPECT_NE(outcomes[0].find(c.why), std::string::npos) << outcomes[0];
  }
}

TEST_F(RealityFrontTest, StrangersAreRelayedByteForByte) {
  dest_speaks_tls = false;
  Make();
  std::string req = "GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
  EXPECT_EQ(Raw(req), req);
  // A TLS-looking start that never completes a hello.
  std::string partial("\x16\x03\x01\x00\x10\x01\x00", 7);
  EXPECT_EQ(Raw(partial), partial);
  Settle();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"relayed", "relayed"}));
  EXPECT_EQ(dest_got, req + partial);
}

TEST_F(RealityFrontTest, ClientsThatDoNotProveThemselvesAreRelayed) {
  Make();
  struct Case {
    const char* name;
    tls::RealityConfig c;
    std::string sni;
  };
  auto wrong_key = Client();
  wrong_key.PublicKey[5] ^= 1;
  std::vector<Case> cases = {
      {"short id not accepted", Client({0x01, 0x24}), "www.example.com"},
      {"server name not accepted", Client(), "other.example.com"},
      {"other server key", wrong_key, "www.example.com"},
  };
  for (auto& c : cases) {
    std::string hello;
    dest_got.clear();
    auto r = Ping(c.c, c.sni, &hello);
    // dest's records do not open under keys the client could agree on.
    EXPECT_FALSE(r) << c.name;
    Settle();
    ASSERT_FALSE(hello.empty());
    EXPECT_EQ(dest_got.substr(0, hello.size()), hello) << c.name;
  }
  EXPECT_EQ(outcomes, std::vector<std::string>(cases.size(), "relayed"));
}

TEST_F(RealityFrontTest, ReplayedHelloIsRelayed) {
  Make();
  std::string hello;
  ASSERT_TRUE(Ping(Client(), "www.example.com", &hello));
  ASSERT_FALSE(hello.empty());
  dest_sent.clear();
  EXPECT_EQ(Raw(hello), dest_sent);
  Settle();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"served", "relayed"}));
  // Once sent on by the proven handshake, once relayed.
  EXPECT_EQ(dest_got, hello + hello);
}

TEST_F(RealityFrontTest, ClockDifferenceBeyondTheLimitIsRelayed) {
  cfg.MaxTimeDifference = 60'000'000;  // 60 s
  Make();
  struct Case {
    std::chrono::seconds skew;
    bool served;
  } cases[] = {{0s, true}, {55s, true}, {-55s, true}, {65s, false}, {-65s, false}};
  for (auto& c : cases) {
    builder->Now = [s = c.skew] { return ntp::Now() + s; };
    auto r = Ping(Client());
    EXPECT_EQ(static_cast<bool>(r), c.served) << c.skew.count();
  }
  Settle();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"served", "served", "served", "relayed", "relayed"}));
}

TEST_F(RealityFrontTest, UnreachableDestFailsEveryHandshake) {
  auto b = Builder::New(cfg, [](std::string) -> asio::awaitable<Result<net::ConnPtr>> {
    co_return Unexpected(Error("connection refused"));
  });
  ASSERT_TRUE(b);
  builder = *b;
  EXPECT_EQ(Raw("hello"), "");
  Settle();
  EXPECT_EQ(outcomes, std::vector<std::string>{"REALITY: failed to dial dest: connection refused"});
}

// The routing engine's dialler answers at once with a pipe and closes it
// when the real dial fails: a proven client must not get a session then.
TEST_F(RealityFrontTest, DestThatTurnsOutUnreachableFailsProvenClients) {
  auto b = Builder::New(cfg, [this](std::string) -> asio::awaitable<Result<net::ConnPtr>> {
    auto [near, far] = net::deadline::Pipe(io.get_executor());
    asio::co_spawn(
        io,
        [](net::ConnPtr far) -> asio::awaitable<void> {
          std::array<uint8_t, 4096> buf;
          (void)co_await far->Read(buf);  // the hello arrives, the dial fails
          (void)far->Close();
        }(far),
        asio::detached);
    co_return near;
  });
  ASSERT_TRUE(b);
  builder = *b;
  auto r = Ping(Client());
  EXPECT_FALSE(r);
  Settle();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].starts_with("REALITY: failed to dial dest: ")) << outcomes[0];
}

TEST_F(RealityFrontTest, DownloadRateLimitHoldsTheRelayBack) {
  cfg.LimitFallbackDownload = {.AfterBytes = 0, .BytesPerSec = 64 * 1024, .BurstBytesPerSec = 16 * 1024};
  // after-bytes without a rate limits nothing.
  cfg.LimitFallbackUpload = {.AfterBytes = 1, .BytesPerSec = 0, .BurstBytesPerSec = 0};
  dest_speaks_tls = false;
  Make();
  std::string big(96 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Raw(big), big);
  // (96 KiB - 16 KiB burst) at 64 KiB/s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1100ms);
}

TEST(RealityBuild, OptionErrors) {
  Config base;
  base.Dest = "127.0.0.1:443";
  base.PrivateKey = std::string(43, 'A');
  base.ServerNames = {"a"};
  auto dial = [](std::string) -> asio::awaitable<Result<net::ConnPtr>> {
    co_return Unexpected(Error("unused"));
  };
  struct Case {
    std::string key;
    std::vector<std::string> ids;
    std::string error;  // prefix; empty: builds
  } cases[] = {
      {std::string(43, 'A'), {"0123456789abcdef"}, ""},
      {std::string(43, 'A'), {"0123456789abcdef0"}, "decode short_id[0] '0123456789abcdef0': "},
      {std::string(43, 'A'), {"ab", "0123456789abcdef01"}, "invalid short_id[1]: 0123456789abcdef01"},
      {std::string(43, 'A'), {"zz"}, "decode short_id[0] 'zz': "},
      {std::string(43, 'A') + "=", {"ab"}, "decode private key: "},
      {std::string(42, 'A'), {"ab"}, "invalid private key"},
      {"", {"ab"}, "invalid private key"},
  };
  for (auto& c : cases) {
    auto cfg = base;
    cfg.PrivateKey = c.key;
    cfg.ShortID = c.ids;
    auto b = Builder::New(cfg, dial);
    if (c.error.empty()) {
      EXPECT_TRUE(b) << b.error().Message();
    } else {
      ASSERT_FALSE(b) << c.error;
      EXPECT_EQ(b.error().Message().rfind(c.error, 0), 0u) << b.error().Message();
    }
  }
}

// "ab" and "ab00" are one short id, zero-padded to 8 bytes.
TEST_F(RealityFrontTest, ShortIDsArePaddedWithZeros) {
  cfg.ShortID = {"ab00"};
  Make();
  EXPECT_TRUE(Ping(Client({0xab})));
  EXPECT_FALSE(Ping(Client({0xab, 0x01})));
}

TEST(RealityHelloParser, MalformedAndPartialFlights) {
  struct Case {
    std::string in;
    int want;  // 0 need more, 1 hello, -1 error
  } cases[] = {
      {"", 0},
      {std::string("\x16\x03\x01\x00", 4), 0},
      {std::string("\x17\x03\x03\x00\x01\x00", 6), -1},
      {std::string("\x16\x03\x01\x00\x00", 5), -1},
      {std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9), -1},
      // A hello body too short for its fields.
      {std::string("\x16\x03\x01\x00\x08\x01\x00\x00\x04\x03\x03\x00\x00", 13), -1},
      // Declared longer than what came: wait.
      {std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x40\x03", 10), 0},
  };
  for (auto& c : cases) {
    auto r = ParseClientHello(AsBytes(c.in));
    int got = !r ? -1 : *r ? 1 : 0;
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace quarl::listener::reality
