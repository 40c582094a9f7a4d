// Two devices back to back in memory on one fake clock: handshakes, what a
// responder drops, cookies under load, transport padding and checks, the
// timers, configuration text, reserved bytes and AmneziaWG framing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "proxycore/transport/wireguard/device.h"
#include "proxycore/transport/wireguard/testing.h"

namespace quarl::wireguard {
namespace {

using testing::Hex;
using testing::Pair;
using testing::Udp4;

// A packet from b's side of the tunnel to a.
std::vector<uint8_t> BackToA(std::vector<uint8_t> payload = {9, 9}) {
  return Udp4({1, 1, 1, 1}, {172, 16, 0, 2}, std::move(payload));
}

TEST(WireGuardDevice, HandshakeThenTrafficBothWaysWithTheResponderSilentUntilConfirmed) {
  Pair t;
  t.Configure();
  ASSERT_TRUE(t.a.dev->Send(Udp4({172, 16, 0, 2}, {1, 1, 1, 1}, {1, 2, 3})));
  ASSERT_EQ(t.wire.size(), 1u);
  EXPECT_EQ(t.wire.front().bytes.size(), kInitiationSize);
  t.Step();  // b answers
  ASSERT_EQ(t.wire.size(), 1u);
  EXPECT_EQ(t.wire.front().bytes.size(), kResponseSize);
  // b's keys are not confirmed yet: its packet waits.
  ASSERT_TRUE(t.b.dev->Send(BackToA()));
  EXPECT_EQ(t.wire.size(), 1u);
  t.Pump();
  ASSERT_EQ(t.b.delivered.size(), 1u);
  EXPECT_EQ(t.b.delivered[0], Udp4({172, 16, 0, 2}, {1, 1, 1, 1}, {1, 2, 3}));
  ASSERT_EQ(t.a.delivered.size(), 1u);
  EXPECT_EQ(t.a.delivered[0], BackToA());
  EXPECT_TRUE(t.Ping());
  auto stats = t.a.dev->Stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_TRUE(stats[0].has_session);
  EXPECT_GT(stats[0].rx_bytes, 0u);
  EXPECT_GT(stats[0].last_handshake_unix, 0);
}

TEST(WireGuardDevice, RespondersDropBadInitiationsSilently) {
  Pair t;
  t.Configure();
  t.b.dev->SetReservedHandling(false, {});
  t.drop_to_b = true;
  t.a.dev->Send(Udp4({172, 16, 0, 2}, {1, 1, 1, 1}, {1}));
  auto init = t.Sent(t.a, kInitiationSize).at(0).bytes;
  auto stranger = Identity::From(GeneratePrivateKey());
  auto b_id = Identity::From(t.b.priv);
  auto made_by = [&](const Identity& who, int64_t wall) {
    std::array<uint8_t, kInitiationSize> m;
    PendingInitiation p;
    WriteInitiation(who, PeerKeys::From(who, t.b.pub, Key{}), GeneratePrivateKey(), 7,
                    Tai64n(wall, 0), 1, m, p);
    return std::vector<uint8_t>(m.begin(), m.end());
  };
  struct Row {
    const char* name;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> change;
  };
  auto flip = [](size_t at) {
    return [at](std::vector<uint8_t> m) {
      m[at] ^= 0x01;
      return m;
    };
  };
  const Row rows[] = {
      {"one byte short", [](auto m) { m.pop_back(); return m; }},
      {"one byte long", [](auto m) { m.push_back(0); return m; }},
      {"reserved byte", flip(2)},
      {"ephemeral", flip(10)},
      {"encrypted static", flip(50)},
      {"encrypted timestamp", flip(100)},
      {"mac1", flip(120)},
      {"unknown static key", [&](auto) { return made_by(stranger, t.wall + 100); }},
  };
  for (const Row& r : rows) {
    auto m = r.change(init);
    t.b.dev->Receive(m, t.a.addr);
    EXPECT_TRUE(t.Sent(t.b).empty()) << r.name;
  }
  (void)b_id;
  auto m = init;
  t.b.dev->Receive(m, t.a.addr);
  EXPECT_EQ(t.Sent(t.b, kResponseSize).size(), 1u);
  // The same timestamp again, then an older one: both dropped.
  m = init;
  t.b.dev->Receive(m, t.a.addr);
  auto older = made_by(Identity::From(t.a.priv), t.wall - 10);
  t.b.dev->Receive(older, t.a.addr);
  EXPECT_EQ(t.Sent(t.b).size(), 1u);
  // A newer one is answered.
  auto newer = made_by(Identity::From(t.a.priv), t.wall + 10);
  t.b.dev->Receive(newer, t.a.addr);
  EXPECT_EQ(t.Sent(t.b, kResponseSize).size(), 2u);

  // A response naming no initiation of a's is dropped: a sends nothing.
  auto resp = t.Sent(t.b, kResponseSize).at(0).bytes;
  resp[8] ^= 0xff;
  size_t before = t.Sent(t.a).size();
  t.a.dev->Receive(resp, t.b.addr);
  EXPECT_EQ(t.Sent(t.a).size(), before);
}

TEST(WireGuardDevice, UnderLoadAnInitiationNeedsTheCookieOfItsSource) {
  Pair t;
  t.Configure();
  t.drop_to_b = true;
  t.drop_to_a = true;
  t.a.dev->Send(Udp4({172, 16, 0, 2}, {1, 1, 1, 1}, {1}));
  auto init = t.Sent(t.a, kInitiationSize).at(0).bytes;
  for (int i = 0; i < kUnderLoadHandshakes + 2; ++i) {
    auto m = init;
    t.b.dev->Receive(m, t.a.addr);
  }
  EXPECT_EQ(t.Sent(t.b, kResponseSize).size(), 1u);
  auto replies = t.Sent(t.b, kCookieReplySize);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(LoadLe32(&replies[0].bytes[4]), LoadLe32(&init[4]));
  t.a.dev->Receive(replies[0].bytes, t.b.addr);

  // a's retry carries mac2; b, still flooded, answers it.
  t.now += 6s;
  t.wall += 6;
  t.a.dev->Tick();
  auto retry = t.Sent(t.a, kInitiationSize).back().bytes;
  EXPECT_NE(Hex(std::span(retry).subspan(132)), std::string(32, '0'));
  for (int i = 0; i < kUnderLoadHandshakes; ++i) {
    auto m = init;
    t.b.dev->Receive(m, t.a.addr);
  }
  t.b.dev->Receive(retry, t.a.addr);
  EXPECT_EQ(t.Sent(t.b, kResponseSize).size(), 2u);
  // From another source port the same message needs that port's cookie.
  auto again = t.Sent(t.a, kInitiationSize).back().bytes;
  t.b.dev->Receive(again, netip::AddrPort(t.a.addr.addr(), 9));
  EXPECT_EQ(t.Sent(t.b, kCookieReplySize).size(), 3u);

  // A cookie older than 120 s is not used.
  t.Run(125s, 1s);
  t.a.dev->Send(Udp4({172, 16, 0, 2}, {1, 1, 1, 1}, {1}));
  auto late = t.Sent(t.a, kInitiationSize).back().bytes;
  EXPECT_EQ(Hex(std::span(late).subspan(132)), std::string(32, '0'));
}

TEST(WireGuardDevice, TransportPadsToSixteenWithinTheMtuAndChecksWhatArrives) {
  Pair t(1420);
  t.Configure();
  ASSERT_TRUE(t.Ping());
  struct Row {
    size_t ip_len, padded;
  };
  for (Row r : {Row{28, 32}, Row{32, 32}, Row{33, 48}, Row{1419, 1420}, Row{1420, 1420},
                Row{1500, 1500}}) {
    auto pkt = Udp4({172, 16, 0, 2}, {1, 1, 1, 1}, std::vector<uint8_t>(r.ip_len - 28, 7));
    t.a.dev->Send(pkt);
    EXPECT_EQ(t.wire.back().bytes.size(), 32 + r.padded) << r.ip_len;
    t.Pump();
    EXPECT_EQ(t.b.delivered.back(), pkt) << "trimmed to the IP length " << r.ip_len;
  }
  // A source outside the sender's allowed IPs, and a header longer than the
  // packet, are dropped after decryption.
  size_t n = t.b.delivered.size();
  t.a.dev->Send(Udp4({172, 16, 0, 3}, {1, 1, 1, 1}, {1}));
  auto lying = Udp4({172, 16, 0, 2}, {1, 1, 1, 1}, {1});
  lying[3] = 200;
  t.a.dev->Send(lying);
  t.Pump();
  EXPECT_EQ(t.b.delivered.size(), n);
  // A keepalive is never delivered; a's passive keepalive follows b's data.
  t.b.dev->Send(BackToA());
  t.Pump();
  n = t.b.delivered.size();
  size_t keepalives = t.Sent(t.a, 32).size();
  t.Run(11s);
  EXPECT_EQ(t.Sent(t.a, 32).size(), keepalives + 1);
  EXPECT_EQ(t.b.delivered.size(), n);
}

TEST(WireGuardDevice, ReplayWindow) {
  ReplayWindow w;
  constexpr uint64_t W = ReplayWindow::kWindow;
  struct Row {
    uint64_t counter;
    bool accepted;
  };
  const Row rows[] = {{0, true},         {1, true},      {1, false},       {5, true},
                      {3, true},         {3, false},     {W + 10, true},   {9, false},
                      {10, true},        {10, false},    {W + 9, true},    {W + 10, false},
                      {W * 3, true},     {W * 2 - 1, false}, {W * 2 + 1, true}, {kRejectAfterMessages, false},
                      {kRejectAfterMessages - 1, true}, {W * 3 + 1, false}};
  for (const Row& r : rows) EXPECT_EQ(w.Accept(r.counter), r.accepted) << r.counter;
}

TEST(WireGuardDevice, AForgedHighCounterDoesNotMoveTheWindow) {
  Pair t;
  t.Configure();
  ASSERT_TRUE(t.Ping());
  t.drop_to_b = true;
  t.a.dev->Send(Udp4({172, 16, 0, 2}, {1, 1, 1, 1}, {5}));
  auto held = t.sent.back().bytes;  // counter 2
  auto forged = held;
  StoreLe64(&forged[8], 1u << 20);
  t.b.dev->Receive(forged, t.a.addr);
  t.b.dev->Receive(held, t.a.addr);
  EXPECT_EQ(t.b.delivered.size(), 2u);
  auto again = t.sent.back().bytes;
  t.b.dev->Receive(again, t.a.addr);
  EXPECT_EQ(t.b.delivered.size(), 2u) << "a replay is dropped";
}

TEST(WireGuardDevice, InitiationRetriesEveryFiveSecondsAndGivesUpAfterNinety) {
  Pair t;
  t.Configure();
  t.drop_to_b = true;
  t.a.dev->Send(Udp4({172, 16, 0, 2}, {1, 1, 1, 1}, {1}));
  t.Run(120s, 50ms);
  auto inits = t.Sent(t.a, kInitiationSize);
  ASSERT_GE(inits.size(), 17u);
  EXPECT_LE(inits.size(), 19u);
  for (size_t i = 1; i < inits.size(); ++i) {
    auto gap = inits[i].at - inits[i - 1].at;
    EXPECT_GE(gap, 5s);
    EXPECT_LE(gap, 5333ms + 50ms);
    EXPECT_NE(LoadLe32(&inits[i].bytes[4]), LoadLe32(&inits[i - 1].bytes[4])) << "fresh index";
  }
  EXPECT_LT(inits.back().at - inits.front().at, 90s);
  // A new packet starts the attempts again.
  t.a.dev->Send(Udp4({172, 16, 0, 2}, {1, 1, 1, 1}, {1}));
  EXPECT_EQ(t.Sent(t.a, kInitiationSize).size(), inits.size() + 1);
}

TEST(WireGuardDevice, SilenceAfterDataStartsANewHandshake) {
  Pair t;
  t.Configure();
  ASSERT_TRUE(t.Ping());
  t.drop_to_a = true;
  size_t inits = t.Sent(t.a, kInitiationSize).size();
  t.a.dev->Send(Udp4({172, 16, 0, 2}, {1, 1, 1, 1}, {1}));
  t.Run(14s);
  EXPECT_EQ(t.Sent(t.a, kInitiationSize).size(), inits);
  t.Run(1500ms);
  EXPECT_EQ(t.Sent(t.a, kInitiationSize).size(), inits + 1);
}

TEST(WireGuardDevice, OnlyTheInitiatorRekeysOnTimeAndOldKeysAreRefused) {
  Pair t;
  t.Configure();
  ASSERT_TRUE(t.Ping());
  auto inits = [&] { return t.Sent(t.a, kInitiationSize).size(); };
  t.Run(119s, 1s);
  ASSERT_TRUE(t.Ping());
  EXPECT_EQ(inits(), 1u);
  // The responder sends on old keys without starting a handshake.
  t.Run(12s, 1s);
  t.b.dev->Send(BackToA());
  t.Pump();
  EXPECT_TRUE(t.Sent(t.b, kInitiationSize).empty());
  // Sending at 131 s: a rekeys; the new keys carry the packet after it.
  ASSERT_TRUE(t.Ping());
  EXPECT_EQ(inits(), 2u);
  ASSERT_TRUE(t.Ping());

  // Receiving on keys 165 s old makes the initiator rekey.
  Pair r;
  r.Configure();
  ASSERT_TRUE(r.Ping());
  r.Run(164s, 1s);
  r.b.dev->Send(BackToA());
  r.Pump();
  EXPECT_EQ(r.Sent(r.a, kInitiationSize).size(), 1u);
  r.Run(2s, 1s);
  r.b.dev->Send(BackToA());
  r.Pump();
  EXPECT_EQ(r.Sent(r.a, kInitiationSize).size(), 2u);

  // Keys 180 s old are neither used nor accepted; after 540 s they are gone.
  Pair o;
  o.Configure();
  ASSERT_TRUE(o.Ping());
  o.drop_to_b = true;
  o.a.dev->Send(Udp4({172, 16, 0, 2}, {1, 1, 1, 1}, {4}));
  auto held = o.sent.back().bytes;
  o.drop_to_a = true;
  o.Run(181s, 1s);
  o.b.dev->Receive(held, o.a.addr);
  EXPECT_EQ(o.b.delivered.size(), 1u);
  size_t b_sent = o.Sent(o.b).size();
  o.b.dev->Send(BackToA());
  ASSERT_EQ(o.Sent(o.b).size(), b_sent + 1);
  EXPECT_EQ(o.Sent(o.b).back().bytes.size(), kInitiationSize) << "a handshake, not old keys";
  EXPECT_TRUE(o.b.dev->Stats()[0].has_session);
  o.Run(360s, 1s);
  EXPECT_FALSE(o.b.dev->Stats()[0].has_session);
}

TEST(WireGuardDevice, PersistentKeepaliveKeepsSending) {
  Pair t;
  t.Configure("");
  ASSERT_TRUE(t.a.dev->IpcSet("public_key=" + Hex(t.b.pub) + "\npersistent_keepalive_interval=25\n"));
  t.Pump();  // the first one brings up a session
  size_t n = t.Sent(t.a, 32).size();
  t.Run(100s, 1s);
  EXPECT_EQ(t.Sent(t.a, 32).size(), n + 4);
}

TEST(WireGuardDevice, ConfigurationText) {
  Pair t;
  Device& d = *t.a.dev;
  Key p1 = PublicKey(GeneratePrivateKey()), p2 = PublicKey(GeneratePrivateKey());
  Key psk{};
  psk[0] = 1;
  ASSERT_TRUE(d.IpcSet("private_key=" + Hex(t.a.priv) + "\nlisten_port=0\npublic_key=" + Hex(p1) +
                       "\npreshared_key=" + Hex(psk) +
                       "\nprotocol_version=1\nendpoint=[2001:db8::1]:51820\nallowed_ip=10.0.0.0/8\n"
                       "allowed_ip=fd00::/64\npersistent_keepalive_interval=0\n"));
  std::string got = d.IpcGet();
  EXPECT_NE(got.find("private_key=" + Hex(t.a.priv) + "\n"), std::string::npos);
  EXPECT_NE(got.find("preshared_key=" + Hex(psk) + "\n"), std::string::npos);
  EXPECT_NE(got.find("endpoint=[2001:db8::1]:51820\n"), std::string::npos);
  EXPECT_NE(got.find("allowed_ip=10.0.0.0/8\nallowed_ip=fd00::/64\n"), std::string::npos);
  // Incremental: appended, replaced, update_only, remove, replace_peers.
  ASSERT_TRUE(d.IpcSet("public_key=" + Hex(p1) + "\nallowed_ip=192.168.0.0/16\n"));
  EXPECT_NE(d.IpcGet().find("allowed_ip=fd00::/64\nallowed_ip=192.168.0.0/16\n"), std::string::npos);
  ASSERT_TRUE(d.IpcSet("public_key=" + Hex(p1) + "\nreplace_allowed_ips=true\nallowed_ip=1.0.0.0/8\n"));
  EXPECT_EQ(d.IpcGet().find("10.0.0.0/8"), std::string::npos);
  ASSERT_TRUE(d.IpcSet("public_key=" + Hex(p2) + "\nupdate_only=true\nendpoint=1.2.3.4:5\n"));
  EXPECT_EQ(d.Stats().size(), 1u);
  ASSERT_TRUE(d.IpcSet("public_key=" + Hex(p2) + "\nendpoint=1.2.3.4:5\n"));
  EXPECT_EQ(d.Stats().size(), 2u);
  ASSERT_TRUE(d.IpcSet("public_key=" + Hex(p2) + "\nremove=true\n"));
  EXPECT_EQ(d.Stats().size(), 1u);
  ASSERT_TRUE(d.IpcSet("replace_peers=true\npublic_key=" + Hex(p2) + "\n"));
  ASSERT_EQ(d.Stats().size(), 1u);
  EXPECT_EQ(d.Stats()[0].public_key, p2);

  const std::pair<std::string, std::string> errors[] = {
      {"private_key=zz", "invalid private_key"},
      {"private_key=" + Hex(t.a.priv).substr(2), "invalid private_key"},
      {"bogus=1", "unknown interface key"},
      {"public_key=" + Hex(p1) + "\nbogus=1", "unknown peer key"},
      {"public_key=" + Hex(p1) + "\nprotocol_version=2", "invalid protocol_version"},
      {"public_key=" + Hex(p1) + "\npublic_key=" + Hex(p1), "repeated"},
      {"public_key=" + Hex(p1) + "\nendpoint=1.2.3.4", "invalid endpoint"},
      {"public_key=" + Hex(p1) + "\nallowed_ip=1.2.3.4/33", "invalid allowed_ip"},
      {"public_key=" + Hex(p1) + "\npersistent_keepalive_interval=65536", "invalid persistent"},
      {"listen_port=x", "invalid listen_port"},
      {"no equals sign", "invalid line"},
  };
  for (auto& [text, want] : errors) {
    auto r = d.IpcSet(text + "\n");
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().Message().find(want), std::string::npos) << r.error().Message();
  }
  // A failed text changes nothing.
  auto r = d.IpcSet("public_key=" + Hex(p1) + "\nallowed_ip=9.0.0.0/8\nbogus=1\n");
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(d.Stats().size(), 1u);
}

TEST(WireGuardDevice, RoutesByTheLongestAllowedPrefix) {
  Pair t;
  Key p1 = PublicKey(GeneratePrivateKey()), p2 = PublicKey(GeneratePrivateKey());
  ASSERT_TRUE(t.a.dev->IpcSet("private_key=" + Hex(t.a.priv) + "\npublic_key=" + Hex(p1) +
                              "\nendpoint=192.0.2.1:1\nallowed_ip=10.0.0.0/8\npublic_key=" +
                              Hex(p2) + "\nendpoint=192.0.2.2:2\nallowed_ip=10.1.0.0/16\n"));
  struct Row {
    std::array<uint8_t, 4> dst;
    const char* endpoint;  // null: not routable
  };
  for (Row r : {Row{{10, 1, 2, 3}, "192.0.2.2:2"}, Row{{10, 2, 0, 1}, "192.0.2.1:1"},
                Row{{192, 168, 1, 1}, nullptr}}) {
    t.sent.clear();
    bool routed = t.a.dev->Send(Udp4({172, 16, 0, 2}, r.dst, {1}));
    EXPECT_EQ(routed, r.endpoint != nullptr);
    if (r.endpoint) {
      ASSERT_EQ(t.sent.size(), 1u);
      EXPECT_EQ(t.sent[0].to.String(), r.endpoint);
    }
  }
}

TEST(WireGuardDevice, ReservedBytesAreWrittenAndCleared) {
  Pair t;
  t.Configure();
  t.a.dev->SetReservedHandling(true, {1, 2, 3});
  t.b.dev->SetReservedHandling(true, {7, 7, 7});
  ASSERT_TRUE(t.Ping());
  t.b.dev->Send(BackToA());
  t.Pump();
  EXPECT_EQ(t.a.delivered.size(), 1u);
  t.a.dev->SetEndpointReserved(t.b.addr, {4, 5, 6});
  ASSERT_TRUE(t.Ping());
  for (auto& d : t.Sent(t.a)) {
    std::vector<uint8_t> r(d.bytes.begin() + 1, d.bytes.begin() + 4);
    EXPECT_TRUE(r == (std::vector<uint8_t>{1, 2, 3}) || r == (std::vector<uint8_t>{4, 5, 6}));
  }
  EXPECT_EQ(t.sent.back().bytes[1], 4);
  for (auto& d : t.Sent(t.b)) EXPECT_EQ(d.bytes[1], 7);
  // A device that does not clear them sees no WireGuard message at all.
  t.b.dev->SetReservedHandling(false, {});
  EXPECT_FALSE(t.Ping());
}

const char* kAwg =
    "jc=3\njmin=10\njmax=50\ns1=15\ns2=40\ns3=20\ns4=10\nh1=100-200\nh2=300\nh3=400-500\n"
    "h4=600-700\ni1=<b 0xdeadbeef><r 4>\n";

TEST(WireGuardDevice, AmneziaFramingBothWays) {
  Pair t;
  t.Configure(kAwg, kAwg);
  ASSERT_TRUE(t.Ping());
  t.b.dev->Send(BackToA());
  t.Pump();
  EXPECT_EQ(t.a.delivered.size(), 1u);
  auto from_a = t.Sent(t.a);
  // The signature packet, three junk datagrams, then the initiation.
  ASSERT_GE(from_a.size(), 6u);
  EXPECT_EQ(Hex(from_a[0].bytes).substr(0, 8), "deadbeef");
  EXPECT_EQ(from_a[0].bytes.size(), 8u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_GE(from_a[size_t(i)].bytes.size(), 10u);
    EXPECT_LE(from_a[size_t(i)].bytes.size(), 50u);
  }
  ASSERT_EQ(from_a[4].bytes.size(), 15 + kInitiationSize);
  uint32_t h1 = LoadLe32(&from_a[4].bytes[15]);
  EXPECT_TRUE(h1 >= 100 && h1 <= 200);
  auto resp = t.Sent(t.b, 40 + kResponseSize);
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(LoadLe32(&resp[0].bytes[40]), 300u);
  for (auto& d : t.Sent(t.b)) {
    if (d.bytes.size() == 40 + kResponseSize) continue;
    uint32_t h4 = LoadLe32(&d.bytes[10]);
    EXPECT_TRUE(h4 >= 600 && h4 <= 700);
  }
  // A peer with another s1 never completes a handshake.
  Pair m;
  m.Configure(kAwg, std::string(kAwg) + "s1=16\n");
  EXPECT_FALSE(m.Ping());
}

TEST(WireGuardDevice, AmneziaClassificationAndSettings) {
  Obfuscation o;
  o.s = {15, 40, 20, 10};
  o.h = {HeaderRange{100, 200}, HeaderRange{300, 300}, HeaderRange{400, 500}, HeaderRange{600, 700}};
  auto dgram = [](size_t prefix, uint32_t word, size_t size) {
    std::vector<uint8_t> d(prefix + size, 0xee);
    StoreLe32(&d[prefix], word);
    return d;
  };
  struct Row {
    const char* name;
    std::vector<uint8_t> d;
    std::optional<MessageType> type;
  };
  const Row rows[] = {
      {"initiation", dgram(15, 150, kInitiationSize), MessageType::kInitiation},
      {"response", dgram(40, 300, kResponseSize), MessageType::kResponse},
      {"cookie reply", dgram(20, 450, kCookieReplySize), MessageType::kCookieReply},
      {"transport", dgram(10, 650, 100), MessageType::kTransport},
      {"keepalive", dgram(10, 600, kMinTransportSize), MessageType::kTransport},
      {"transport as long as an initiation", dgram(10, 650, 5 + kInitiationSize),
       MessageType::kTransport},
      {"header outside its range", dgram(15, 201, kInitiationSize), std::nullopt},
      {"plain WireGuard initiation", dgram(0, 1, kInitiationSize), std::nullopt},
      {"prefix that looks like H4 at offset 0", dgram(0, 650, 100), std::nullopt},
      {"short transport", dgram(10, 650, 31), std::nullopt},
      {"junk", std::vector<uint8_t>(37, 0x5a), std::nullopt},
  };
  for (const Row& r : rows) {
    auto c = Classify(o, r.d);
    EXPECT_EQ(c.has_value(), r.type.has_value()) << r.name;
    if (c && r.type) {
      EXPECT_EQ(c->type, *r.type) << r.name;
    }
  }

  Pair t;
  const std::pair<const char*, const char*> bad[] = {
      {"s1=0\ns2=56\n", "s1 + 56"},
      {"h1=5-10\nh2=10-20\n", "overlap"},
      {"h1=20-10\n", "invalid magic header"},
      {"h3=abc\n", "invalid magic header"},
      {"jmin=50\njmax=10\n", "jmin"},
      {"s1=-1\n", "invalid s1"},
      {"i1=<b 0xabc>\n", "odd"},
      {"i2=<b abcd>\n", "0x"},
      {"i3=<x 1>\n", "unknown tag"},
      {"i4=<r many>\n", "count"},
      {"i5=<r 4\n", "missing '>'"},
  };
  for (auto& [text, want] : bad) {
    auto r = t.a.dev->IpcSet(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().Message().find(want), std::string::npos) << r.error().Message();
  }
  EXPECT_TRUE(t.a.dev->obfuscation().Plain());
}

TEST(WireGuardDevice, SignaturePacketsFromTheirTags) {
  auto cps = ParseCps("<b 0x0102><r 3><rd 5><rc 4><t>");
  ASSERT_TRUE(cps.has_value());
  auto bytes = BuildCps(*cps, [](std::span<uint8_t> b) { for (auto& c : b) c = 0xff; }, 0x01020304);
  ASSERT_EQ(bytes.size(), 2u + 3 + 5 + 4 + 4);
  EXPECT_EQ(Hex(std::span(bytes).first(5)), "0102ffffff");
  for (size_t i = 5; i < 10; ++i) EXPECT_TRUE(bytes[i] >= '0' && bytes[i] <= '9');
  for (size_t i = 10; i < 14; ++i) EXPECT_TRUE(std::isalpha(bytes[i]));
  EXPECT_EQ(Hex(std::span(bytes).last(4)), "01020304");
  EXPECT_TRUE(ParseCps("").has_value());
  EXPECT_FALSE(ParseCps("<r 1001>").has_value());
  EXPECT_FALSE(ParseCps("<t 1>").has_value());
  EXPECT_FALSE(ParseCps("x<r 1>").has_value());
}


// Two devices with crypto workers, linked in memory by a thread that hands
// each datagram to its receiver: thousands of packets sent from both sides
// at once arrive complete and in the order sent, a replayed and a tampered
// message that were in line with them are dropped, and the devices stop
// with messages still in their workers' hands.
TEST(WireGuardDeviceWorkers, OrderKeptBothWaysAndBadMessagesDropped) {
  struct End {
    netip::AddrPort addr;
    Key priv = GeneratePrivateKey();
    std::unique_ptr<Device> dev;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint32_t> got;  // the sequence numbers delivered
  } a, b;
  a.addr = *netip::AddrPort::Parse("10.0.0.1:51001");
  b.addr = *netip::AddrPort::Parse("10.0.0.2:51002");
  struct Dgram {
    netip::AddrPort from, to;
    std::vector<uint8_t> bytes;
  };
  std::mutex wire_mu;
  std::condition_variable wire_cv;
  std::deque<Dgram> wire;
  std::vector<Dgram> from_a;  // a's transport messages, for replays
  bool stop = false;
  for (End* e : {&a, &b}) {
    Env env;
    env.send = [&, e](const netip::AddrPort& to, std::span<const uint8_t> d) {
      std::lock_guard lk(wire_mu);
      wire.push_back({e->addr, to, {d.begin(), d.end()}});
      if (e == &a && d.size() > 32 && d[0] == 4) from_a.push_back(wire.back());
      wire_cv.notify_one();
    };
    env.deliver = [e](std::span<const uint8_t> p) {
      std::lock_guard lk(e->mu);
      e->got.push_back(LoadLe32(&p[28]));
      e->cv.notify_all();
    };
    e->dev = std::make_unique<Device>(std::move(env), 1420);
    e->dev->StartWorkers(3);
    EXPECT_EQ(e->dev->Workers(), 3u);
  }
  ASSERT_TRUE(a.dev->IpcSet("private_key=" + Hex(a.priv) + "\npublic_key=" +
                            Hex(PublicKey(b.priv)) + "\nendpoint=" + b.addr.String() +
                            "\nallowed_ip=0.0.0.0/0\n"));
  ASSERT_TRUE(b.dev->IpcSet("private_key=" + Hex(b.priv) + "\npublic_key=" +
                            Hex(PublicKey(a.priv)) + "\nallowed_ip=172.16.0.2/32\n"));
  std::thread link([&] {
    std::unique_lock lk(wire_mu);
    for (;;) {
      wire_cv.wait(lk, [&] { return stop || !wire.empty(); });
      if (stop) return;
      Dgram d = std::move(wire.front());
      wire.pop_front();
      lk.unlock();
      (d.to == a.addr ? a : b).dev->Receive(d.bytes, d.from);
      lk.lock();
    }
  });
  auto packet = [](bool to_b, uint32_t seq) {
    std::vector<uint8_t> payload(200 + seq % 1000, uint8_t(seq));
    StoreLe32(payload.data(), seq);
    return to_b ? Udp4({172, 16, 0, 2}, {1, 1, 1, 1}, payload) : BackToA(payload);
  };
  auto wait_for = [](End& e, size_t n) {
    std::unique_lock lk(e.mu);
    return e.cv.wait_for(lk, 20s, [&] { return e.got.size() >= n; });
  };
  // The handshake, then b's keys confirmed by a's first packet.
  ASSERT_TRUE(a.dev->Send(packet(true, 0)));
  ASSERT_TRUE(wait_for(b, 1));
  constexpr uint32_t kN = 3000;
  std::thread from_b([&] {
    for (uint32_t i = 0; i < kN; ++i) b.dev->Send(packet(false, i));
  });
  for (uint32_t i = 1; i <= kN; ++i) a.dev->Send(packet(true, i));
  from_b.join();
  ASSERT_TRUE(wait_for(b, kN + 1));
  ASSERT_TRUE(wait_for(a, kN));
  {
    std::lock_guard lk(b.mu);
    for (uint32_t i = 0; i <= kN; ++i) ASSERT_EQ(b.got[i], i) << "in order a to b";
  }
  {
    std::lock_guard lk(a.mu);
    for (uint32_t i = 0; i < kN; ++i) ASSERT_EQ(a.got[i], i) << "in order b to a";
  }
  // A replay and a tampered copy, in line ahead of one more packet: only
  // that packet arrives.
  std::vector<uint8_t> replay, tampered;
  {
    std::lock_guard lk(wire_mu);
    replay = from_a[from_a.size() / 2].bytes;
    tampered = from_a.back().bytes;
  }
  tampered[40] ^= 1;
  StoreLe64(&tampered[8], LoadLe64(&tampered[8]) + 100);
  b.dev->Receive(replay, a.addr);
  b.dev->Receive(tampered, a.addr);
  a.dev->Send(packet(true, kN + 1));
  ASSERT_TRUE(wait_for(b, kN + 2));
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(b.mu);
    EXPECT_EQ(b.got.size(), kN + 2);
    EXPECT_EQ(b.got.back(), kN + 1);
  }
  // Stopping with work in line.
  {
    std::lock_guard lk(wire_mu);
    stop = true;
  }
  wire_cv.notify_one();
  link.join();
  for (uint32_t i = 0; i < 500; ++i) a.dev->Send(packet(true, i));
  a.dev.reset();
  b.dev.reset();
}

}  // namespace
}  // namespace quarl::wireguard
