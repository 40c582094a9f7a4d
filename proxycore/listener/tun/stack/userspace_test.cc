// The userspace ("gvisor") and mixed stacks over an in-memory device (a
// SOCK_SEQPACKET pair), beside the system stack where they differ, and the
// choice of stack by name.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/listener/tun/packet/packet.h"
#include "proxycore/listener/tun/stack/lwip.h"
#include "proxycore/listener/tun/stack/mixed.h"
#include "proxycore/listener/tun/stack/stack.h"
#include "proxycore/listener/tun/stack/system.h"
#include "proxycore/listener/tun/stack/userspace.h"

namespace quarl::tunstack {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
netip::Addr A(const char* s) { return *netip::Addr::Parse(s); }
netip::AddrPort AP(const char* s) { return *netip::AddrPort::Parse(s); }
netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }

bool ChecksumsValid(std::vector<uint8_t> p) {
  auto copy = p;
  auto ip = packet::Parse(copy);
  if (!ip) return false;
  ip->FixChecksums();
  return copy == p;
}

// Runs a coroutine to its end on a context of its own.
template <typename T>
T Await(std::function<asio::awaitable<T>()> f) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await f()); }, asio::detached);
  io.run();
  return std::move(*out);
}

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

std::vector<uint8_t> Segment(const char* src, const char* dst, uint32_t seq, uint32_t ack,
                             uint8_t flags, std::string_view data = {}) {
  auto s = AP(src), d = AP(dst);
  const bool v4 = s.addr().Is4();
  const size_t h = v4 ? 20 : 40;
  auto p = packet::BuildUDP(s, d, {}, 64, 1);
  p.resize(h + 20 + data.size());
  if (v4) {
    packet::Put16(p.data() + 2, static_cast<uint16_t>(p.size()));
  } else {
    packet::Put16(p.data() + 4, static_cast<uint16_t>(20 + data.size()));
  }
  p[v4 ? 9 : 6] = packet::kTCP;
  uint8_t* t = p.data() + h;
  packet::Put16(t, s.port());
  packet::Put16(t + 2, d.port());
  packet::Put16(t + 4, static_cast<uint16_t>(seq >> 16));
  packet::Put16(t + 6, static_cast<uint16_t>(seq));
  packet::Put16(t + 8, static_cast<uint16_t>(ack >> 16));
  packet::Put16(t + 10, static_cast<uint16_t>(ack));
  t[12] = 0x50;
  t[13] = flags;
  packet::Put16(t + 14, 65535);
  std::memcpy(t + 20, data.data(), data.size());
  packet::Parse(p)->FixChecksums();
  return p;
}

struct Tcp {
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  std::string data;
};
Tcp ReadTcp(std::vector<uint8_t> p) {
  auto ip = packet::Parse(p);
  auto t = ip->payload();
  Tcp out;
  out.seq = uint32_t{packet::Get16(t.data() + 4)} << 16 | packet::Get16(t.data() + 6);
  out.ack = uint32_t{packet::Get16(t.data() + 8)} << 16 | packet::Get16(t.data() + 10);
  out.flags = t[13];
  const size_t off = (t[12] >> 4) * 4;
  out.data.assign(t.begin() + static_cast<std::ptrdiff_t>(off), t.end());
  return out;
}

std::vector<uint8_t> Ping(const char* src, const char* dst, size_t size = 64) {
  std::vector<uint8_t> msg(size, 0);
  msg[0] = A(src).Is4() ? 8 : 128;
  packet::Put16(msg.data() + 4, 0x4242);
  return packet::BuildICMP(A(src), A(dst), msg, 64);
}

// The IPv4 fragments (payload pieces of `piece` bytes) or IPv6 fragments
// of one packet.
std::vector<std::vector<uint8_t>> Fragments(const std::vector<uint8_t>& whole, size_t piece) {
  std::vector<std::vector<uint8_t>> out;
  const bool v4 = (whole[0] >> 4) == 4;
  const size_t h = v4 ? 20 : 40;
  const size_t total = whole.size() - h;
  for (size_t off = 0; off < total; off += piece) {
    const size_t n = std::min(piece, total - off);
    const bool more = off + n < total;
    std::vector<uint8_t> f(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(h));
    if (v4) {
      packet::Put16(f.data() + 6, static_cast<uint16_t>((more ? 0x2000 : 0) | (off / 8)));
      packet::Put16(f.data() + 4, 0x1234);
      f.insert(f.end(), whole.begin() + static_cast<std::ptrdiff_t>(h + off),
               whole.begin() + static_cast<std::ptrdiff_t>(h + off + n));
      packet::Put16(f.data() + 2, static_cast<uint16_t>(f.size()));
      packet::Parse(f)->FixIPv4HeaderChecksum();
    } else {
      const uint8_t next = f[6];
      f[6] = 44;
      uint8_t fh[8] = {next, 0, 0, 0, 0, 0, 0x56, 0x78};
      packet::Put16(fh + 2, static_cast<uint16_t>(off | (more ? 1 : 0)));
      f.insert(f.end(), fh, fh + 8);
      f.insert(f.end(), whole.begin() + static_cast<std::ptrdiff_t>(h + off),
               whole.begin() + static_cast<std::ptrdiff_t>(h + off + n));
      packet::Put16(f.data() + 4, static_cast<uint16_t>(f.size() - 40));
    }
    out.push_back(std::move(f));
  }
  return out;
}

class FakeDest final : public DirectRouteDestination {
 public:
  void Close() override {}
  bool IsClosed() const override { return false; }
  Result<void> WritePacket(std::span<const uint8_t> p) override {
    sent.emplace_back(p.begin(), p.end());
    return {};
  }
  std::vector<std::vector<uint8_t>> sent;
};

