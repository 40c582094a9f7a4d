#include "proxycore/component/tls/uclient.h"

#include <gtest/gtest.h>

#include <openssl/rsa.h>

#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/ca/testing.h"
#include "proxycore/component/tls/testing.h"
#include "proxycore/component/tls/tls.h"

namespace quarl::tls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::RunCo;

// The fingerprinting client against the OpenSSL server engine over a
// loopback TCP pair; the server echoes what it reads.
struct UClientTest : ::testing::Test {
  asio::io_context io;
  ca::testing::Chain chain = ca::testing::MakeChain();
  net::ConnPtr a, b;  // client side, server side
  std::optional<Result<net::ConnPtr>> server;
  std::string client_cert_seen;  // subject CN of the client certificate, if any

  void SetUp() override { std::tie(a, b) = net::testing::ConnPair(io); }

  static int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned inlen, void*) {
    // Picks "http/1.1" when offered, to see the client accept the choice.
    for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == "http/1.1") {
        *out = in + i + 1;
        *outlen = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  std::shared_ptr<SSL_CTX> ServerCtx() {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate(ctx.get(), chain.leaf.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), chain.leaf.key.get());
    SSL_CTX_add1_chain_cert(ctx.get(), chain.inter.cert.get());
    SSL_CTX_set_alpn_select_cb(ctx.get(), SelectALPN, nullptr);
    return ctx;
  }

  ca::TLSConfigPtr ClientCfg(std::string name = "localhost") {
    auto pool = std::make_shared<ca::CertPool>();
    pool->AddCert(chain.root.cert.get());
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->ServerName = std::move(name);
    cfg->RootCAs = pool;
    return cfg;
  }

  void SpawnEchoServer(std::shared_ptr<SSL_CTX> ctx) {
    asio::co_spawn(
        io,
        [this, ctx]() -> asio::awaitable<void> {
          server = co_await Server(b, ctx);
          if (!*server) co_return;
          net::ConnPtr s = **server;
          std::array<uint8_t, 4096> buf;
          for (;;) {
            auto n = co_await s->Read(buf);
            if (!n) co_return;
            if (!co_await s->Write({buf.data(), *n})) co_return;
          }
        },
        asio::detached);
  }

  // Handshakes with `id` and echoes a message larger than one record.
  Result<std::shared_ptr<UConn>> Dial(const ClientHelloID& id, ca::TLSConfigPtr cfg) {
    return RunCo(io, DialAndEcho(a, id, cfg), 10s);
  }

  static asio::awaitable<Result<std::shared_ptr<UConn>>> DialAndEcho(net::ConnPtr a,
                                                                     ClientHelloID id,
                                                                     ca::TLSConfigPtr cfg) {
    auto u = UClient(a, UConfig(cfg), id);
    if (!u) co_return Unexpected(u.error());
    if (auto r = co_await (*u)->Handshake(Background()); !r) co_return Unexpected(r.error());
    std::vector<uint8_t> msg(40000);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 13);
    // The writer runs as its own task while this one reads, so records of
    // both directions interleave on the connection.
    auto wrote = std::make_shared<std::optional<Result<size_t>>>();
    auto conn = *u;
    asio::co_spawn(
        conn->GetExecutor(),
        [conn, msg, wrote]() -> asio::awaitable<void> { *wrote = co_await conn->Write(msg); },
        asio::detached);
    std::vector<uint8_t> back;
    std::array<uint8_t, 3000> buf;
    while (back.size() < msg.size()) {
      auto n = co_await (*u)->Read(buf);
      if (!n) co_return Unexpected(n.error());
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    if (back != msg) co_return Unexpected(Error("echo differs"));
    if (!*wrote || !**wrote) co_return Unexpected(Error("write did not finish"));
    co_return *u;
  }

  // Handshakes, reads `want` bytes, then writes `reply`.
  static asio::awaitable<Result<std::string>> ReadThenWrite(net::ConnPtr a, ca::TLSConfigPtr cfg,
                                                            size_t want, std::string reply) {
    auto u = UClient(a, UConfig(cfg), HelloChromeDefault);
    if (!u) co_return Unexpected(u.error());
    if (auto r = co_await (*u)->Handshake(Background()); !r) co_return Unexpected(r.error());
    std::string got;
    std::array<uint8_t, 64> buf;
    while (got.size() < want) {
      auto n = co_await (*u)->Read(buf);
      if (!n) co_return Unexpected(n.error());
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    auto w = co_await (*u)->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
    if (!w) co_return Unexpected(w.error());
    // The server closes after reading: the close_notify ends the stream.
    auto n = co_await (*u)->Read(buf);
    if (n || !n.error().Is(ErrEOF)) co_return Unexpected(Error("expected end of stream"));
    co_return got;
  }

  static asio::awaitable<Result<void>> HandshakeOnly(net::ConnPtr a, ca::TLSConfigPtr cfg,
                                                     ContextPtr ctx) {
    auto u = UClient(a, UConfig(cfg), HelloChromeDefault);
    if (!u) co_return Unexpected(u.error());
    co_return co_await (*u)->Handshake(ctx);
  }
};

