#include "proxycore/transport/quic/tls/handshake.h"

#include <gtest/gtest.h>

#include <functional>

#include "proxycore/component/ca/testing.h"
#include "proxycore/component/tls/handshake.h"
#include "proxycore/component/tls/wire.h"
#include "proxycore/listener/tls13/ech.h"
#include "proxycore/listener/tls13/testing.h"
#include "proxycore/transport/quic/tls/testing.h"
#include "proxycore/transport/quic/wire/testing.h"

namespace quarl::quic::tls {
namespace {

using testing::Pair;
using wire::testing::Hex;

const ca::testing::Chain& TestChain() {
  static const ca::testing::Chain c = ca::testing::MakeChain();
  return c;
}

ca::TLSConfigPtr TrustingTestRoot(std::string server_name = "localhost") {
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = std::move(server_name);
  cfg->RootCAs = std::make_shared<ca::CertPool>();
  cfg->RootCAs->AddCert(TestChain().root.cert.get());
  return cfg;
}

ServerConfig ChainServer(std::vector<std::string> alpn = {"h3"}) {
  const auto& c = TestChain();
  auto cert = std::make_shared<ca::Certificate>();
  cert->chain = {c.leaf.cert, c.inter.cert};
  cert->key = c.leaf.key;
  ServerConfig cfg;
  cfg.Certificate = cert;
  cfg.ALPN = std::move(alpn);
  return cfg;
}

ClientConfig Client(ca::TLSConfigPtr tls, std::vector<std::string> alpn = {"h3"}) {
  ClientConfig cfg;
  cfg.TLS = std::move(tls);
  cfg.ALPN = std::move(alpn);
  return cfg;
}

Bytes Secret(testing::Side& s, Level l, Direction d) { return s.secrets[std::pair{l, d}]; }

// Both ends hold the same secret for every level and direction pair, the
// other end's transport parameters and a working 1-RTT packet key.
void ExpectAgreement(Pair& p) {
  ASSERT_FALSE(p.client.error) << p.client.error->reason;
  ASSERT_FALSE(p.server.error) << p.server.error->reason;
  ASSERT_TRUE(p.client.done);
  ASSERT_TRUE(p.server.done);
  EXPECT_TRUE(p.client.hs->Complete());
  EXPECT_TRUE(p.server.hs->Complete());
  for (Level l : {Level::kHandshake, Level::kOneRtt}) {
    for (auto [mine, theirs] : {std::pair{Direction::kWrite, Direction::kRead},
                                std::pair{Direction::kRead, Direction::kWrite}}) {
      ASSERT_TRUE(p.client.secrets.count(std::pair{l, mine}));
      EXPECT_EQ(Secret(p.client, l, mine), Secret(p.server, l, theirs));
      EXPECT_EQ((p.client.suites[std::pair{l, mine}]), p.client.hs->Suite());
    }
  }
  EXPECT_NE(Secret(p.client, Level::kOneRtt, Direction::kWrite),
            Secret(p.client, Level::kOneRtt, Direction::kRead));
  EXPECT_EQ(p.client.peer_params, Bytes({4, 5, 6}));
  EXPECT_EQ(p.server.peer_params, Bytes({1, 2, 3}));
  EXPECT_EQ(p.client.hs->ALPN(), p.server.hs->ALPN());
  EXPECT_EQ(p.client.hs->Suite(), p.server.hs->Suite());

  // A 1-RTT packet from the client opens at the server.
  const CipherSuite s = p.client.hs->Suite();
  crypto::DirectionKeys tx(s, Secret(p.client, Level::kOneRtt, Direction::kWrite));
  crypto::DirectionKeys rx(s, Secret(p.server, Level::kOneRtt, Direction::kRead));
  Bytes packet = {0x41, 1, 2, 3, 4, 0, 7};
  packet.resize(packet.size() + 24 + crypto::kTagLen, 0x33);
  ASSERT_TRUE(tx.Protect(7, packet, 5, 2));
  ASSERT_EQ(rx.header.Unprotect(packet, 5), 2u);
  std::span<uint8_t> body(packet.data() + 7, packet.size() - 7);
  EXPECT_TRUE(rx.packet.Open(7, View(packet).first(7), body));

  auto a = p.client.hs->ExportKeyingMaterial("EXPORTER-test", Bytes{9}, 32);
  auto b = p.server.hs->ExportKeyingMaterial("EXPORTER-test", Bytes{9}, 32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto c = p.server.hs->ExportKeyingMaterial("EXPORTER-other", Bytes{9}, 32);
  EXPECT_NE(*a, *c);
}

TEST(QuicHandshake, EverySuiteAndServerKeyCompletes) {
  struct Case {
    uint16_t suite;
    const char* key;  // "" the test chain (P-256), else a random self-signed pair
  };
  for (Case c : {Case{0x1301, ""}, Case{0x1302, ""}, Case{0x1303, ""}, Case{0x1301, "rsa"},
                 Case{0x1303, "ed25519"}}) {
    SCOPED_TRACE(std::to_string(c.suite) + c.key);
    ServerConfig scfg;
    ca::TLSConfigPtr tls;
    if (*c.key) {
      // A pinned self-signed certificate, as `fingerprint` gives it.
      auto pair = ca::NewRandomTLSKeyPair(c.key);
      ASSERT_TRUE(pair);
      auto loaded = ServerConfigFromPEM(pair->certificate_pem, pair->private_key_pem, {"h3"});
      ASSERT_TRUE(loaded) << loaded.error().Message();
      scfg = std::move(*loaded);
      auto base = std::make_shared<ca::TLSConfig>();
      base->ServerName = "quic.example";
      auto pinned = ca::GetTLSConfig({.TLSConfig = base, .Fingerprint = pair->fingerprint});
      ASSERT_TRUE(pinned);
      tls = *pinned;
    } else {
      scfg = ChainServer();
      tls = TrustingTestRoot();
    }
    auto ccfg = Client(tls, {"hq-interop", "h3"});
    ccfg.Suites = {c.suite};
    Pair p(ccfg, scfg);
    p.Run();
    ExpectAgreement(p);
    EXPECT_EQ(static_cast<uint16_t>(p.client.hs->Suite()), c.suite);
    EXPECT_EQ(p.server.hs->ALPN(), "h3");
    EXPECT_FALSE(p.client.hs->SawHelloRetryRequest());
    EXPECT_EQ(p.server.hs->ServerName(), *c.key ? "quic.example" : "localhost");
    // Initial carries only the hellos; the client's Finished goes at Handshake.
    EXPECT_EQ(p.client.sent.size(), 2u);
    EXPECT_EQ(p.client.sent[0].first, Level::kInitial);
    EXPECT_EQ(p.client.sent[1].first, Level::kHandshake);
  }
}

TEST(QuicHandshake, HelloRetryRequestForAGroupTheClientDidNotShare) {
  auto ccfg = Client(TrustingTestRoot());
  ccfg.Groups = {0x0017, 0x001d};  // shares P-256 first
  auto scfg = ChainServer();
  scfg.Groups = {0x001d};
  Pair p(ccfg, scfg);
  p.Run();
  ExpectAgreement(p);
  EXPECT_TRUE(p.client.hs->SawHelloRetryRequest());
  EXPECT_TRUE(p.server.hs->SawHelloRetryRequest());
  EXPECT_EQ(p.client.hs->Group(), 0x001d);
  EXPECT_EQ(p.server.hs->Group(), 0x001d);
  ASSERT_GE(p.client.sent.size(), 2u);
  EXPECT_EQ(p.client.sent[1].first, Level::kInitial);  // the second hello

  // No group in common: refused without a retry.
  ccfg.Groups = {0x0017};
  Pair none(ccfg, scfg);
  none.Run();
  ASSERT_TRUE(none.server.error);
  EXPECT_EQ(none.server.error->code, 0x100u + 40);
  EXPECT_FALSE(none.server.hs->SawHelloRetryRequest());
}

TEST(QuicHandshake, FailuresCarryTheirQuicErrorCodes) {
  struct Case {
    const char* name;
    ClientConfig client;
    ServerConfig server;
    bool client_fails;  // else the server
    uint64_t code;
  };
  auto system_roots = std::make_shared<ca::TLSConfig>();
  system_roots->ServerName = "localhost";
  auto wrong_pin = std::make_shared<ca::TLSConfig>();
  wrong_pin->ServerName = "localhost";
  auto pinned = ca::GetTLSConfig({.TLSConfig = wrong_pin, .Fingerprint = std::string(64, 'a')});
  ASSERT_TRUE(pinned);
  auto skip_wrong_name = TrustingTestRoot("other.example");
  skip_wrong_name->InsecureSkipVerify = true;
  std::vector<Case> cases = {
      {"no ALPN in common", Client(TrustingTestRoot(), {"h3"}), ChainServer({"hq-interop"}), false,
       0x178},
      {"unknown root", Client(system_roots), ChainServer(), true, 0x100 + 42},
      {"wrong SNI with verification on", Client(TrustingTestRoot("other.example")), ChainServer(),
       true, 0x100 + 42},
      {"wrong pin", Client(*pinned), ChainServer(), true, 0x100 + 42},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.client, c.server);
    p.Run();
    auto& failed = c.client_fails ? p.client : p.server;
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code, c.code) << failed.error->reason;
    EXPECT_FALSE(p.client.done || p.server.done);
    // A failed handshake keeps failing.
    auto again = failed.hs->Provide(Level::kHandshake, Bytes{20, 0, 0, 0});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, c.code);
  }

