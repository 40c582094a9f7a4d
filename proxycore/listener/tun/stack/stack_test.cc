#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/component/netlink/netlink.h"
#include "proxycore/listener/tun/packet/packet.h"
#include "proxycore/listener/tun/stack/mixed.h"
#include "proxycore/listener/tun/stack/nat.h"
#include "proxycore/listener/tun/stack/options.h"
#include "proxycore/listener/tun/stack/ping.h"
#include "proxycore/listener/tun/stack/system.h"
#include "tests/testing/require.h"

namespace quarl::tunstack {
namespace {

using namespace std::chrono_literals;
netip::Addr A(const char* s) { return *netip::Addr::Parse(s); }
netip::AddrPort AP(const char* s) { return *netip::AddrPort::Parse(s); }
netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }

std::vector<std::string> Strings(const std::vector<netip::Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(TCPNat, PortsPerFlowAndReuse) {
  TCPNat nat(300s);
  auto t0 = TCPNat::Clock::now();
  EXPECT_EQ(nat.Lookup(AP("172.19.0.1:50000"), AP("198.51.100.7:443"), t0), 10000);
  EXPECT_EQ(nat.Lookup(AP("172.19.0.1:50001"), AP("198.51.100.7:443"), t0), 10001);
  EXPECT_EQ(nat.Lookup(AP("172.19.0.1:50000"), AP("198.51.100.7:443"), t0), 10000);
  // A client port reused for another destination is another flow: it must
  // not reach the first destination.
  EXPECT_EQ(nat.Lookup(AP("172.19.0.1:50000"), AP("203.0.113.9:80"), t0), 10002);
  EXPECT_EQ(nat.LookupBack(10002)->Destination, AP("203.0.113.9:80"));
  EXPECT_EQ(nat.LookupBack(10000)->Destination, AP("198.51.100.7:443"));
  EXPECT_FALSE(nat.LookupBack(10003));
}

TEST(TCPNat, WrapSkipsLivePortsAndReleasedFlowsGo) {
  TCPNat nat(300s);
  auto t0 = TCPNat::Clock::now();
  // Fill every port; the first flow stays live, the others are released.
  for (uint32_t i = 0; i < 65536 - 10000; ++i) {
    auto port = nat.Lookup({A("172.19.0.1"), static_cast<uint16_t>(i % 60000 + 1)},
                           {A("198.51.100.7"), static_cast<uint16_t>(i / 60000 + 1)}, t0);
    ASSERT_TRUE(port);
    if (*port != 10000) nat.Release(*port, t0);
  }
  EXPECT_FALSE(nat.Lookup(AP("10.0.0.1:1"), AP("10.0.0.2:2"), t0)) << "every port is in use";
  nat.Expire(t0 + 2s);  // inside the grace time: nothing goes
  EXPECT_EQ(nat.Size(), 65536u - 10000);
  nat.Expire(t0 + TCPNat::kReleaseGrace + 1s);
  EXPECT_EQ(nat.Size(), 1u);
  // The counter wrapped: the live port 10000 is skipped. A port whose last
  // client sent a FIN comes with where it ended, once.
  nat.ClientFin(10001, 77);
  std::optional<uint32_t> time_wait;
  EXPECT_EQ(nat.Lookup(AP("10.0.0.1:1"), AP("10.0.0.2:2"), t0 + 7s, true, &time_wait), 10001);
  EXPECT_EQ(time_wait, 77u);
  EXPECT_EQ(nat.Lookup(AP("10.0.0.1:1"), AP("10.0.0.2:2"), t0 + 7s, true, &time_wait), 10001);
  EXPECT_FALSE(time_wait) << "the same flow's SYN again";
  EXPECT_EQ(nat.Lookup(AP("10.0.0.1:2"), AP("10.0.0.2:2"), t0 + 7s, true, &time_wait), 10002);
  EXPECT_FALSE(time_wait);
  EXPECT_EQ(nat.LookupBack(10000)->Source, AP("172.19.0.1:1"));
}

TEST(TCPNat, ANewConnectionOfAnEndedFlowGetsANewPort) {
  TCPNat nat(300s);
  auto t0 = TCPNat::Clock::now();
  auto c = AP("172.19.0.1:40000"), d = AP("198.51.100.7:80");
  EXPECT_EQ(nat.Lookup(c, d, t0, true), 10000);
  EXPECT_EQ(nat.Lookup(c, d, t0, true), 10000) << "a retransmitted SYN of a live connection";
  nat.Release(10000, t0);
  EXPECT_EQ(nat.Lookup(c, d, t0, false), 10000) << "the old connection's last segments";
  EXPECT_EQ(nat.Lookup(c, d, t0 + 1s, true), 10001) << "the client reused its port";
  EXPECT_EQ(nat.Lookup(c, d, t0 + 1s, false), 10001);
  EXPECT_TRUE(nat.LookupBack(10000)) << "the old port lingers for its close";
  nat.Expire(t0 + TCPNat::kReleaseGrace + 1s);
  EXPECT_FALSE(nat.LookupBack(10000));
  EXPECT_EQ(nat.Lookup(c, d, t0 + 7s, false), 10001) << "the newer connection keeps its key";
}

TEST(TCPNat, IdleFlowsExpire) {
  TCPNat nat(300s);
  auto t0 = TCPNat::Clock::now();
  nat.Lookup(AP("172.19.0.1:1"), AP("198.51.100.7:443"), t0);
  nat.Lookup(AP("172.19.0.1:2"), AP("198.51.100.7:443"), t0);
  nat.LookupBack(10001, t0 + 200s);  // refreshed
  nat.Expire(t0 + 300s);
  EXPECT_EQ(nat.Size(), 2u);
  nat.Expire(t0 + 301s);
  EXPECT_FALSE(nat.LookupBack(10000));
  EXPECT_TRUE(nat.LookupBack(10001));
}

// Read threads, accepting workers and expiry at once: a port always leads
// back to the flow it was handed to, never to another flow's session.
TEST(TCPNat, ConcurrentFlowsKeepTheirOwnPorts) {
  TCPNat nat(300s);
  const auto t0 = TCPNat::Clock::now();
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  auto flows = [&](int id) {
    for (int i = 0; i < 20000; ++i) {
      const auto now = t0 + std::chrono::milliseconds(i);
      netip::AddrPort src{A("172.19.0.1"), static_cast<uint16_t>(1000 + id * 20000 + i % 20000)};
      netip::AddrPort dst{A("198.51.100.7"), static_cast<uint16_t>(1 + i / 20000)};
      auto port = nat.Lookup(src, dst, now, true);
      if (!port) continue;
      auto again = nat.Lookup(src, dst, now);
      auto back = nat.LookupBack(*port, now);
      if (again != port || !back || back->Source != src || back->Destination != dst) ++wrong;
      nat.Release(*port, now);
    }
  };
  std::thread expirer([&] {
    for (int i = 0; !done; ++i) nat.Expire(t0 + std::chrono::seconds(i % 30));
  });
  std::vector<std::thread> readers;
  for (int id = 0; id < 3; ++id) readers.emplace_back(flows, id);
  for (auto& t : readers) t.join();
  done = true;
  expirer.join();
  EXPECT_EQ(wrong.load(), 0);
  nat.Expire(t0 + 1h);
  EXPECT_EQ(nat.Size(), 0u) << "released flows all go";
}

TEST(Routes, AutoRouteRanges) {
  struct Case {
    std::vector<const char*> inet4, inet6, route4, route6, exclude4;
    std::vector<std::string> want;
  } cases[] = {
      {{"172.19.0.1/30"}, {}, {}, {}, {},
       {"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4", "32.0.0.0/3",
        "64.0.0.0/2", "128.0.0.0/1"}},
      {{"172.19.0.1/30"}, {}, {"10.0.0.0/8"}, {}, {}, {"10.0.0.0/8", "172.19.0.0/30"}},
      {{}, {"fdfe:dcba:9876::1/126"}, {}, {"2000::/3"}, {}, {"2000::/3", "fdfe:dcba:9876::/126"}},
      {{"172.19.0.1/30"}, {}, {"10.0.0.0/8"}, {}, {"10.1.0.0/16"},
       {"10.0.0.0/16", "10.2.0.0/15", "10.4.0.0/14", "10.8.0.0/13", "10.16.0.0/12", "10.32.0.0/11",
        "10.64.0.0/10", "10.128.0.0/9", "172.19.0.0/30"}},
  };
  for (const auto& c : cases) {
    Options o;
    o.AutoRoute = true;
    for (auto s : c.inet4) o.Inet4Address.push_back(P(s));
    for (auto s : c.inet6) o.Inet6Address.push_back(P(s));
    for (auto s : c.route4) o.Inet4RouteAddress.push_back(P(s));
    for (auto s : c.route6) o.Inet6RouteAddress.push_back(P(s));
    for (auto s : c.exclude4) o.Inet4RouteExcludeAddress.push_back(P(s));
    auto r = BuildAutoRouteRanges(o);
    ASSERT_TRUE(r);
    EXPECT_EQ(Strings(*r), c.want);
  }
}

TEST(Stack, Selection) {
  struct Case {
    const char* name;
    bool all, gso;
    std::optional<StackKind> want;
    const char* err;
  } cases[] = {
      {"", false, false, StackKind::kMixed, ""},
      {"", false, true, StackKind::kSystem, ""},
      {"", true, false, StackKind::kUserspace, ""},
      {"gvisor", true, false, StackKind::kUserspace, ""},
      {"system", false, false, StackKind::kSystem, ""},
      {"mixed", false, false, StackKind::kMixed, ""},
      {"system", true, false, std::nullopt, "`system` and `mixed` stack are not available"},
      {"mixed", true, false, std::nullopt, "`system` and `mixed` stack are not available"},
      {"System", false, false, std::nullopt, "unknown stack: System"},
      {" system", false, false, std::nullopt, "unknown stack:  system"},
  };
  for (const auto& c : cases) {
    auto r = SelectStack(c.name, c.all, c.gso);
    if (c.want) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Message().starts_with(c.err)) << r.error().Message();
    }
  }
}