TEST_F(UClientTest, TLS13SuitesAndGroupsWithEveryProfile) {
  struct Case {
    const char* fingerprint;
    const char* suites;  // server's TLS 1.3 suites
    const char* groups;  // server's groups (P-256 / P-384 make it ask again)
    uint16_t want_suite;
  };
  const Case cases[] = {
      {"chrome", "TLS_AES_128_GCM_SHA256", "X25519", 0x1301},
      {"chrome", "TLS_AES_256_GCM_SHA384", "X25519", 0x1302},
      {"chrome", "TLS_CHACHA20_POLY1305_SHA256", "X25519", 0x1303},
      {"chrome", "TLS_AES_128_GCM_SHA256", "P-256", 0x1301},
      {"chrome", "TLS_AES_256_GCM_SHA384", "P-384", 0x1302},
      {"firefox", "TLS_AES_128_GCM_SHA256", "P-256", 0x1301},
      {"safari", "TLS_CHACHA20_POLY1305_SHA256", "P-384", 0x1303},
      {"ios", "TLS_AES_128_GCM_SHA256", "X25519", 0x1301},
      {"edge", "TLS_AES_128_GCM_SHA256", "X25519", 0x1301},
      {"android", "TLS_AES_128_GCM_SHA256", "X25519", 0x1301},
      {"360", "TLS_AES_128_GCM_SHA256", "X25519", 0x1301},
      {"qq", "TLS_AES_128_GCM_SHA256", "X25519", 0x1301},
      {"chrome_psk", "TLS_AES_128_GCM_SHA256", "X25519", 0x1301},
      {"chrome_psk_shuffle", "TLS_AES_128_GCM_SHA256", "X25519", 0x1301},
      {"chrome_padding_psk_shuffle", "TLS_AES_128_GCM_SHA256", "X25519", 0x1301},
      {"chrome_pq", "TLS_AES_128_GCM_SHA256", "X25519", 0x1301},
      {"chrome_pq_psk", "TLS_AES_128_GCM_SHA256", "P-256", 0x1301},
      {"randomized", "TLS_AES_128_GCM_SHA256", "X25519", 0x1301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fingerprint) + " " + c.suites + " " + c.groups);
    SetUp();
    server.reset();
    auto ctx = ServerCtx();
    SSL_CTX_set_ciphersuites(ctx.get(), c.suites);
    SSL_CTX_set1_groups_list(ctx.get(), c.groups);
    SpawnEchoServer(ctx);
    auto [id, found] = GetFingerprint(c.fingerprint);
    ASSERT_TRUE(found);
    auto u = Dial(id, ClientCfg());
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ((*u)->Version(), 0x0304);
    EXPECT_EQ((*u)->CipherSuite(), c.want_suite);
    // The server takes "http/1.1" whenever the hello offers it.
    bool offered = !(*u)->GetHello()->ALPN().empty();
    EXPECT_EQ((*u)->NegotiatedProtocol(), offered ? "http/1.1" : "");
    (void)(*u)->Close();
    io.restart();
    io.run_for(100ms);
  }
}