  // skip-cert-verify takes a name the certificate does not carry.
  Pair skip(Client(skip_wrong_name), ChainServer());
  skip.Run();
  ExpectAgreement(skip);
  EXPECT_EQ(skip.server.hs->ServerName(), "other.example");
}

TEST(QuicHandshake, TransportParametersAndTamperedFlights) {
  // The connection refuses the peer's parameters: its code closes.
  {
    Pair p(Client(TrustingTestRoot()), ChainServer());
    p.server.params_answer = std::unexpected(HandshakeError{kTransportParameterError, "bad"});
    p.Run();
    ASSERT_TRUE(p.server.error);
    EXPECT_EQ(p.server.error->code, kTransportParameterError);
  }
  {
    Pair p(Client(TrustingTestRoot()), ChainServer());
    p.client.params_answer = std::unexpected(HandshakeError{kTransportParameterError, "bad"});
    p.Run();
    ASSERT_TRUE(p.client.error);
    EXPECT_EQ(p.client.error->code, kTransportParameterError);
  }
  // A changed byte in the server's Finished, or its flight arriving at the
  // wrong level.
  {
    Pair p(Client(TrustingTestRoot()), ChainServer());
    p.tamper = [](bool to_client, Level l, Bytes& b) {
      if (to_client && l == Level::kHandshake && b[0] == quarl::tls::hs::kFinished) b.back() ^= 1;
    };
    p.Run();
    ASSERT_TRUE(p.client.error);
    EXPECT_EQ(p.client.error->code, 0x100u + 51);
  }
  {
    testing::Side c, sv;
    c.hs = Handshake::Client(Client(TrustingTestRoot()), {1}, c.MakeCallbacks());
    sv.hs = Handshake::Server(ChainServer(), {2}, sv.MakeCallbacks());
    ASSERT_TRUE(c.hs->Start());
    ASSERT_TRUE(sv.hs->Provide(Level::kInitial, c.sent.at(0).second));
    ASSERT_EQ(sv.sent.at(0).first, Level::kInitial);
    ASSERT_EQ(sv.sent.at(1).first, Level::kHandshake);
    ASSERT_TRUE(c.hs->Provide(Level::kInitial, sv.sent[0].second));
    auto s = c.hs->Provide(Level::kInitial, sv.sent[1].second);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, 0x100u + 10);
  }
  // A message longer than the limit is refused on its header alone.
  {
    auto server = Handshake::Server(ChainServer(), {}, {});
    ASSERT_TRUE(server->Start());
    auto s = server->Provide(Level::kInitial, Bytes{1, 0x10, 0, 0});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, kCryptoBufferExceeded);
  }
}

