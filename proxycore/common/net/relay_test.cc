#include "proxycore/common/net/relay.h"

#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/testing.h"

namespace quarl::net {
namespace {

using namespace std::chrono_literals;
using testing::RunCo;
using testing::SocketPair;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The relay finishes its closes a moment after the client saw the end.
asio::awaitable<void> Await(const bool& flag) {
  for (int i = 0; i < 2000 && !flag; ++i) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::string> ReadAll(ConnPtr c) {
  std::string out;
  std::array<uint8_t, 1024> buf;
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    out.append(buf.begin(), buf.begin() + *n);
  }
  co_return out;
}

// Starts relaying `inbound` and `outbound` on `io`; `done` is set when the
// relay returns.
void StartRelay(asio::io_context& io, ConnPtr inbound, ConnPtr outbound, bool& done) {
  asio::co_spawn(
      io,
      [inbound, outbound, &done]() -> asio::awaitable<void> {
        co_await Relay(inbound, outbound);
        done = true;
      },
      asio::detached);
}

// A client, the relay's two connections and a server: client <-> inbound,
// outbound <-> server.
struct Ends {
  ConnPtr client, inbound, outbound, server;
};
Ends MakeEnds(asio::io_context& io) {
  auto [c, in] = SocketPair(io);
  auto [out, s] = SocketPair(io);
  return {NewTCPConn(std::move(c)), NewTCPConn(std::move(in)), NewTCPConn(std::move(out)),
          NewTCPConn(std::move(s))};
}

class RelayTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { SetSpliceEnabled(GetParam()); }
  void TearDown() override { SetSpliceEnabled(true); }
  asio::io_context io;
};

TEST_P(RelayTest, HalfCloseRoundTripWithBufferedBytesFirst) {
  auto [c, in] = SocketPair(io);
  auto [out, s] = SocketPair(io);
  auto client = NewTCPConn(std::move(c));
  auto server = NewTCPConn(std::move(s));
  auto inbound = NewBufferedConn(NewTCPConn(std::move(in)));
  auto outbound = NewTCPConn(std::move(out));
  bool relay_done = false;
  std::string server_got, client_got;
  // Patterned, so that bytes reordered between a direction's plain reads
  // and its spliced runs show.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  RunCo(io, [&]() -> asio::awaitable<void> {
    (void)co_await client->Write(Bytes("HEAD"));
    auto p = co_await inbound->Peek(4);  // sniffed, must still reach the server first
    EXPECT_EQ(p.bytes.size(), 4u);
    StartRelay(io, inbound, outbound, relay_done);
    (void)co_await client->Write(Bytes("-body"));
    EXPECT_TRUE(client->CloseWrite());
    server_got = co_await ReadAll(server);
    (void)co_await server->Write(Bytes(big));
    (void)server->Close();
    client_got = co_await ReadAll(client);
    co_await Await(relay_done);
  }());
  EXPECT_EQ(server_got, "HEAD-body");
  EXPECT_EQ(client_got.size(), big.size());
  EXPECT_TRUE(client_got == big);
  EXPECT_TRUE(relay_done);
}

TEST_P(RelayTest, ResetEndsRelay) {
  auto [c, in] = SocketPair(io);
  auto [out, s] = SocketPair(io);
  auto client = NewTCPConn(std::move(c));
  bool relay_done = false;
  auto inbound = NewTCPConn(std::move(in));
  auto outbound = NewTCPConn(std::move(out));
  StartRelay(io, inbound, outbound, relay_done);
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();  // RST
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto got = co_await ReadAll(client);  // ends once the relay closes the inbound
    EXPECT_EQ(got, "");
    co_await Await(relay_done);
  }());
  EXPECT_TRUE(relay_done);
}

