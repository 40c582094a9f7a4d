#include "proxycore/transport/http2/session.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"

namespace quarl::http2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::ConnPair;
using net::testing::RunCo;

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kWindowUpdate = 8;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4;

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  size_t n = payload.size();
  f += {char(n >> 16), char(n >> 8), char(n), char(type), char(flags)};
  f += {char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
  f += payload;
  return f;
}

struct RawFrame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// The far end of a client session, speaking frames by hand: it reads the
// preface and hands over the frames that follow.
class RawServer {
 public:
  explicit RawServer(net::ConnPtr c) : c_(std::move(c)) {}

  asio::awaitable<bool> Send(std::string bytes) {
    auto w = co_await c_->Write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    co_return bool(w);
  }
  // The next frame, or nothing once the connection ended.
  asio::awaitable<std::optional<RawFrame>> Next() {
    for (;;) {
      if (!preface_done_ && buf_.size() >= 24) {
        buf_.erase(0, 24);
        preface_done_ = true;
      }
      if (preface_done_ && buf_.size() >= 9) {
        auto b = [&](size_t i) { return static_cast<uint8_t>(buf_[i]); };
        size_t n = (b(0) << 16) | (b(1) << 8) | b(2);
        if (buf_.size() >= 9 + n) {
          RawFrame f{b(3), b(4),
                     static_cast<uint32_t>(((b(5) & 0x7f) << 24) | (b(6) << 16) | (b(7) << 8) |
                                           b(8)),
                     buf_.substr(9, n)};
          buf_.erase(0, 9 + n);
          co_return f;
        }
      }
      std::array<uint8_t, 16384> tmp;
      auto n = co_await c_->Read(tmp);
      if (!n) co_return std::nullopt;
      buf_.append(reinterpret_cast<const char*>(tmp.data()), *n);
    }
  }
  // Waits for a frame of `type` on `stream`.
  asio::awaitable<std::optional<RawFrame>> WaitFor(uint8_t type, uint32_t stream) {
    for (;;) {
      auto f = co_await Next();
      if (!f || (f->type == type && f->stream == stream)) co_return f;
    }
  }

 private:
  net::ConnPtr c_;
  std::string buf_;
  bool preface_done_ = false;
};

// HPACK static table entries: ":status: 200" and ":status: 404".
const std::string kStatus200 = "\x88", kStatus404 = "\x8d";
const std::string kCancel("\x00\x00\x00\x08", 4);

// What a peer's RST_STREAM with CANCEL means for the body read, before and
// after the answer's head, under each reading.
TEST(Http2Session, CancelFromThePeerEndsOrResetsTheBodyAsConfigured) {
  struct Case {
    CancelMeans means;
    bool head_first;
    bool eof;  // else an error
  } cases[] = {
      {CancelMeans::kEndAfterHead, true, true}, {CancelMeans::kEndAfterHead, false, false},
      {CancelMeans::kEnd, true, true},          {CancelMeans::kEnd, false, true},
      {CancelMeans::kReset, true, false},       {CancelMeans::kReset, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "means=" << int(c.means) << " head=" << c.head_first);
    asio::io_context io;
    auto [a, b] = ConnPair(io);
    auto client = Session::NewClient(a, {.cancel_means = c.means});
    RawServer peer(b);
    RunCo(io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await peer.Send(Frame(kSettings, 0, 0, "")));
      auto st = client->Open({.method = "POST", .authority = "x", .path = "/", .headers = {}});
      EXPECT_TRUE(st);
      if (!st) co_return;
      EXPECT_TRUE(co_await peer.WaitFor(kHeaders, 1));
      std::string out;
      if (c.head_first) out += Frame(kHeaders, kEndHeaders, 1, kStatus200);
      out += Frame(kRstStream, 0, 1, kCancel);
      EXPECT_TRUE(co_await peer.Send(out));
      std::array<uint8_t, 16> buf;
      auto r = co_await (*st)->Read(buf);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().Is(ErrEOF), c.eof) << r.error().Message();
      }
    }());
    client->Close();
  }
}

// A client that expects one status fails a stream answered with another and
// cancels it; the session goes on.
TEST(Http2Session, UnexpectedStatusFailsAndCancelsTheStream) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  auto client = Session::NewClient(a, {.expect_status = 200, .name = "h2x"});
  RawServer peer(b);
  RunCo(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await peer.Send(Frame(kSettings, 0, 0, "")));
    auto st = client->Open({.method = "CONNECT", .scheme = "", .authority = "localhost",
                            .path = "", .headers = {}});
    EXPECT_TRUE(st);
    if (!st) co_return;
    EXPECT_TRUE(co_await peer.WaitFor(kHeaders, 1));
    EXPECT_TRUE(co_await peer.Send(Frame(kHeaders, kEndHeaders, 1, kStatus404)));
    std::array<uint8_t, 16> buf;
    auto r = co_await (*st)->Read(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Message(), "h2x: unexpected status 404");
    }
    auto rst = co_await peer.WaitFor(kRstStream, 1);
    EXPECT_TRUE(rst);
    if (rst) {
      EXPECT_EQ(rst->payload, kCancel);
    }
    EXPECT_TRUE(client->Usable());
  }());
  client->Close();
}

