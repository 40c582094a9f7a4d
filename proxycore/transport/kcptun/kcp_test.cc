#include "proxycore/transport/kcptun/kcp.h"

#include <deque>
#include <random>

#include <gtest/gtest.h>

namespace quarl::kcptun {
namespace {

std::vector<uint8_t> Seg(uint32_t conv, uint8_t cmd, uint32_t sn, uint32_t una,
                         std::vector<uint8_t> data, uint32_t ts = 0, uint16_t wnd = 128) {
  Segment s;
  s.conv = conv;
  s.cmd = cmd;
  s.sn = sn;
  s.una = una;
  s.ts = ts;
  s.wnd = wnd;
  s.data = std::move(data);
  std::vector<uint8_t> out;
  EncodeSegmentHeader(s, out);
  out.insert(out.end(), s.data.begin(), s.data.end());
  return out;
}

TEST(KcpTest, PublishedPushSegmentDecodes) {
  // A data packet from a reference peer, after its 8-byte FEC header.
  const std::vector<uint8_t> wire = {0x35, 0x79, 0xfb, 0x49, 0x51, 0x00, 0x20, 0x00, 0x05, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x04, 0x00, 0x00, 0x00, 'e',  'd',  'f',  'g'};
  auto s = DecodeSegmentHeader(wire);
  EXPECT_EQ(s.conv, 0x49FB7935u);
  EXPECT_EQ(s.cmd, kCmdPush);
  EXPECT_EQ(s.wnd, 32);
  EXPECT_EQ(s.ts, 5u);
  EXPECT_EQ(Seg(s.conv, kCmdPush, 0, 0, {'e', 'd', 'f', 'g'}, 5, 32), wire);
  std::vector<std::vector<uint8_t>> out;
  Kcp k(0x49FB7935, [&](std::span<const uint8_t> d) { out.emplace_back(d.begin(), d.end()); });
  k.Update(0);
  ASSERT_EQ(k.Input(wire, 10), Kcp::InputError::kNone);
  uint8_t buf[16];
  ASSERT_EQ(k.Recv(buf), 4u);
  EXPECT_EQ(std::string(buf, buf + 4), "edfg");
  k.Flush(10);
  ASSERT_EQ(out.size(), 1u);
  auto ack = DecodeSegmentHeader(out[0]);
  EXPECT_EQ(ack.cmd, kCmdAck);
  EXPECT_EQ(ack.ts, 5u);  // echoes the pushed ts
  EXPECT_EQ(ack.una, 1u);
}

TEST(KcpTest, BadInputIsRefusedAndEarlierSegmentsStay) {
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;
    Kcp::InputError want;
  };
  auto good = Seg(7, kCmdPush, 0, 0, {'a'});
  auto badlen = Seg(7, kCmdPush, 1, 0, {'b'});
  badlen[20] = 200;
  std::vector<Case> cases = {
      {"short", {1, 2, 3}, Kcp::InputError::kNone},  // trailing bytes below a header: ignored
      {"conv", Seg(8, kCmdPush, 1, 0, {'b'}), Kcp::InputError::kConv},
      {"cmd", Seg(7, 99, 1, 0, {'b'}), Kcp::InputError::kCmd},
      {"len", badlen, Kcp::InputError::kLength},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kcp k(7, [](std::span<const uint8_t>) {});
    k.Update(0);
    auto dgram = good;
    dgram.insert(dgram.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(k.Input(dgram, 1), c.want);
    EXPECT_EQ(k.Readable(), 1u);
  }
  Kcp k(7, [](std::span<const uint8_t>) {});
  EXPECT_EQ(k.Input(std::vector<uint8_t>(23), 1), Kcp::InputError::kShort);
}

TEST(KcpTest, DuplicatesAreReackedAndOutOfWindowPushIsNot) {
  std::vector<Segment> acks;
  Kcp k(1, [&](std::span<const uint8_t> d) {
    while (d.size() >= kKcpOverhead) {
      acks.push_back(DecodeSegmentHeader(d));
      d = d.subspan(kKcpOverhead);
    }
  });
  k.SetWndSize(32, 128);
  k.Update(0);
  k.Input(Seg(1, kCmdPush, 0, 0, {'x'}), 1);
  k.Input(Seg(1, kCmdPush, 0, 0, {'x'}), 1);    // duplicate below rcv_nxt afterwards
  k.Input(Seg(1, kCmdPush, 129, 0, {'y'}), 1);  // rcv_nxt 1 + wnd 128 = 129: outside
  k.Flush(2);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].sn, 0u);
  EXPECT_EQ(acks[1].sn, 0u);
  EXPECT_EQ(k.Readable(), 1u);
}