class FakeHandler final : public Handler {
 public:
  Result<void> NewConnection(net::ConnPtr conn, netip::AddrPort src,
                             netip::AddrPort dst) override {
    conns.push_back({conn, src, dst});
    if (refuse) return Unexpected(Error("refused"));
    return {};
  }
  void NewPacket(std::vector<uint8_t> data, netip::AddrPort src, netip::AddrPort dst,
                 net::PacketConnPtr writer) override {
    packets.push_back({std::move(data), src, dst, std::move(writer)});
  }
  Result<DirectRouteDestinationPtr> PrepareConnection(netip::Addr, netip::Addr, PacketWriter,
                                                      std::chrono::nanoseconds) override {
    return answer;
  }
  struct Conn {
    net::ConnPtr conn;
    netip::AddrPort src, dst;
  };
  struct Pkt {
    std::vector<uint8_t> data;
    netip::AddrPort src, dst;
    net::PacketConnPtr writer;
  };
  std::vector<Conn> conns;
  std::vector<Pkt> packets;
  bool refuse = false;
  Result<DirectRouteDestinationPtr> answer = DirectRouteDestinationPtr();
};

enum class Kind { kSystem, kMixed, kUserspace };
const char* Name(Kind k) {
  return k == Kind::kSystem ? "system" : k == Kind::kMixed ? "mixed" : "userspace";
}

// A stack of one kind on an in-memory device: packets go in through
// Process, what the stack writes into the device comes out of Written (with
// `gso` its virtio-net header into `written_meta`).
struct Bench {
  explicit Bench(Kind kind, bool gso = false) : kind(kind) {
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds);
    int big = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    Options o;
    o.Name = "utun9";
    o.MTU = 9000;
    o.GSO = gso;
    // As the listener opens it: the userspace stack's device has no offloads.
    o.Offloads = kind != Kind::kUserspace;
    o.Inet4Address = {P("172.19.0.1/30")};
    o.Inet6Address = {P("fdfe:dcba:9876::1/126")};
    o.Inet4LoopbackAddress = {A("10.7.0.1")};
    device = Device::Adopt(o, fds[0]);
    switch (kind) {
      case Kind::kSystem:
        system = std::make_unique<System>(device, handler, 300s);
        system->SetPortsForTest(7000, 7001);
        break;
      case Kind::kMixed:
        mixed = std::make_unique<Mixed>(device, handler, 300s);
        mixed->system().SetPortsForTest(7000, 7001);
        break;
      case Kind::kUserspace:
        userspace = std::make_unique<Userspace>(device, handler, 300s);
        EXPECT_TRUE(userspace->Open());
        break;
    }
  }
  ~Bench() {
    handler->conns.clear();
    handler->packets.clear();
    system.reset();
    mixed.reset();
    userspace.reset();
    device->Close();
    ::close(fds[1]);
  }
  bool Process(std::vector<uint8_t>& p) {
    Offload none;
    return Process(p, none);
  }
  bool Process(std::vector<uint8_t>& p, Offload& meta) {
    if (system) return system->Process(p, meta);
    if (mixed) return mixed->Process(p, meta);
    return userspace->Process(p, meta);
  }
  std::vector<uint8_t> Written() {
    std::vector<uint8_t> b(70000);
    ssize_t n = ::recv(fds[1], b.data(), b.size(), MSG_DONTWAIT);
    if (n <= 0) return {};
    b.resize(static_cast<size_t>(n));
    if (device->vnet()) {
      if (b.size() < sizeof written_meta) return {};
      std::memcpy(&written_meta, b.data(), sizeof written_meta);
      b.erase(b.begin(), b.begin() + sizeof written_meta);
    }
    return b;
  }

  Kind kind;
  int fds[2] = {-1, -1};
  std::shared_ptr<Device> device;
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  std::unique_ptr<System> system;
  std::unique_ptr<Mixed> mixed;
  std::unique_ptr<Userspace> userspace;
  Offload written_meta;
};