TEST_F(UClientTest, TLS12ServersGetTheSameHelloAndECDHEWithAnAEAD) {
  auto rsa = testing::SelfSignedRSA(7);
  struct Case {
    const char* fingerprint;
    bool rsa;
    const char* ciphers;
    const char* groups;
    bool no_ems;
    uint16_t want_suite;
  };
  const Case cases[] = {
      {"chrome", false, "ECDHE-ECDSA-AES128-GCM-SHA256", "X25519", false, 0xc02b},
      {"chrome", false, "ECDHE-ECDSA-AES256-GCM-SHA384", "P-256", false, 0xc02c},
      {"firefox", false, "ECDHE-ECDSA-CHACHA20-POLY1305", "P-384", false, 0xcca9},
      {"chrome", true, "ECDHE-RSA-AES128-GCM-SHA256", "X25519", false, 0xc02f},
      {"safari", true, "ECDHE-RSA-AES256-GCM-SHA384", "X25519", true, 0xc030},
      {"edge", true, "ECDHE-RSA-CHACHA20-POLY1305", "P-256", false, 0xcca8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ciphers);
    SetUp();
    server.reset();
    auto ctx = ServerCtx();
    if (c.rsa) {
      SSL_CTX_use_certificate(ctx.get(), rsa.cert.get());
      SSL_CTX_use_PrivateKey(ctx.get(), rsa.key.get());
      SSL_CTX_clear_chain_certs(ctx.get());
    }
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx.get(), c.ciphers);
    SSL_CTX_set1_groups_list(ctx.get(), c.groups);
    if (c.no_ems) SSL_CTX_set_options(ctx.get(), SSL_OP_NO_EXTENDED_MASTER_SECRET);
    SpawnEchoServer(ctx);
    auto cfg = ClientCfg();
    if (c.rsa) {
      cfg->RootCAs = std::make_shared<ca::CertPool>();
      cfg->RootCAs->AddCert(rsa.cert.get());
    }
    auto u = Dial(GetFingerprint(c.fingerprint).first, cfg);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ((*u)->Version(), 0x0303);
    EXPECT_EQ((*u)->CipherSuite(), c.want_suite);
    EXPECT_EQ((*u)->NegotiatedProtocol(), "http/1.1");
    (void)(*u)->Close();
    io.restart();
    io.run_for(50ms);
  }
}

// Records are opened straight into a reader's buffer that can take a whole
// one and through the connection's own storage otherwise; either way the
// stream reads the same, padding and post-handshake tickets included.
TEST_F(UClientTest, ReadsTheSameStreamWithAnyBufferSize) {
  struct Case {
    bool tls12;
    const char* suite;
    size_t padding;  // TLS 1.3 record padding block of the server (0 none)
  };
  const Case cases[] = {
      {false, "TLS_AES_128_GCM_SHA256", 0},
      {false, "TLS_CHACHA20_POLY1305_SHA256", 0},
      {false, "TLS_AES_256_GCM_SHA384", 4096},
      {true, "ECDHE-ECDSA-AES128-GCM-SHA256", 0},
      {true, "ECDHE-ECDSA-CHACHA20-POLY1305", 0},
  };
  // Below, at and above a whole record's plaintext (16384 bytes, and one
  // more for the content type of TLS 1.3).
  const size_t sizes[] = {1, 3000, 16384, 16385, 65536};
  std::vector<uint8_t> msg(100000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const std::string tail = "and a short record last";
  for (const auto& c : cases) {
    for (size_t size : sizes) {
      SCOPED_TRACE(std::string(c.suite) + " buffer " + std::to_string(size));
      SetUp();
      auto ctx = ServerCtx();
      if (c.tls12) {
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(ctx.get(), c.suite);
      } else {
        SSL_CTX_set_ciphersuites(ctx.get(), c.suite);
      }
      if (c.padding) SSL_CTX_set_block_padding(ctx.get(), c.padding);
      net::ConnPtr srv = b;
      asio::co_spawn(
          io,
          [srv, ctx, &msg, &tail]() -> asio::awaitable<void> {
            auto s = co_await Server(srv, ctx);
            if (!s) co_return;
            if (!co_await (*s)->Write(msg)) co_return;
            (void)co_await (*s)->Write(
                {reinterpret_cast<const uint8_t*>(tail.data()), tail.size()});
          },
          asio::detached);
      auto got = RunCo(
          io,
          [](net::ConnPtr a, ca::TLSConfigPtr cfg, size_t size,
             size_t want) -> asio::awaitable<Result<std::vector<uint8_t>>> {
            auto u = UClient(a, UConfig(cfg), HelloChromeDefault);
            if (!u) co_return Unexpected(u.error());
            if (auto r = co_await (*u)->Handshake(Background()); !r) co_return Unexpected(r.error());
            std::vector<uint8_t> buf(size), back;
            while (back.size() < want) {
              auto n = co_await (*u)->Read(buf);
              if (!n) co_return Unexpected(n.error());
              if (*n == 0 || *n > size) co_return Unexpected(Error("bad read count"));
              back.insert(back.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
            }
            (void)(*u)->Close();
            co_return back;
          }(a, ClientCfg(), size, msg.size() + tail.size()),
          10s);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      std::vector<uint8_t> want = msg;
      want.insert(want.end(), tail.begin(), tail.end());
      EXPECT_TRUE(*got == want);
      a.reset();
      b.reset();
      io.restart();
      io.run_for(20ms);
    }
  }
}

TEST_F(UClientTest, SuitesWeCannotRunFailWithoutASecondHello) {
  auto rsa = testing::SelfSignedRSA(7);
  for (auto [ciphers, text] :
       {std::pair{"AES128-SHA", "0x002f"}, std::pair{"ECDHE-RSA-AES128-SHA", "0xc013"},
        std::pair{"AES256-GCM-SHA384", "0x009d"}}) {
    SCOPED_TRACE(ciphers);
    SetUp();
    server.reset();
    auto ctx = ServerCtx();
    SSL_CTX_use_certificate(ctx.get(), rsa.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), rsa.key.get());
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx.get(), ciphers);
    SpawnEchoServer(ctx);
    auto cfg = ClientCfg();
    cfg->RootCAs = std::make_shared<ca::CertPool>();
    cfg->RootCAs->AddCert(rsa.cert.get());
    auto u = Dial(HelloChromeDefault, cfg);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Message(),
              std::string("tls: server selected unsupported cipher suite ") + text);
    io.restart();
    io.run_for(50ms);
    // The server heard the alert and saw one hello only.
    ASSERT_TRUE(server.has_value());
    EXPECT_FALSE(server->has_value());
  }
}