// Two endpoints joined by an in-memory link that drops datagrams by a fixed
// pattern, run on a fake clock.
struct LossyPair {
  uint32_t now = 0;
  std::deque<std::vector<uint8_t>> to_b, to_a;
  uint64_t sent = 0;
  std::function<bool(uint64_t)> drop;
  Kcp a{42, [this](std::span<const uint8_t> d) { Push(to_b, d); }};
  Kcp b{42, [this](std::span<const uint8_t> d) { Push(to_a, d); }};
  void Push(std::deque<std::vector<uint8_t>>& q, std::span<const uint8_t> d) {
    if (!drop(sent++)) q.emplace_back(d.begin(), d.end());
  }
  void Step() {
    now += 10;
    a.Update(now);
    b.Update(now);
    while (!to_b.empty()) {
      b.Input(to_b.front(), now);
      to_b.pop_front();
    }
    while (!to_a.empty()) {
      a.Input(to_a.front(), now);
      to_a.pop_front();
    }
  }
};

TEST(KcpTest, DeliversInOrderOverALossyLink) {
  struct Case {
    const char* name;
    int nodelay, interval, resend, nc;
    std::function<bool(uint64_t)> drop;
  };
  std::mt19937 rng(1);  // fixed seed: the same pattern every run
  std::vector<bool> pattern(1 << 16);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = rng() % 10 < 3;
  std::vector<Case> cases = {
      {"every 3rd lost, normal", 0, 40, 0, 0, [](uint64_t i) { return i % 3 == 1; }},
      {"30% lost, fast", 0, 30, 2, 1, [&](uint64_t i) { return pattern[i % pattern.size()]; }},
      {"30% lost, fast3", 1, 10, 2, 1, [&](uint64_t i) { return pattern[i % pattern.size()]; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LossyPair p;
    p.drop = c.drop;
    for (Kcp* k : {&p.a, &p.b}) {
      k->SetNoDelay(c.nodelay, c.interval, c.resend, c.nc);
      k->SetWndSize(128, 128);
      k->SetMtu(400);
    }
    std::vector<uint8_t> msg(200000);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    size_t off = 0;
    std::vector<uint8_t> got;
    for (int step = 0; step < 200000 && got.size() < msg.size(); ++step) {
      while (off < msg.size() && p.a.WaitSnd() < 256) {
        size_t n = std::min<size_t>(5000, msg.size() - off);
        p.a.Send({msg.data() + off, n});
        off += n;
      }
      p.Step();
      uint8_t buf[4096];
      while (size_t n = p.b.Recv(buf)) got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, msg);
    EXPECT_FALSE(p.a.dead());
  }
}

TEST(KcpTest, FastResendFiresAfterResendSkips) {
  std::vector<Segment> out;
  Kcp a(5, [&](std::span<const uint8_t> d) {
    while (d.size() >= kKcpOverhead) {
      auto s = DecodeSegmentHeader(d);
      uint32_t len = d[20] | (d[21] << 8);
      out.push_back(s);
      d = d.subspan(kKcpOverhead + len);
    }
  });
  a.SetNoDelay(1, 10, 2, 1);
  a.SetWndSize(32, 128);
  a.Update(0);
  std::vector<uint8_t> data(a.mss() * 4, 'z');
  a.Send(data);
  a.Flush(0);
  ASSERT_EQ(out.size(), 4u);
  out.clear();
  // sn 0 lost; acks for 1 and 2 each skip it once.
  a.Input(Seg(5, kCmdAck, 1, 0, {}, 0), 1);
  a.Flush(1);
  EXPECT_TRUE(out.empty());
  a.Input(Seg(5, kCmdAck, 2, 0, {}, 0), 2);
  a.Flush(2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sn, 0u);
}

TEST(KcpTest, RetransmissionBacksOffByTwoOrOneAndAHalf) {
  for (int nodelay : {0, 1}) {
    SCOPED_TRACE(nodelay);
    std::vector<uint32_t> times;
    uint32_t now = 0;
    Kcp a(5, [&](std::span<const uint8_t>) { times.push_back(now); });
    a.SetNoDelay(nodelay, 10, 0, 1);
    a.Update(0);
    a.Send(std::vector<uint8_t>{1});
    for (now = 0; now < 3000; ++now) a.Update(now);
    ASSERT_GE(times.size(), 4u);
    // Gaps between the second, third and fourth sends.
    double g1 = times[2] - times[1], g2 = times[3] - times[2];
    EXPECT_NEAR(g2 / g1, nodelay ? 1.5 : 2.0, 0.25);
  }
}

TEST(KcpTest, LinkIsDeadAfterTwentyUnansweredTransmissions) {
  int sends = 0;
  Kcp a(5, [&](std::span<const uint8_t>) { ++sends; });
  a.SetNoDelay(1, 10, 0, 1);
  a.Update(0);
  a.Send(std::vector<uint8_t>{1});
  uint32_t now = 0;
  for (; !a.dead() && now < 100000000; now += 10) a.Update(now);
  EXPECT_TRUE(a.dead());
  EXPECT_EQ(sends, 20);
}

TEST(KcpTest, ForgedAckTimestampsKeepTheRtoAtItsCeiling) {
  // An ack echoing a timestamp from 2^31 - 1 ms ago must neither overflow the
  // RTT smoothing nor push the RTO past its 60 s ceiling.
  Kcp a(5, [](std::span<const uint8_t>) {});
  const uint32_t now = 0x7FFFFFFF;
  a.Update(now);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(a.Input(Seg(5, kCmdAck, 0, 0, {}, /*ts=*/0), now), Kcp::InputError::kNone);
    EXPECT_EQ(a.rx_rto(), 60000u);
  }
  // Real 20 ms samples afterwards bring it back down.
  for (int i = 0; i < 100; ++i) {
    a.Input(Seg(5, kCmdAck, 0, 0, {}, /*ts=*/now - 20), now);
  }
  EXPECT_LT(a.rx_rto(), 1000u);
}

TEST(KcpTest, ZeroWindowIsProbedAndBacksOff) {
  std::vector<uint32_t> probes;
  uint32_t now = 0;
  Kcp a(5, [&](std::span<const uint8_t> d) {
    for (; d.size() >= kKcpOverhead; d = d.subspan(kKcpOverhead)) {
      if (DecodeSegmentHeader(d).cmd == kCmdWask) probes.push_back(now);
    }
  });
  a.SetNoDelay(0, 10, 0, 0);
  a.Update(0);
  a.Input(Seg(5, kCmdWins, 0, 0, {}, 0, /*wnd=*/0), 0);
  for (now = 0; now < 30000; now += 10) a.Update(now);
  ASSERT_GE(probes.size(), 2u);
  EXPECT_NEAR(probes[0], 7000, 20);  // armed at 7 s, then waits grow by half
  EXPECT_NEAR(probes[1] - probes[0], 10500, 20);
}

}  // namespace
}  // namespace quarl::kcptun