// A replaceable layer that only counts, the way the connection tracker does:
// the relay steps past it yet must report every byte to it.
class CountingConn : public Conn {
 public:
  explicit CountingConn(ConnPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await inner_->Read(b);
    if (n) down += *n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto n = co_await inner_->Write(b);
    if (n) up += *n;
    co_return n;
  }
  Result<void> Close() override { return inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  Conn* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  ByteCounter ReadCounter() const override {
    return [this](size_t n) { const_cast<CountingConn*>(this)->down += n; };
  }
  ByteCounter WriteCounter() const override {
    return [this](size_t n) { const_cast<CountingConn*>(this)->up += n; };
  }
  size_t up = 0, down = 0;

 private:
  ConnPtr inner_;
};

TEST_P(RelayTest, CountersSeeEveryByteWhenLayersAreSkipped) {
  auto [c, in] = SocketPair(io);
  auto [out, s] = SocketPair(io);
  auto client = NewTCPConn(std::move(c));
  auto server = NewTCPConn(std::move(s));
  auto inbound = std::make_shared<CountingConn>(NewTCPConn(std::move(in)));
  auto outbound = std::make_shared<CountingConn>(NewTCPConn(std::move(out)));
  bool relay_done = false;
  std::string server_got, client_got;
  RunCo(io, [&]() -> asio::awaitable<void> {
    StartRelay(io, inbound, outbound, relay_done);
    (void)co_await client->Write(Bytes(std::string(70000, 'u')));
    EXPECT_TRUE(client->CloseWrite());
    server_got = co_await ReadAll(server);
    (void)co_await server->Write(Bytes(std::string(123, 'd')));
    (void)server->Close();
    client_got = co_await ReadAll(client);
    co_await Await(relay_done);
  }());
  EXPECT_EQ(server_got.size(), 70000u);
  EXPECT_EQ(client_got.size(), 123u);
  EXPECT_EQ(inbound->down, 70000u);
  EXPECT_EQ(outbound->up, 70000u);
  EXPECT_EQ(outbound->down, 123u);
  EXPECT_EQ(inbound->up, 123u);
}

asio::awaitable<std::string> ReadN(ConnPtr c, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(64 * 1024);
  while (out.size() < n) {
    auto got = co_await c->Read(std::span(buf).first(std::min(buf.size(), n - out.size())));
    if (!got) break;
    out.append(buf.begin(), buf.begin() + *got);
  }
  co_return out;
}

// A layer that writes its first piece itself and then steps aside, as a
// flow that switches to the connection beneath does.
class SwitchingConn : public WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    ++own_writes;
    auto n = co_await inner_->Write(b);
    switched = true;
    co_return n;
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return switched; }
  bool WriterPossiblyReplaceable() const override { return !switched; }
  int own_writes = 0;
  bool switched = false;
};

// The relay asks a destination that may step aside again after each piece,
// and writes past it once it has.
TEST_P(RelayTest, WriterThatBecomesReplaceableIsSteppedPast) {
  auto e = MakeEnds(io);
  auto outbound = std::make_shared<SwitchingConn>(e.outbound);
  bool relay_done = false;
  std::string got;
  RunCo(io, [&]() -> asio::awaitable<void> {
    StartRelay(io, e.inbound, outbound, relay_done);
    for (std::string piece : {"one", "two", "three"}) {
      (void)co_await e.client->Write(Bytes(piece));
      got += co_await ReadN(e.server, piece.size());
    }
    (void)e.client->Close();
    (void)e.server->Close();
    co_await Await(relay_done);
  }());
  EXPECT_EQ(got, "onetwothree");
  EXPECT_EQ(outbound->own_writes, 1);
}

// Exchanges on a kept-alive connection, each sent only after the previous
// answer arrived, so every direction drains and waits in between: pieces
// smaller than, as large as and larger than one read all arrive whole and in
// order, in both directions.
TEST_P(RelayTest, KeptAliveExchangesOfEverySize) {
  auto [client, inbound, outbound, server] = MakeEnds(io);
  bool relay_done = false;
  RunCo(io, [&]() -> asio::awaitable<void> {
    StartRelay(io, inbound, outbound, relay_done);
    int round = 0;
    for (size_t size : {1, 87, 1264, 16383, 16384, 16385, 32768, 200003, 1, 3}) {
      std::string ask(size, '\0'), answer(size, '\0');
      for (size_t i = 0; i < size; ++i) {
        ask[i] = static_cast<char>('a' + (i + round) % 26);
        answer[i] = static_cast<char>('A' + (i * 3 + round) % 26);
      }
      ++round;
      (void)co_await client->Write(Bytes(ask));
      EXPECT_TRUE(co_await ReadN(server, size) == ask) << "request of " << size;
      (void)co_await server->Write(Bytes(answer));
      EXPECT_TRUE(co_await ReadN(client, size) == answer) << "answer of " << size;
    }
    (void)client->Close();
    (void)server->Close();
    co_await Await(relay_done);
  }());
  EXPECT_TRUE(relay_done);
}