TEST_F(UClientTest, ClientCertificateWhenTheServerRequiresOne) {
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12);
    SetUp();
    server.reset();
    auto ctx = ServerCtx();
    if (tls12) SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    X509_STORE_add_cert(store, chain.root.cert.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SpawnEchoServer(ctx);
    auto cfg = ClientCfg();
    auto cert = std::make_shared<ca::Certificate>();
    cert->chain = {chain.leaf.cert, chain.inter.cert};
    cert->key = chain.leaf.key;
    cfg->GetClientCertificate = [cert]() -> Result<ca::CertificatePtr> { return cert; };
    auto u = Dial(HelloChromeDefault, cfg);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    ASSERT_TRUE(server && *server);
    io.restart();
    io.run_for(50ms);
  }
}

TEST_F(UClientTest, CertificateChecksAndPins) {
  struct Case {
    const char* name;
    std::function<void(ca::TLSConfig&)> set;
    const char* want_error;  // nullptr: success
  };
  const Case cases[] = {
      {"trusted", [](ca::TLSConfig&) {}, nullptr},
      {"wrong host", [](ca::TLSConfig& c) { c.ServerName = "example.com"; },
       "x509: certificate verify failed"},
      {"untrusted root", [](ca::TLSConfig& c) { c.RootCAs = std::make_shared<ca::CertPool>(); },
       "x509: certificate verify failed"},
      {"clock after expiry",
       [](ca::TLSConfig& c) {
         c.Time = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 30); };
       },
       "x509: certificate verify failed"},
      {"peer check refuses",
       [](ca::TLSConfig& c) {
         c.VerifyPeerCertificate =
             [](const std::vector<std::vector<uint8_t>>& raw) -> Result<void> {
           return raw.size() == 2 ? Unexpected(Error("pin mismatch")) : Result<void>{};
         };
       },
       "pin mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SpawnEchoServer(ServerCtx());
    auto cfg = ClientCfg();
    c.set(*cfg);
    auto u = Dial(HelloChrome120, cfg);
    if (!c.want_error) {
      EXPECT_TRUE(u.has_value()) << u.error().Message();
    } else {
      ASSERT_FALSE(u.has_value());
      EXPECT_NE(u.error().Message().find(c.want_error), std::string::npos) << u.error().Message();
      // The server was told why.
      io.restart();
      io.run_for(50ms);
      ASSERT_TRUE(server.has_value());
      EXPECT_FALSE(server->has_value());
    }
    io.restart();
    io.run_for(50ms);
  }
}

