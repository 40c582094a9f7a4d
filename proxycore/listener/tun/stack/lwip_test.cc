// Connections an lwIP endpoint opens itself (what a WireGuard tunnel's TCP
// is): the receive window they announce and take, and what a batch of
// segments handed in at once is acknowledged with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <utility>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/listener/tun/packet/packet.h"
#include "proxycore/listener/tun/stack/lwip.h"

namespace quarl::tunstack::lwip {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr uint8_t kSyn = 0x02, kAck = 0x10;
constexpr uint16_t kPort = 40000;
constexpr uint32_t kPeerIsn = 5000;

struct Seg {
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t wnd = 0;
  size_t len = 0;
  std::optional<uint8_t> scale;  // the window scale option's shift
};

Seg Read(std::vector<uint8_t> p) {
  auto ip = packet::Parse(p);
  auto t = ip->payload();
  Seg s;
  s.seq = packet::Get32(t.data() + 4);
  s.ack = packet::Get32(t.data() + 8);
  s.flags = t[13];
  s.wnd = packet::Get16(t.data() + 14);
  const size_t off = size_t(t[12] >> 4) * 4;
  s.len = t.size() - off;
  for (size_t i = 20; i + 1 < off;) {
    if (t[i] == 0) break;
    if (t[i] == 1) {
      ++i;
      continue;
    }
    if (t[i] == 3 && t[i + 1] == 3) s.scale = t[i + 2];
    if (t[i + 1] < 2) break;
    i += t[i + 1];
  }
  return s;
}

// An IPv4 TCP segment with `len` bytes of data and the options `opts`.
std::vector<uint8_t> Build(const netip::AddrPort& from, const netip::AddrPort& to, uint32_t seq,
                           uint32_t ack, uint8_t flags, size_t len, std::string_view opts = {}) {
  auto p = packet::BuildUDP(from, to, {}, 64, 1);
  const size_t th = 20 + opts.size();
  p.resize(20 + th + len, 0x5A);
  packet::Put16(p.data() + 2, static_cast<uint16_t>(p.size()));
  p[9] = packet::kTCP;
  uint8_t* t = p.data() + 20;
  packet::Put16(t, from.port());
  packet::Put16(t + 2, to.port());
  packet::Put16(t + 4, static_cast<uint16_t>(seq >> 16));
  packet::Put16(t + 6, static_cast<uint16_t>(seq));
  packet::Put16(t + 8, static_cast<uint16_t>(ack >> 16));
  packet::Put16(t + 10, static_cast<uint16_t>(ack));
  t[12] = static_cast<uint8_t>((th / 4) << 4);
  t[13] = flags;
  packet::Put16(t + 14, 65535);
  packet::Put16(t + 16, 0);
  packet::Put16(t + 18, 0);
  std::memcpy(t + 20, opts.data(), opts.size());
  packet::Parse(p)->FixChecksums();
  return p;
}

// An endpoint of the given window (and send buffer) with one connection of
// its own, established against a peer that scales its window by 7; what
// lwIP writes is collected, and the writes not yet followed by a flush
// counted.
class Opened {
 public:
  explicit Opened(uint32_t window, std::shared_ptr<Core> core = nullptr, uint32_t send_buffer = 0)
      : guard_(io_.get_executor()) {
    inbound::SetDefaultExecutor(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    TCPEndpoint::Callbacks cb;
    cb.output = [](std::span<uint8_t>) { return true; };
    cb.write = [this](std::span<const uint8_t> p) {
      if (on_write) on_write(Read({p.begin(), p.end()}));
      std::lock_guard lk(mu_);
      written_.emplace_back(p.begin(), p.end());
      ++unflushed;
    };
    cb.flush = [this] {
      std::lock_guard lk(mu_);
      unflushed = 0;
    };
    ep_ = *TCPEndpoint::Open(1500, std::move(cb), window, std::move(core), send_buffer);
    std::promise<std::shared_ptr<TCPConn>> done;
    auto fut = done.get_future();
    asio::co_spawn(io_, [this, &done]() -> asio::awaitable<void> {
      auto c = co_await ep_->Connect(false, kPort, Local(), Remote(), 5s, {});
      done.set_value(c ? *c : nullptr);
    }, asio::detached);
    auto syn = Next();
    EXPECT_EQ(syn.flags, kSyn);
    syn_ = syn;
    isn_ = syn.seq + 1;
    // MSS 1460, NOP, window scale 7.
    const char opts[8] = {2, 4, 0x05, static_cast<char>(0xB4), 1, 3, 3, 7};
    auto synack = Build(PeerView(), LocalView(), kPeerIsn, isn_, kSyn | kAck, 0,
                        std::string_view(opts, 8));
    ep_->Input(synack);
    conn_ = fut.get();
    EXPECT_TRUE(conn_);
    (void)Next();  // the handshake's last ACK
  }
  ~Opened() {
    if (conn_) conn_->Abort();
    conn_.reset();
    ep_->Close();
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  // The next segment lwIP writes (waits up to 2 s).
  Seg Next() {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lk(mu_);
        if (!written_.empty()) {
          auto p = std::move(written_.front());
          written_.erase(written_.begin());
          return Read(std::move(p));
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "lwIP wrote nothing";
    return {};
  }
  // What lwIP wrote so far, once it wrote something (a delayed
  // acknowledgement within its 250 ms timer).
  std::vector<Seg> Drain() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(mu_);
        if (!written_.empty()) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lk(mu_);
    std::vector<Seg> out;
    for (auto& p : written_) out.push_back(Read(p));
    written_.clear();
    return out;
  }
  // Data segments of `size` bytes at these offsets of the peer's stream,
  // handed in as one batch.
  void Send(const std::vector<size_t>& at, size_t size) {
    std::vector<std::vector<uint8_t>> segs;
    for (size_t off : at)
      segs.push_back(Build(PeerView(), LocalView(), kPeerIsn + 1 + uint32_t(off), isn_, kAck, size));
    std::vector<std::span<const uint8_t>> spans(segs.begin(), segs.end());
    ep_->Input(spans);
  }

  // Called with each segment as lwIP's output is written, before it is
  // collected (on the writing thread).
  std::function<void(const Seg&)> on_write;
  // Writes since the last flush.
  int Unflushed() {
    std::lock_guard lk(mu_);
    return unflushed;
  }

  const std::shared_ptr<TCPConn>& conn() const { return conn_; }
  // Writes `n` bytes on the connection (one lwIP write, so one segment per
  // call while the window lasts), from the calling thread.
  void Write(size_t n) {
    const std::vector<uint8_t> data(n, 7);
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE((co_await conn_->Write(data)).has_value());
    }, asio::detached);
    io.run();
  }
  // The peer acknowledges `off` bytes of the connection's stream.
  void Ack(uint32_t off) { ep_->Input(Build(PeerView(), LocalView(), kPeerIsn + 1, isn_ + off, kAck, 0)); }
  // What lwIP wrote, once it wrote something within `d` (and 20 ms more
  // for the rest of a burst), or nothing.
  std::vector<Seg> Within(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu_);
        if (!written_.empty()) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
    std::lock_guard lk(mu_);
    std::vector<Seg> out;
    for (auto& p : written_) out.push_back(Read(p));
    written_.clear();
    return out;
  }
  const Seg& syn() const { return syn_; }
  uint32_t Sent(const Seg& s) const { return s.seq - isn_; }
  uint32_t Acked(const Seg& s) const { return s.ack - (kPeerIsn + 1); }