TEST(Routes, ExclusionCoversTheRestExactly) {
  Options o;
  o.AutoRoute = true;
  o.Inet4Address = {P("172.19.0.1/30")};
  o.Inet4RouteExcludeAddress = {P("192.168.0.0/16")};
  auto r = BuildAutoRouteRanges(o);
  ASSERT_TRUE(r);
  // Ascending, disjoint, and together exactly 1.0.0.0-255.255.255.255
  // without 192.168.0.0/16.
  uint64_t covered = 0;
  for (size_t i = 0; i < r->size(); ++i) {
    const auto& p = (*r)[i];
    EXPECT_FALSE(p.Contains(A("192.168.1.1")));
    if (i) {
      EXPECT_LT((*r)[i - 1].addr(), p.addr());
    }
    covered += uint64_t{1} << (32 - p.bits());
  }
  EXPECT_EQ(covered, (uint64_t{1} << 32) - (1u << 24) - (1u << 16));
  EXPECT_TRUE(std::any_of(r->begin(), r->end(), [](auto& p) { return p.Contains(A("255.255.255.255")); }));
  EXPECT_FALSE(std::any_of(r->begin(), r->end(), [](auto& p) { return p.Contains(A("0.1.2.3")); }));
}

// ---- the system stack over an in-memory device ----