// A server with a fixed answer sends it as the request arrives, before
// anyone accepts; the application may not answer again. A server that
// closes a request it never answered resets it rather than leaving the
// client waiting.
TEST(Http2Session, FixedAnswerAndUnansweredRequests) {
  asio::io_context io;
  auto [a, b] = ConnPair(io);
  auto client = Session::NewClient(a);
  auto fixed = Session::NewServer(b, {.answer_status = 200});
  auto [c, d] = ConnPair(io);
  auto client2 = Session::NewClient(c);
  auto plain = Session::NewServer(d);
  const Request req{.method = "GET", .scheme = "http", .authority = "x", .path = "/", .headers = {}};
  RunCo(io, [&]() -> asio::awaitable<void> {
    auto st = client->Open(req);
    EXPECT_TRUE(st);
    if (!st) co_return;
    auto [ctx, cancel] = WithTimeout(Background(), 5s);
    auto head = co_await (*st)->ResponseHead(ctx);
    EXPECT_TRUE(head);
    if (head) {
      EXPECT_EQ(head->status, 200);
    }
    auto in = co_await fixed->Accept();
    EXPECT_TRUE(in);
    if (in) {
      EXPECT_FALSE((*in)->Respond(200, {}));
    }

    auto st2 = client2->Open(req);
    EXPECT_TRUE(st2);
    if (!st2) co_return;
    auto in2 = co_await plain->Accept();
    EXPECT_TRUE(in2);
    if (!in2) co_return;
    (void)(*in2)->Close();
    auto head2 = co_await (*st2)->ResponseHead(ctx);
    EXPECT_FALSE(head2);
    EXPECT_FALSE(ctx->Err()) << "the client waited for an answer that never came";
    cancel();
  }());
  for (auto& s : {client, fixed, client2, plain}) s->Close();
}

std::string U32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A body written faster than the peer reads waits in its stream, not in the
// carrier queue, even when the peer's windows would take all of it: what a
// session holds stays bounded, and every byte still arrives, in order, in
// frames as large as the peer allows.
TEST(Http2Session, BodyAheadOfTheCarrierWaitsInItsStream) {
  constexpr size_t kBody = 8 << 20, kChunk = 32 << 10;
  static constexpr auto at = [](size_t i) { return static_cast<uint8_t>(i % 251); };
  asio::io_context io;
  // Small socket buffers: what the session holds is what stays unsent.
  auto [x, y] = net::testing::SocketPair(io);
  x.set_option(asio::socket_base::send_buffer_size(64 << 10));
  y.set_option(asio::socket_base::receive_buffer_size(64 << 10));
  auto client = Session::NewClient(net::NewTCPConn(std::move(x)));
  RawServer peer(net::NewTCPConn(std::move(y)));
  RunCo(io, [&]() -> asio::awaitable<void> {
    // Windows for all of it (16 MiB per stream and for the connection),
    // frames up to 64 KiB.
    std::string settings = std::string("\x00\x04", 2) + U32(16 << 20) +
                           std::string("\x00\x05", 2) + U32(64 << 10);
    EXPECT_TRUE(co_await peer.Send(Frame(kSettings, 0, 0, settings) +
                                   Frame(kWindowUpdate, 0, 0, U32(16 << 20))));
    for (;;) {  // until the client took them
      auto f = co_await peer.Next();
      EXPECT_TRUE(f);
      if (!f) co_return;
      if (f->type == kSettings && (f->flags & 1)) break;
    }
    auto st = client->Open({.method = "POST", .authority = "x", .path = "/", .headers = {}});
    EXPECT_TRUE(st);
    if (!st) co_return;
    size_t written = 0;
    asio::co_spawn(
        io,
        [](StreamPtr s, size_t* written) -> asio::awaitable<void> {
          std::vector<uint8_t> buf(kChunk);
          while (*written < kBody) {
            for (size_t i = 0; i < kChunk; ++i) buf[i] = at(*written + i);
            if (!co_await s->Write(buf)) co_return;
            *written += kChunk;
          }
          (void)s->CloseWrite();
        }(*st, &written),
        asio::detached);
    // The peer reads nothing until the writes stop getting anywhere.
    for (size_t last = SIZE_MAX; last != written;) {
      last = written;
      asio::steady_timer t(io, 100ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // The stream's buffer, the carrier queue and the write in flight (a
    // few hundred KiB each); without the carrier queue's bound all of it.
    EXPECT_LT(written, size_t{2} << 20);
    size_t got = 0, bad = 0, large = 0;
    bool end = false;
    while (!end) {
      auto f = co_await peer.Next();
      EXPECT_TRUE(f);
      if (!f) break;
      if (f->type != kData || f->stream != 1) continue;
      EXPECT_LE(f->payload.size(), size_t{64} << 10);
      large += f->payload.size() > (16 << 10);
      for (char c : f->payload) bad += static_cast<uint8_t>(c) != at(got++);
      end = f->flags & kEndStream;
    }
    EXPECT_EQ(got, kBody);
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(large, 0u);
  }());
  client->Close();
}

// With `read_idle` a quiet session is pinged: a peer that answers keeps it,
// one that does not ends it.
TEST(Http2Session, QuietSessionsArePinged) {
  asio::io_context io;
  SessionOptions opts{.read_idle = 50ms, .ping_timeout = 150ms};
  auto [a, b] = ConnPair(io);
  auto kept = Session::NewClient(a, opts);
  auto server = Session::NewServer(b);
  auto [c, d] = ConnPair(io);
  auto lost = Session::NewClient(c, opts);
  RawServer silent(d);
  RunCo(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await kept->Handshake(Background()));
    EXPECT_TRUE(co_await silent.Send(Frame(kSettings, 0, 0, "")));
    EXPECT_TRUE(co_await lost->Handshake(Background()));
    asio::co_spawn(
        io,
        [](RawServer* p) -> asio::awaitable<void> {
          while (co_await p->Next()) {
          }
        }(&silent),
        asio::detached);
    asio::steady_timer t(io, 600ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(kept->Usable());
    EXPECT_FALSE(lost->Alive());
  }());
  kept->Close();
  server->Close();
}

}  // namespace
}  // namespace quarl::http2