 private:
  netip::AddrPort LocalView() const { return {ep_->Local(false), kPort}; }
  netip::AddrPort PeerView() const { return {ep_->Peer(false), kPort}; }
  static netip::AddrPort Local() { return *netip::AddrPort::Parse("10.0.0.2:40000"); }
  static netip::AddrPort Remote() { return *netip::AddrPort::Parse("10.0.0.1:80"); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::shared_ptr<TCPEndpoint> ep_;
  std::shared_ptr<TCPConn> conn_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> written_;
  int unflushed = 0;
  Seg syn_;
  uint32_t isn_ = 0;
};

// 120 segments of 1000 bytes in one batch, none of them read yet: a 2 MiB
// endpoint takes them all (its SYN asked for a shift of 6, and its window
// counts in those units), lwIP's own 64 KiB no more than fits; either way
// the batch is acknowledged once (beyond that window, segments refused are
// answered with the same number).
TEST(LwipOwnConnections, WindowAndOneAcknowledgementPerBatch) {
  struct Case {
    uint32_t window;
    uint8_t scale;
    uint32_t acked;
  } cases[] = {{2u << 20, 6, 120000}, {0, 1, 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    Opened o(c.window);
    ASSERT_TRUE(o.syn().scale.has_value());
    EXPECT_EQ(*o.syn().scale, c.scale);
    std::vector<size_t> at;
    for (size_t i = 0; i < 120; ++i) at.push_back(i * 1000);
    o.Send(at, 1000);
    auto acks = o.Drain();
    ASSERT_FALSE(acks.empty());
    if (c.window) {
      EXPECT_EQ(acks.size(), 1u);
    }
    for (auto& a : acks) {
      EXPECT_EQ(a.flags, kAck);
      EXPECT_EQ(o.Acked(a), c.acked);
    }
    if (c.window) {
      EXPECT_GT(uint32_t{acks[0].wnd} << c.scale, 1500000u) << "the window left";
    }
  }
}

// A connection takes a write as large as its send buffer at once (queued
// until the window lets it go), lwIP's own 64 KiB no more; whatever lwIP
// wrote, from a reader's batch or a writer, is followed by a flush before
// the call returns (a tunnel sends its batched datagrams then).
TEST(LwipOwnConnections, SendBufferAndAFlushAfterEveryPass) {
  for (auto [send_buffer, taken] : {std::pair{0u, false}, {256u << 10, true}}) {
    SCOPED_TRACE("send buffer " + std::to_string(send_buffer));
    Opened o(2u << 20, nullptr, send_buffer);
    EXPECT_EQ(o.Unflushed(), 0);
    o.Send({0, 1000, 2000}, 1000);
    EXPECT_EQ(o.Unflushed(), 0);
    EXPECT_FALSE(o.Drain().empty());
    const std::vector<uint8_t> data(200000, 7);
    ASSERT_TRUE(o.conn()->SetWriteDeadline(net::Clock::now() + 300ms));
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto r = co_await o.conn()->Write(data);
      EXPECT_EQ(r.has_value(), taken);
    }, asio::detached);
    io.run();
    EXPECT_FALSE(o.Drain().empty());
    EXPECT_EQ(o.Unflushed(), 0);
  }
}