class FakeDest final : public DirectRouteDestination {
 public:
  void Close() override { closed = true; }
  bool IsClosed() const override { return closed; }
  Result<void> WritePacket(std::span<const uint8_t> p) override {
    sent.emplace_back(p.begin(), p.end());
    return {};
  }
  bool closed = false;
  std::vector<std::vector<uint8_t>> sent;
};

class FakeHandler final : public Handler {
 public:
  Result<void> NewConnection(net::ConnPtr, netip::AddrPort, netip::AddrPort) override {
    return {};
  }
  void NewPacket(std::vector<uint8_t> data, netip::AddrPort src, netip::AddrPort dst,
                 net::PacketConnPtr writer) override {
    packets.push_back({std::move(data), src, dst, std::move(writer)});
  }
  Result<DirectRouteDestinationPtr> PrepareConnection(netip::Addr, netip::Addr, PacketWriter,
                                                      std::chrono::nanoseconds) override {
    ++prepared;
    return answer;
  }
  struct Pkt {
    std::vector<uint8_t> data;
    netip::AddrPort src, dst;
    net::PacketConnPtr writer;
  };
  std::vector<Pkt> packets;
  Result<DirectRouteDestinationPtr> answer = DirectRouteDestinationPtr();
  int prepared = 0;
};

std::vector<uint8_t> Ping(const char* src, const char* dst);

