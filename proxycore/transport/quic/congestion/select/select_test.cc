#include "proxycore/transport/quic/congestion/select/select.h"

#include <gtest/gtest.h>

#include <map>
#include <queue>
#include <random>

#include "proxycore/transport/quic/congestion/bbr_sender.h"
#include "proxycore/transport/quic/congestion/cubic_sender.h"
#include "proxycore/transport/quic/congestion/driver.h"
#include "proxycore/transport/quic/congestion/v2/bbr_sender.h"

namespace quarl::quic::congestion {
namespace {

// A connection as the selection sees it, with recovery's driver under it.
class Host : public ControllerHost {
 public:
  explicit Host(uint16_t p) : p_(p), driver(&rtt, NewDefaultController(p), p) {}
  uint16_t InitialPacketSize() const override { return p_; }
  void SetCongestionController(std::shared_ptr<CongestionController> cc) override {
    ++installs;
    driver.Install(std::move(cc));
  }

  uint16_t p_;
  RTTStats rtt;
  Driver driver;
  int installs = 0;
};

TEST(SelectTest, NamesBuildTheirSenders) {
  Host h(1252);
  auto initial = h.driver.Controller();
  for (const char* name : {"BBR", "Cubic", "", "reno", "bbr ", "new-reno"}) {
    SetCongestionController(h, name, 0);
    EXPECT_EQ(h.installs, 0) << name;
    EXPECT_EQ(h.driver.Controller(), initial) << name;
  }

  SetCongestionController(h, "cubic", 100);
  auto* cubic = dynamic_cast<cubicSender*>(h.driver.Controller().get());
  ASSERT_NE(cubic, nullptr);
  EXPECT_FALSE(cubic->reno);
  EXPECT_EQ(cubic->congestionWindow, 32 * 1252) << "cubic ignores cwnd";
  EXPECT_EQ(cubic->initialMaxCongestionWindow, 20000 * 1252);
  EXPECT_EQ(cubic->maxDatagramSize, 1252);
  EXPECT_EQ(cubic->rttStats, &h.rtt) << "installed with the connection's statistics";

  SetCongestionController(h, "new_reno", 0);
  auto* reno = dynamic_cast<cubicSender*>(h.driver.Controller().get());
  ASSERT_NE(reno, nullptr);
  EXPECT_TRUE(reno->reno);

  SetCongestionController(h, "bbr_vell_v1", 0);
  auto* v1 = dynamic_cast<bbrSender*>(h.driver.Controller().get());
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(v1->maxDatagramSize, 1252);
  EXPECT_EQ(v1->initialCongestionWindow, 40960) << "scaled by 1280 whatever the packet size";
  EXPECT_EQ(v1->recoveryWindow, 12'800'000);
  EXPECT_EQ(v1->rttStats, &h.rtt);

  for (const char* name : {"bbr", "bbr_vell_v2"}) {
    SetCongestionController(h, name, 0);
    auto* v2 = dynamic_cast<congestion_v2::bbrSender*>(h.driver.Controller().get());
    ASSERT_NE(v2, nullptr) << name;
    EXPECT_EQ(v2->congestionWindow, 40064);
    EXPECT_EQ(v2->initialCongestionWindow, 40064);
    EXPECT_EQ(v2->maxCongestionWindow, 25'040'000);
    EXPECT_EQ(v2->maxDatagramSize, 1252);
    EXPECT_EQ(v2->rttStats, &h.rtt);
  }
  SetCongestionController(h, "bbr_vell_v1", -5);
  EXPECT_EQ(dynamic_cast<bbrSender*>(h.driver.Controller().get())->initialCongestionWindow, 40960)
      << "a negative window counts as unset";
  SetCongestionController(h, "bbr", 3);
  EXPECT_EQ(dynamic_cast<congestion_v2::bbrSender*>(h.driver.Controller().get())->congestionWindow, 3 * 1252);
  EXPECT_EQ(h.installs, 7);
}

// At the time a pacer names a full datagram of the sender's size may go,
// also for datagrams above the pacers' own starting sizes (1252 and 1280).
TEST(SelectTest, PacingTimesHaveBudget) {
  for (uint16_t p : {1200, 1252, 1400, 1452}) {
    for (const char* name : {"cubic", "new_reno", "bbr_vell_v1", "bbr", "bbr_vell_v2"}) {
      SCOPED_TRACE(::testing::Message() << name << " " << p);
      RTTStats rtt;
      rtt.UpdateRTT(100 * kMillisecond, 0);
      auto cc = NewCongestionController(name, p, 0);
      cc->SetRTTStatsProvider(&rtt);
      Time now = 1000 * kSecond;
      PacketNumber pn = 0;
      for (int sent = 0; sent < 100; ++sent) {
        if (!cc->HasPacingBudget(now)) {
          Time at = cc->TimeUntilSend(0);
          ASSERT_GT(at, now);
          now = at;
          ASSERT_TRUE(cc->HasPacingBudget(now));
        }
        cc->OnPacketSent(now, p, pn++, p, true);
      }
    }
  }
}

// A socketless path: a bottleneck of `rate` bytes per second with a drop-tail
// queue, random loss and a fixed one-way delay, and a minimal recovery (packet
// and time thresholds, probe time-out) that reports through the driver.
struct Path {
  double rate = 2'000'000;
  Duration delay = 10 * kMillisecond;
  Duration max_queue = 100 * kMillisecond;
  double loss = 0;
};

struct Outcome {
  bool done = false;
  Duration took = 0;
  ByteCount delivered = 0;
};

Outcome Transfer(const char* name, const Path& path, ByteCount total) {
  constexpr ByteCount kSize = 1252;
  Host h(kSize);
  SetCongestionController(h, name, 0);
  Driver& cc = h.driver;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> coin(0, 1);

  struct Sent {
    Time at;
    ByteCount size;
  };
  std::map<PacketNumber, Sent> unacked;
  std::priority_queue<std::pair<Time, PacketNumber>, std::vector<std::pair<Time, PacketNumber>>, std::greater<>>
      acks;
  ByteCount to_send = total, in_flight = 0, delivered = 0;
  PacketNumber next = 0, largest_acked = -1;
  Time start = 1000 * kSecond, now = start, link_free = start, last_progress = start;

  while (delivered < total && now - start < 120 * kSecond) {
    // Send what the controller allows now.
    while (to_send > 0 && cc.CanSend(in_flight) && cc.HasPacingBudget(now)) {
      ByteCount size = std::min(kSize, to_send);
      to_send -= size;
      in_flight += size;
      cc.OnPacketSent(now, in_flight, next, size, true);
      unacked[next] = {now, size};
      Time depart = std::max(now, link_free) + static_cast<Duration>(size / path.rate * 1e9);
      bool dropped = depart - now > path.max_queue || coin(rng) < path.loss;
      if (!dropped) {
        link_free = depart;
        acks.push({depart + 2 * path.delay, next});
      }
      ++next;
    }
    // The next thing to happen: an acknowledgement, the pacer or a time-out.
    Time wake = now + h.rtt.PTO(false);
    if (in_flight > 0) wake = std::min(wake, last_progress + h.rtt.PTO(false));
    if (!acks.empty()) wake = std::min(wake, acks.top().first);
    if (to_send > 0 && cc.CanSend(in_flight)) wake = std::min(wake, std::max(cc.TimeUntilSend(in_flight), now + 1000));
    now = std::max(wake, now + 1);

    if (!acks.empty() && acks.top().first <= now) {
      PacketNumber pn = acks.top().second;
      acks.pop();
      auto it = unacked.find(pn);
      if (it == unacked.end()) continue;  // declared lost already; resent
      AckFrameEvent ev;
      ev.largest_newly_acked = pn > largest_acked;
      ev.prior_in_flight = in_flight;
      ev.event_time = now;
      if (pn > largest_acked) {
        largest_acked = pn;
        h.rtt.UpdateRTT(now - it->second.at, 0);
      }
      ev.acked.push_back({pn, it->second.size});
      delivered += it->second.size;
      in_flight -= it->second.size;
      unacked.erase(it);
      Duration threshold = std::max(h.rtt.SmoothedRTT(), h.rtt.LatestRTT()) * 9 / 8;
      for (auto u = unacked.begin(); u != unacked.end() && u->first < largest_acked;) {
        if (u->first > largest_acked - 3 && u->second.at > now - threshold) {
          ++u;
          continue;
        }
        ev.lost.push_back({u->first, u->second.size});
        in_flight -= u->second.size;
        to_send += u->second.size;
        u = unacked.erase(u);
      }
      cc.OnAckFrame(ev);
      last_progress = now;
    } else if (in_flight > 0 && now >= last_progress + h.rtt.PTO(false)) {
      std::vector<PacketRecord> lost;
      for (auto& [pn, s] : unacked) lost.push_back({pn, s.size});
      ByteCount prior = in_flight;
      for (auto& [pn, s] : unacked) to_send += s.size;
      unacked.clear();
      in_flight = 0;
      cc.OnLossTimer(prior, now, lost);
      cc.OnRetransmissionTimeout(true);
      last_progress = now;
    }
  }
  return {delivered >= total, now - start, delivered};
}

// Every controller by name moves every byte across a lossy bottleneck and
// none stalls.
TEST(SelectTest, EachControllerCompletesATransfer) {
  for (const char* name : {"cubic", "new_reno", "bbr_vell_v1", "bbr", "bbr_vell_v2"}) {
    for (double loss : {0.0, 0.01, 0.05}) {
      SCOPED_TRACE(::testing::Message() << name << " loss " << loss);
      Path path;
      path.loss = loss;
      Outcome o = Transfer(name, path, 4'000'000);
      EXPECT_TRUE(o.done) << o.delivered;
      // The link alone needs 2 s. Without loss every sender fills it; the
      // BBR senders do not back off for random loss, the loss-based ones do.
      bool bbr = std::string_view(name).starts_with("bbr");
      EXPECT_LT(o.took, (loss == 0 || bbr ? 3 : 30) * kSecond);
    }
  }
}

}  // namespace
}  // namespace quarl::quic::congestion