// The first connection gets a ticket; the next one to the same name
// resumes with it, without a certificate, and with 0-RTT where both allow.
TEST(QuicHandshake, TicketsResumeAndCarryZeroRtt) {
  auto tickets = std::make_shared<TicketKeys>();
  auto server = [&](bool early) {
    auto cfg = ChainServer();
    cfg.Tickets = tickets;
    cfg.EarlyData = early;
    return cfg;
  };
  auto client = [](std::shared_ptr<SessionCache> cache) {
    auto cfg = Client(TrustingTestRoot());
    cfg.Sessions = std::move(cache);
    cfg.EarlyData = true;
    return cfg;
  };
  auto sent_types = [](const testing::Side& s) {
    std::vector<uint8_t> t;
    for (auto& [l, b] : s.sent) t.push_back(b[0]);
    return t;
  };
  auto first = [&](std::shared_ptr<SessionCache> cache, bool early) {
    Pair p(client(cache), server(early));
    p.Run();
    ExpectAgreement(p);
    EXPECT_FALSE(p.client.hs->Resumed());
    // The ticket comes after the handshake, at 1-RTT.
    ASSERT_EQ(p.server.sent.back().first, Level::kOneRtt);
    EXPECT_EQ(p.server.sent.back().second[0], quarl::tls::hs::kNewSessionTicket);
  };

  auto cache = std::make_shared<SessionCache>();
  first(cache, true);
  {
    Pair p(client(cache), server(true));
    p.Run();
    ExpectAgreement(p);
    EXPECT_TRUE(p.client.hs->Resumed());
    EXPECT_TRUE(p.server.hs->Resumed());
    EXPECT_TRUE(p.client.hs->EarlyDataOffered());
    EXPECT_TRUE(p.client.hs->EarlyDataAccepted());
    EXPECT_TRUE(p.server.hs->EarlyDataAccepted());
    EXPECT_EQ(Secret(p.client, Level::kZeroRtt, Direction::kWrite),
              Secret(p.server, Level::kZeroRtt, Direction::kRead));
    EXPECT_FALSE(Secret(p.client, Level::kZeroRtt, Direction::kWrite).empty());
    ASSERT_TRUE(p.client.hs->RememberedTransportParameters());
    EXPECT_EQ(*p.client.hs->RememberedTransportParameters(), Bytes({4, 5, 6}));
    auto types = sent_types(p.server);
    EXPECT_EQ(std::count(types.begin(), types.end(), quarl::tls::hs::kCertificate), 0);
  }
  // Each ticket is used once: the cache now holds only the one the
  // resumed connection got; and a replayed hello gets no 0-RTT.
  {
    auto sess = cache->Take("localhost");
    ASSERT_TRUE(sess);
    EXPECT_FALSE(cache->Take("localhost"));
    EXPECT_EQ(sess->alpn, "h3");
  }
  {
    auto c2 = std::make_shared<SessionCache>();
    first(c2, true);
    auto hello_cache = std::make_shared<SessionCache>();
    auto sess = c2->Take("localhost");
    ASSERT_TRUE(sess);
    c2->Put("localhost", sess);
    hello_cache->Put("localhost", sess);
    Pair a(client(c2), server(true));
    a.Run();
    ExpectAgreement(a);
    EXPECT_TRUE(a.server.hs->EarlyDataAccepted());
    Pair b(client(hello_cache), server(true));
    b.Run();
    ExpectAgreement(b);
    EXPECT_TRUE(b.server.hs->Resumed());
    EXPECT_FALSE(b.server.hs->EarlyDataAccepted());
    EXPECT_FALSE(b.client.hs->EarlyDataAccepted());
    EXPECT_FALSE(b.server.secrets.count(std::pair{Level::kZeroRtt, Direction::kRead}));
  }
  // Changed server transport parameters, or a server not taking 0-RTT:
  // resumed, 0-RTT refused.
  {
    auto c3 = std::make_shared<SessionCache>();
    first(c3, true);
    Pair p(client(c3), server(true), {1, 2, 3}, {4, 5, 7});
    p.Run();
    ASSERT_TRUE(p.client.done && p.server.done);
    EXPECT_TRUE(p.server.hs->Resumed());
    EXPECT_FALSE(p.server.hs->EarlyDataAccepted());
    auto c3b = std::make_shared<SessionCache>();
    first(c3b, false);
    Pair q(client(c3b), server(false));
    q.Run();
    ExpectAgreement(q);
    EXPECT_TRUE(q.server.hs->Resumed());
    EXPECT_FALSE(q.client.hs->EarlyDataOffered());  // the ticket allows none
  }
  // A server with other ticket keys cannot open the ticket: a full handshake.
  {
    auto c4 = std::make_shared<SessionCache>();
    first(c4, true);
    auto other = ChainServer();
    other.Tickets = std::make_shared<TicketKeys>();
    other.EarlyData = true;
    Pair p(client(c4), other);
    p.Run();
    ExpectAgreement(p);
    EXPECT_FALSE(p.server.hs->Resumed());
    EXPECT_TRUE(p.client.hs->EarlyDataOffered());
    EXPECT_FALSE(p.client.hs->EarlyDataAccepted());
  }
  // A forged binder ends the handshake.
  {
    auto c5 = std::make_shared<SessionCache>();
    first(c5, true);
    Pair p(client(c5), server(true));
    p.tamper = [](bool to_client, Level l, Bytes& b) {
      if (!to_client && l == Level::kInitial) b.back() ^= 1;  // the binder is last
    };
    p.Run();
    ASSERT_TRUE(p.server.error);
    EXPECT_EQ(p.server.error->code, 0x100u + 51);
  }
  // After a HelloRetryRequest the ticket still resumes, without 0-RTT.
  {
    auto c6 = std::make_shared<SessionCache>();
    first(c6, true);
    auto ccfg = client(c6);
    ccfg.Groups = {0x0017, 0x001d};
    auto scfg = server(true);
    scfg.Groups = {0x001d};
    Pair p(ccfg, scfg);
    p.Run();
    ExpectAgreement(p);
    EXPECT_TRUE(p.server.hs->SawHelloRetryRequest());
    EXPECT_TRUE(p.server.hs->Resumed());
    EXPECT_FALSE(p.server.hs->EarlyDataAccepted());
  }
}