struct StackFixture : ::testing::Test {
  void SetUp() override { Open(false); }
  // A fresh device and stack (the system stack, or the mixed stack around
  // one); with `gso` every packet on the pair carries a virtio-net header.
  void Open(bool gso, bool mixed_stack = false) {
    if (stack || mixed) TearDown();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
    int big = 1 << 20;
    for (int fd : fds) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    Options o;
    o.GSO = gso;
    o.Name = "utun9";
    o.MTU = 9000;
    o.Inet4Address = {P("172.19.0.1/30")};
    o.Inet6Address = {P("fdfe:dcba:9876::1/126")};
    o.Inet4LoopbackAddress = {A("10.7.0.1")};
    device = Device::Adopt(o, fds[0]);
    handler = std::make_shared<FakeHandler>();
    if (mixed_stack) {
      mixed = std::make_unique<Mixed>(device, handler, 300s);
      mixed->system().SetPortsForTest(7000, 7001);
    } else {
      stack = std::make_unique<System>(device, handler, 300s);
      stack->SetPortsForTest(7000, 7001);
    }
  }
  System& sys() { return mixed ? mixed->system() : *stack; }
  void TearDown() override {
    stack.reset();
    mixed.reset();
    device->Close();
    ::close(fds[1]);
  }
  void Send(const Offload& meta, std::span<const uint8_t> p) {
    std::vector<uint8_t> frame(sizeof meta);
    std::memcpy(frame.data(), &meta, sizeof meta);
    frame.insert(frame.end(), p.begin(), p.end());
    ASSERT_EQ(::send(fds[1], frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  }
  // A frame written into the device, its header split off.
  std::pair<Offload, std::vector<uint8_t>> Received() {
    auto b = Written();
    Offload meta;
    if (b.size() < sizeof meta) return {meta, {}};
    std::memcpy(&meta, b.data(), sizeof meta);
    return {meta, std::vector<uint8_t>(b.begin() + sizeof meta, b.end())};
  }
  // A TCP segment (ACK) carrying `size` bytes of payload.
  std::vector<uint8_t> Segment(const char* src, const char* dst, size_t size) {
    auto p = TCP(src, dst);
    const bool v4 = p[0] >> 4 == 4;
    const size_t h = v4 ? 20 : 40;
    p.resize(p.size() + size);
    for (size_t i = h + 20; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
    if (v4) packet::Put16(p.data() + 2, static_cast<uint16_t>(p.size()));
    else packet::Put16(p.data() + 4, static_cast<uint16_t>(p.size() - 40));
    p[h + 13] = 0x10;
    packet::Parse(p)->FixChecksums();
    return p;
  }
  // What the stack wrote into the device besides the processed packet.
  std::vector<uint8_t> Written() {
    std::vector<uint8_t> b(70000);
    ssize_t n = ::recv(fds[1], b.data(), b.size(), 0);
    if (n <= 0) return {};
    b.resize(static_cast<size_t>(n));
    return b;
  }
  std::vector<uint8_t> TCP(const char* src, const char* dst) {
    auto s = AP(src), d = AP(dst);
    std::vector<uint8_t> data(20, 0);
    // A SYN: the UDP builder gives the IP header, the TCP header is set here.
    auto p = packet::BuildUDP(s, d, data, 64, 1);
    size_t h = s.addr().Is4() ? 20 : 40;
    p.resize(h + 20);
    if (s.addr().Is4()) packet::Put16(p.data() + 2, static_cast<uint16_t>(h + 20));
    else packet::Put16(p.data() + 4, 20);
    p[s.addr().Is4() ? 9 : 6] = packet::kTCP;
    packet::Put16(p.data() + h, s.port());
    packet::Put16(p.data() + h + 2, d.port());
    p[h + 12] = 0x50;
    p[h + 13] = 0x02;
    packet::Parse(p)->FixChecksums();
    return p;
  }
  static bool ChecksumsValid(std::vector<uint8_t> p) {
    auto ip = packet::Parse(p);
    auto copy = p;
    packet::Parse(copy)->FixChecksums();
    return ip && copy == p;
  }

  int fds[2] = {-1, -1};
  std::shared_ptr<Device> device;
  std::shared_ptr<FakeHandler> handler;
  std::unique_ptr<System> stack;
  std::unique_ptr<Mixed> mixed;
};

TEST_F(StackFixture, TCPRewrittenToTheListenerAndBack) {
  auto syn = TCP("172.19.0.1:50000", "198.51.100.7:443");
  ASSERT_TRUE(stack->Process(syn));
  auto ip = packet::Parse(syn);
  EXPECT_EQ(ip->source(), A("172.19.0.2"));
  EXPECT_EQ(ip->source_port(), 10000);
  EXPECT_EQ(ip->destination(), A("172.19.0.1"));
  EXPECT_EQ(ip->destination_port(), 7000);
  EXPECT_TRUE(ChecksumsValid(syn));

  auto synack = TCP("172.19.0.1:7000", "172.19.0.2:10000");
  ASSERT_TRUE(stack->Process(synack));
  ip = packet::Parse(synack);
  EXPECT_EQ(ip->source(), A("198.51.100.7"));
  EXPECT_EQ(ip->source_port(), 443);
  EXPECT_EQ(ip->destination(), A("172.19.0.1"));
  EXPECT_EQ(ip->destination_port(), 50000);
  EXPECT_TRUE(ChecksumsValid(synack));

  auto other = TCP("172.19.0.1:50001", "198.51.100.7:443");
  ASSERT_TRUE(stack->Process(other));
  EXPECT_EQ(packet::Parse(other)->source_port(), 10001);

  auto six = TCP("[fdfe:dcba:9876::1]:40000", "[2001:db8::7]:80");
  ASSERT_TRUE(stack->Process(six));
  ip = packet::Parse(six);
  EXPECT_EQ(ip->source(), A("fdfe:dcba:9876::2"));
  EXPECT_EQ(ip->destination_port(), 7001);
  EXPECT_TRUE(ChecksumsValid(six));

  auto stray = TCP("172.19.0.1:7000", "172.19.0.2:12345");
  EXPECT_FALSE(stack->Process(stray)) << "no session: dropped";
}

// With `gso` the kernel hands over TCP super-packets whose checksum field
// holds the pseudo-header sum (NEEDS_CSUM); each is rewritten once, its
// partial checksum kept right for the new addresses, and written back with
// its segment size and type for the kernel to take whole.
TEST_F(StackFixture, SuperPacketsKeepTheirOffload) {
  // The mixed stack takes TCP and echo through the system stack's code.
  for (bool mixed_stack : {false, true}) {
    SCOPED_TRACE(mixed_stack ? "mixed" : "system");
    Open(true, mixed_stack);
    struct Case {
      const char *from, *to;
      uint8_t gso;
      const char *want_from, *want_to;
    } cases[] = {
        {"172.19.0.1:50000", "198.51.100.7:443", Offload::kGsoTCPv4, "172.19.0.2:10000",
         "172.19.0.1:7000"},
        {"172.19.0.1:7000", "172.19.0.2:10000", Offload::kGsoTCPv4, "198.51.100.7:443",
         "172.19.0.1:50000"},
        {"[fdfe:dcba:9876::1]:40000", "[2001:db8::7]:80", Offload::kGsoTCPv6,
         "[fdfe:dcba:9876::2]:10001", "[fdfe:dcba:9876::1]:7001"},
        {"[fdfe:dcba:9876::1]:7001", "[fdfe:dcba:9876::2]:10001", Offload::kGsoTCPv6,
         "[2001:db8::7]:80", "[fdfe:dcba:9876::1]:40000"},
        // Not segmented, only the checksum offloaded.
        {"172.19.0.1:50000", "198.51.100.7:443", Offload::kGsoNone, "172.19.0.2:10000",
         "172.19.0.1:7000"},
    };
    for (const auto& c : cases) {
      const bool v4 = AP(c.from).addr().Is4();
      const size_t h = v4 ? 20 : 40;
      auto p = Segment(c.from, c.to, c.gso == Offload::kGsoNone ? 1000 : 65535 - 40 - h);
      // What the sender leaves for the offload: the pseudo-header sum.
      packet::Put16(p.data() + h + 16,
                    packet::PseudoHeaderChecksum(packet::kTCP, {p.data() + (v4 ? 12 : 8), v4 ? 4u : 16u},
                                                 {p.data() + (v4 ? 16 : 24), v4 ? 4u : 16u},
                                                 static_cast<uint32_t>(p.size() - h)));
      Offload meta{.flags = Offload::kNeedsCsum, .gso_type = c.gso,
                   .hdr_len = static_cast<uint16_t>(h + 20), .gso_size = 8948,
                   .csum_start = static_cast<uint16_t>(h), .csum_offset = 16};
      if (c.gso == Offload::kGsoNone) meta.gso_size = 0;
      Send(meta, p);
      ASSERT_EQ(sys().Pump(fds[0]), 1u) << c.from;
      auto [got_meta, got] = Received();
      EXPECT_EQ(got_meta, meta) << c.from << ": offload carried unchanged";
      ASSERT_EQ(got.size(), p.size()) << c.from;
      auto ip = packet::Parse(got);
      EXPECT_EQ(netip::AddrPort(ip->source(), ip->source_port()), AP(c.want_from)) << c.from;
      EXPECT_EQ(netip::AddrPort(ip->destination(), ip->destination_port()), AP(c.want_to)) << c.from;
      EXPECT_TRUE(std::equal(got.begin() + static_cast<long>(h + 20), got.end(),
                             p.begin() + static_cast<long>(h + 20)))
          << c.from << ": payload untouched";
      ASSERT_TRUE(packet::CompleteChecksum(got, h, 16));
      EXPECT_TRUE(ChecksumsValid(got)) << c.from << ": the completed checksum is right";
    }

    // An echo reply is rebuilt with complete checksums: it leaves with a zero
    // header, whatever the request carried.
    auto ping = Ping("172.19.0.1", "172.19.0.1");
    Send({.flags = Offload::kDataValid}, ping);
    ASSERT_EQ(sys().Pump(fds[0]), 1u);
    auto [echo_meta, echo] = Received();
    EXPECT_EQ(echo_meta, Offload{});
    EXPECT_EQ(echo[20], 0) << "echo reply";
    EXPECT_TRUE(ChecksumsValid(echo));

    // UDP with an offloaded checksum reaches the handler; plain packets
    // written from elsewhere get a zero header.
    std::vector<uint8_t> q = {1, 2, 3};
    auto udp = packet::BuildUDP(AP("172.19.0.1:5353"), AP("192.0.2.53:53"), q, 64, 1);
    Send({.flags = Offload::kNeedsCsum, .csum_start = 20, .csum_offset = 6}, udp);
    ASSERT_EQ(sys().Pump(fds[0]), 1u);
    ASSERT_EQ(handler->packets.size(), 1u);
    EXPECT_EQ(handler->packets[0].data, q);
    ASSERT_TRUE(device->Write(udp));
    auto [plain_meta, plain] = Received();
    EXPECT_EQ(plain_meta, Offload{});
    EXPECT_EQ(plain, udp);
    EXPECT_TRUE(Written().empty()) << "nothing else was written";
  }
}

TEST_F(StackFixture, LoopbackReflectionAndDrops) {
  auto p = TCP("172.19.0.1:50000", "10.7.0.1:22");
  ASSERT_TRUE(stack->Process(p));
  auto ip = packet::Parse(p);
  EXPECT_EQ(ip->source(), A("10.7.0.1"));
  EXPECT_EQ(ip->destination(), A("172.19.0.1"));
  EXPECT_EQ(ip->source_port(), 50000);
  EXPECT_TRUE(ChecksumsValid(p));

  for (const char* dst : {"172.19.0.3:1", "224.0.0.251:1", "169.254.1.1:1"}) {
    auto d = TCP("172.19.0.1:1000", dst);
    EXPECT_FALSE(stack->Process(d)) << dst;
  }
  auto gre = TCP("172.19.0.1:1000", "198.51.100.7:1");
  gre[9] = 47;
  EXPECT_TRUE(stack->Process(gre));
}

TEST_F(StackFixture, UDPToHandlerAndRepliesBack) {
  std::vector<uint8_t> q = {1, 2, 3};
  auto p = packet::BuildUDP(AP("172.19.0.1:5353"), AP("192.0.2.53:53"), q, 61, 0x77);
  EXPECT_FALSE(stack->Process(p));
  ASSERT_EQ(handler->packets.size(), 1u);
  auto& got = handler->packets[0];
  EXPECT_EQ(got.data, q);
  EXPECT_EQ(got.src, AP("172.19.0.1:5353"));
  EXPECT_EQ(got.dst, AP("192.0.2.53:53"));

  // The reply leaves as a packet from the answering address to the client,
  // with the client's identifier and time to live.
  std::vector<uint8_t> answer(100, 9);
  boost::asio::io_context io;
  Result<size_t> res = 0;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    res = co_await got.writer->WriteTo(answer, net::Socksaddr::FromAddrPort(AP("192.0.2.53:53")));
    std::vector<uint8_t> big(65508, 0);
    auto r2 = co_await got.writer->WriteTo(big, net::Socksaddr::FromAddrPort(AP("192.0.2.53:53")));
    EXPECT_FALSE(r2) << "larger than one IPv4 datagram can carry";
  }, boost::asio::detached);
  io.run();
  ASSERT_TRUE(res);
  auto out = Written();
  auto ip = packet::Parse(out);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->source(), A("192.0.2.53"));
  EXPECT_EQ(ip->source_port(), 53);
  EXPECT_EQ(ip->destination(), A("172.19.0.1"));
  EXPECT_EQ(ip->destination_port(), 5353);
  EXPECT_EQ(out[8], 61);
  EXPECT_EQ(packet::Get16(out.data() + 4), 0x77);
  EXPECT_TRUE(ChecksumsValid(out));
  EXPECT_TRUE(Written().empty());