// Connections and deadlines need an executor.
struct Executor : ::testing::Test {
  void SetUp() override {
    thread = std::thread([this] { io.run(); });
    inbound::SetDefaultExecutor(io.get_executor());
  }
  void TearDown() override {
    inbound::SetDefaultExecutor({});
    guard.reset();
    io.stop();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread;
};

TEST(NewStack, ChoosesByNameExactly) {
  struct Case {
    const char* name;
    const char* prefix;
    bool gso, all;
    const char* want;  // the kind, or the start of the error
  } cases[] = {
      {"", "172.19.0.1/30", false, false, "mixed"},
      {"", "172.19.0.1/30", true, false, "system"},
      {"", "172.19.0.1/30", false, true, "userspace"},
      {"gvisor", "172.19.0.1/30", false, false, "userspace"},
      {"gvisor", "172.19.0.1/30", false, true, "userspace"},
      {"mixed", "172.19.0.1/30", false, false, "mixed"},
      {"system", "172.19.0.1/30", false, false, "system"},
      {"system", "172.19.0.1/30", false, true, "`system` and `mixed` stack are not available"},
      {"System", "172.19.0.1/30", false, false, "unknown stack: System"},
      {"mixed", "172.19.0.1/32", false, false,
       "need one more IPv4 address in first prefix for system stack"},
      {"gvisor", "172.19.0.1/32", false, false, "userspace"},
  };
  for (const auto& c : cases) {
    Options o;
    o.Inet4Address = {P(c.prefix)};
    o.GSO = c.gso;
    auto d = Device::Adopt(o, -1);
    auto r = NewStack(c.name, d, std::make_shared<FakeHandler>(), 300s, c.all);
    std::string got;
    if (!r) {
      got = r.error().Message();
    } else if (dynamic_cast<Userspace*>(r->get())) {
      got = "userspace";
    } else if (dynamic_cast<Mixed*>(r->get())) {
      got = "mixed";
    } else {
      got = "system";
    }
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }
}

TEST_F(Executor, BroadcastAndMulticastAreTurnedBack) {
  for (Kind k : {Kind::kSystem, Kind::kMixed, Kind::kUserspace}) {
    Bench b(k);
    for (const char* dst : {"172.19.0.3:5353", "224.0.0.251:5353", "[ff02::fb]:5353"}) {
      const char* src = AP(dst).addr().Is4() ? "172.19.0.1:5353" : "[fe80::1]:5353";
      auto p = packet::BuildUDP(AP(src), AP(dst), std::vector<uint8_t>(20, 7), 1, 9);
      auto before = p;
      const bool back = b.Process(p);
      // The system stack drops them; the other two write them back untouched.
      EXPECT_EQ(back, k != Kind::kSystem) << Name(k) << " " << dst;
      EXPECT_EQ(p, before) << Name(k) << " " << dst;
    }
    EXPECT_TRUE(b.handler->packets.empty()) << Name(k);
  }
}

TEST_F(Executor, FragmentedDatagramsAreReassembled) {
  for (Kind k : {Kind::kSystem, Kind::kMixed, Kind::kUserspace}) {
    for (const char* src : {"172.19.0.1:4000", "[fdfe:dcba:9876::1]:4000"}) {
      const bool v4 = AP(src).addr().Is4();
      if (!v4 && k == Kind::kSystem) continue;  // an IPv6 fragment is written back there
      Bench b(k);
      std::vector<uint8_t> data(4000);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
      auto whole = packet::BuildUDP(AP(src), AP(v4 ? "198.51.100.7:9000" : "[2001:db8::7]:9000"),
                                    data, 64, 0);
      auto frags = Fragments(whole, 1480);
      ASSERT_EQ(frags.size(), 3u);
      // Out of order: the last piece first.
      std::swap(frags[0], frags[2]);
      for (auto& f : frags) EXPECT_FALSE(b.Process(f)) << Name(k);
      if (k == Kind::kSystem) {
        EXPECT_TRUE(b.handler->packets.empty()) << "the system stack drops fragments";
        continue;
      }
      ASSERT_EQ(b.handler->packets.size(), 1u) << Name(k) << " " << src;
      EXPECT_EQ(b.handler->packets[0].data, data) << Name(k) << " " << src;
      EXPECT_EQ(b.handler->packets[0].src, AP(src));
      // A lone second piece is kept waiting, not delivered.
      auto lone = Fragments(whole, 1480)[1];
      EXPECT_FALSE(b.Process(lone));
      EXPECT_EQ(b.handler->packets.size(), 1u);
    }
  }
}

TEST_F(Executor, UDPRepliesOfTheUserspaceAndMixedStacks) {
  for (Kind k : {Kind::kMixed, Kind::kUserspace}) {
    Bench b(k);
    std::vector<uint8_t> q = {1, 2, 3};
    auto p4 = packet::BuildUDP(AP("172.19.0.1:5353"), AP("192.0.2.53:53"), q, 61, 0x77);
    auto p6 = packet::BuildUDP(AP("[fdfe:dcba:9876::1]:5353"), AP("[2001:db8::53]:53"), q, 61, 0);
    EXPECT_FALSE(b.Process(p4));
    EXPECT_FALSE(b.Process(p6));
    ASSERT_EQ(b.handler->packets.size(), 2u) << Name(k);
    EXPECT_EQ(b.handler->packets[0].data, q);
    EXPECT_EQ(b.handler->packets[0].dst, AP("192.0.2.53:53"));
    auto* w4 = dynamic_cast<UDPBackWriter*>(b.handler->packets[0].writer.get());
    auto* w6 = dynamic_cast<UDPBackWriter*>(b.handler->packets[1].writer.get());
    ASSERT_TRUE(w4 && w6) << Name(k);
    std::vector<uint8_t> answer(100, 9);
    auto from = [](const char* s) { return net::Socksaddr::FromAddrPort(AP(s)); };

    ASSERT_TRUE(w4->Send(answer, from("192.0.2.53:53")));
    auto out = b.Written();
    auto ip = packet::Parse(out);
    ASSERT_TRUE(ip) << Name(k);
    EXPECT_EQ(ip->version(), 4);
    EXPECT_EQ(ip->source(), A("192.0.2.53"));
    EXPECT_EQ(ip->source_port(), 53);
    EXPECT_EQ(ip->destination(), A("172.19.0.1"));
    EXPECT_EQ(ip->destination_port(), 5353);
    EXPECT_EQ(packet::Get16(ip->payload().data() + 6), 0) << "IPv4 replies carry no UDP checksum";
    EXPECT_EQ(packet::Checksum(std::span<const uint8_t>(out).first(20)), 0xFFFF) << "valid IPv4 header checksum";

    ASSERT_TRUE(w6->Send(answer, from("[2001:db8::53]:53")));
    out = b.Written();
    ip = packet::Parse(out);
    ASSERT_TRUE(ip);
    EXPECT_NE(packet::Get16(ip->payload().data() + 6), 0);
    EXPECT_TRUE(ChecksumsValid(out)) << "IPv6 replies carry a valid checksum";

    // An IPv4 answer on an IPv6 flow comes from the mapped address.
    ASSERT_TRUE(w6->Send(answer, from("192.0.2.53:53")));
    out = b.Written();
    ip = packet::Parse(out);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->source(), A("::ffff:192.0.2.53"));
    EXPECT_TRUE(ChecksumsValid(out));

    struct Bad {
      UDPBackWriter* w;
      net::Socksaddr from;
      size_t size;
      const char* err;
    } bad[] = {
        {w4, from("[2001:db8::53]:53"), 10, "send IPv6 packet to IPv4 connection"},
        {w4, net::Socksaddr::FromFqdn("example.com", 53), 10, "invalid destination: invalid argument"},
        {w4, from("192.0.2.53:53"), 65508, "udp: reply too large"},
        {w6, from("[2001:db8::53]:53"), 65528, "udp: reply too large"},
    };
    for (const auto& c : bad) {
      auto r = c.w->Send(std::vector<uint8_t>(c.size), c.from);
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Message(), c.err);
    }
    EXPECT_TRUE(b.Written().empty()) << "nothing was sent for them";
  }
}

