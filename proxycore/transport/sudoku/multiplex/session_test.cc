#include "proxycore/transport/sudoku/multiplex/session.h"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/sudoku/handshake.h"
#include "proxycore/transport/sudoku/mux.h"
#include "proxycore/transport/sudoku/testing.h"

namespace quarl::sudoku::multiplex {
namespace {

using Bytes = std::vector<uint8_t>;
using shadowaead::testing::MemConn;
using net::testing::RunCo;

Bytes Frame(uint8_t type, uint32_t id, const Bytes& payload) {
  Bytes f = {type, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
             static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
             static_cast<uint8_t>(payload.size() >> 24), static_cast<uint8_t>(payload.size() >> 16),
             static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Parsed {
  uint8_t type;
  uint32_t id;
  Bytes payload;
};
std::vector<Parsed> ParseFrames(const Bytes& b) {
  std::vector<Parsed> out;
  for (size_t i = 0; i + kHeadSize <= b.size();) {
    uint32_t id = uint32_t{b[i + 1]} << 24 | uint32_t{b[i + 2]} << 16 | uint32_t{b[i + 3]} << 8 | b[i + 4];
    uint32_t n = uint32_t{b[i + 5]} << 24 | uint32_t{b[i + 6]} << 16 | uint32_t{b[i + 7]} << 8 | b[i + 8];
    out.push_back({b[i], id, Bytes(b.begin() + static_cast<ptrdiff_t>(i + kHeadSize),
                                   b.begin() + static_cast<ptrdiff_t>(i + kHeadSize + n))});
    i += kHeadSize + n;
  }
  return out;
}

class SudokuMux : public ::testing::Test {
 protected:
  asio::io_context io;

  // A server session over `input`, run until it has read all of it.
  std::pair<SessionPtr, std::shared_ptr<MemConn>> Server(Bytes input) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    mem->input = std::move(input);
    auto s = *NewServerSession(mem);
    RunCo(io, [](SessionPtr s) -> asio::awaitable<void> { co_await net::WaitAny(s->Done().get()); }(s));
    return {s, mem};
  }
};

// Frames the server cannot accept draw a reset and a close for that id and
// leave the session running; data for unknown ids is dropped.
TEST_F(SudokuMux, ServerAnswersBadOpensAndKeepsReading) {
  Bytes addr = *EncodeAddress("1.2.3.4:80");
  auto [s, mem] = Server(Cat({Frame(frameOpen, 0, addr), Frame(frameData, 9, Bytes(kMaxFramePayload)),
                              Frame(frameOpen, 5, addr), Frame(frameOpen, 5, addr),
                              Frame(frameData, 5, B("hello")), Frame(frameClose, 5, {})}));
  auto frames = ParseFrames(mem->Written());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].type, frameReset);
  EXPECT_EQ(frames[0].id, 0u);
  EXPECT_EQ(frames[0].payload, B("invalid stream id"));
  EXPECT_EQ(frames[1].type, frameClose);
  EXPECT_EQ(frames[1].id, 0u);
  EXPECT_EQ(frames[2].payload, B("stream already exists"));
  EXPECT_EQ(frames[2].id, 5u);
  EXPECT_EQ(frames[3].type, frameClose);

  auto ev = RunCo(io, s->AcceptStream());
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(ev->stream->id(), 5u);
  EXPECT_EQ(ev->payload, addr);
  // Data queued before the peer's close is read before the end of stream.
  auto got = RunCo(io, sudoku::testing::ReadAll(*ev->stream, 2));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, B("hello"));
  EXPECT_TRUE(RunCo(io, ev->stream->Write(B("x"))).error().Is(ErrEOF));
}