  // Fragments and empty datagrams never reach the handler.
  auto frag = packet::BuildUDP(AP("172.19.0.1:5353"), AP("192.0.2.53:53"), q, 64, 1);
  frag[6] = 0x20;  // more fragments
  EXPECT_FALSE(stack->Process(frag));
  frag[6] = 0x00;
  frag[7] = 0x10;  // last fragment
  EXPECT_FALSE(stack->Process(frag));
  auto empty = packet::BuildUDP(AP("172.19.0.1:5353"), AP("192.0.2.53:53"), {}, 64, 1);
  EXPECT_FALSE(stack->Process(empty));
  EXPECT_EQ(handler->packets.size(), 1u);
}

std::vector<uint8_t> Ping(const char* src, const char* dst) {
  std::vector<uint8_t> msg(64, 0);
  msg[0] = netip::Addr::Parse(src)->Is4() ? 8 : 128;
  packet::Put16(msg.data() + 4, 0x4242);
  return packet::BuildICMP(A(src), A(dst), msg, 64);
}

TEST_F(StackFixture, EchoDecisions) {
  // To the interface's own address: answered without asking.
  auto own = Ping("172.19.0.1", "172.19.0.1");
  EXPECT_TRUE(stack->Process(own));
  EXPECT_EQ(handler->prepared, 0);

  // Local answer decided by the handler, remembered for the pair.
  auto p = Ping("172.19.0.1", "198.51.100.7");
  EXPECT_TRUE(stack->Process(p));
  EXPECT_EQ(packet::Parse(p)->source(), A("198.51.100.7"));
  EXPECT_TRUE(ChecksumsValid(p));
  auto again = Ping("172.19.0.1", "198.51.100.7");
  EXPECT_TRUE(stack->Process(again));
  EXPECT_EQ(handler->prepared, 1);

  // A relay gets the request; nothing is written back.
  auto dest = std::make_shared<FakeDest>();
  handler->answer = DirectRouteDestinationPtr(dest);
  auto r = Ping("172.19.0.1", "198.51.100.8");
  EXPECT_FALSE(stack->Process(r));
  ASSERT_EQ(dest->sent.size(), 1u);

  // A relay that cannot open: host unreachable, never a fake echo; asked
  // again next time.
  handler->answer = Unexpected(Error("socket(): permission denied"));
  auto u = Ping("172.19.0.1", "198.51.100.9");
  EXPECT_FALSE(stack->Process(u));
  auto err = Written();
  ASSERT_FALSE(err.empty());
  auto ip = packet::Parse(err);
  EXPECT_EQ(ip->payload()[0], 3);
  EXPECT_EQ(ip->payload()[1], 1);
  EXPECT_EQ(ip->destination(), A("172.19.0.1"));
  EXPECT_TRUE(ChecksumsValid(err));
  int before = handler->prepared;
  auto u2 = Ping("172.19.0.1", "198.51.100.9");
  EXPECT_FALSE(stack->Process(u2));
  EXPECT_EQ(handler->prepared, before + 1);
  (void)Written();

  handler->answer = Unexpected(ErrDropByRule);
  auto d = Ping("172.19.0.1", "198.51.100.10");
  EXPECT_FALSE(stack->Process(d));
  EXPECT_TRUE(Written().empty());

  handler->answer = Unexpected(ErrResetByRule);
  auto six = Ping("fdfe:dcba:9876::1", "2001:db8::9");
  EXPECT_FALSE(stack->Process(six));
  auto err6 = Written();
  ASSERT_FALSE(err6.empty());
  EXPECT_EQ(packet::Parse(err6)->payload()[0], 1);
  EXPECT_EQ(packet::Parse(err6)->payload()[1], 3);
}