// Segments after a gap each get their duplicate acknowledgement (the
// sender's signal to retransmit), batch or not; the missing one then
// acknowledges everything at once.
TEST(LwipOwnConnections, DuplicateAcknowledgementsAllLeave) {
  Opened o(2u << 20);
  o.Send({1000, 2000, 3000}, 1000);
  auto dups = o.Drain();
  ASSERT_EQ(dups.size(), 3u);
  for (auto& d : dups) EXPECT_EQ(o.Acked(d), 0u);
  o.Send({0}, 1000);
  auto acks = o.Drain();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(o.Acked(acks[0]), 4000u);
}

// Two threads write to one connection of a tunnel's own lwIP instance: the
// first one's segment is held on its way to the device while the second
// writes and sends its own. The second's segment still leaves after the
// first's (sent out of order, the peer would take it for a loss).
TEST(LwipOwnConnections, SegmentsLeaveInTheOrderSent) {
  Opened o(2u << 20, PrivateCore());
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  o.on_write = [&](const Seg& s) {
    if (s.len > 0 && first.exchange(false)) {
      entered.set_value();
      released.wait_for(2s);
    }
  };
  const std::vector<uint8_t> data(1000, 7);
  auto write = [&] {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto n = co_await o.conn()->Write(data);
      EXPECT_TRUE(n.has_value());
    }, asio::detached);
    io.run();
  };
  std::thread a(write);
  entered.get_future().wait();
  std::thread b(write);
  b.join();
  release.set_value();
  a.join();
  std::vector<uint32_t> sent;
  for (int i = 0; i < 2000 && sent.size() < 2; ++i) {
    for (auto& seg : o.Drain()) {
      if (seg.len > 0) sent.push_back(o.Sent(seg));
    }
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], 0u);
  EXPECT_EQ(sent[1], 1000u);
}