// The checksum field as an offloading sender leaves it: the pseudo-header
// sum, uncomplemented (NEEDS_CSUM from csum_start = the IP header's end).
Offload MakePartial(std::vector<uint8_t>& p) {
  auto ip = packet::Parse(p);
  const bool v4 = ip->version() == 4;
  const size_t h = v4 ? 20 : 40;
  const uint16_t at = ip->protocol() == packet::kTCP ? 16 : 6;
  packet::Put16(p.data() + h + at,
                packet::PseudoHeaderChecksum(ip->protocol(), {p.data() + (v4 ? 12 : 8), v4 ? 4u : 16u},
                                             {p.data() + (v4 ? 16 : 24), v4 ? 4u : 16u},
                                             static_cast<uint32_t>(p.size() - h)));
  return {.flags = Offload::kNeedsCsum, .csum_start = static_cast<uint16_t>(h), .csum_offset = at};
}

// On a device with `gso` a datagram may come with its checksum left to the
// offload: it reaches the handler through the mixed and userspace stacks
// alike, and the reply goes with a zero header.
TEST_F(Executor, PartialChecksumsOnAGSODevice) {
  for (Kind k : {Kind::kMixed, Kind::kUserspace}) {
    Bench b(k, /*gso=*/true);
    std::vector<uint8_t> q = {1, 2, 3};
    for (auto [src, dst] : {std::pair{"172.19.0.1:5353", "192.0.2.53:53"},
                            std::pair{"[fdfe:dcba:9876::1]:5353", "[2001:db8::53]:53"}}) {
      auto p = packet::BuildUDP(AP(src), AP(dst), q, 61, 0x77);
      Offload meta = MakePartial(p);
      EXPECT_FALSE(b.Process(p, meta)) << Name(k) << " " << src;
    }
    ASSERT_EQ(b.handler->packets.size(), 2u) << Name(k);
    EXPECT_EQ(b.handler->packets[0].data, q);
    EXPECT_EQ(b.handler->packets[1].dst, AP("[2001:db8::53]:53"));
    auto* w = dynamic_cast<UDPBackWriter*>(b.handler->packets[1].writer.get());
    ASSERT_TRUE(w) << Name(k);
    b.written_meta.flags = 0xFF;
    ASSERT_TRUE(w->Send(q, net::Socksaddr::FromAddrPort(AP("[2001:db8::53]:53"))));
    auto out = b.Written();
    EXPECT_EQ(b.written_meta, Offload{}) << Name(k);
    EXPECT_TRUE(ChecksumsValid(out)) << Name(k);
  }
}


struct UserspaceTCP : Executor {
  void SetUp() override {
    Executor::SetUp();
    live = lwip::LiveConnections();
    b = std::make_unique<Bench>(Kind::kUserspace);
  }
  void TearDown() override {
    b.reset();
    EXPECT_EQ(lwip::LiveConnections(), live) << "Close leaves no connection behind";
    Executor::TearDown();
  }
  // The handshake from `src` to `dst`: what the client saw in the SYN-ACK.
  Tcp Handshake(const char* src, const char* dst) {
    auto syn = Segment(src, dst, 1000, 0, kSyn);
    EXPECT_FALSE(b->Process(syn));
    auto synack = b->Written();
    auto ip = packet::Parse(synack);
    EXPECT_TRUE(ip);
    if (!ip) return {};
    EXPECT_EQ(netip::AddrPort(ip->source(), ip->source_port()), AP(dst));
    EXPECT_EQ(netip::AddrPort(ip->destination(), ip->destination_port()), AP(src));
    EXPECT_TRUE(ChecksumsValid(synack));
    auto t = ReadTcp(synack);
    EXPECT_EQ(t.flags, kSyn | kAck);
    EXPECT_EQ(t.ack, 1001u);
    auto ack = Segment(src, dst, 1001, t.seq + 1, kAck);
    EXPECT_FALSE(b->Process(ack));
    return t;
  }
  std::unique_ptr<Bench> b;
  size_t live = 0;
};