TEST_F(SudokuMux, SessionEndingFrames) {
  struct Case {
    const char* name;
    Bytes in;
    std::string want;
  };
  const Case cases[] = {
      {"oversized", Frame(frameData, 1, Bytes(kMaxFramePayload + 1)), "invalid mux frame length: 262145"},
      {"unknown type", Frame(9, 1, {}), "unknown mux frame type: 9"},
      {"cut head", Bytes{2, 0, 0}, "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [s, mem] = Server(tc.in);
    EXPECT_TRUE(s->IsClosed());
    EXPECT_EQ(s->CloseErr().Message(), tc.want);
    EXPECT_TRUE(mem->closed);
    EXPECT_EQ(RunCo(io, s->AcceptStream()).error().Message(), tc.want);
  }
}

TEST_F(SudokuMux, ResetReasons) {
  Bytes addr = *EncodeAddress("1.2.3.4:80");
  auto [s, mem] = Server(Cat({Frame(frameOpen, 1, addr), Frame(frameOpen, 2, addr),
                              Frame(frameReset, 1, B(" \r\n\t ")), Frame(frameReset, 2, B(" refused\n"))}));
  for (const char* want : {"reset", "refused"}) {
    auto ev = RunCo(io, s->AcceptStream());
    ASSERT_TRUE(ev);
    Bytes buf(4);
    EXPECT_EQ(RunCo(io, ev->stream->Read(buf)).error().Message(), want);
  }
}

// A full accept queue holds back only the opens beyond it: the read loop
// goes on, and the held-back opens are dropped when the session ends.
TEST_F(SudokuMux, FullAcceptQueue) {
  Bytes addr = *EncodeAddress("1.2.3.4:80");
  Bytes in;
  for (uint32_t id = 1; id <= kAcceptQueueSize + 2; ++id) {
    auto f = Frame(frameOpen, id, addr);
    in.insert(in.end(), f.begin(), f.end());
  }
  auto d = Frame(frameData, 1, B("x"));
  in.insert(in.end(), d.begin(), d.end());
  auto [s, mem] = Server(in);
  EXPECT_EQ(s->StreamCount(), 0u);  // all closed with the session
  StreamPtr first;
  for (size_t i = 0; i < kAcceptQueueSize; ++i) {
    auto ev = RunCo(io, s->AcceptStream());
    ASSERT_TRUE(ev) << i;
    if (i == 0) first = ev->stream;
  }
  EXPECT_FALSE(RunCo(io, s->AcceptStream()));
  Bytes buf(4);
  auto n = RunCo(io, first->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(buf[0], 'x');
}

TEST_F(SudokuMux, ClientWritesFramesAndRefusesOpens) {
  auto [a, b] = net::testing::ConnPair(io);
  auto mc = RunCo(io, StartMultiplexClient(a));
  ASSERT_TRUE(mc);
  EXPECT_EQ(RunCo(io, (*mc)->Dial(nullptr, "  ")).error().Message(), "target address cannot be empty");
  auto st = RunCo(io, (*mc)->Dial(nullptr, "example.com:80"));
  ASSERT_TRUE(st);
  Bytes big(70000, 7);
  ASSERT_EQ(RunCo(io, (*st)->Write(big)).value(), 70000u);
  // An open from the server: refused with a reset.
  Bytes open = Frame(frameOpen, 3, *EncodeAddress("1.2.3.4:1"));
  ASSERT_TRUE(RunCo(io, b->Write(open)));
  ASSERT_TRUE((*st)->Close());
  const size_t want = 2 + (kHeadSize + 15) + 3 * kHeadSize + 70000 + (kHeadSize + 15) + 2 * kHeadSize;
  Bytes wire(want);
  ASSERT_TRUE(RunCo(io, net::io::ReadFull(*b, wire)));
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 2), (Bytes{kMarker, kVersion}));
  auto frames = ParseFrames(Bytes(wire.begin() + 2, wire.end()));
  std::vector<std::pair<uint8_t, size_t>> kinds;
  for (auto& f : frames) kinds.push_back({f.type, f.payload.size()});
  // The reset may come before or after the data frames; the order of the
  // stream's own frames is fixed.
  std::vector<std::pair<uint8_t, size_t>> own, other;
  for (size_t i = 0; i < frames.size(); ++i) (frames[i].id == 1 ? own : other).push_back(kinds[i]);
  EXPECT_EQ(own, (std::vector<std::pair<uint8_t, size_t>>{
                     {frameOpen, 15}, {frameData, 32768}, {frameData, 32768}, {frameData, 4464},
                     {frameClose, 0}}));
  EXPECT_EQ(other, (std::vector<std::pair<uint8_t, size_t>>{{frameReset, 15}, {frameClose, 0}}));
  (void)(*mc)->Close();
  EXPECT_TRUE((*mc)->IsClosed());
  EXPECT_EQ(RunCo(io, (*mc)->Dial(nullptr, "example.com:80")).error().Message(),
            "multiplex session is closed");
  Bytes one(1);
  EXPECT_TRUE(RunCo(io, (*st)->Read(one)).error().Is(net::deadline::ErrClosedPipe));
}