TEST_F(UClientTest, PinnedFingerprintReplacesChainChecks) {
  SpawnEchoServer(ServerCtx());
  ca::Option opt;
  opt.TLSConfig = std::make_shared<ca::TLSConfig>();
  opt.TLSConfig->ServerName = "other.example";  // not the certificate's name
  opt.Fingerprint = chain.leaf.Fingerprint();
  auto cfg = ca::GetTLSConfig(opt);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  auto u = Dial(HelloChromeDefault, *cfg);
  EXPECT_TRUE(u.has_value()) << u.error().Message();
}

// A server that answers the hello with scripted bytes and records what the
// client sends back (its alert).
struct ScriptedServer {
  std::vector<uint8_t> client_random;
  std::vector<uint8_t> session_id;
  std::vector<uint8_t> reply;  // bytes after the hello
  std::vector<uint8_t> heard;  // everything after the hello

  static asio::awaitable<void> Run(net::ConnPtr b, ScriptedServer* st,
                                   std::function<std::vector<uint8_t>(ScriptedServer&)> script) {
    std::vector<uint8_t> in;
    std::array<uint8_t, 4096> buf;
    while (in.size() < 5 || in.size() < 5 + static_cast<size_t>(in[3] << 8 | in[4])) {
      auto n = co_await b->Read(buf);
      if (!n) co_return;
      in.insert(in.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    size_t hello_len = 5 + static_cast<size_t>(in[3] << 8 | in[4]);
    st->client_random.assign(in.begin() + 11, in.begin() + 43);
    st->session_id.assign(in.begin() + 44, in.begin() + 44 + in[43]);
    st->heard.assign(in.begin() + static_cast<long>(hello_len), in.end());
    auto reply = script(*st);
    if (!co_await b->Write(reply)) co_return;
    for (;;) {
      auto n = co_await b->Read(buf);
      if (!n) co_return;
      st->heard.insert(st->heard.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
  }
};

std::vector<uint8_t> Record(uint8_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out = {type, 3, 3, static_cast<uint8_t>(body.size() >> 8),
                              static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A ServerHello with the given suite, session id and raw extensions.
std::vector<uint8_t> ServerHelloMsg(const std::vector<uint8_t>& sid, uint16_t suite,
                                    const std::vector<uint8_t>& exts,
                                    std::vector<uint8_t> random = std::vector<uint8_t>(32, 7)) {
  std::vector<uint8_t> body = {3, 3};
  body.insert(body.end(), random.begin(), random.end());
  body.push_back(static_cast<uint8_t>(sid.size()));
  body.insert(body.end(), sid.begin(), sid.end());
  body.insert(body.end(),
              {static_cast<uint8_t>(suite >> 8), static_cast<uint8_t>(suite), 0,
               static_cast<uint8_t>(exts.size() >> 8), static_cast<uint8_t>(exts.size())});
  body.insert(body.end(), exts.begin(), exts.end());
  std::vector<uint8_t> msg = {2, 0, static_cast<uint8_t>(body.size() >> 8),
                              static_cast<uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

const std::vector<uint8_t> kTLS13 = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> X25519Share(std::vector<uint8_t> key) {
  std::vector<uint8_t> out = {0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

std::vector<uint8_t> HandshakeMsg(uint8_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> m = {type, static_cast<uint8_t>(body.size() >> 16),
                            static_cast<uint8_t>(body.size() >> 8),
                            static_cast<uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A TLS 1.2 server flight that the client accepts (a signed key exchange
// from the test chain), followed by `after` once the client has answered.
TEST_F(UClientTest, TLS12ServerSendingTicketAfterTicketIsCutOff) {
  ScriptedServer st;
  auto script = [this](ScriptedServer& s) {
    std::vector<uint8_t> exts = {0x00, 0x23, 0x00, 0x00, 0xff, 0x01, 0x00, 0x01, 0x00};
    auto hello = ServerHelloMsg(s.session_id, 0xc02b, exts);
    std::vector<uint8_t> certs;
    for (const auto* issued : {&chain.leaf, &chain.inter}) {
      auto der = issued->Der();
      certs.insert(certs.end(),
                   {0, static_cast<uint8_t>(der.size() >> 8), static_cast<uint8_t>(der.size())});
      certs.insert(certs.end(), der.begin(), der.end());
    }
    std::vector<uint8_t> cert_body = {0, static_cast<uint8_t>(certs.size() >> 8),
                                      static_cast<uint8_t>(certs.size())};
    cert_body.insert(cert_body.end(), certs.begin(), certs.end());
    auto share = crypto::NewKeyShare(crypto::kX25519);
    std::vector<uint8_t> params = {3, 0x00, 0x1d, 32};
    params.insert(params.end(), share->pub.begin(), share->pub.end());
    std::vector<uint8_t> signed_data = s.client_random;
    signed_data.insert(signed_data.end(), 32, 7);  // the server random of ServerHelloMsg
    signed_data.insert(signed_data.end(), params.begin(), params.end());
    auto sig = crypto::Sign(0x0403, chain.leaf.key.get(), signed_data);
    std::vector<uint8_t> ske = params;
    ske.insert(ske.end(), {0x04, 0x03, static_cast<uint8_t>(sig->size() >> 8),
                           static_cast<uint8_t>(sig->size())});
    ske.insert(ske.end(), sig->begin(), sig->end());
    auto flight =
        Cat({hello, HandshakeMsg(11, cert_body), HandshakeMsg(12, ske), HandshakeMsg(14, {})});
    auto ticket = HandshakeMsg(4, std::vector<uint8_t>(100, 1));
    // The tickets wait in the carrier until the client has sent its flight.
    return Cat({Record(22, flight), Record(22, ticket), Record(22, ticket)});
  };
  asio::co_spawn(io, ScriptedServer::Run(b, &st, script), asio::detached);
  auto r = RunCo(io, HandshakeOnly(a, ClientCfg(), Background()), 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "tls: unexpected handshake message 4");
}

TEST_F(UClientTest, HostileServerFlightsEndInAnAlertAndAnError) {
  using Script = std::function<std::vector<uint8_t>(ScriptedServer&)>;
  const std::vector<uint8_t> hrr_random = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11,
                                           0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
                                           0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e,
                                           0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  std::vector<uint8_t> downgrade(32, 7);
  std::copy_n("DOWNGRD\x01", 8, downgrade.begin() + 24);
  struct Case {
    const char* name;
    Script script;
    const char* error;
    int alert;  // -1: none expected
  };
  const Case cases[] = {
      {"oversized record",
       [](ScriptedServer&) {
         return std::vector<uint8_t>{22, 3, 3, 0x48, 0x01};
       },
       "tls: oversized record received", 22},
      {"oversized plaintext record",
       [](ScriptedServer&) { return Record(22, std::vector<uint8_t>(16385, 0)); },
       "tls: oversized record received", 22},
      {"handshake message too long",
       [](ScriptedServer&) {
         return Record(22, {2, 0xff, 0xff, 0xff});
       },
       "exceeds maximum", 47},
      {"not a server hello",
       [](ScriptedServer&) {
         return Record(22, {11, 0, 0, 0});
       },
       "unexpected handshake message", 10},
      {"truncated server hello",
       [](ScriptedServer&) {
         return Record(22, {2, 0, 0, 2, 3, 3});
       },
       "tls: malformed server hello", 50},
      {"application data first",
       [](ScriptedServer&) {
         return Record(23, {1, 2, 3});
       },
       "unexpected record type", 10},
      {"suite not offered",
       [](ScriptedServer& s) { return Record(22, ServerHelloMsg(s.session_id, 0x1305, kTLS13)); },
       "unconfigured cipher suite", 47},
      {"wrong session id",
       [](ScriptedServer&) {
         return Record(22, ServerHelloMsg(std::vector<uint8_t>(32, 1), 0x1301,
                                          Cat({kTLS13, X25519Share(std::vector<uint8_t>(32, 9))})));
       },
       "wrong session id", 47},
      {"extension not offered",
       [](ScriptedServer& s) {
         return Record(22, ServerHelloMsg(s.session_id, 0x1301, Cat({kTLS13, {0x12, 0x34, 0, 0}})));
       },
       "unexpected extension", 110},
      {"ALPN in a TLS 1.3 server hello",
       [](ScriptedServer& s) {
         return Record(22,
                       ServerHelloMsg(s.session_id, 0x1301,
                                      Cat({kTLS13,
                                           X25519Share(std::vector<uint8_t>(32, 9)),
                                           {0x00, 0x10, 0x00, 0x05, 0x00, 0x03, 0x02, 'h', '2'}})));
       },
       "in its ServerHello", 47},
      {"repeated extension",
       [](ScriptedServer& s) {
         return Record(22, ServerHelloMsg(s.session_id, 0x1301, Cat({kTLS13, kTLS13})));
       },
       "repeats an extension", 50},
      {"low-order x25519 share",
       [](ScriptedServer& s) {
         return Record(22, ServerHelloMsg(s.session_id, 0x1301,
                                          Cat({kTLS13, X25519Share(std::vector<uint8_t>(32, 0))})));
       },
       "invalid server key share", 47},
      {"share for a group without a key",
       [](ScriptedServer& s) {
         std::vector<uint8_t> p256 = {0x00, 0x33, 0x00, 0x45, 0x00, 0x17, 0x00, 0x41, 0x04};
         p256.resize(p256.size() + 64, 1);
         return Record(22, ServerHelloMsg(s.session_id, 0x1301, Cat({kTLS13, p256})));
       },
       "unsupported group", 47},
      {"retry for a group already shared",
       [hrr_random](ScriptedServer& s) {
         return Record(
             22, ServerHelloMsg(s.session_id, 0x1301,
                                Cat({kTLS13, {0x00, 0x33, 0x00, 0x02, 0x00, 0x1d}}), hrr_random));
       },
       "invalid group", 47},
      {"retry changing nothing",
       [hrr_random](ScriptedServer& s) {
         return Record(22, ServerHelloMsg(s.session_id, 0x1301, kTLS13, hrr_random));
       },
       "unnecessary HelloRetryRequest", 47},
      {"two retries",
       [hrr_random](ScriptedServer& s) {
         auto hrr = Record(
             22, ServerHelloMsg(s.session_id, 0x1301,
                                Cat({kTLS13, {0x00, 0x33, 0x00, 0x02, 0x00, 0x17}}), hrr_random));
         return Cat({hrr, hrr});
       },
       "two HelloRetryRequest", 10},
      {"downgrade to 1.2",
       [downgrade](ScriptedServer& s) {
         return Record(22, ServerHelloMsg(s.session_id, 0xc02b, {}, downgrade));
       },
       "downgrade attempt", 47},
      {"TLS 1.1",
       [](ScriptedServer& s) {
         auto m = ServerHelloMsg(s.session_id, 0xc02b, {});
         m[5] = 2;
         return Record(22, m);
       },
       "unsupported protocol version", 70},
      {"server alert",
       [](ScriptedServer&) {
         return Record(21, {2, 40});
       },
       "remote error: tls: handshake failure", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ScriptedServer st;
    asio::co_spawn(io, ScriptedServer::Run(b, &st, c.script), asio::detached);
    auto r = RunCo(io, HandshakeOnly(a, ClientCfg(), Background()), 5s);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    (void)a->Close();
    io.restart();
    io.run_for(50ms);
    // The client's change_cipher_spec (after a retry) comes before the alert.
    std::vector<uint8_t> alert;
    for (size_t i = 0; i + 5 <= st.heard.size();) {
      size_t len = static_cast<size_t>(st.heard[i + 3] << 8 | st.heard[i + 4]);
      if (st.heard[i] == 21)
        alert.assign(st.heard.begin() + static_cast<long>(i + 5),
                     st.heard.begin() + static_cast<long>(i + 5 + len));
      i += 5 + len;
    }
    if (c.alert < 0) {
      EXPECT_TRUE(alert.empty());
    } else {
      EXPECT_EQ(alert, (std::vector<uint8_t>{2, static_cast<uint8_t>(c.alert)}));
    }
    a.reset();
    b.reset();
  }
}

// A blocking OpenSSL server in its own thread, which updates its keys
// mid-stream and asks the client to update too.
TEST_F(UClientTest, KeyUpdatesInBothDirections) {
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto ctx = ServerCtx();
  std::string server_got;
  std::thread server_thread([&] {
    asio::io_context sio;
    asio::ip::tcp::socket s(sio);
    acc.accept(s);
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, s.native_handle());
    if (SSL_accept(ssl) == 1) {
      SSL_write(ssl, "before", 6);
      SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
      SSL_write(ssl, "after", 5);
      char buf[64];
      int n = SSL_read(ssl, buf, sizeof(buf));
      if (n > 0) server_got.assign(buf, static_cast<size_t>(n));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  });
  asio::ip::tcp::socket sock(io);
  sock.connect(acc.local_endpoint());
  auto conn = net::NewTCPConn(std::move(sock));
  auto got = RunCo(io, ReadThenWrite(conn, ClientCfg(), 11, "reply"), 10s);
  server_thread.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "beforeafter");
  EXPECT_EQ(server_got, "reply");
}

// A download long enough for the reader to gather its carrier reads, then a
// short record the server follows with nothing until it hears back: the
// gathered wait must give up on its own, and a reply must end it, so both
// exchanges after the bulk complete and nothing of the stream is lost.
TEST_F(UClientTest, ShortRecordsAfterABulkDownloadStillArrive) {
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto ctx = ServerCtx();
  std::vector<uint8_t> bulk(2 << 20);
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<uint8_t>(i * 7 + i / 4093);
  std::string server_got;
  std::thread server_thread([&] {
    asio::io_context sio;
    asio::ip::tcp::socket s(sio);
    acc.accept(s);
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, s.native_handle());
    char buf[64];
    if (SSL_accept(ssl) == 1) {
      // Odd-sized writes, so records and segments do not line up.
      for (size_t at = 0; at < bulk.size(); at += 5000) {
        SSL_write(ssl, bulk.data() + at, static_cast<int>(std::min<size_t>(5000, bulk.size() - at)));
      }
      SSL_write(ssl, "tail", 4);
      int n = SSL_read(ssl, buf, sizeof(buf));
      if (n > 0) server_got.assign(buf, static_cast<size_t>(n));
      SSL_write(ssl, "again", 5);
      (void)SSL_read(ssl, buf, sizeof(buf));  // the client's close
    }
    SSL_free(ssl);
  });
  asio::ip::tcp::socket sock(io);
  sock.connect(acc.local_endpoint());
  auto conn = net::NewTCPConn(std::move(sock));
  auto got = RunCo(
      io,
      [](net::ConnPtr a, ca::TLSConfigPtr cfg, size_t want) -> asio::awaitable<Result<std::string>> {
        auto u = UClient(a, UConfig(cfg), HelloChromeDefault);
        if (!u) co_return Unexpected(u.error());
        if (auto r = co_await (*u)->Handshake(Background()); !r) co_return Unexpected(r.error());
        std::string got;
        std::vector<uint8_t> buf(64 << 10);
        while (got.size() < want) {
          auto n = co_await (*u)->Read(buf);
          if (!n) co_return Unexpected(n.error());
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        if (auto w = co_await (*u)->Write({reinterpret_cast<const uint8_t*>("ok"), 2}); !w) {
          co_return Unexpected(w.error());
        }
        while (got.size() < want + 5) {
          auto n = co_await (*u)->Read(buf);
          if (!n) co_return Unexpected(n.error());
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        (void)(*u)->Close();
        co_return got;
      }(conn, ClientCfg(), bulk.size() + 4),
      10s);
  server_thread.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  std::string want(bulk.begin(), bulk.end());
  want += "tailagain";
  EXPECT_TRUE(*got == want);
  EXPECT_EQ(server_got, "ok");
}

TEST_F(UClientTest, CancelEndsHandshakeStuckOnTheCarrier) {
  // Nobody answers on `b`.
  auto [ctx, cancel] = WithCancel(Background());
  asio::steady_timer t(io, 50ms);
  t.async_wait([cancel = cancel](auto) { cancel(); });
  auto r = RunCo(io, HandshakeOnly(a, ClientCfg(), ctx), 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrCanceled)) << r.error().Message();
}

}  // namespace
}  // namespace quarl::tls