TEST_F(UserspaceTCP, ConnectionCarriesDataBothWaysAndCloses) {
  for (auto [src, dst] : {std::pair{"172.19.0.1:50000", "198.51.100.7:443"},
                          std::pair{"[fdfe:dcba:9876::1]:50000", "[2001:db8::7]:443"}}) {
    auto t = Handshake(src, dst);
    ASSERT_EQ(b->handler->conns.size(), 1u) << src;
    auto c = b->handler->conns[0];
    b->handler->conns.clear();
    EXPECT_EQ(c.src, AP(src));
    EXPECT_EQ(c.dst, AP(dst));

    auto data = Segment(src, dst, 1001, t.seq + 1, kAck, "hello");
    EXPECT_FALSE(b->Process(data));
    std::vector<uint8_t> buf(64);
    auto n = Await<Result<size_t>>([&]() { return c.conn->Read(buf); });
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "hello");

    std::string_view world = "world";
    auto w = Await<Result<size_t>>([&]() {
      return c.conn->Write({reinterpret_cast<const uint8_t*>(world.data()), world.size()});
    });
    ASSERT_TRUE(w);
    // lwIP may first acknowledge the data on its own.
    Tcp out;
    for (int i = 0; i < 3 && out.data.empty(); ++i) {
      auto seg = b->Written();
      ASSERT_FALSE(seg.empty());
      EXPECT_TRUE(ChecksumsValid(seg));
      out = ReadTcp(seg);
    }
    EXPECT_EQ(out.data, "world");
    EXPECT_EQ(out.seq, t.seq + 1);

    ASSERT_TRUE(c.conn->Close());
    auto fin = b->Written();
    ASSERT_FALSE(fin.empty());
    EXPECT_TRUE(ReadTcp(fin).flags & kFin);
    auto r = Await<Result<size_t>>([&]() { return c.conn->Read(buf); });
    EXPECT_FALSE(r);
    while (!b->Written().empty()) {
    }
  }
}

// An acknowledgement that changes nothing for an idle connection (what
// answers a keep-alive probe) is taken before lwIP looks for the pcb; one
// that opens the window still reaches lwIP.
TEST_F(UserspaceTCP, IdleAcknowledgementsAndWindowChanges) {
  const char *src = "172.19.0.1:50000", *dst = "198.51.100.7:443";
  auto t = Handshake(src, dst);
  ASSERT_EQ(b->handler->conns.size(), 1u);
  auto c = b->handler->conns[0];
  b->handler->conns.clear();
  auto ack = [&](uint32_t acked, uint16_t window) {
    auto p = Segment(src, dst, 1001, t.seq + 1 + acked, kAck);
    packet::Put16(p.data() + 20 + 14, window);
    packet::Parse(p)->FixChecksums();
    EXPECT_FALSE(b->Process(p));
  };
  auto write = [&](std::string_view d) {
    ASSERT_TRUE(Await<Result<size_t>>([&]() {
      return c.conn->Write({reinterpret_cast<const uint8_t*>(d.data()), d.size()});
    }));
  };
  // The data segment written next, if any.
  auto sent = [&]() {
    Tcp out;
    for (auto seg = b->Written(); !seg.empty() && out.data.empty(); seg = b->Written()) {
      out = ReadTcp(seg);
    }
    return out;
  };
  ack(0, 65535);
  EXPECT_TRUE(b->Written().empty()) << "nothing to answer";
  write("x");
  EXPECT_EQ(sent().data, "x");
  // Taken with the window closed: what the connection writes next waits.
  ack(1, 0);
  write("y");
  EXPECT_TRUE(sent().data.empty()) << "data sent into a closed window";
  // The same acknowledgement, the window open again: the data goes.
  ack(1, 65535);
  auto y = sent();
  EXPECT_EQ(y.data, "y");
  EXPECT_EQ(y.seq, t.seq + 2);
  ASSERT_TRUE(c.conn->Close());
  while (!b->Written().empty()) {
  }
}

// A segment whose TCP options are `opts` (a multiple of 4 bytes).
std::vector<uint8_t> WithOptions(const char* src, const char* dst, uint32_t seq, uint32_t ack,
                                 uint8_t flags, std::string_view opts) {
  auto p = Segment(src, dst, seq, ack, flags, opts);
  auto ip = packet::Parse(p);
  ip->payload()[12] = static_cast<uint8_t>((5 + opts.size() / 4) << 4);
  ip->FixChecksums();
  return p;
}

// A SYN announcing `mss`.
std::vector<uint8_t> SynWithMss(const char* src, const char* dst, uint16_t mss) {
  const char opt[4] = {2, 4, static_cast<char>(mss >> 8), static_cast<char>(mss & 0xFF)};
  return WithOptions(src, dst, 1000, 0, kSyn, std::string_view(opt, 4));
}

// The offset in the TCP header of option `kind`'s value, 0 without one.
size_t OptionOf(std::vector<uint8_t>& p, uint8_t kind) {
  auto t = packet::Parse(p)->payload();
  for (size_t i = 20; i + 2 <= size_t{(t[12] >> 4) * 4u}; i += t[i] < 2 ? 1 : t[i + 1]) {
    if (t[i] == kind) return i + 2;
    if (t[i] == 0 || (t[i] > 1 && t[i + 1] < 2)) break;
  }
  return 0;
}

// The MSS a SYN announces, 0 without one.
uint16_t MssOf(std::vector<uint8_t> p) {
  const size_t at = OptionOf(p, 2);
  return at ? packet::Get16(packet::Parse(p)->payload().data() + at) : 0;
}

// The timestamp option's values (TSval, TSecr), if the segment has one.
std::optional<std::pair<uint32_t, uint32_t>> TimestampOf(std::vector<uint8_t> p) {
  const size_t at = OptionOf(p, 8);
  if (!at) return std::nullopt;
  const uint8_t* t = packet::Parse(p)->payload().data() + at;
  return std::pair{packet::Get32(t), packet::Get32(t + 4)};
}

// The timestamp option as a client sends it (NOP, NOP, TS).
std::string TimestampOption(uint32_t val, uint32_t ecr) {
  std::string o = {1, 1, 8, 10};
  for (uint32_t v : {val, ecr}) {
    for (int shift = 24; shift >= 0; shift -= 8) o.push_back(static_cast<char>(v >> shift));
  }
  return o;
}

