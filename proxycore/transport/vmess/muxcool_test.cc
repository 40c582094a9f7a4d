#include "proxycore/transport/vmess/muxcool.h"

#include <deque>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/vmess/xudp.h"

namespace quarl::vmess {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
net::Socksaddr Addr(std::string_view s) { return *net::Socksaddr::Parse(s); }
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A frame as a client writes it.
Bytes Frame(uint16_t id, uint8_t status, uint8_t network, const net::Socksaddr* addr,
            std::string_view data, bool with_data = true) {
  auto h = *EncodeMuxHead(id, status, with_data ? kXUDPOptionData : 0, network, addr, data.size());
  if (with_data) h.insert(h.end(), data.begin(), data.end());
  return h;
}

TEST(MuxCool, MetadataTable) {
  struct Case {
    const char* name;
    std::string meta;  // hex
    const char* error;  // substring, or null
    uint16_t id = 0;
    uint8_t status = 0;
    uint8_t network = 0;
    const char* addr = nullptr;  // text form, or null for none
    bool global_id = false;
  } cases[] = {
      {"new tcp ipv4", "00010101" "01" "0050" "01c0000201", nullptr, 1, 1, 1, "192.0.2.1:80"},
      {"new tcp name", "00020100" "01" "01bb" "020b6578616d706c652e636f6d", nullptr, 2, 1, 1,
       "example.com:443"},
      {"new udp ipv6 with global id",
       "00000101" "02" "0035" "0320010db8000000000000000000000001" "0102030405060708", nullptr,
       0, 1, 2, "[2001:db8::1]:53", true},
      {"new udp, id left out", "00000101" "02" "0035" "0108080808", nullptr, 0, 1, 2,
       "8.8.8.8:53"},
      {"keep tcp", "00070201", nullptr, 7, 2, 0, nullptr},
      {"keep udp names its address", "00000201" "02" "0035" "0101010101", nullptr, 0, 2, 2,
       "1.1.1.1:53"},
      {"end", "00030300", nullptr, 3, 3},
      {"keepalive", "12340401", nullptr, 0x1234, 4},
      {"short", "000101", "invalid metadata length"},
      {"unknown status", "00010500", "unknown frame status 5"},
      // SOCKS numbering (4 = IPv6) is not this protocol's.
      {"socks address type", "00010101" "01" "0050" "04" "00000000000000000000000000000001",
       "unknown address type 4"},
      {"empty name", "00010101" "01" "0050" "0200", "short address"},
      {"short ipv4", "00010101" "01" "0050" "01c000", "short address"},
  };
  for (const auto& c : cases) {
    auto m = ParseMuxMeta(Hex(c.meta));
    if (c.error) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_NE(m.error().Message().find(c.error), std::string::npos)
          << c.name << ": " << m.error().Message();
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    EXPECT_EQ(m->id, c.id) << c.name;
    EXPECT_EQ(m->status, c.status) << c.name;
    EXPECT_EQ(m->has_addr, c.addr != nullptr) << c.name;
    if (c.addr) {
      EXPECT_EQ(m->network, c.network) << c.name;
      EXPECT_EQ(m->addr.String(), c.addr) << c.name;
    }
    EXPECT_EQ(m->has_global_id, c.global_id) << c.name;
  }
  // The reply heads the server writes.
  auto src = Addr("1.1.1.1:53");
  EXPECT_EQ(*EncodeMuxHead(0, kXUDPStatusKeep, kXUDPOptionData, kXUDPNetworkUDP, &src, 3),
            Hex("000c00000201020035010101010100" "03"));
  EXPECT_EQ(*EncodeMuxHead(5, kXUDPStatusKeep, kXUDPOptionData, 0, nullptr, 0x1234),
            Hex("0004000502011234"));
  EXPECT_EQ(*EncodeMuxHead(0, kXUDPStatusEnd, 0, 0, nullptr, 0), XUDPEndFrame());
  auto longname = net::Socksaddr::FromFqdn(std::string(256, 'a'), 1);
  EXPECT_FALSE(EncodeMuxHead(0, kXUDPStatusKeep, 1, 2, &longname, 0));
}

// Serves one Mux.Cool stream on `far`, recording every sub-connection.
struct Server {
  struct Sub {
    net::ConnPtr conn;
    net::PacketConnPtr pc;
    net::Socksaddr dest;
    std::optional<XUDPGlobalID> gid;
  };
  std::vector<Sub> subs;
  net::Event got;
  size_t want = 1;
  std::optional<Result<void>> done;
  net::Event finished;

