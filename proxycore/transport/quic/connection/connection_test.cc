#include "proxycore/transport/quic/connection/connection.h"

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "proxycore/transport/quic/congestion/recording_controller.h"
#include "proxycore/transport/quic/congestion/select/select.h"
#include "proxycore/transport/quic/connection/testing.h"

namespace quarl::quic {
namespace {

using congestion::kMillisecond;
using congestion::kSecond;
using testing::Pair;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 10));
  return b;
}

// Reads everything `c` has on stream `id` into `into`; true at its end.
bool Drain(Connection& c, uint64_t id, Bytes& into, Time now) {
  uint8_t buf[16384];
  while (size_t n = c.Read(id, buf, now)) into.insert(into.end(), buf, buf + n);
  return c.Stream(id).finished;
}

// A request of `up` bytes on a client stream and a response of `down`
// bytes on the same stream: every byte arrives in order both ways.
void Exchange(Pair& p, size_t up, size_t down, Duration limit = 120 * kSecond) {
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  const Bytes req = Pattern(up, 1), resp = Pattern(down, 2);
  ASSERT_EQ(p.client->Write(*id, req), req.size());
  ASSERT_TRUE(p.client->Finish(*id));
  std::optional<uint64_t> sid;
  Bytes got_req, got_resp;
  bool answered = false;
  bool ok = p.RunUntil(
      [&] {
        if (!sid) sid = p.server->AcceptStream();
        if (sid && Drain(*p.server, *sid, got_req, p.Now()) && !answered) {
          answered = true;
          p.server->Write(*sid, resp);
          p.server->Finish(*sid);
        }
        return Drain(*p.client, *id, got_resp, p.Now());
      },
      limit);
  ASSERT_TRUE(ok) << "stalled: " << got_req.size() << " of " << up << " up, " << got_resp.size() << " of "
                  << down << " down";
  EXPECT_EQ(sid, id);
  EXPECT_TRUE(got_req == req);
  EXPECT_TRUE(got_resp == resp);
}