// An origin that answers and closes at once ("Connection: close") delivers
// both to a relay waiting for it in one readiness event: the short read of
// the answer leaves the end still queued, and the relay must see it without
// a further event.
TEST_P(RelayTest, AnswerArrivingWithItsCloseEndsTheRelay) {
  for (size_t size : {5, 16384, 40000}) {
    SCOPED_TRACE(size);
    auto [client, inbound, outbound, server] = MakeEnds(io);
    bool relay_done = false;
    std::string got;
    std::string answer(size, 'a');
    RunCo(io, [&]() -> asio::awaitable<void> {
      StartRelay(io, inbound, outbound, relay_done);
      (void)co_await client->Write(Bytes("ask"));
      EXPECT_EQ(co_await ReadN(server, 3), "ask");
      // Both directions wait now.
      asio::steady_timer idle(co_await asio::this_coro::executor, 20ms);
      co_await idle.async_wait(asio::use_awaitable);
      // No suspension in between: the relay's thread sees both together.
      int fd = static_cast<TCPConn&>(*server).NativeHandle();
      int sndbuf = 256 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      EXPECT_EQ(::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(answer.size()));
      ::shutdown(fd, SHUT_WR);
      (void)client->SetReadDeadline(Clock::now() + 3s);
      std::array<uint8_t, 4096> buf;
      for (;;) {
        auto n = co_await client->Read(buf);
        if (!n) {
          EXPECT_TRUE(n.error().Is(ErrEOF)) << "the origin's close did not come through: "
                                            << n.error().Message();
          break;
        }
        got.append(buf.begin(), buf.begin() + *n);
      }
      (void)client->Close();
      co_await Await(relay_done);
    }());
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(relay_done);
  }
}

// Closing either relayed connection from another thread (as the connection
// list does) ends a relay whose directions both wait for their sources.
TEST_P(RelayTest, CloseFromAnotherThreadEndsAWaitingRelay) {
  for (bool close_inbound : {true, false}) {
    SCOPED_TRACE(close_inbound ? "inbound closed" : "outbound closed");
    auto [client, inbound, outbound, server] = MakeEnds(io);
    bool relay_done = false;
    std::string client_rest, server_rest;
    RunCo(io, [&]() -> asio::awaitable<void> {
      StartRelay(io, inbound, outbound, relay_done);
      (void)co_await client->Write(Bytes("ping"));
      EXPECT_EQ(co_await ReadN(server, 4), "ping");
      (void)co_await server->Write(Bytes("pong"));
      EXPECT_EQ(co_await ReadN(client, 4), "pong");
      std::thread([&] { (void)(close_inbound ? inbound : outbound)->Close(); }).join();
      co_await Await(relay_done);
      client_rest = co_await ReadAll(client);
      server_rest = co_await ReadAll(server);
    }());
    EXPECT_TRUE(relay_done);
    EXPECT_EQ(client_rest, "");
    EXPECT_EQ(server_rest, "");
  }
}