  void Start(asio::io_context& io, net::ConnPtr far) {
    MuxCoolStreamHandler on_stream = [this](net::ConnPtr c,
                                            net::Socksaddr d) -> asio::awaitable<void> {
      subs.push_back({std::move(c), nullptr, std::move(d), std::nullopt});
      if (subs.size() >= want) got.Fire();
      co_return;
    };
    MuxCoolPacketHandler on_packet = [this](net::PacketConnPtr pc, net::Socksaddr d,
                                            std::optional<XUDPGlobalID> gid)
        -> asio::awaitable<void> {
      subs.push_back({nullptr, std::move(pc), std::move(d), gid});
      if (subs.size() >= want) got.Fire();
      co_return;
    };
    asio::co_spawn(io, Run(this, far, on_stream, on_packet), asio::detached);
  }
  static asio::awaitable<void> Run(Server* self, net::ConnPtr far, MuxCoolStreamHandler s,
                                   MuxCoolPacketHandler p) {
    self->done = co_await ServeMuxCool(far, s, p);
    self->finished.Fire();
  }
};

asio::awaitable<Bytes> ReadN(net::Conn& c, size_t n) {
  Bytes b(n);
  auto r = co_await net::io::ReadFull(c, b);
  if (!r) b.clear();
  co_return b;
}

// TCP sub-connections: the New frame's data and later Keep frames arrive in
// order, frames split across many client writes; replies go back as Keep
// frames of that ID, and closing sends End. A Keep for an unknown ID is
// answered with End; the client's End is the sub-connection's end of
// stream; KeepAlive is passed over.
TEST(MuxCool, TcpSubConnections) {
  asio::io_context io;
  auto [near, far] = net::deadline::Pipe(io.get_executor());
  Server srv;
  srv.want = 2;
  srv.Start(io, far);
  auto d1 = net::Socksaddr::FromFqdn("example.com", 80), d2 = Addr("192.0.2.7:443");
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes all = Frame(1, kXUDPStatusNew, kMuxNetworkTCP, &d1, "GET /");
    auto f2 = Frame(2, kXUDPStatusNew, kMuxNetworkTCP, &d2, "", false);
    auto f3 = Frame(1, kXUDPStatusKeep, 0, nullptr, " HTTP/1.0");
    auto ka = Frame(99, kXUDPStatusKeepAlive, 0, nullptr, "zz");
    all.insert(all.end(), f2.begin(), f2.end());
    all.insert(all.end(), ka.begin(), ka.end());
    all.insert(all.end(), f3.begin(), f3.end());
    // One byte per write: the reader must put frames together itself.
    for (uint8_t b : all) EXPECT_TRUE(co_await near->Write({&b, 1}));
    co_await net::WaitAny(&srv.got);
    EXPECT_EQ(srv.subs[0].dest, d1);
    EXPECT_EQ(srv.subs[1].dest, d2);
    auto got = co_await ReadN(*srv.subs[0].conn, 14);
    EXPECT_EQ(std::string(got.begin(), got.end()), "GET / HTTP/1.0");

    auto hi = B("hi");
    EXPECT_TRUE(co_await srv.subs[1].conn->Write(hi));
    EXPECT_EQ(co_await ReadN(*near, 8), Hex("0004000202010002") );
    EXPECT_EQ(co_await ReadN(*near, 2), hi);
    // A reply larger than one frame is cut into several.
    Bytes big(kMuxCoolMaxChunk + 10, 'x');
    EXPECT_TRUE(co_await srv.subs[0].conn->Write(big));
    EXPECT_EQ(co_await ReadN(*near, 8), Hex("0004000102012000"));
    co_await ReadN(*near, kMuxCoolMaxChunk);
    EXPECT_EQ(co_await ReadN(*near, 8), Hex("000400010201000a"));
    co_await ReadN(*near, 10);
    (void)srv.subs[1].conn->Close();
    EXPECT_EQ(co_await ReadN(*near, 6), Hex("000400020300"));

    auto stray = Frame(42, kXUDPStatusKeep, 0, nullptr, "x");
    EXPECT_TRUE(co_await near->Write(stray));
    EXPECT_EQ(co_await ReadN(*near, 6), Hex("0004002a0300"));

    auto end = Frame(1, kXUDPStatusEnd, 0, nullptr, "", false);
    EXPECT_TRUE(co_await near->Write(end));
    std::array<uint8_t, 4> buf;
    auto eof = co_await srv.subs[0].conn->Read(buf);
    EXPECT_TRUE(!eof && eof.error().Is(ErrEOF));
    // The client ended it: no End goes back for it.
    (void)srv.subs[0].conn->Close();
    (void)near->Close();
    co_await net::WaitAny(&srv.finished);
  }());
  ASSERT_TRUE(srv.done);
  EXPECT_TRUE(*srv.done) << srv.done->error().Message();
}