TEST(QuicConnection, HandshakeStreamsBothWaysAndExporter) {
  Pair p;
  ASSERT_TRUE(p.Handshake());
  EXPECT_EQ(p.client->ALPN(), "test");
  EXPECT_EQ(p.server->ServerName(), "localhost");
  ASSERT_TRUE(p.RunUntil([&] { return p.client->State() == ConnState::kEstablished &&
                                      p.server->State() == ConnState::kEstablished; }));
  Exchange(p, 300000, 1 << 20);
  // A server-initiated unidirectional stream too.
  auto uni = p.server->OpenStream(false);
  ASSERT_TRUE(uni);
  EXPECT_EQ(*uni & 3, 3u);
  p.server->Write(*uni, Pattern(5000, 9));
  p.server->Finish(*uni);
  Bytes got;
  std::optional<uint64_t> cid;
  ASSERT_TRUE(p.RunUntil([&] {
    if (!cid) cid = p.client->AcceptStream();
    return cid && Drain(*p.client, *cid, got, p.Now());
  }));
  EXPECT_TRUE(got == Pattern(5000, 9));
  auto a = p.client->ExportKeyingMaterial("EXPORTER-test", {}, 32);
  auto b = p.server->ExportKeyingMaterial("EXPORTER-test", {}, 32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_GT(p.client->RTT().SmoothedRTT(), 19 * kMillisecond);
}

TEST(QuicConnection, WrongCertificateFailsTheHandshakeWithCryptoError) {
  Pair p;
  p.client_opts.tls.TLS->ServerName = "other.example";
  p.Start();
  p.RunUntil([&] { return p.client->State() == ConnState::kClosed; });
  ASSERT_TRUE(p.client->Closed());
  EXPECT_GE(p.client->Closed()->code, tls::kCryptoErrorBase);
  EXPECT_LT(p.client->Closed()->code, tls::kCryptoErrorBase + 256);
  ASSERT_TRUE(p.server);
  ASSERT_TRUE(p.RunUntil([&] { return p.server->Closed().has_value(); }));
  EXPECT_TRUE(p.server->Closed()->remote);
  EXPECT_EQ(p.server->Closed()->code, p.client->Closed()->code);
}

// The controller hears that the sender ran out of data, with the window and
// the pacer open, once the stream's bytes are all out; never while the
// window holds data back (a window-limited sender is not app-limited).
TEST(QuicConnection, ReportsApplicationLimitedOnlyWhenItRunsDry) {
  struct Gate : congestion::testing::Recorder {
    using Recorder::Recorder;
    bool open = true;
    int dry = 0;
    bool CanSend(congestion::ByteCount) override { return open; }
    void OnApplicationLimited(congestion::ByteCount) override { ++dry; }
  };
  Pair p;
  ASSERT_TRUE(p.Handshake());
  ASSERT_TRUE(p.RunUntil([&] { return p.client->State() == ConnState::kEstablished &&
                                      p.server->State() == ConnState::kEstablished; }));
  std::vector<std::string> log;
  auto gate = std::make_shared<Gate>(&log);
  p.server->SetCongestionController(gate);
  auto id = p.server->OpenStream(true);
  ASSERT_TRUE(id);
  gate->open = false;
  p.server->Write(*id, Pattern(20000, 5));
  while (p.server->NextDatagram(p.Now())) {
  }
  EXPECT_EQ(gate->dry, 0) << "held back by the window";
  gate->open = true;
  int sent = 0;
  while (p.server->NextDatagram(p.Now())) ++sent;
  EXPECT_GE(sent, 16);
  EXPECT_EQ(gate->dry, 1);
}

TEST(QuicConnection, DatagramsWithinAndPastTheLimit) {
  Pair p;
  p.server_opts.transport.max_datagram_frame_size = 500;
  ASSERT_TRUE(p.Handshake());
  ASSERT_TRUE(p.RunUntil([&] { return p.client->State() == ConnState::kEstablished; }));
  size_t limit = p.client->MaxDatagramPayload();
  EXPECT_GT(limit, 490u);
  EXPECT_LE(limit, 498u);
  ASSERT_TRUE(p.client->SendDatagram(Pattern(limit, 3)));
  auto too_large = p.client->SendDatagram(Pattern(limit + 1, 3));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().max_payload, limit);
  // The other way the limit is the client's default, bounded by the path.
  size_t down = p.server->MaxDatagramPayload();
  EXPECT_GT(down, 1100u);
  ASSERT_TRUE(p.server->SendDatagram(Pattern(down, 4)));
  std::optional<Bytes> up_got, down_got;
  ASSERT_TRUE(p.RunUntil([&] {
    if (!up_got) up_got = p.server->ReceiveDatagram();
    if (!down_got) down_got = p.client->ReceiveDatagram();
    return up_got && down_got;
  }));
  EXPECT_TRUE(*up_got == Pattern(limit, 3));
  EXPECT_TRUE(*down_got == Pattern(down, 4));

  // A peer that takes no datagrams: the limit is 0.
  Pair q;
  q.server_opts.transport.max_datagram_frame_size = 0;
  ASSERT_TRUE(q.Handshake());
  auto none = q.client->SendDatagram(Pattern(10, 1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().max_payload, 0u);
}

struct LossCase {
  std::string controller;
  double loss;
};

class QuicConnectionLoss : public ::testing::TestWithParam<LossCase> {};

// Every byte arrives, in order, over a lossy rate-limited link, whichever
// controller runs the connection (installed on both ends).
TEST_P(QuicConnectionLoss, EveryByteArrives) {
  const LossCase& c = GetParam();
  Pair p;
  p.link.rate = 12'500'000;  // 100 Mbit/s
  p.link.drop = testing::RandomLoss(c.loss, 7);
  ASSERT_TRUE(p.Handshake());
  congestion::SetCongestionController(*p.client, c.controller, 0);
  congestion::SetCongestionController(*p.server, c.controller, 0);
  Exchange(p, 200000, 2 << 20, 300 * kSecond);
  EXPECT_EQ(p.client->State(), ConnState::kEstablished);
}

INSTANTIATE_TEST_SUITE_P(Controllers, QuicConnectionLoss,
                         ::testing::Values(LossCase{"cubic", 0}, LossCase{"cubic", 0.05}, LossCase{"new_reno", 0.01},
                                           LossCase{"bbr", 0.05}, LossCase{"bbr_vell_v2", 0.01},
                                           LossCase{"cubic", 0.2}),
                         [](const ::testing::TestParamInfo<LossCase>& i) {
                           return i.param.controller + "_loss" + std::to_string(static_cast<int>(i.param.loss * 100));
                         });

TEST(QuicConnection, HandshakeSurvivesLostFlights) {
  // The first two datagrams each way are lost: the probe timer resends.
  Pair p;
  int up = 0, down = 0;
  p.link.drop = [&](bool to_server, const Bytes&) { return to_server ? up++ < 2 : down++ < 2; };
  ASSERT_TRUE(p.Handshake());
  Exchange(p, 1000, 1000);
}

// A flight lost whole (nothing after it to reveal the loss) waits for the
// sender's probe time-out, which counts the receiver's max_ack_delay: ours
// is 5 ms, so on a 2 ms round trip the data arrives again within about
// 11 ms, where the RFC's default 25 ms would take over 30.
TEST(QuicConnection, FlightLostWholeIsProbedSoon) {
  Pair p;
  p.link.one_way = 1 * kMillisecond;
  bool dropping = false;
  p.link.drop = [&](bool to_server, const Bytes&) { return !to_server && dropping; };
  ASSERT_TRUE(p.Handshake());
  Exchange(p, 1000, 100000);  // RTT samples, and the stream count moves on
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  p.client->Write(*id, Pattern(10, 1));
  std::optional<uint64_t> sid;
  ASSERT_TRUE(p.RunUntil([&] { return (sid = p.server->AcceptStream()).has_value(); }));
  ASSERT_TRUE(p.RunUntil([&] { return p.server->Stream(*sid).readable; }));
  const Bytes resp = Pattern(20000, 3);
  dropping = true;
  const Time lost_at = p.Now();
  p.server->Write(*sid, resp);
  p.server->Finish(*sid);
  p.Flush();
  dropping = false;
  Bytes got;
  ASSERT_TRUE(p.RunUntil([&] { return Drain(*p.client, *id, got, p.Now()); }, kSecond));
  EXPECT_TRUE(got == resp);
  EXPECT_LT(p.Now() - lost_at, 16 * kMillisecond);
}

TEST(QuicConnection, ZeroRttResumption) {
  auto sessions = std::make_shared<tls::SessionCache>();
  auto tickets = std::make_shared<tls::TicketKeys>();
  auto configure = [&](Pair& p) {
    p.client_opts.tls.Sessions = sessions;
    p.client_opts.tls.EarlyData = true;
    p.server_opts.tls.Tickets = tickets;
    p.server_opts.tls.EarlyData = true;
  };
  Pair first;
  configure(first);
  ASSERT_TRUE(first.Handshake());
  // The ticket comes after the handshake.
  ASSERT_TRUE(first.RunUntil([&] { return false; }, 200 * kMillisecond) || true);
  first.client->Close(0, "done", first.Now());
  first.RunUntil([&] { return first.client->State() == ConnState::kClosed; });

  Pair second;
  configure(second);
  second.Start();
  // Before any answer: a stream in 0-RTT.
  auto id = second.client->OpenStream(true);
  ASSERT_TRUE(id) << "0-RTT streams from the remembered limits";
  const Bytes early = Pattern(3000, 5);
  second.client->Write(*id, early);
  second.client->Finish(*id);
  second.Flush();
  std::optional<uint64_t> sid;
  Bytes got;
  bool server_had_it_early = false;
  ASSERT_TRUE(second.RunUntil([&] {
    if (second.server && !sid) {
      sid = second.server->AcceptStream();
      if (sid && !second.server->HandshakeComplete()) server_had_it_early = true;
    }
    return sid && Drain(*second.server, *sid, got, second.Now());
  }));
  EXPECT_TRUE(got == early);
  EXPECT_TRUE(server_had_it_early);
  ASSERT_TRUE(second.RunUntil([&] { return second.client->HandshakeComplete(); }));
  EXPECT_TRUE(second.client->Resumed());
  EXPECT_TRUE(second.client->EarlyDataAccepted());
}

TEST(QuicConnection, ZeroRttRefusedIsSentAgainUnder1Rtt) {
  auto sessions = std::make_shared<tls::SessionCache>();
  auto tickets = std::make_shared<tls::TicketKeys>();
  Pair first;
  first.client_opts.tls.Sessions = sessions;
  first.client_opts.tls.EarlyData = true;
  first.server_opts.tls.Tickets = tickets;
  first.server_opts.tls.EarlyData = true;
  ASSERT_TRUE(first.Handshake());
  first.RunUntil([&] { return false; }, 200 * kMillisecond);

  Pair second;
  second.client_opts.tls.Sessions = sessions;
  second.client_opts.tls.EarlyData = true;
  second.server_opts.tls.Tickets = tickets;
  second.server_opts.tls.EarlyData = false;  // this server takes no 0-RTT
  second.Start();
  auto id = second.client->OpenStream(true);
  ASSERT_TRUE(id);
  second.client->Write(*id, Pattern(2000, 6));
  second.client->Finish(*id);
  std::optional<uint64_t> sid;
  Bytes got;
  ASSERT_TRUE(second.RunUntil([&] {
    if (second.server && !sid) sid = second.server->AcceptStream();
    return sid && Drain(*second.server, *sid, got, second.Now());
  }));
  EXPECT_TRUE(got == Pattern(2000, 6));
  EXPECT_FALSE(second.client->EarlyDataAccepted());
}

TEST(QuicConnection, KeyUpdatesFromEitherSide) {
  Pair p;
  ASSERT_TRUE(p.Handshake());
  ASSERT_TRUE(p.RunUntil([&] { return p.client->State() == ConnState::kEstablished; }));
  Exchange(p, 1000, 1000);
  ASSERT_TRUE(p.client->InitiateKeyUpdate(p.Now()));
  EXPECT_FALSE(p.client->InitiateKeyUpdate(p.Now())) << "not before the new phase is acknowledged";
  Exchange(p, 50000, 50000);
  EXPECT_EQ(p.client->KeyPhaseCount(), 1u);
  EXPECT_EQ(p.server->KeyPhaseCount(), 1u);
  // Once the old keys are gone the server may update in turn.
  p.RunUntil([&] { return false; }, 2 * kSecond);
  ASSERT_TRUE(p.server->InitiateKeyUpdate(p.Now()));
  Exchange(p, 50000, 50000);
  EXPECT_EQ(p.client->KeyPhaseCount(), 2u);
  EXPECT_EQ(p.server->KeyPhaseCount(), 2u);
}

TEST(QuicConnection, CloseCarriesTheApplicationErrorAndReason) {
  Pair p;
  ASSERT_TRUE(p.Handshake());
  p.client->Close(0x42, "bye now", p.Now());
  EXPECT_EQ(p.client->State(), ConnState::kClosing);
  EXPECT_FALSE(p.client->OpenStream(true));
  ASSERT_TRUE(p.RunUntil([&] { return p.server->Closed().has_value(); }));
  const CloseReason& r = *p.server->Closed();
  EXPECT_TRUE(r.application);
  EXPECT_TRUE(r.remote);
  EXPECT_EQ(r.code, 0x42u);
  EXPECT_EQ(r.reason, "bye now");
  EXPECT_EQ(p.server->State(), ConnState::kDraining);
  // Both ends go away after their closing and draining periods.
  ASSERT_TRUE(p.RunUntil([&] {
    return p.client->State() == ConnState::kClosed && p.server->State() == ConnState::kClosed;
  }));
}

TEST(QuicConnection, IdleTimeoutAndKeepAlive) {
  Pair p;
  p.client_opts.transport.idle_timeout = 2 * kSecond;
  ASSERT_TRUE(p.Handshake());
  Time start = p.Now();
  ASSERT_TRUE(p.RunUntil([&] {
    return p.client->State() == ConnState::kClosed && p.server->State() == ConnState::kClosed;
  }));
  EXPECT_TRUE(p.client->Closed()->idle);
  EXPECT_TRUE(p.server->Closed()->idle);
  Duration took = p.Now() - start;
  EXPECT_GE(took, 2 * kSecond - 100 * kMillisecond);
  EXPECT_LT(took, 3 * kSecond);

  Pair k;
  k.client_opts.transport.idle_timeout = 2 * kSecond;
  k.client_opts.transport.keep_alive = 500 * kMillisecond;
  ASSERT_TRUE(k.Handshake());
  EXPECT_FALSE(k.RunUntil([&] { return k.client->State() != ConnState::kEstablished ||
                                       k.server->State() != ConnState::kEstablished; },
                          20 * kSecond));
}

TEST(QuicConnection, RetryThenHandshake) {
  Pair p;
  const Bytes retry_scid = {9, 9, 9, 9, 8, 8, 8, 8};
  bool retried = false;
  p.before_server = [&](const wire::Header& h, View) -> std::optional<Bytes> {
    if (!h.token.empty()) {
      // The token came back: the server is made for the Retry's ID.
      EXPECT_TRUE(std::equal(h.dcid.begin(), h.dcid.end(), retry_scid.begin(), retry_scid.end()));
      return std::nullopt;
    }
    retried = true;
    p.server_opts.original_dcid.assign(h.dcid.begin(), h.dcid.end());
    p.server_opts.retry_scid = retry_scid;
    p.server_opts.address_validated = true;
    const Bytes token = {1, 2, 3, 4};
    return MakeRetry(h.dcid, h.scid, retry_scid, token);
  };
  ASSERT_TRUE(p.Handshake());
  EXPECT_TRUE(retried);
  Exchange(p, 1000, 1000);
}

TEST(QuicConnection, VersionNegotiationWithoutOursEndsTheClient) {
  Pair p;
  p.before_server = [&](const wire::Header& h, View) -> std::optional<Bytes> {
    Bytes vn = {0x80, 0, 0, 0, 0};
    vn.push_back(static_cast<uint8_t>(h.scid.size()));
    vn.insert(vn.end(), h.scid.begin(), h.scid.end());
    vn.push_back(static_cast<uint8_t>(h.dcid.size()));
    vn.insert(vn.end(), h.dcid.begin(), h.dcid.end());
    for (uint8_t b : {0xff, 0x00, 0x00, 0x1d, 0x6b, 0x33, 0x43, 0xcf}) vn.push_back(b);
    return vn;
  };
  p.Start();
  ASSERT_TRUE(p.RunUntil([&] { return p.client->State() == ConnState::kClosed; }));
  EXPECT_TRUE(p.client->Closed()->version_negotiation);
}

TEST(QuicConnection, StatelessResetEndsTheClient) {
  Pair p;
  ASSERT_TRUE(p.Handshake());
  ASSERT_TRUE(p.RunUntil([&] { return p.client->State() == ConnState::kEstablished; }));
  // The server's first ID's token, as its endpoint would make it after
  // losing the connection.
  Bytes reset(40);
  RAND_bytes(reset.data(), 40);
  reset[0] = 0x40 | (reset[0] & 0x3f);
  // A random datagram alone is no reset.
  p.InjectToClient(reset);
  EXPECT_EQ(p.client->State(), ConnState::kEstablished);
  auto token = p.server->StatelessResetToken();
  std::copy(token.begin(), token.end(), reset.end() - 16);
  // Addressed to the client's own ID, so that it is unmasked and fails to
  // open where it lies before the token is looked at.
  Bytes id = p.client->LocalConnectionIds().front();
  std::copy(id.begin(), id.end(), reset.begin() + 1);
  p.InjectToClient(reset);
  EXPECT_EQ(p.client->State(), ConnState::kClosed);
  EXPECT_TRUE(p.client->Closed()->stateless_reset);
}

TEST(QuicConnection, ServerHoldsToThreeTimesWhatAnUnvalidatedClientSent) {
  Pair p;
  // Nothing from the server reaches the client: the server keeps probing
  // but never sends more than three times the client's first datagram.
  p.link.drop = [](bool to_server, const Bytes&) { return !to_server; };
  p.Start();
  p.RunUntil([&] { return false; }, 10 * kSecond);
  ASSERT_TRUE(p.server);
  EXPECT_GT(p.server_sent_total, 0u);
  EXPECT_LE(p.server_sent_total, 3 * p.to_server_bytes);
}

TEST(QuicConnection, ServerFollowsNatRebinding) {
  Pair p;
  ASSERT_TRUE(p.Handshake());
  ASSERT_TRUE(p.RunUntil([&] { return p.client->State() == ConnState::kEstablished; }));
  Exchange(p, 1000, 1000);
  p.client_address = "client:2";
  Exchange(p, 20000, 200000);
  EXPECT_EQ(p.server->Peer(), "client:2");
}

TEST(QuicConnection, ResetAndStopSending) {
  Pair p;
  ASSERT_TRUE(p.Handshake());
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  p.client->Write(*id, Pattern(1000, 1));
  std::optional<uint64_t> sid;
  ASSERT_TRUE(p.RunUntil([&] {
    if (!sid) sid = p.server->AcceptStream();
    return sid.has_value();
  }));
  // The server stops reading; the client learns the code and its stream resets.
  ASSERT_TRUE(p.server->StopSending(*sid, 7));
  ASSERT_TRUE(p.RunUntil([&] { return p.client->Stream(*id).stop_sending_code.has_value(); }));
  EXPECT_EQ(*p.client->Stream(*id).stop_sending_code, 7u);
  // The server resets its half; the client reads the reset.
  ASSERT_TRUE(p.server->ResetStream(*sid, 9));
  ASSERT_TRUE(p.RunUntil([&] { return p.client->Stream(*id).reset_code.has_value(); }));
  EXPECT_EQ(*p.client->Stream(*id).reset_code, 9u);
  // Reading the reset leaves it there to see: it never reads as a clean end.
  uint8_t b[16];
  EXPECT_EQ(p.client->Read(*id, b, p.Now()), 0u);
  EXPECT_EQ(p.client->Stream(*id).reset_code, 9u);
  // The connection carries on.
  Exchange(p, 1000, 1000);
}

TEST(QuicConnection, PathMtuGrowsToWhatTheLinkPasses) {
  Pair p;
  p.client_opts.transport.max_udp_payload = 1452;
  p.server_opts.transport.max_udp_payload = 1452;
  p.link.mtu = 1400;
  ASSERT_TRUE(p.Handshake());
  Exchange(p, 1000, 400000);
  p.RunUntil([&] { return false; }, 5 * kSecond);
  EXPECT_GT(p.server->MaxDatagramSize(), 1350u);
  EXPECT_LE(p.server->MaxDatagramSize(), 1400u);
  EXPECT_GT(p.server->CongestionController()->GetCongestionWindow(), 0);
}

}  // namespace
}  // namespace quarl::quic