// Streams of both ends over a real sudoku connection, several at once.
TEST_F(SudokuMux, OverSudokuStream) {
  ProtocolConfig cfg;
  cfg.Key = "mux test key";
  cfg.AEADMethod = "aes-128-gcm";
  cfg.Table = *obfs::NewTableWithCustom(cfg.Key, "prefer_entropy", "");
  cfg.PaddingMin = 5;
  cfg.PaddingMax = 15;
  cfg.EnablePureDownlink = false;
  cfg.DisableHTTPMask = true;
  auto [a, b] = net::testing::ConnPair(io);
  // The server's coroutines still running: the test waits for them all to
  // end once the client has closed its session.
  int live = 1;
  auto ended = [&live](std::exception_ptr) { --live; };
  // The server echoes every stream, prefixed with its target.
  asio::co_spawn(io, [b = b, cfg, ended, &live]() -> asio::awaitable<void> {
    auto s = co_await ServerHandshake(b, &cfg);
    if (!s || s->Type != SessionType::kMultiplex) co_return;
    auto ms = co_await AcceptMultiplexServer(s->Conn);
    if (!ms) co_return;
    for (;;) {
      auto acc = co_await (*ms)->AcceptTCP();
      if (!acc) co_return;
      ++live;
      asio::co_spawn(acc->stream->GetExecutor(), [acc = *acc]() -> asio::awaitable<void> {
        (void)co_await acc.stream->Write(Bytes(acc.target.begin(), acc.target.end()));
        Bytes buf(5000);
        for (;;) {
          auto n = co_await acc.stream->Read(buf);
          if (!n) break;
          if (!co_await acc.stream->Write(std::span(buf).first(*n))) break;
        }
        (void)acc.stream->Close();
      }, ended);
    }
  }, ended);

  auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto c = co_await ClientHandshakeWithOptions(a, &cfg, "");
    auto mc = co_await StartMultiplexClient(*c);
    std::vector<net::ConnPtr> streams;
    for (int i = 0; i < 3; ++i) streams.push_back(*co_await (*mc)->Dial(nullptr, "h" + std::to_string(i) + ":1"));
    std::vector<std::string> got;
    for (size_t i = 0; i < streams.size(); ++i) {
      Bytes msg(20000 + i, static_cast<uint8_t>('a' + i));
      (void)co_await streams[i]->Write(msg);
    }
    for (size_t i = 0; i < streams.size(); ++i) {
      Bytes back(4 + 20000 + i);
      auto r = co_await net::io::ReadFull(*streams[i], back);
      got.push_back(r ? std::string(back.begin(), back.begin() + 4) + std::to_string(back.size()) +
                            static_cast<char>(back.back())
                      : r.error().Message());
    }
    (void)(*mc)->Close();
    co_return got;
  };
  auto got = RunCo(io, run());
  EXPECT_EQ(got, (std::vector<std::string>{"h0:120004a", "h1:120005b", "h2:120006c"}));
  io.restart();
  while (live > 0 && io.run_one_for(std::chrono::seconds(5))) {
  }
  EXPECT_EQ(live, 0) << "server coroutines still running";
}

}  // namespace
}  // namespace quarl::sudoku::multiplex