// A direction takes a copy buffer only while it has data to move: idle
// relays hold none, before and after traffic, and a read deadline still ends
// a direction that waits without one.
TEST_P(RelayTest, IdleDirectionsHoldNoCopyBuffer) {
  auto [client, inbound, outbound, server] = MakeEnds(io);
  bool relay_done = false;
  const std::vector<uint8_t> bulk(256 * 1024, 'x');
  RunCo(io, [&]() -> asio::awaitable<void> {
    StartRelay(io, inbound, outbound, relay_done);
    asio::steady_timer t(io, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(CopyBuffersInUse(), 0u) << "idle";
    asio::co_spawn(io, client->Write(bulk), asio::detached);
    EXPECT_EQ((co_await ReadN(server, bulk.size())).size(), bulk.size());
    (void)co_await server->Write(Bytes("pong"));
    EXPECT_EQ(co_await ReadN(client, 4), "pong");
    t.expires_after(20ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(CopyBuffersInUse(), 0u) << "idle after traffic";
    if (GetParam()) {
      // Splicing waits on the sockets themselves; closes end it.
      (void)client->Close();
      (void)server->Close();
    } else {
      (void)inbound->SetReadDeadline(Clock::now());
      (void)outbound->SetReadDeadline(Clock::now());
    }
    co_await Await(relay_done);
  }());
  EXPECT_TRUE(relay_done);
}

INSTANTIATE_TEST_SUITE_P(Splice, RelayTest, ::testing::Bool());

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Splicing needs a pipe only while bytes are in flight: idle relays, before
// and after traffic, must hold nothing beyond their sockets.
TEST(SpliceRelay, IdleRelaysHoldNoPipes) {
  asio::io_context io;
  constexpr int kRelays = 20;
  std::vector<ConnPtr> clients, servers, inbounds, outbounds;
  for (int i = 0; i < kRelays; ++i) {
    auto [c, in] = SocketPair(io);
    auto [out, s] = SocketPair(io);
    clients.push_back(NewTCPConn(std::move(c)));
    servers.push_back(NewTCPConn(std::move(s)));
    inbounds.push_back(NewTCPConn(std::move(in)));
    outbounds.push_back(NewTCPConn(std::move(out)));
  }
  const size_t sockets_only = OpenDescriptors();
  int done = 0;
  for (int i = 0; i < kRelays; ++i) {
    asio::co_spawn(
        io,
        [a = inbounds[i], b = outbounds[i], &done]() -> asio::awaitable<void> {
          co_await Relay(a, b);
          ++done;
        },
        asio::detached);
  }
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(OpenDescriptors(), sockets_only);
  size_t after_traffic = 0;
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::array<uint8_t, 64> buf;
    const auto up = Bytes("up"), down = Bytes("down");
    for (int i = 0; i < kRelays; ++i) {
      (void)co_await clients[i]->Write(up);
      auto n = co_await servers[i]->Read(buf);
      EXPECT_EQ(n.value_or(0), 2u);
      (void)co_await servers[i]->Write(down);
      n = co_await clients[i]->Read(buf);
      EXPECT_EQ(n.value_or(0), 4u);
    }
    after_traffic = OpenDescriptors();
  }());
  // Pipes go back to a small pool shared by every relay on the thread.
  EXPECT_LE(after_traffic, sockets_only + 4);
  for (auto& c : clients) (void)c->Close();
  for (auto& s : servers) (void)s->Close();
  for (int i = 0; i < 400 && done < kRelays; ++i) {
    io.restart();
    io.run_for(5ms);
  }
  EXPECT_EQ(done, kRelays);
}

// A direction that fails with bytes still in its pipe must not hand that pipe
// on: the next relay would deliver the stranded bytes as its own.
TEST(SpliceRelay, PipeWithStrandedBytesIsNotReused) {
  asio::io_context io;
  {
    auto [c, in] = SocketPair(io);
    auto [out, s] = SocketPair(io);
    std::string junk(60000, 'j');
    ASSERT_EQ(::send(c.native_handle(), junk.data(), junk.size(), 0),
              static_cast<ssize_t>(junk.size()));
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();  // the outbound's peer resets: the spliced bytes cannot leave
    auto inbound = NewTCPConn(std::move(in));
    auto outbound = NewTCPConn(std::move(out));
    RunCo(io, Relay(inbound, outbound));
  }
  auto [client, inbound, outbound, server] = MakeEnds(io);
  std::string got;
  bool relay_done = false;
  RunCo(io, [&]() -> asio::awaitable<void> {
    StartRelay(io, inbound, outbound, relay_done);
    const auto fresh = Bytes("fresh");
    (void)co_await client->Write(fresh);
    EXPECT_TRUE(client->CloseWrite());
    got = co_await ReadAll(server);
    (void)server->Close();
    co_await Await(relay_done);
  }());
  EXPECT_EQ(got, "fresh");
  EXPECT_TRUE(relay_done);
}

struct Deferring : public Conn, public HandshakeDeferrer {
  ConnPtr inner;
  bool need = true;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner->Read(b); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return inner->Write(b);
  }
  Result<void> Close() override { return inner->Close(); }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return inner->GetExecutor(); }
  Conn* Upstream() const override { return inner.get(); }
  bool NeedHandshake() const override { return need; }
};