TEST(PingRelay, RepliesGetTheSendersIdentifierOnce) {
  for (auto [src, dst] : {std::pair{"172.19.0.1", "198.51.100.7"},
                          std::pair{"fdfe:dcba:9876::1", "2001:db8::7"}}) {
    const bool v4 = A(src).Is4();
    auto relay = PingDestination::ForTest(A(dst), 60s);
    std::vector<uint8_t> req = Ping(src, dst);
    packet::Put16(req.data() + (v4 ? 20 : 40) + 6, 7);  // sequence 7
    (void)relay->WritePacket(req);  // no socket: the send fails, the request stays
    std::vector<uint8_t> reply(16, 0xAA);
    reply[0] = v4 ? 0 : 129;
    reply[1] = 0;
    packet::Put16(reply.data() + 4, 0x9999);  // the kernel's identifier
    packet::Put16(reply.data() + 6, 7);
    auto out = relay->HandleReply(reply);
    auto ip = packet::Parse(out);
    ASSERT_TRUE(ip) << src;
    EXPECT_EQ(ip->source(), A(dst));
    EXPECT_EQ(ip->destination(), A(src));
    EXPECT_EQ(packet::Get16(ip->payload().data() + 4), 0x4242) << "the sender's identifier";
    EXPECT_TRUE(StackFixture::ChecksumsValid(out));
    EXPECT_TRUE(relay->HandleReply(reply).empty()) << "one reply per request";
    packet::Put16(reply.data() + 6, 8);
    EXPECT_TRUE(relay->HandleReply(reply).empty()) << "no request with that sequence";
    (void)relay->WritePacket(Ping(src, dst));  // sequence 0
    reply[0] = v4 ? 3 : 1;  // unreachable, not an echo reply
    packet::Put16(reply.data() + 6, 0);
    EXPECT_TRUE(relay->HandleReply(reply).empty());
  }
  auto relay = PingDestination::ForTest(A("198.51.100.7"), 60s);
  auto shortmsg = Ping("172.19.0.1", "198.51.100.7");
  shortmsg.resize(27);
  packet::Put16(shortmsg.data() + 2, 27);
  auto r = relay->WritePacket(shortmsg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid ICMPv4 header");
}

// A real ping socket in a network namespace of this test process (root).
TEST(PingRelay, RelaysThroughAPingSocketAndClosesWhenIdle) {
  if (::unshare(CLONE_NEWNET) != 0) QUARL_SKIP_OR_FAIL() << "needs root for a network namespace";
  ASSERT_TRUE(netlink::SetLinkUp(1, 0));  // lo
  {
    std::ofstream f("/proc/sys/net/ipv4/ping_group_range");
    f << "0 2147483647";
  }
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> got;
  PacketWriter w = [&](std::span<const uint8_t> p) -> Result<void> {
    std::lock_guard lk(mu);
    got.emplace_back(p.begin(), p.end());
    cv.notify_all();
    return {};
  };
  auto d = PingDestination::Connect(io.get_executor(), nullptr, A("127.0.0.1"), w, 500ms);
  ASSERT_TRUE(d) << d.error().Message();
  auto req = Ping("172.19.0.1", "127.0.0.1");
  packet::Put16(req.data() + 26, 5);
  ASSERT_TRUE((*d)->WritePacket(req));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !got.empty(); }));
  }
  auto ip = packet::Parse(got[0]);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->source(), A("127.0.0.1"));
  EXPECT_EQ(ip->destination(), A("172.19.0.1"));
  EXPECT_EQ(packet::Get16(ip->payload().data() + 4), 0x4242);
  EXPECT_EQ(packet::Get16(ip->payload().data() + 6), 5);
  EXPECT_TRUE(StackFixture::ChecksumsValid(got[0]));
  // Idle for its time-out: it closes itself.
  for (int i = 0; i < 500 && !(*d)->IsClosed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE((*d)->IsClosed());
  EXPECT_FALSE((*d)->WritePacket(req));
  guard.reset();
  io.stop();
  t.join();
}