// The hellos of RFC 9001's sample Initial packets, from another stack.
TEST(QuicHandshake, TakesAnotherStacksHellos) {
  const Bytes client_hello =
      Hex("010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c0000041301"
          "1302010000c000000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d00170018"
          "00100007000504616c706e000500050100000000003300260024001d00209370b2c9caa47fbabaf4559fed"
          "ba753de171fa71f50f1ce15d43e994ec74d748002b0003020304000d0010000e0403050306030203080408"
          "050806002d00020101001c00024001003900320408ffffffffffffffff05048000ffff07048000ffff0801"
          "100104800075300901100f088394c8f03e51570806048000ffff");
  testing::Side server;
  server.hs = Handshake::Server(ChainServer({"h3", "alpn"}), {7}, server.MakeCallbacks());
  ASSERT_TRUE(server.hs->Start());
  auto s = server.hs->Provide(Level::kInitial, client_hello);
  ASSERT_TRUE(s) << s.error().reason;
  EXPECT_EQ(server.hs->ALPN(), "alpn");
  EXPECT_EQ(server.hs->ServerName(), "example.com");
  EXPECT_EQ(server.hs->Group(), 0x001d);
  EXPECT_EQ(server.peer_params.size(), 0x32u);
  ASSERT_FALSE(server.sent.empty());
  EXPECT_EQ(server.sent[0].first, Level::kInitial);
  EXPECT_EQ(server.sent[0].second[0], quarl::tls::hs::kServerHello);

  const Bytes server_hello =
      Hex("020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100"
          "002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a"
          "002b00020304");
  auto ccfg = Client(TrustingTestRoot());
  ccfg.Groups = {0x001d};
  testing::Side client;
  client.hs = Handshake::Client(ccfg, {1}, client.MakeCallbacks());
  ASSERT_TRUE(client.hs->Start());
  s = client.hs->Provide(Level::kInitial, server_hello);
  ASSERT_TRUE(s) << s.error().reason;
  EXPECT_EQ(client.secrets.size(), 2u);  // the Handshake keys
  EXPECT_EQ(client.hs->Suite(), CipherSuite::kAes128GcmSha256);
}