namespace quarl::quic {
namespace {

struct ViolationCase {
  const char* name;
  Bytes frames;
  uint64_t code;
};

class QuicConnectionViolation : public ::testing::TestWithParam<ViolationCase> {};

// A client that breaks the protocol in its first Initial: the server closes
// with the error the RFC names, and says so in a CONNECTION_CLOSE.
TEST_P(QuicConnectionViolation, ServerClosesWithTheRightError) {
  const ViolationCase& c = GetParam();
  congestion::testing::FakeClock clock;
  const Bytes dcid = {1, 2, 3, 4, 5, 6, 7, 8}, scid = {9, 9, 9, 9};
  Connection::ServerOptions o;
  o.tls = testing::ServerTls();
  o.original_dcid = dcid;
  auto server = Connection::Server(o, "client", dcid, scid, clock.Now());
  server->OnDatagram(testing::HandmadeInitial(dcid, scid, c.frames), "client", clock.Now());
  ASSERT_TRUE(server->Closed().has_value());
  EXPECT_EQ(server->Closed()->code, c.code) << server->Closed()->reason;
  EXPECT_FALSE(server->Closed()->remote);
  EXPECT_EQ(server->State(), ConnState::kClosing);
  auto d = server->NextDatagram(clock.Now());
  ASSERT_TRUE(d) << "the close goes out";
  EXPECT_FALSE(server->NextDatagram(clock.Now())) << "once per datagram received";
}

INSTANTIATE_TEST_SUITE_P(
    Frames, QuicConnectionViolation,
    ::testing::Values(
        // STREAM is not allowed in an Initial packet.
        ViolationCase{"StreamInInitial", {0x08, 0x00, 0x01}, 0x0a},
        // An unknown frame type.
        ViolationCase{"UnknownFrame", {0x40, 0x40}, 0x07},
        // A ClientHello that is no ClientHello.
        ViolationCase{"GarbageHandshake", {0x06, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00}, 0x10a},
        // CRYPTO data far beyond what the server buffers.
        ViolationCase{"CryptoTooFarAhead", {0x06, 0x80, 0x10, 0x00, 0x00, 0x01, 0x00}, 0x0d},
        // An ACK for a packet the server never sent.
        ViolationCase{"AckOfUnsentPacket", {0x02, 0x05, 0x00, 0x00, 0x00}, 0x0a},
        // HANDSHAKE_DONE from a client (and not allowed in Initial).
        ViolationCase{"HandshakeDoneFromClient", {0x1e}, 0x0a}),
    [](const ::testing::TestParamInfo<ViolationCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace quarl::quic