// A kernel listener behind a real TUN device, in a network namespace of
// this test process (root); the test plays the client, its segments going
// through the system stack into the device and the kernel's answers back.
// The listener's side closes first, so the kernel keeps its socket in
// TIME_WAIT; when the NAT hands that port to a new flow, the new SYN must
// open a connection, not meet the old one's ACK.
TEST(SystemStackKernel, APortHandedOutAgainOpensPastTheListenersTimeWait) {
  if (::unshare(CLONE_NEWNET) != 0) QUARL_SKIP_OR_FAIL() << "needs root for a network namespace";
  ASSERT_TRUE(netlink::SetLinkUp(1, 0));  // lo
  Options o;
  o.Name = "utun7";
  o.MTU = 1500;
  o.Inet4Address = {P("172.19.0.1/30")};
  auto dev = Device::Open(o);
  ASSERT_TRUE(dev) << dev.error().Message();
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(0xAC130001);  // 172.19.0.1
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l, 8), 0);
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  System sys(*dev, std::make_shared<FakeHandler>(), 300s);
  sys.SetPortsForTest(ntohs(sa.sin_port), 0);

  const auto server = AP("198.51.100.7:80");
  auto send = [&](const netip::AddrPort& client, uint32_t seq, uint32_t ack, uint8_t flags) {
    auto p = packet::BuildTCPAck(client, server, seq, ack, 65535, 64);
    p[20 + 13] = flags;
    packet::Parse(p)->FixChecksums();
    ASSERT_TRUE(sys.Process(p));
    ASSERT_TRUE((*dev)->Write(p));
  };
  struct Answer {
    uint8_t flags = 0;
    uint32_t seq = 0, ack = 0;
    netip::AddrPort from, to;
  };
  // The kernel's next TCP segment, as the client sees it.
  auto answer = [&]() -> std::optional<Answer> {
    std::vector<pollfd> ps;
    for (int fd : (*dev)->queues()) ps.push_back({fd, POLLIN, 0});
    std::vector<uint8_t> buf(2048);
    for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
      if (::poll(ps.data(), ps.size(), 100) <= 0) continue;
      for (auto& q : ps) {
        if (!(q.revents & POLLIN)) continue;
        Offload meta;
        auto n = (*dev)->Read(q.fd, buf, meta);
        if (!n) continue;
        std::span<uint8_t> pkt(buf.data(), *n);
        auto ip = packet::Parse(pkt);
        if (!ip || ip->version() != 4 || ip->protocol() != packet::kTCP) continue;
        if (!sys.Process(pkt)) continue;
        ip = packet::Parse(pkt);
        const uint8_t* t = ip->payload().data();
        return Answer{t[13], uint32_t{packet::Get16(t + 4)} << 16 | packet::Get16(t + 6),
                      uint32_t{packet::Get16(t + 8)} << 16 | packet::Get16(t + 10),
                      {ip->source(), ip->source_port()}, {ip->destination(), ip->destination_port()}};
      }
    }
    return std::nullopt;
  };

  // The first flow, closed by the listener's side first.
  const auto first = AP("172.19.0.1:50000");
  send(first, 1000, 0, 0x02);
  auto synack = answer();
  ASSERT_TRUE(synack);
  ASSERT_EQ(synack->flags, 0x12);
  EXPECT_EQ(synack->from, server);
  EXPECT_EQ(synack->to, first);
  send(first, 1001, synack->seq + 1, 0x10);
  pollfd lp{l, POLLIN, 0};
  ASSERT_EQ(::poll(&lp, 1, 2000), 1);
  const int s = ::accept(l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  ASSERT_EQ(::shutdown(s, SHUT_WR), 0);
  auto fin = answer();
  ASSERT_TRUE(fin);
  ASSERT_EQ(fin->flags & 0x01, 0x01);
  send(first, 1001, fin->seq + 1, 0x11);
  auto last = answer();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ack, 1002u) << "the client's FIN taken: the listener's socket is in TIME_WAIT";
  ::close(s);

  // Its port is freed, and the counter comes round to it again.
  auto& nat = sys.nat();
  const auto t0 = TCPNat::Clock::now();
  nat.Release(TCPNat::kFirstPort, t0);
  for (uint32_t i = 1; i < 65536 - TCPNat::kFirstPort; ++i) {
    auto port = nat.Lookup({A("172.19.0.1"), static_cast<uint16_t>(i % 60000 + 1)}, AP("203.0.113.1:1"), t0);
    ASSERT_TRUE(port);
    nat.Release(*port, t0);
  }
  nat.Expire(t0 + TCPNat::kReleaseGrace + 1s);
  ASSERT_EQ(nat.Size(), 0u);

  // A new flow whose first sequence number lies below the old one's end (as
  // likely as not, for a client's random choice): the TIME_WAIT socket
  // would not take its SYN.
  const auto second = AP("172.19.0.1:50001");
  send(second, 500, 0, 0x02);
  auto opened = answer();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->flags, 0x12) << "a SYN-ACK, not the old connection's ACK";
  EXPECT_EQ(opened->ack, 501u);
  EXPECT_EQ(opened->to, second);
  EXPECT_EQ(nat.LookupBack(TCPNat::kFirstPort)->Source, second) << "the port handed out again";
  ::close(l);
  (*dev)->Close();
}

