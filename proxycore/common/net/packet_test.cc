#include "proxycore/common/net/packet.h"

#include <netinet/in.h>

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"

namespace quarl::net {
namespace {

using namespace std::chrono_literals;
using testing::RunCo;
namespace ip = asio::ip;

struct UdpPair {
  explicit UdpPair(asio::io_context& io)
      : raw(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)),
        peer(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)) {
    addr = raw.local_endpoint();
    conn = NewEnhanceUDPConn(std::move(raw));
  }
  ip::udp::socket raw;
  ip::udp::socket peer;
  ip::udp::endpoint addr;
  EnhancePacketConnPtr conn;
};

TEST(EnhanceUDPConn, LongDatagramIsCutToBufferSizeWithoutError) {
  asio::io_context io;
  UdpPair p(io);
  int big = 1 << 20;
  setsockopt(p.peer.native_handle(), SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  std::vector<uint8_t> payload(20000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  p.peer.send_to(asio::buffer(payload), p.addr);
  auto r = RunCo(io, p.conn->WaitReadFrom());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->data.size(), kPacketBufferSize);
  EXPECT_TRUE(std::equal(r->data.begin(), r->data.end(), payload.begin()));
  EXPECT_EQ(r->from.port, p.peer.local_endpoint().port());
  ASSERT_TRUE(r->put);
  r->put();
}

TEST(EnhanceUDPConn, EmptyDatagramGivesNoDataNoPutNoError) {
  asio::io_context io;
  UdpPair p(io);
  p.peer.send_to(asio::buffer("", 0), p.addr);
  auto r = RunCo(io, p.conn->WaitReadFrom());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->data.empty());
  EXPECT_FALSE(r->put);
  EXPECT_EQ(r->from.port, p.peer.local_endpoint().port());
}

TEST(EnhanceUDPConn, ReadDeadlineAndCloseEndTheWait) {
  asio::io_context io;
  UdpPair p(io);
  ASSERT_TRUE(p.conn->SetReadDeadline(Clock::now() + 30ms));
  auto r = RunCo(io, p.conn->WaitReadFrom());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));

  ASSERT_TRUE(p.conn->SetReadDeadline({}));
  auto closer = [&]() -> asio::awaitable<Result<WaitReadResult>> {
    asio::steady_timer t(io, 20ms);
    t.async_wait([&](auto) { (void)p.conn->Close(); });
    co_return co_await p.conn->WaitReadFrom();
  };
  auto c = RunCo(io, closer());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrClosed));
}

TEST(SocksaddrFromSockaddr, ScopeIndexBecomesZone) {
  struct Case {
    uint32_t scope;
    std::string zone;
  } cases[] = {{4, "4"}, {0, ""}};
  for (const auto& c : cases) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(53);
    sa.sin6_addr.s6_addr[0] = 0xfe;
    sa.sin6_addr.s6_addr[1] = 0x80;
    sa.sin6_addr.s6_addr[15] = 1;
    sa.sin6_scope_id = c.scope;
    auto a = SocksaddrFromSockaddr(&sa, sizeof(sa));
    EXPECT_EQ(a.addr.Zone(), c.zone);
    EXPECT_EQ(a.port, 53);
  }
}

// A scripted packet connection: hands out queued datagrams and records the
// order in which writes start and finish.
class FakePacketConn final : public PacketConn {
 public:
  explicit FakePacketConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::vector<std::vector<uint8_t>> queue;
  std::vector<std::string> log;
  bool closed = false;

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    auto d = std::move(queue.front());
    queue.erase(queue.begin());
    size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    co_return Packet{n, *Socksaddr::Parse("1.2.3.4:5")};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, const Socksaddr&) override {
    log.push_back("start" + std::to_string(b.size()));
    asio::steady_timer t(ex_, 10ms);
    co_await t.async_wait(asio::use_awaitable);
    log.push_back("end" + std::to_string(b.size()));
    co_return b.size();
  }
  Result<void> Close() override {
    closed = true;
    return {};
  }
  Socksaddr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
};

TEST(EnhancePacketConn, GenericFormLendsPooledBuffers) {
  asio::io_context io;
  auto fake = std::make_shared<FakePacketConn>(io.get_executor());
  fake->queue = {{1, 2, 3}, {}};
  auto pc = NewEnhancePacketConn(fake);
  EXPECT_EQ(NewEnhancePacketConn(pc), pc);

  auto r = RunCo(io, pc->WaitReadFrom());
  ASSERT_TRUE(r);
  EXPECT_EQ(std::vector<uint8_t>(r->data.begin(), r->data.end()), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(r->from.String(), "1.2.3.4:5");
  r->put();

  auto e = RunCo(io, pc->WaitReadFrom());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->data.empty());
  EXPECT_FALSE(e->put);
}

TEST(EnhancePacketConn, ThreadSafeWritesDoNotOverlap) {
  asio::io_context io;
  auto fake = std::make_shared<FakePacketConn>(io.get_executor());
  auto pc = NewThreadSafePacketConn(fake);
  std::vector<uint8_t> a(1), b(2);
  auto both = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    Socksaddr to;  // gcc 12 mishandles temporaries inside co_await expressions
    co_await (pc->WriteTo(a, to) && pc->WriteTo(b, to));
  };
  RunCo(io, both());
  ASSERT_EQ(fake->log.size(), 4u);
  EXPECT_EQ(fake->log[0].substr(0, 5), "start");
  EXPECT_EQ(fake->log[1].substr(0, 3), "end");
  EXPECT_EQ(fake->log[1].substr(3), fake->log[0].substr(5));
}

TEST(EnhancePacketConn, RefFormHoldsOwnerPastClose) {
  asio::io_context io;
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owner;
  auto fake = std::make_shared<FakePacketConn>(io.get_executor());
  auto pc = NewRefPacketConn(fake, owner);
  owner.reset();
  ASSERT_TRUE(pc->Close());
  EXPECT_TRUE(fake->closed);
  EXPECT_FALSE(watch.expired());
  pc.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quarl::net