// Without the server name in the hello the server learns none, and the
// certificate is still checked against the configured name.
TEST(QuicHandshake, HelloWithoutServerNameStillChecksTheName) {
  for (const char* name : {"localhost", "other.example"}) {
    SCOPED_TRACE(name);
    auto c = Client(TrustingTestRoot(name));
    c.SendServerName = false;
    Pair p(std::move(c), ChainServer());
    p.Run();
    if (std::string_view(name) == "localhost") {
      ExpectAgreement(p);
      EXPECT_EQ(p.server.hs->ServerName(), "");
    } else {
      ASSERT_TRUE(p.client.error);
      EXPECT_NE(p.client.error->reason.find("certificate verify failed"), std::string::npos)
          << p.client.error->reason;
    }
  }
}

// Each client-certificate policy against a client with no certificate, one
// the server's roots issued and one of another root; the handshake fails
// where the policy says, on the server's side.
TEST(QuicHandshake, ClientCertificatePolicies) {
  using P = ca::ClientAuthType;
  static const ca::testing::Chain other = ca::testing::MakeChain();
  auto cert_of = [](const ca::testing::Chain& c) {
    auto cert = std::make_shared<ca::Certificate>();
    cert->chain = {c.leaf.cert, c.inter.cert};
    cert->key = c.leaf.key;
    return cert;
  };
  enum Sent { kNone, kTrusted, kUntrusted };
  struct Case {
    P policy;
    Sent sent;
    const char* error;  // nullptr: completes
  } cases[] = {
      {P::kNoClientCert, kTrusted, nullptr},
      {P::kRequestClientCert, kNone, nullptr},
      {P::kRequestClientCert, kUntrusted, nullptr},
      {P::kRequireAnyClientCert, kNone, "tls: client didn't provide a certificate"},
      {P::kRequireAnyClientCert, kUntrusted, nullptr},
      {P::kVerifyClientCertIfGiven, kNone, nullptr},
      {P::kVerifyClientCertIfGiven, kTrusted, nullptr},
      {P::kVerifyClientCertIfGiven, kUntrusted, "tls: failed to verify client certificate"},
      {P::kRequireAndVerifyClientCert, kNone, "tls: client didn't provide a certificate"},
      {P::kRequireAndVerifyClientCert, kTrusted, nullptr},
      {P::kRequireAndVerifyClientCert, kUntrusted, "tls: failed to verify client certificate"},
  };
  auto roots = std::make_shared<ca::CertPool>();
  roots->AddCert(TestChain().root.cert.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.policy)) + "/" + std::to_string(int(c.sent)));
    auto tls = TrustingTestRoot();
    if (c.sent != kNone) {
      auto cert = cert_of(c.sent == kTrusted ? TestChain() : other);
      tls->GetClientCertificate = [cert]() -> Result<ca::CertificatePtr> { return cert; };
    }
    ServerConfig scfg = ChainServer();
    scfg.ClientAuth = c.policy;
    scfg.VerifyClientChain = [roots](const std::vector<Bytes>& chain) {
      return ca::VerifyClientCertificates(*roots, chain, nullptr);
    };
    Pair p(Client(tls), std::move(scfg));
    p.Run();
    if (!c.error) {
      ExpectAgreement(p);
    } else {
      ASSERT_TRUE(p.server.error);
      EXPECT_EQ(p.server.error->reason.rfind(c.error, 0), 0u) << p.server.error->reason;
    }
  }
}