// Two segments in a row lost (as when a burst overflowed the peer's
// socket): three duplicate acknowledgements retransmit the first, and the
// acknowledgement that then stops at the second retransmits that one at
// once, not after lwIP's retransmission timer (1.5 s or more). Once
// everything sent before the loss is acknowledged, new data flows.
TEST(LwipOwnConnections, PartialAcknowledgementRetransmitsTheNextHole) {
  Opened o(2u << 20);
  for (int i = 0; i < 4; ++i) o.Write(1000);
  o.Ack(4000);  // the window grows
  for (int i = 0; i < 7; ++i) o.Write(1000);
  auto sent = o.Within(500ms);
  size_t data = 0;
  for (auto& s : sent) data += s.len > 0;
  ASSERT_EQ(data, 11u) << "not all of the segments left";
  // 5000 and 6000 are lost; 4000 and 7000-10000 arrive.
  o.Ack(5000);
  for (int i = 0; i < 4; ++i) o.Ack(5000);
  auto first = o.Within(500ms);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(o.Sent(first[0]), 5000u);
  EXPECT_GT(first[0].len, 0u);
  o.Ack(6000);
  // lwIP's own timer would take 1.5 s or more.
  auto second = o.Within(500ms);
  std::string seen;
  for (auto& f : first) seen += " " + std::to_string(o.Sent(f)) + "/" + std::to_string(f.len);
  ASSERT_FALSE(second.empty()) << "the second hole waits for the retransmission timer; after the duplicates:" << seen;
  EXPECT_EQ(o.Sent(second[0]), 6000u);
  EXPECT_EQ(second[0].len, 1000u);
  o.Ack(11000);
  o.Write(1000);
  auto after = o.Within(500ms);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(o.Sent(after.back()), 11000u);
}

// Endpoints on lwIP instances of their own: while one instance's lock is
// held (its output callback runs under it and is made to wait here), another
// instance opens an endpoint and completes a connection; each private
// instance is a copy of the library of its own, given to the next caller
// once its last user went (not loaded again).
TEST(LwipCores, OneInstanceHeldDoesNotHoldAnotherAndEachIsReused) {
  const size_t before = PrivateCores();
  Core* used[2] = {};
  {
    auto held = PrivateCore(), other = PrivateCore();
    ASSERT_TRUE(held && other);
    EXPECT_TRUE(Distinct(*held, *other));
    EXPECT_TRUE(Distinct(*held, *SharedCore()));
    EXPECT_EQ(PrivateCores(), before + 2);
    used[0] = held.get();
    used[1] = other.get();
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    bool first = true;
    TCPEndpoint::Callbacks cb;
    cb.output = [&](std::span<uint8_t>) {
      if (std::exchange(first, false)) {
        entered.set_value();
        released.wait();
      }
      return true;
    };
    cb.write = [](std::span<const uint8_t>) {};
    auto ep = TCPEndpoint::Open(1500, std::move(cb), 0, held);
    ASSERT_TRUE(ep.has_value());
    // A SYN to its listener: lwIP's SYN-ACK waits in `output`, lock held.
    auto syn = Build({(*ep)->Peer(false), 41000}, {(*ep)->Local(false), (*ep)->Port(false)}, 1, 0,
                     kSyn, 0);
    std::thread input([&] { (*ep)->Input(syn); });
    entered.get_future().wait();
    auto done = std::async(std::launch::async, [&] { Opened o(0, other); });
    const bool independent = done.wait_for(10s) == std::future_status::ready;
    release.set_value();
    input.join();
    done.get();
    EXPECT_TRUE(independent) << "an endpoint waited for another instance's lock";
    (*ep)->Close();
  }
  EXPECT_EQ(PrivateCores(), before) << "an instance stays in use after its endpoints closed";
  const size_t loaded = LoadedCores();
  auto again = PrivateCore();
  EXPECT_TRUE(again.get() == used[0] || again.get() == used[1]);
  EXPECT_EQ(LoadedCores(), loaded);
}

}  // namespace
}  // namespace quarl::tunstack::lwip