// lwIP is built for a 1460-byte MSS: on a 9000-byte device it announces
// what the interface carries, and sends segments as large as the client
// takes and no larger.
TEST_F(UserspaceTCP, SegmentsAsLargeAsTheInterfaceAndTheClientTake) {
  struct Case {
    const char *src, *dst;
    uint16_t client_mss, announced;
    size_t segment;
  };
  for (auto c : {Case{"172.19.0.1:50020", "198.51.100.7:443", 8960, 8960, 8960},
                 Case{"172.19.0.1:50021", "198.51.100.7:443", 1400, 8960, 1400},
                 Case{"[fdfe:dcba:9876::1]:50022", "[2001:db8::7]:443", 9000, 8940, 8940}}) {
    auto syn = SynWithMss(c.src, c.dst, c.client_mss);
    EXPECT_FALSE(b->Process(syn));
    auto synack = b->Written();
    ASSERT_FALSE(synack.empty()) << c.src;
    EXPECT_TRUE(ChecksumsValid(synack));
    EXPECT_EQ(MssOf(synack), c.announced) << c.src;
    auto t = ReadTcp(synack);
    auto ack = Segment(c.src, c.dst, 1001, t.seq + 1, kAck);
    EXPECT_FALSE(b->Process(ack));
    ASSERT_EQ(b->handler->conns.size(), 1u) << c.src;
    auto conn = b->handler->conns[0].conn;
    b->handler->conns.clear();
    const std::string data(20000, 'x');
    auto w = Await<Result<size_t>>([&]() {
      return conn->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    });
    ASSERT_TRUE(w);
    auto seg = b->Written();
    ASSERT_FALSE(seg.empty());
    EXPECT_TRUE(ChecksumsValid(seg));
    EXPECT_EQ(ReadTcp(seg).data.size(), c.segment) << c.src;
    ASSERT_TRUE(conn->Close());
    while (!b->Written().empty()) {
    }
  }
}

// lwIP is built without TCP timestamps; a client that offers them gets
// them all the same (its TIME_WAIT sockets can then be reused): every
// segment of the connection carries one, echoing the client's latest, and
// its data segments leave room for it within the interface's MTU.
TEST_F(UserspaceTCP, TimestampsForClientsThatOfferThem) {
  struct Case {
    const char *src, *dst;
    bool offer;
    size_t segment;
  };
  for (auto c : {Case{"172.19.0.1:50040", "198.51.100.7:443", true, 8960 - 12},
                 Case{"[fdfe:dcba:9876::1]:50041", "[2001:db8::7]:443", true, 8940 - 12},
                 Case{"172.19.0.1:50042", "198.51.100.7:443", false, 8960}}) {
    const bool v6 = c.src[0] == '[';
    const uint16_t mss = v6 ? 8940 : 8960;
    std::string opts = {2, 4, static_cast<char>(mss >> 8), static_cast<char>(mss & 0xFF)};
    if (c.offer) opts += TimestampOption(777, 0);
    auto syn = WithOptions(c.src, c.dst, 1000, 0, kSyn, opts);
    EXPECT_FALSE(b->Process(syn));
    auto synack = b->Written();
    ASSERT_FALSE(synack.empty()) << c.src;
    EXPECT_TRUE(ChecksumsValid(synack)) << c.src;
    EXPECT_EQ(MssOf(synack), mss) << c.src;
    auto ts = TimestampOf(synack);
    ASSERT_EQ(ts.has_value(), c.offer) << c.src;
    if (ts) {
      EXPECT_EQ(ts->second, 777u) << c.src;
    }
    auto t = ReadTcp(synack);
    EXPECT_EQ(t.flags, kSyn | kAck);
    auto ack = WithOptions(c.src, c.dst, 1001, t.seq + 1, kAck,
                           c.offer ? TimestampOption(778, ts->first) : "");
    EXPECT_FALSE(b->Process(ack));
    ASSERT_EQ(b->handler->conns.size(), 1u) << c.src;
    auto conn = b->handler->conns[0].conn;
    b->handler->conns.clear();
    const std::string data(20000, 'x');
    ASSERT_TRUE(Await<Result<size_t>>([&]() {
      return conn->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    }));
    auto seg = b->Written();
    ASSERT_FALSE(seg.empty());
    EXPECT_TRUE(ChecksumsValid(seg)) << c.src;
    EXPECT_EQ(ReadTcp(seg).data.size(), c.segment) << c.src;
    EXPECT_LE(seg.size(), 9000u) << c.src;
    auto dts = TimestampOf(seg);
    ASSERT_EQ(dts.has_value(), c.offer) << c.src;
    if (dts) {
      EXPECT_EQ(dts->second, 778u) << c.src;
      EXPECT_GE(static_cast<int32_t>(dts->first - ts->first), 0) << c.src;
    }
    ASSERT_TRUE(conn->Close());
    while (!b->Written().empty()) {
    }
  }
}

// A connection in TIME_WAIT leaves lwIP's pcbs at once; its client's
// retransmitted FIN is still acknowledged as lwIP would (never reset), and
// a bare ACK gets no answer.
TEST_F(UserspaceTCP, RetransmittedFinAfterCloseIsAcknowledged) {
  for (auto [src, dst] : {std::pair{"172.19.0.1:50030", "198.51.100.7:443"},
                          std::pair{"[fdfe:dcba:9876::1]:50030", "[2001:db8::7]:443"}}) {
    auto t = Handshake(src, dst);
    ASSERT_EQ(b->handler->conns.size(), 1u) << src;
    auto conn = b->handler->conns[0].conn;
    b->handler->conns.clear();
    ASSERT_TRUE(conn->Close());
    auto fin = b->Written();
    ASSERT_FALSE(fin.empty());
    EXPECT_EQ(ReadTcp(fin).flags, kFin | kAck);
    EXPECT_EQ(ReadTcp(fin).seq, t.seq + 1);
    for (int round = 0; round < 2; ++round) {
      // The client's FIN, then the same again as if the ACK had been lost.
      auto finack = Segment(src, dst, 1001, t.seq + 2, kFin | kAck);
      EXPECT_FALSE(b->Process(finack));
      auto last = b->Written();
      ASSERT_FALSE(last.empty()) << src << " round " << round;
      EXPECT_TRUE(ChecksumsValid(last));
      auto ip = packet::Parse(last);
      EXPECT_EQ(netip::AddrPort(ip->source(), ip->source_port()), AP(dst));
      EXPECT_EQ(netip::AddrPort(ip->destination(), ip->destination_port()), AP(src));
      auto l = ReadTcp(last);
      EXPECT_EQ(l.flags, kAck) << src << " round " << round;
      EXPECT_EQ(l.seq, t.seq + 2);
      EXPECT_EQ(l.ack, 1002u);
      EXPECT_TRUE(b->Written().empty());
    }
    auto bare = Segment(src, dst, 1002, t.seq + 2, kAck);
    EXPECT_FALSE(b->Process(bare));
    EXPECT_TRUE(b->Written().empty());
  }
}