// A sub-connection nobody reads holds the stream back rather than losing
// data: more than the receive budget arrives whole once it is read, and the
// other sub-connection's data waits behind it.
TEST(MuxCool, UnreadDataIsHeldNotDropped) {
  asio::io_context io;
  auto [near, far] = net::deadline::Pipe(io.get_executor());
  Server srv;
  srv.want = 2;
  srv.Start(io, far);
  auto d = Addr("192.0.2.1:80");
  size_t sent = 0;
  bool wrote_all = false;
  RunCo(io, [&]() -> asio::awaitable<void> {
    for (uint16_t id : {1, 2}) {
      auto open = Frame(id, kXUDPStatusNew, kMuxNetworkTCP, &d, "", false);
      EXPECT_TRUE(co_await near->Write(open));
    }
    co_await net::WaitAny(&srv.got);
    asio::co_spawn(io, [](net::ConnPtr c, size_t* sent, bool* done) -> asio::awaitable<void> {
      for (size_t i = 0; *sent < kMuxCoolReceiveBudget + 100000; ++i) {
        std::string chunk(60000, static_cast<char>('a' + i % 26));
        auto f = Frame(1, kXUDPStatusKeep, 0, nullptr, chunk);
        if (!co_await c->Write(f)) co_return;
        *sent += chunk.size();
      }
      auto last = Frame(2, kXUDPStatusKeep, 0, nullptr, "two");
      *done = static_cast<bool>(co_await c->Write(last));
    }(near, &sent, &wrote_all), asio::detached);
    asio::steady_timer t(io, std::chrono::milliseconds(100));
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(wrote_all) << "the stream was read past the budget";
    auto got = co_await ReadN(*srv.subs[0].conn, kMuxCoolReceiveBudget + 100000);
    EXPECT_EQ(got.size(), kMuxCoolReceiveBudget + 100000);
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); ++i) bad += got[i] != 'a' + (i / 60000) % 26;
    EXPECT_EQ(bad, 0u);
    auto two = co_await ReadN(*srv.subs[1].conn, 3);
    EXPECT_EQ(two, B("two"));
    (void)near->Close();
    co_await net::WaitAny(&srv.finished);
  }());
  EXPECT_TRUE(wrote_all);
}