// A protocol stream as a relay sees it (no ReadWaiter): each read hands out
// the next scripted count of a running byte pattern, capped by the buffer
// offered, whose size it records.
class ScriptedSource final : public Conn {
 public:
  explicit ScriptedSource(asio::io_context& io, std::vector<size_t> reads)
      : ex_(io.get_executor()), reads_(std::move(reads)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (next_ == reads_.size()) co_return Unexpected(ErrEOF);
    offered.push_back(buf.size());
    size_t n = std::min(buf.size(), reads_[next_++]);
    for (size_t i = 0; i < n; ++i) buf[i] = uint8_t(pos_++ % 251);
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  std::vector<size_t> offered;

 private:
  asio::any_io_executor ex_;
  std::vector<size_t> reads_;
  size_t next_ = 0;
  uint64_t pos_ = 0;
};

// Checks the pattern on arrival.
class PatternSink final : public Conn {
 public:
  explicit PatternSink(asio::io_context& io) : ex_(io.get_executor()) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return Unexpected(ErrEOF); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    for (uint8_t x : b) intact = intact && x == uint8_t(got++ % 251);
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(Deadline) override { return {}; }
  Result<void> SetWriteDeadline(Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  uint64_t got = 0;
  bool intact = true;

 private:
  asio::any_io_executor ex_;
};

// A stream whose reads (nearly) fill the buffer gets the large one from the
// next read on, and the small one again after a read of under 8 KiB; the
// bytes arrive whole and in order across the switches.
TEST(Copy, BulkReadsMoveToTheLargeBufferAndBack) {
  asio::io_context io;
  constexpr size_t S = 32 * 1024, L = 256 * 1024;
  // Two Shadowsocks records (32766) count as filling the small buffer.
  auto src = std::make_shared<ScriptedSource>(
      io, std::vector<size_t>{1000, 32766, L, L, 100000, 5000, S, 1, SIZE_MAX});
  auto dst = std::make_shared<PatternSink>(io);
  auto r = RunCo(io, Copy(dst.get(), src.get()));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(src->offered, (std::vector<size_t>{S, S, L, L, L, L, S, L, S}));
  const uint64_t want = 1000 + 32766 + L + L + 100000 + 5000 + S + 1 + S;
  EXPECT_EQ(r.n, want);
  EXPECT_EQ(dst->got, want);
  EXPECT_TRUE(dst->intact);
  EXPECT_EQ(CopyBuffersInUse(), 0u);
}

// A helper loop on its own thread for bulk copies; counts what it ran.
class Helper {
 public:
  Helper() : guard_(asio::make_work_guard(io_)), thread_([this] { ran_ = io_.run(); }) {
    SetCopyHelpers({io_.get_executor()});
  }
  ~Helper() { Ran(); }
  // Handlers the helper ran; stops it.
  size_t Ran() {
    if (thread_.joinable()) {
      SetCopyHelpers({});
      guard_.reset();
      thread_.join();
    }
    return ran_;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  size_t ran_ = 0;
  std::thread thread_;
};

// Checks the running pattern of ScriptedSource as it arrives over TCP.
asio::awaitable<std::pair<uint64_t, bool>> ReadPattern(ConnPtr c) {
  uint64_t got = 0;
  bool intact = true;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    for (size_t i = 0; i < *n; ++i) intact = intact && buf[i] == uint8_t(got++ % 251);
  }
  co_return std::pair{got, intact};
}

// A bulk copy into a TCP connection sends from the helper loop while it
// reads on; it goes back to one thread after two short reads in a row (one
// alone does not end it) and in again; every byte arrives once and in
// order, and no buffer stays taken.
TEST(Copy, BulkCopySendsFromAHelperLoop) {
  asio::io_context io;
  Helper helper;
  constexpr size_t S = 32 * 1024, L = 256 * 1024;
  std::vector<size_t> reads = {S, L};
  for (int i = 0; i < 40; ++i) reads.push_back(i % 7 == 3 ? 100 : L);
  reads.insert(reads.end(), {100, 100, S, S, L, L, L, 5});
  auto src = std::make_shared<ScriptedSource>(io, reads);
  auto [a, b] = testing::ConnPair(io);
  uint64_t want = 0;
  std::pair<uint64_t, bool> seen;
  RunCo(io, [&]() -> asio::awaitable<void> {
    bool read_done = false;
    asio::co_spawn(io, [&, b = b]() -> asio::awaitable<void> {
      seen = co_await ReadPattern(b);
      read_done = true;
    }, asio::detached);
    auto r = co_await Copy(a.get(), src.get());
    EXPECT_FALSE(r.err);
    EXPECT_EQ(src->offered.size(), reads.size());
    for (size_t i = 0; i < std::min(reads.size(), src->offered.size()); ++i) want += std::min(reads[i], src->offered[i]);
    EXPECT_EQ(r.n, want);
    (void)a->CloseWrite();
    co_await Await(read_done);
  }());
  EXPECT_EQ(seen.first, want);
  EXPECT_TRUE(seen.second);
  EXPECT_EQ(CopyBuffersInUse(), 0u);
  EXPECT_GT(helper.Ran(), 10u);
}

// A destination that goes away mid-transfer ends the copy with an error
// (not a hang), with every buffer back.
TEST(Copy, BulkCopyEndsWhenItsDestinationFails) {
  asio::io_context io;
  Helper helper;
  auto src = std::make_shared<ScriptedSource>(
      io, std::vector<size_t>(4096, 256 * 1024));  // 1 GiB: more than gets through
  auto [a, b] = testing::ConnPair(io);
  RunCo(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, [b = b]() -> asio::awaitable<void> {
      (void)co_await ReadN(b, 4 << 20);
      (void)b->Close();
    }, asio::detached);
    auto r = co_await Copy(a.get(), src.get());
    EXPECT_TRUE(r.err);
    EXPECT_LT(r.n, uint64_t(1) << 30);
  }());
  EXPECT_EQ(CopyBuffersInUse(), 0u);
}