ServerConfig WithECHKeys(ServerConfig cfg, const std::string& pem) {
  auto keys = listener::tls13::LoadECHKey(pem);
  EXPECT_TRUE(keys && *keys);
  if (keys && *keys) (*keys)->Apply(cfg);
  return cfg;
}

bool Holds(const Bytes& b, std::string_view s) {
  return std::search(b.begin(), b.end(), s.begin(), s.end()) != b.end();
}

TEST(QuicHandshake, EncryptedClientHelloHidesTheServerName) {
  const auto keys = listener::tls13::testing::MakeECHKeys(7, "cover.example");
  auto ccfg = Client(TrustingTestRoot("localhost"));
  ccfg.EncryptedClientHelloConfigList = keys.config_list;
  ccfg.Sessions = std::make_shared<SessionCache>();
  auto scfg = WithECHKeys(ChainServer(), keys.pem);
  scfg.Tickets = std::make_shared<TicketKeys>();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second with a ticket in the cache: none offered
    Pair p(ccfg, scfg);
    p.Run();
    ExpectAgreement(p);
    EXPECT_TRUE(p.client.hs->ECHAccepted());
    EXPECT_TRUE(p.server.hs->ECHAccepted());
    EXPECT_FALSE(p.server.hs->Resumed());
    EXPECT_EQ(p.server.hs->ServerName(), "localhost");
    // On the wire: the public name, never the real one.
    ASSERT_FALSE(p.client.sent.empty());
    EXPECT_TRUE(Holds(p.client.sent[0].second, "cover.example"));
    EXPECT_FALSE(Holds(p.client.sent[0].second, "localhost"));
    EXPECT_TRUE(p.client.hs->ECHRetryConfigs().empty());
  }
}