// XUDP through our own client: the New frame's datagram and each Keep
// frame's datagram keep their own destinations (a Keep without an address
// goes to the first one); replies name any source and reach the client as
// such.
TEST(MuxCool, XudpSession) {
  asio::io_context io;
  auto [near, far] = net::deadline::Pipe(io.get_executor());
  Server srv;
  srv.Start(io, far);
  auto client = NewXUDPConn(near, Addr("8.8.8.8:53"), {1, 2, 3, 4, 5, 6, 7, 8});
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto q1 = B("q1"), q2 = B("q2"), q3 = B("q3");
    EXPECT_TRUE(co_await client->WriteTo(q1, Addr("8.8.8.8:53")));
    EXPECT_TRUE(co_await client->WriteTo(q2, Addr("[2001:db8::2]:5353")));
    EXPECT_TRUE(co_await client->WriteTo(q3, net::Socksaddr::FromFqdn("dns.example", 53)));
    // Keep without an address.
    auto bare = Frame(0, kXUDPStatusKeep, 0, nullptr, "q4");
    EXPECT_TRUE(co_await near->Write(bare));
    co_await net::WaitAny(&srv.got);
    EXPECT_EQ(srv.subs.size(), 1u);
    auto pc = srv.subs[0].pc;
    if (!pc) {
      ADD_FAILURE() << "no packet connection";
      co_return;
    }
    EXPECT_EQ(srv.subs[0].dest, Addr("8.8.8.8:53"));
    // The New frame's global ID reaches the handler.
    EXPECT_EQ(srv.subs[0].gid, (XUDPGlobalID{1, 2, 3, 4, 5, 6, 7, 8}));
    std::array<uint8_t, 64> buf;
    std::vector<std::pair<std::string, std::string>> got;
    for (int i = 0; i < 4; ++i) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) break;
      got.emplace_back(std::string(buf.begin(), buf.begin() + r->n), r->from.String());
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"q1", "8.8.8.8:53"},
                       {"q2", "[2001:db8::2]:5353"},
                       {"q3", "dns.example:53"},
                       {"q4", "8.8.8.8:53"}}));

    auto a = B("answer");
    EXPECT_TRUE(co_await pc->WriteTo(a, Addr("9.9.9.9:9999")));
    auto r = co_await client->ReadFrom(buf);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + r->n), "answer");
      EXPECT_EQ(r->from, Addr("9.9.9.9:9999"));
    }

    // The client's End ends the datagrams.
    EXPECT_TRUE(co_await near->Write(XUDPEndFrame()));
    auto e = co_await pc->ReadFrom(buf);
    EXPECT_TRUE(!e && e.error().Is(ErrEOF));
    (void)near->Close();
  }());
}

// Broken framing ends the stream with its reason and every sub-connection
// with it.
TEST(MuxCool, BrokenFramingEndsTheSession) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  auto d = Addr("1.2.3.4:80");
  auto no_addr = Frame(1, kXUDPStatusNew, 0, nullptr, "", false);
  auto bad_net = Frame(1, kXUDPStatusNew, 7, &d, "", false);
  Case cases[] = {
      {"metadata too long", Hex("0201"), "invalid metadata length 513"},
      {"new without destination", no_addr, "new frame without destination"},
      {"unknown network", bad_net, "unknown network 7"},
      {"unknown status", Hex("0004000109" "00"), "unknown frame status 9"},
      {"cut in a frame", Hex("00040001"), "EOF"},
  };
  for (auto& c : cases) {
    asio::io_context io;
    auto [near, far] = net::deadline::Pipe(io.get_executor());
    Server srv;
    srv.Start(io, far);
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto open = Frame(3, kXUDPStatusNew, kMuxNetworkTCP, &d, "", false);
      EXPECT_TRUE(co_await near->Write(open));
      co_await net::WaitAny(&srv.got);
      EXPECT_TRUE(co_await near->Write(c.bytes));
      (void)near->Close();
      std::array<uint8_t, 4> buf;
      auto r = co_await srv.subs[0].conn->Read(buf);
      EXPECT_FALSE(r) << c.name;
      co_await net::WaitAny(&srv.finished);
    }());
    ASSERT_TRUE(srv.done) << c.name;
    ASSERT_FALSE(*srv.done) << c.name;
    EXPECT_NE(srv.done->error().Message().find(c.error), std::string::npos)
        << c.name << ": " << srv.done->error().Message();
  }
}

}  // namespace
}  // namespace quarl::vmess