TEST(DirectRouteMapping, ExpiryEvictionAndClosedRelays) {
  DirectRouteMapping m(60s);
  auto t0 = std::chrono::steady_clock::now();
  int calls = 0;
  std::vector<std::shared_ptr<FakeDest>> made;
  auto action = [&]() -> Result<DirectRouteDestinationPtr> {
    ++calls;
    made.push_back(std::make_shared<FakeDest>());
    return DirectRouteDestinationPtr(made.back());
  };
  auto a = A("172.19.0.1");
  auto first = m.Lookup(a, A("198.51.100.1"), action, t0);
  EXPECT_EQ(*m.Lookup(a, A("198.51.100.1"), action, t0 + 50s), *first);
  EXPECT_EQ(*m.Lookup(a, A("198.51.100.1"), action, t0 + 100s), *first) << "use refreshes the age";
  EXPECT_EQ(calls, 1);
  auto later = m.Lookup(a, A("198.51.100.1"), action, t0 + 161s);
  EXPECT_NE(*later, *first);
  EXPECT_TRUE(made[0]->closed);
  made[1]->closed = true;  // its read loop ended
  (void)m.Lookup(a, A("198.51.100.1"), action, t0 + 162s);
  EXPECT_EQ(calls, 3);
  // The 1025th pair pushes out the least recently used one.
  for (int i = 0; i < 1024; ++i) {
    auto dst = netip::Addr::From4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    (void)m.Lookup(a, dst, action, t0 + 163s + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(m.Size(), 1024u);
  EXPECT_TRUE(made[2]->closed);
  int n = calls;
  auto err = m.Lookup(a, A("203.0.113.1"), [] { return Result<DirectRouteDestinationPtr>(Unexpected(Error("x"))); }, t0 + 200s);
  EXPECT_FALSE(err);
  EXPECT_EQ(m.Size(), 1024u) << "a failed action stores nothing";
  EXPECT_EQ(calls, n);
}

}  // namespace
}  // namespace quarl::tunstack