// The offset of the encrypted_client_hello extension's body in a client
// hello message, and its length.
std::pair<size_t, size_t> ECHExtension(const Bytes& hello) {
  quarl::tls::wire::Reader r(View(hello).subspan(4));
  uint16_t version;
  View random;
  quarl::tls::wire::Reader sid, suites, comp, exts;
  EXPECT_TRUE(r.U16(version) && r.Bytes(32, random) && r.Sub8(sid) && r.Sub16(suites) &&
              r.Sub8(comp) && r.Sub16(exts));
  while (!exts.Empty()) {
    uint16_t type = 0;
    quarl::tls::wire::Reader body;
    if (!exts.U16(type) || !exts.Sub16(body)) break;
    if (type == 0xfe0d) {
      return {static_cast<size_t>(body.Rest().data() - hello.data()), body.Left()};
    }
  }
  ADD_FAILURE() << "no ECH extension";
  return {0, 0};
}

// The client shares X25519 first, the server takes only P-256: the retry
// request confirms ECH and the second outer hello opens under the first
// one's HPKE context.
TEST(QuicHandshake, EncryptedClientHelloThroughAHelloRetryRequest) {
  const auto keys = listener::tls13::testing::MakeECHKeys(7, "cover.example");
  auto ccfg = Client(TrustingTestRoot("localhost"));
  ccfg.EncryptedClientHelloConfigList = keys.config_list;
  ccfg.Groups = {0x001d, 0x0017};
  auto scfg = WithECHKeys(ChainServer(), keys.pem);
  scfg.Groups = {0x0017};
  {
    Pair p(ccfg, scfg);
    p.Run();
    ExpectAgreement(p);
    EXPECT_TRUE(p.client.hs->SawHelloRetryRequest());
    EXPECT_TRUE(p.server.hs->SawHelloRetryRequest());
    EXPECT_TRUE(p.client.hs->ECHAccepted());
    EXPECT_TRUE(p.server.hs->ECHAccepted());
    EXPECT_EQ(p.server.hs->Group(), 0x0017);
    EXPECT_EQ(p.server.hs->ServerName(), "localhost");
    ASSERT_GE(p.client.sent.size(), 2u);
    for (int i : {0, 1}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(p.client.sent[i].first, Level::kInitial);
      EXPECT_TRUE(Holds(p.client.sent[i].second, "cover.example"));
      EXPECT_FALSE(Holds(p.client.sent[i].second, "localhost"));
    }
  }

  // The second outer hello changed in flight.
  struct Case {
    const char* name;
    std::function<void(Bytes& hello, size_t at, size_t len)> change;
    uint64_t code;
    const char* reason;
  };
  const Case cases[] = {
      {"payload", [](Bytes& h, size_t at, size_t len) { h[at + len - 1] ^= 1; }, 0x100 + 51,
       "tls: second ECH payload does not open"},
      {"config id", [](Bytes& h, size_t at, size_t) { h[at + 5] ^= 1; }, 0x100 + 47,
       "tls: second client hello changed its ECH configuration"},
      {"AEAD", [](Bytes& h, size_t at, size_t) { h[at + 4] ^= 3; }, 0x100 + 47,
       "tls: second client hello changed its ECH configuration"},
      {"no ECH extension", [](Bytes& h, size_t at, size_t) { h[at - 3] ^= 1; }, 0x100 + 109,
       "tls: second client hello has no ECH extension"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(ccfg, scfg);
    int hellos = 0;
    p.tamper = [&](bool to_client, Level l, Bytes& b) {
      if (to_client || l != Level::kInitial || ++hellos != 2) return;
      auto [at, len] = ECHExtension(b);
      ASSERT_GT(len, 8u);
      ASSERT_EQ(b[at + 6], 0);  // no enc in the second hello
      ASSERT_EQ(b[at + 7], 0);
      c.change(b, at, len);
    };
    p.Run();
    EXPECT_EQ(hellos, 2);
    ASSERT_TRUE(p.server.error);
    EXPECT_EQ(p.server.error->code, c.code) << p.server.error->reason;
    EXPECT_EQ(p.server.error->reason, c.reason);
    EXPECT_FALSE(p.server.done);
  }
}

TEST(QuicHandshake, EncryptedClientHelloRefusals) {
  const auto mine = listener::tls13::testing::MakeECHKeys(7, "localhost");
  const auto other = listener::tls13::testing::MakeECHKeys(9, "localhost");
  const auto cover = listener::tls13::testing::MakeECHKeys(7, "cover.example");
  struct Case {
    const char* name;
    Bytes list;             // the client's
    const std::string* pem;  // the server's keys; none: no ECH on the server
    bool skip_verify = false;
    bool hrr = false;  // the server asks for another key share
    uint64_t code;
    const char* reason;
    // The server offers its list as retry configurations (the engine can;
    // the listeners' key sets do not) and the client keeps it.
    bool retry_configs = false;
  };
  const Case cases[] = {
      // Proved for the public name, but the real server was never reached.
      {"other keys", mine.config_list, &other.pem, false, false, 0x100 + 121,
       "tls: server rejected ECH", true},
      {"no keys on the server", mine.config_list, nullptr, false, false, 0x100 + 121,
       "tls: server rejected ECH"},
      {"rejected after a retry request", mine.config_list, nullptr, false, true, 0x100 + 121,
       "tls: server rejected ECH"},
      // The public name is checked in full even when checks are off.
      {"public name not proved", cover.config_list, &other.pem, true, false, 0x100 + 42, "", true},
      {"unusable list", Bytes{0, 3, 1, 2, 3}, nullptr, false, false, 0x100 + 80, "tls: malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tls = TrustingTestRoot("localhost");
    tls->InsecureSkipVerify = c.skip_verify;
    auto ccfg = Client(tls);
    ccfg.EncryptedClientHelloConfigList = c.list;
    if (c.hrr) ccfg.Groups = {0x0017, 0x001d};
    auto scfg = c.pem ? WithECHKeys(ChainServer(), *c.pem) : ChainServer();
    if (c.hrr) scfg.Groups = {0x001d};
    if (c.retry_configs) scfg.ECHRetryConfigs = [list = other.config_list] { return list; };
    Pair p(ccfg, scfg);
    p.Run();
    ASSERT_TRUE(p.client.error);
    EXPECT_EQ(p.client.error->code, c.code) << p.client.error->reason;
    EXPECT_NE(p.client.error->reason.find(c.reason), std::string::npos) << p.client.error->reason;
    EXPECT_FALSE(p.client.hs->ECHAccepted());
    EXPECT_FALSE(p.client.done);
    EXPECT_EQ(p.client.hs->SawHelloRetryRequest(), c.hrr);
    EXPECT_EQ(p.client.hs->ECHRetryConfigs().empty(), !c.retry_configs);
    if (c.retry_configs) {
      EXPECT_EQ(p.client.hs->ECHRetryConfigs(), other.config_list);
    }
  }
}

}  // namespace
}  // namespace quarl::quic::tls