// A relayed connection takes a copy buffer only while it has data to move
// (an idle flow holds none, in either direction), and the client's FIN
// still reaches a direction waiting without one.
TEST_F(UserspaceTCP, IdleRelayedConnectionHoldsNoCopyBuffer) {
  const char *src = "172.19.0.1:50010", *dst = "198.51.100.7:443";
  auto t = Handshake(src, dst);
  ASSERT_EQ(b->handler->conns.size(), 1u);
  auto conn = b->handler->conns[0].conn;
  b->handler->conns.clear();
  auto [out, srv] = net::testing::SocketPair(io);
  const int sfd = srv.native_handle();
  std::atomic<bool> done{false};
  asio::co_spawn(
      io,
      [conn, up = net::NewTCPConn(std::move(out)), &done]() -> asio::awaitable<void> {
        co_await net::Relay(conn, up);
        done = true;
      },
      asio::detached);
  auto recv_some = [&] {
    pollfd p{sfd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return std::string("(nothing)");
    char buf[64];
    ssize_t n = ::recv(sfd, buf, sizeof buf, 0);
    return std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
  };
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(net::CopyBuffersInUse(), 0u) << "idle";

  auto hello = Segment(src, dst, 1001, t.seq + 1, kAck, "hello");
  EXPECT_FALSE(b->Process(hello));
  EXPECT_EQ(recv_some(), "hello");
  ASSERT_EQ(::send(sfd, "world", 5, 0), 5);
  Tcp back;
  for (int i = 0; i < 200 && back.data.empty(); ++i) {
    auto seg = b->Written();
    if (seg.empty()) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    back = ReadTcp(seg);
  }
  EXPECT_EQ(back.data, "world");
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(net::CopyBuffersInUse(), 0u) << "idle after traffic";

  auto fin = Segment(src, dst, 1006, t.seq + 6, kFin | kAck);
  EXPECT_FALSE(b->Process(fin));
  EXPECT_EQ(recv_some(), "") << "the FIN is passed on";
  srv.close();
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done);
  conn.reset();
  while (!b->Written().empty()) {
  }
}

TEST_F(UserspaceTCP, RefusedConnectionIsResetAndTunAddressesAreLoopback) {
  b->handler->refuse = true;
  auto t = Handshake("172.19.0.1:50001", "172.19.0.2:80");
  ASSERT_EQ(b->handler->conns.size(), 1u);
  EXPECT_EQ(b->handler->conns[0].dst, AP("127.0.0.1:80")) << "an address of the TUN network";
  auto rst = b->Written();
  ASSERT_FALSE(rst.empty()) << "a failed NewConnection resets the client";
  EXPECT_TRUE(ReadTcp(rst).flags & kRst);
  EXPECT_TRUE(ChecksumsValid(rst));
  (void)t;
}

TEST_F(UserspaceTCP, LoopbackAddressIsReflectedAndStrayRepliesDropped) {
  auto p = Segment("172.19.0.1:50000", "10.7.0.1:22", 1, 0, kSyn);
  ASSERT_TRUE(b->Process(p));
  auto ip = packet::Parse(p);
  EXPECT_EQ(ip->source(), A("10.7.0.1"));
  EXPECT_EQ(ip->destination(), A("172.19.0.1"));
  EXPECT_EQ(ip->source_port(), 50000);
  EXPECT_EQ(ip->destination_port(), 22);
  EXPECT_TRUE(ChecksumsValid(p));
  EXPECT_TRUE(b->handler->conns.empty());
  EXPECT_TRUE(b->Written().empty());
  // A segment of no connection is answered by a reset, through the NAT.
  auto stray = Segment("172.19.0.1:50002", "198.51.100.7:443", 5, 5, kAck);
  EXPECT_FALSE(b->Process(stray));
  auto rst = b->Written();
  ASSERT_FALSE(rst.empty());
  EXPECT_TRUE(ReadTcp(rst).flags & kRst);
  EXPECT_EQ(packet::Parse(rst)->source(), A("198.51.100.7"));
}

TEST_F(UserspaceTCP, CloseResetsLiveConnections) {
  Handshake("172.19.0.1:50003", "198.51.100.7:443");
  ASSERT_EQ(b->handler->conns.size(), 1u);
  auto conn = b->handler->conns[0].conn;
  b->userspace->Close();
  auto rst = b->Written();
  ASSERT_FALSE(rst.empty());
  EXPECT_TRUE(ReadTcp(rst).flags & kRst);
  std::vector<uint8_t> buf(8);
  EXPECT_FALSE(Await<Result<size_t>>([&]() { return conn->Read(buf); }));
  conn.reset();
  b->handler->conns.clear();
}