// Between bursts a bulk relay holds no buffer, also when the source goes
// quiet while the helper still sends; the bytes of every burst arrive.
TEST(Copy, BulkRelayIdleBetweenBurstsHoldsNoBuffer) {
  asio::io_context io;
  Helper helper;
  SetSpliceEnabled(false);
  auto [client, inbound, outbound, server] = MakeEnds(io);
  bool relay_done = false;
  const std::vector<uint8_t> burst(4 << 20, 'b');
  RunCo(io, [&]() -> asio::awaitable<void> {
    StartRelay(io, inbound, outbound, relay_done);
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(io, client->Write(burst), asio::detached);
      EXPECT_EQ((co_await ReadN(server, burst.size())).size(), burst.size());
      asio::steady_timer t(io, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      EXPECT_EQ(CopyBuffersInUse(), 0u) << "after burst " << i;
    }
    (void)inbound->SetReadDeadline(Clock::now());
    (void)outbound->SetReadDeadline(Clock::now());
    co_await Await(relay_done);
  }());
  SetSpliceEnabled(true);
  EXPECT_TRUE(relay_done);
}

TEST(NeedHandshake, LooksThroughWrappers) {
  asio::io_context io;
  auto [a, b] = testing::ConnPair(io);
  auto d = std::make_shared<Deferring>();
  d->inner = a;
  auto outer = NewBufferedConn(d);
  EXPECT_TRUE(NeedHandshake(outer.get()));
  d->need = false;
  EXPECT_FALSE(NeedHandshake(outer.get()));
  EXPECT_FALSE(NeedHandshake(NewBufferedConn(a).get()));
}

TEST(WebSocket, MaskAndAccept) {
  const uint32_t key = 0x04030201;  // masking-key octets 01 02 03 04
  std::vector<uint8_t> five(5, 0);
  EXPECT_EQ(MaskWebSocket(key, five), 0x01040302u);
  EXPECT_EQ(five, (std::vector<uint8_t>{1, 2, 3, 4, 1}));
  std::vector<uint8_t> data(203);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  auto orig = data;
  std::vector<uint8_t> eight(8, 0);
  EXPECT_EQ(MaskWebSocket(key, eight), key);
  MaskWebSocket(key, data);
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i], orig[i] ^ (i % 4 + 1)) << i;
  MaskWebSocket(key, data);
  EXPECT_EQ(data, orig);

  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ==X"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace quarl::net