// lwIP checks checksums: a segment with an offloaded one is completed
// before lwIP sees it (the handshake goes through), lwIP's segments leave
// with a zero header, and a super-packet (TSO, which this stack's device does
// not turn on) is dropped, not handed to lwIP.
TEST_F(UserspaceTCP, PartialChecksumsAndSuperPacketsOnAGSODevice) {
  b = std::make_unique<Bench>(Kind::kUserspace, /*gso=*/true);
  EXPECT_EQ(b->device->max_packet(), 9000u) << "no super-packets asked for";
  const char *src = "172.19.0.1:50004", *dst = "198.51.100.7:443";
  auto syn = Segment(src, dst, 1000, 0, kSyn);
  Offload meta = MakePartial(syn);
  EXPECT_FALSE(b->Process(syn, meta));
  b->written_meta.flags = 0xFF;
  auto synack = b->Written();
  ASSERT_FALSE(synack.empty()) << "lwIP took the SYN";
  EXPECT_EQ(b->written_meta, Offload{});
  EXPECT_TRUE(ChecksumsValid(synack));
  auto t = ReadTcp(synack);
  EXPECT_EQ(t.flags, kSyn | kAck);
  auto ack = Segment(src, dst, 1001, t.seq + 1, kAck);
  meta = MakePartial(ack);
  EXPECT_FALSE(b->Process(ack, meta));
  ASSERT_EQ(b->handler->conns.size(), 1u);
  auto c = b->handler->conns[0];

  auto big = Segment(src, dst, 1001, t.seq + 1, kAck, std::string(20000, 'x'));
  meta = MakePartial(big);
  meta.gso_type = Offload::kGsoTCPv4;
  meta.gso_size = 8960;
  meta.hdr_len = 40;
  EXPECT_FALSE(b->Process(big, meta));
  auto data = Segment(src, dst, 1001, t.seq + 1, kAck, "after");
  meta = MakePartial(data);
  EXPECT_FALSE(b->Process(data, meta));
  std::vector<uint8_t> buf(64);
  auto n = Await<Result<size_t>>([&]() { return c.conn->Read(buf); });
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "after")
      << "the super-packet never reached lwIP";
  ASSERT_TRUE(c.conn->Close());
  while (!b->Written().empty()) {
  }
  b->handler->conns.clear();
}

TEST_F(Executor, UserspaceEchoDecisions) {
  Bench b(Kind::kUserspace);
  auto own = Ping("172.19.0.1", "172.19.0.1");
  ASSERT_TRUE(b.Process(own)) << "a ping to the TUN's own address is answered";
  auto ip = packet::Parse(own);
  EXPECT_EQ(ip->payload()[0], 0);
  EXPECT_TRUE(ChecksumsValid(own));

  auto dest = std::make_shared<FakeDest>();
  struct Case {
    const char* src;
    const char* dst;
    Result<DirectRouteDestinationPtr> answer;
    bool back;
    int type, code;  // of the error written, -1: none
  } cases[] = {
      {"172.19.0.1", "198.51.100.1", DirectRouteDestinationPtr(), true, -1, -1},
      {"172.19.0.1", "198.51.100.2", Unexpected(ErrResetByRule), false, 3, 3},
      {"fdfe:dcba:9876::1", "2001:db8::2", Unexpected(ErrResetByRule), false, 1, 4},
      {"172.19.0.1", "198.51.100.3", Unexpected(Error("socket(): permission denied")), false, 3, 1},
      {"fdfe:dcba:9876::1", "2001:db8::3", Unexpected(Error("no relay")), false, 1, 3},
      {"172.19.0.1", "198.51.100.4", Unexpected(ErrDropByRule), false, -1, -1},
      {"172.19.0.1", "198.51.100.5", DirectRouteDestinationPtr(dest), false, -1, -1},
  };
  for (auto& c : cases) {
    b.handler->answer = c.answer;
    auto p = Ping(c.src, c.dst);
    EXPECT_EQ(b.Process(p), c.back) << c.dst;
    auto err = b.Written();
    if (c.type < 0) {
      EXPECT_TRUE(err.empty()) << c.dst;
      continue;
    }
    ASSERT_FALSE(err.empty()) << c.dst;
    auto e = packet::Parse(err);
    EXPECT_EQ(e->payload()[0], c.type) << c.dst;
    EXPECT_EQ(e->payload()[1], c.code) << c.dst;
    EXPECT_EQ(e->destination(), A(c.src));
    EXPECT_TRUE(ChecksumsValid(err));
  }
  EXPECT_EQ(dest->sent.size(), 1u);
  // Not an echo request: not handled.
  auto unreach = Ping("172.19.0.1", "198.51.100.9");
  unreach[20] = 3;
  EXPECT_FALSE(b.Process(unreach));
  EXPECT_TRUE(b.Written().empty());
}

TEST_F(Executor, StartAndCloseOverADevice) {
  Bench b(Kind::kUserspace);
  b.userspace->Close();
  Userspace fresh(b.device, b.handler, 300s);
  fresh.Close();  // before Start: nothing to do
  ASSERT_TRUE(fresh.Start());
  // Through the read thread: a ping to the TUN's address comes back.
  auto p = Ping("172.19.0.1", "172.19.0.1");
  ASSERT_EQ(::send(b.fds[1], p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
  pollfd pfd{b.fds[1], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  std::vector<uint8_t> reply(2048);
  ssize_t n = ::recv(b.fds[1], reply.data(), reply.size(), MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  reply.resize(static_cast<size_t>(n));
  EXPECT_EQ(packet::Parse(reply)->payload()[0], 0);
  fresh.Close();
}

}  // namespace
}  // namespace quarl::tunstack
