#include "proxycore/transport/anytls/session.h"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/anytls/testing.h"

namespace quarl::anytls {
namespace {

using namespace std::chrono_literals;
using net::testing::RunCo;
using testing::Echo;
using testing::Sleep;

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }
std::string S(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

struct Frame {
  uint8_t cmd = 0;
  uint32_t id = 0;
  std::vector<uint8_t> data;
};

asio::awaitable<Frame> ReadFrame(net::Conn& c) {
  auto h = co_await ReadHeader(c);
  if (!h) throw std::runtime_error("frame header: " + h.error().Message());
  Frame f{h->Cmd(), h->StreamID(), std::vector<uint8_t>(h->Length())};
  if (!f.data.empty()) {
    auto r = co_await net::io::ReadFull(c, f.data);
    if (!r) throw std::runtime_error("frame data: " + r.error().Message());
  }
  co_return f;
}

asio::awaitable<void> WriteFrame(net::Conn& c, uint8_t cmd, uint32_t id, std::span<const uint8_t> d = {}) {
  auto w = co_await c.Write(EncodeFrame(cmd, id, d).span());
  if (!w) throw std::runtime_error("frame write: " + w.error().Message());
}

PaddingSlotPtr Slot(std::string_view scheme) {
  return std::make_shared<PaddingSlot>(NewPaddingFactory(scheme));
}

// Built outside coroutines: GCC 12 miscompiles braced lists of literals in them.
std::vector<uint8_t> ClientSettings(const std::string& v, const std::string& md5) {
  return ToBytes({{"v", v}, {"padding-md5", md5}});
}
std::vector<uint8_t> VersionSettings(const std::string& v) { return ToBytes({{"v", v}}); }
std::vector<uint8_t> OurClientSettings(const std::string& md5) {
  return ToBytes({{"v", "2"}, {"client", "Pandro/1.10.0"}, {"padding-md5", md5}});
}

// Our client and server sessions over one in-memory connection.
TEST(AnyTLSSession, ManyStreamsEchoOverOneSession) {
  asio::io_context io;
  auto [a, b] = net::deadline::Pipe(io.get_executor());
  auto client = NewClientSession(a, std::make_shared<PaddingSlot>(DefaultPaddingFactory()));
  auto server = NewServerSession(b, Echo, std::make_shared<PaddingSlot>(DefaultPaddingFactory()));
  asio::co_spawn(io, server->Run(), asio::detached);
  RunCo(io, [&]() -> asio::awaitable<void> {
    co_await client->Run();
    auto first = co_await client->OpenStream();
    EXPECT_TRUE(first);
    // Sizes around the frame limit: a write above it spans several frames.
    const std::vector<size_t> sizes = {1, 100, 1500, 65535, 65536, 200000};
    int done = 0;
    auto one = [&](StreamPtr s, size_t size) -> asio::awaitable<void> {
      std::vector<uint8_t> out(size);
      for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + s->id());
      // Read while writing: the in-memory connection buffers nothing, so a
      // writer that waited for all its echo would stall the session.
      asio::co_spawn(io, [](StreamPtr s, std::vector<uint8_t> out) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await s->Write(out));
      }(s, out), asio::detached);
      std::vector<uint8_t> in(size);
      EXPECT_TRUE(co_await net::io::ReadFull(*s, in));
      EXPECT_EQ(in, out) << "stream " << s->id();
      (void)s->Close();
      ++done;
    };
    asio::co_spawn(io, one(*first, 10), asio::detached);
    for (size_t size : sizes) {
      auto s = co_await client->OpenStream();
      EXPECT_TRUE(s);
      if (s) asio::co_spawn(io, one(*s, size), asio::detached);
    }
    while (done < static_cast<int>(sizes.size()) + 1) co_await Sleep(5ms);
    EXPECT_EQ(client->peerVersion(), 2);
    EXPECT_EQ(server->peerVersion(), 2);
    EXPECT_FALSE(client->IsClosed());  // open reports arrived within the watchdog
    co_await Sleep(20ms);
    EXPECT_EQ(client->StreamCount(), 0u);
    EXPECT_EQ(server->StreamCount(), 0u);
  }());
  (void)client->Close();
  (void)server->Close();
}

// The first write of a fresh client session after the preamble: settings,
// the open frame of stream 1 and the first data, in that order.
TEST(AnyTLSSession, FirstWriteCarriesSettingsOpenAndData) {
  asio::io_context io;
  auto [a, b] = net::deadline::Pipe(io.get_executor());
  // Stop at once: the write goes out plainly, so one read sees all of it.
  auto slot = Slot("stop=1");
  auto client = NewClientSession(a, slot);
  RunCo(io, [&]() -> asio::awaitable<void> {
    co_await client->Run();
    auto s = co_await client->OpenStream();
    EXPECT_TRUE(s);
    asio::co_spawn(io, [](StreamPtr s) -> asio::awaitable<void> {
      (void)co_await s->Write(B("hello"));
    }(*s), asio::detached);
    std::vector<uint8_t> buf(4096);
    auto n = co_await b->Read(buf);
    EXPECT_TRUE(n);
    buf.resize(*n);
    auto settings = OurClientSettings(slot->Load()->Md5);
    EXPECT_EQ(buf.size(), 3 * kHeaderLen + settings.size() + 5);
    if (buf.size() != 3 * kHeaderLen + settings.size() + 5) co_return;
    EXPECT_EQ(buf[0], cmdClientSettings);
    auto got = StringMapFromBytes(std::span(buf).subspan(kHeaderLen, settings.size()));
    EXPECT_EQ(got, StringMapFromBytes(settings));
    const size_t open = kHeaderLen + settings.size();
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + open, buf.begin() + open + kHeaderLen),
              (std::vector<uint8_t>{cmdOpenStream, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + open + kHeaderLen, buf.end()),
              (std::vector<uint8_t>{cmdData, 0, 0, 0, 1, 0, 5, 'h', 'e', 'l', 'l', 'o'}));
  }());
  (void)client->Close();
}

// A raw client talking to our server session.
struct ServerFixture {
  ServerFixture() {
    auto [a, b] = net::deadline::Pipe(io.get_executor());
    peer = a;
    server = NewServerSession(b, [this](StreamPtr s) -> asio::awaitable<void> {
      opened.push_back(s);
      (void)co_await s->HandshakeSuccess();
    }, Slot("stop=3\n1=10-10"));
    asio::co_spawn(io, [](SessionPtr s) -> asio::awaitable<void> { co_await s->Run(); }(server),
                   asio::detached);
  }
  ~ServerFixture() { (void)server->Close(); }
  asio::io_context io;
  net::ConnPtr peer;
  SessionPtr server;
  std::vector<StreamPtr> opened;
};

TEST(AnyTLSSession, ServerAnswersSettingsByDigestAndVersion) {
  const std::string md5 = NewPaddingFactory("stop=3\n1=10-10")->Md5;
  struct Case {
    std::string digest, version;
    std::vector<uint8_t> replies;  // commands the server answers with
    bool reports;                  // open reports sent
  };
  const std::vector<Case> cases = {
      {"other", "2", {cmdPaddingScheme, cmdServerSettings}, true},
      {md5, "2", {cmdServerSettings}, true},
      {md5, "1", {}, false},
      // a version beyond 8 bits still counts as 2 or more, not as 0
      {md5, "256", {cmdServerSettings}, true},
      {"other", "x", {cmdPaddingScheme}, false},
  };
  for (const auto& c : cases) {
    ServerFixture f;
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      co_await WriteFrame(*f.peer, cmdClientSettings, 0,
                          ClientSettings(c.version, c.digest));
      for (uint8_t want : c.replies) {
        Frame fr = co_await ReadFrame(*f.peer);
        EXPECT_EQ(fr.cmd, want) << c.digest << c.version;
        if (fr.cmd == cmdPaddingScheme) {
          EXPECT_EQ(S(fr.data), std::string("stop=3\n1=10-10"));
        }
        if (fr.cmd == cmdServerSettings) {
          EXPECT_EQ(S(fr.data), std::string("v=2"));
        }
      }
      co_await WriteFrame(*f.peer, cmdOpenStream, 1);
      // The next frame is the open report when one is due, else the answer to a heartbeat.
      co_await WriteFrame(*f.peer, cmdHeartbeatRequest, 77);
      Frame fr = co_await ReadFrame(*f.peer);
      if (c.reports) {
        EXPECT_EQ(fr.cmd, cmdOpenReport);
        EXPECT_EQ(fr.id, 1u);
        EXPECT_TRUE(fr.data.empty());
        fr = co_await ReadFrame(*f.peer);
      }
      EXPECT_EQ(fr.cmd, cmdHeartbeatReply) << c.digest << c.version;
      EXPECT_EQ(fr.id, 77u);
    }());
  }
}

TEST(AnyTLSSession, ServerAlertsOpenBeforeSettingsAndEnds) {
  ServerFixture f;
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    co_await WriteFrame(*f.peer, cmdOpenStream, 1);
    Frame fr = co_await ReadFrame(*f.peer);
    EXPECT_EQ(fr.cmd, cmdAlert);
    EXPECT_EQ(fr.id, 0u);
    EXPECT_EQ(S(fr.data), std::string("client did not send its settings"));
    std::vector<uint8_t> buf(16);
    EXPECT_FALSE(co_await f.peer->Read(buf));
    EXPECT_TRUE(f.server->IsClosed());
    EXPECT_TRUE(f.opened.empty());
  }());
}

// Frames the receiver must consume and drop without losing its place: each
// row is followed by a heartbeat whose answer proves the framing is intact.
TEST(AnyTLSSession, IgnoredFramesKeepTheFraming) {
  ServerFixture f;
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    co_await WriteFrame(*f.peer, cmdClientSettings, 0, ClientSettings("1", "x"));
    (void)co_await ReadFrame(*f.peer);  // the pushed scheme
    struct Row {
      const char* what;
      std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> filler = {cmdFiller, 0, 0, 0, 0, 0x01, 0xF4};  // 500 bytes follow
    filler.resize(7 + 500, 0);
    std::vector<uint8_t> data_unknown = {cmdData, 0, 0, 0, 9, 0, 3, 'a', 'b', 'c'};
    const std::vector<Row> rows = {
        // a code above 10 carries nothing, whatever its length field says
        {"unknown command", {42, 0, 0, 0, 1, 0xFF, 0xFF}},
        {"filler of 500", filler},
        {"data for an unknown stream", data_unknown},
        {"empty data", {cmdData, 0, 0, 0, 1, 0, 0}},
        {"empty alert", {cmdAlert, 0, 0, 0, 0, 0, 0}},
        {"heartbeat reply", {cmdHeartbeatReply, 0, 0, 0, 3, 0, 0}},
        {"open stream 1", {cmdOpenStream, 0, 0, 0, 1, 0, 0}},
        {"open stream 1 again", {cmdOpenStream, 0, 0, 0, 1, 0, 0}},
        {"close stream 8 (unknown)", {cmdCloseStream, 0, 0, 0, 8, 0, 0}},
        {"padding push to a server", {cmdPaddingScheme, 0, 0, 0, 0, 0, 6, 's', 't', 'o', 'p', '=', '1'}},
    };
    uint32_t hb = 5;
    for (const auto& r : rows) {
      EXPECT_TRUE(co_await f.peer->Write(r.bytes)) << r.what;
      co_await WriteFrame(*f.peer, cmdHeartbeatRequest, hb);
      std::vector<uint8_t> reply(kHeaderLen);
      EXPECT_TRUE(co_await net::io::ReadFull(*f.peer, reply)) << r.what;
      EXPECT_EQ(reply, (std::vector<uint8_t>{cmdHeartbeatReply, 0, 0, 0, static_cast<uint8_t>(hb), 0, 0}))
          << r.what;
      ++hb;
    }
    co_await Sleep(10ms);
    EXPECT_EQ(f.opened.size(), 1u);  // the second open of id 1 changed nothing
    EXPECT_EQ(f.server->StreamCount(), 1u);
    EXPECT_FALSE(f.server->IsClosed());
  }());
}

TEST(AnyTLSSession, StreamAndSessionCloseOnce) {
  ServerFixture f;
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    co_await WriteFrame(*f.peer, cmdClientSettings, 0, ClientSettings("1", "x"));
    (void)co_await ReadFrame(*f.peer);
    co_await WriteFrame(*f.peer, cmdOpenStream, 1);
    co_await WriteFrame(*f.peer, cmdOpenStream, 2);
    co_await Sleep(10ms);
    EXPECT_EQ(f.opened.size(), 2u);
    if (f.opened.size() != 2) co_return;
    // Closing a stream twice sends one close frame; the second call returns
    // the first call's error.
    int hooks = 0;
    f.opened[0]->SetDieHook([&] { ++hooks; });
    asio::co_spawn(f.io, [](StreamPtr s) -> asio::awaitable<void> {
      (void)co_await s->closeWithError(ErrClosedPipe);
    }(f.opened[0]), asio::detached);
    Frame fr = co_await ReadFrame(*f.peer);
    EXPECT_EQ(fr.cmd, cmdCloseStream);
    EXPECT_EQ(fr.id, 1u);
    auto again = co_await f.opened[0]->closeWithError(Error("other"));
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_TRUE(again.error().Is(ErrClosedPipe));
    }
    EXPECT_TRUE(f.opened[0]->Close());  // a plain Close after that does nothing
    EXPECT_EQ(hooks, 1);
    // Closing the session twice: every stream's reader sees the closed connection.
    EXPECT_TRUE(f.server->Close());
    auto second = f.server->Close();
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error().Message(), std::string("io: read/write on closed pipe"));
    }
    std::vector<uint8_t> buf(8);
    auto r = co_await f.opened[1]->Read(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Message(), std::string("use of closed network connection"));
    }
    EXPECT_FALSE(co_await f.opened[1]->Write(B("x")));
    // Nothing more reached the peer: the session's close sends no frames.
    auto n = co_await f.peer->Read(buf);
    EXPECT_FALSE(n);
  }());
}

// A raw server talking to our client session.
struct ClientFixture {
  ClientFixture() {
    auto [a, b] = net::deadline::Pipe(io.get_executor());
    peer = b;
    client = NewClientSession(a, slot);
  }
  ~ClientFixture() { (void)client->Close(); }
  // Runs the client, opens stream 1, and has the peer read the first write
  // and answer settings of version `v`.
  asio::awaitable<StreamPtr> Start(std::string v) {
    co_await client->Run();
    auto s = co_await client->OpenStream();
    if (!s) throw std::runtime_error("open stream 1");
    asio::co_spawn(io, [](StreamPtr s) -> asio::awaitable<void> { (void)co_await s->Write(B("hi")); }(*s),
                   asio::detached);
    for (int i = 0; i < 3; ++i) (void)co_await ReadFrame(*peer);  // settings, open, data
    co_await WriteFrame(*peer, cmdServerSettings, 0, VersionSettings(v));
    co_return *s;
  }
  // Opens a stream while the peer takes its open frame off the connection.
  asio::awaitable<Result<StreamPtr>> OpenRead() {
    auto read = std::make_shared<bool>(false);
    asio::co_spawn(io, [](net::ConnPtr p, std::shared_ptr<bool> read) -> asio::awaitable<void> {
      auto h = co_await ReadHeader(*p);
      EXPECT_TRUE(h && h->Cmd() == cmdOpenStream);
      *read = true;
    }(peer, read), asio::detached);
    auto s = co_await client->OpenStream();
    while (s && !*read) co_await Sleep(1ms);
    co_return s;
  }
  asio::io_context io;
  PaddingSlotPtr slot = Slot("stop=1");
  net::ConnPtr peer;
  SessionPtr client;
};

// A malformed or cut frame from the server ends the session, and every
// stream of it fails at once instead of hanging.
TEST(AnyTLSSession, BrokenServerFramesFailEveryStream) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"data cut short", {cmdData, 0, 0, 0, 1, 0x03, 0xE8, 'x', 'y'}},
      {"header cut short", {cmdData, 0, 0}},
      {"alert", {cmdAlert, 0, 0, 0, 0, 0, 3, 'b', 'y', 'e'}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    ClientFixture f;
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      StreamPtr s1 = co_await f.Start("1");
      co_await Sleep(5ms);
      auto s2 = co_await f.OpenRead();
      EXPECT_TRUE(s2) << c.what;
      if (!s2) co_return;
      // Both readers wait for data when the server breaks the session.
      int failed = 0;
      auto wait_read = [&](StreamPtr s) -> asio::awaitable<void> {
        std::vector<uint8_t> buf(64);
        auto r = co_await s->Read(buf);
        EXPECT_FALSE(r) << c.what;
        if (!r) {
          EXPECT_TRUE(r.error().Is(ErrClosed)) << c.what << ": " << r.error().Message();
        }
        ++failed;
      };
      asio::co_spawn(f.io, wait_read(s1), asio::detached);
      asio::co_spawn(f.io, wait_read(*s2), asio::detached);
      co_await Sleep(5ms);
      if (!c.bytes.empty()) {
        EXPECT_TRUE(co_await f.peer->Write(c.bytes)) << c.what;
      }
      (void)f.peer->Close();
      while (failed < 2) co_await Sleep(2ms);
      EXPECT_TRUE(f.client->IsClosed()) << c.what;
      EXPECT_FALSE(co_await s1->Write(B("late"))) << c.what;
      EXPECT_FALSE(co_await f.client->OpenStream()) << c.what;
    }(), 5s);
  }
}

TEST(AnyTLSSession, OpenReportsAndTheWatchdog) {
  // A report with text fails its stream with the remote's text.
  {
    ClientFixture f;
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      StreamPtr s = co_await f.Start("2");
      co_await WriteFrame(*f.peer, cmdOpenReport, 1, B("refused"));
      std::vector<uint8_t> buf(8);
      auto r = co_await s->Read(buf);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().Message(), std::string("remote: refused"));
      }
      Frame fr = co_await ReadFrame(*f.peer);  // the client closes the stream
      EXPECT_EQ(fr.cmd, cmdCloseStream);
      EXPECT_FALSE(f.client->IsClosed());
    }());
  }
  // Version 2: a second stream without a report in time closes the session;
  // an empty report in time keeps it.
  for (bool report : {true, false}) {
    ClientFixture f;
    RunCo(f.io, [&]() -> asio::awaitable<void> {
      (void)co_await f.Start("2");
      co_await Sleep(10ms);
      EXPECT_EQ(f.client->peerVersion(), 2);
      auto s2 = co_await f.OpenRead();
      EXPECT_TRUE(s2);
      if (report) co_await WriteFrame(*f.peer, cmdOpenReport, 2);
      co_await Sleep(3500ms);
      EXPECT_EQ(f.client->IsClosed(), !report);
    }());
  }
}

TEST(AnyTLSSession, ClientTakesAPushedSchemeOnlyWhenItParses) {
  ClientFixture f;
  RunCo(f.io, [&]() -> asio::awaitable<void> {
    (void)co_await f.Start("2");
    co_await WriteFrame(*f.peer, cmdPaddingScheme, 0, B("stop=abc"));
    co_await WriteFrame(*f.peer, cmdHeartbeatRequest, 1);
    (void)co_await ReadFrame(*f.peer);
    EXPECT_EQ(S(f.slot->Load()->RawScheme), std::string("stop=1"));
    co_await WriteFrame(*f.peer, cmdPaddingScheme, 0, B("stop=4\n1=5-5"));
    co_await WriteFrame(*f.peer, cmdHeartbeatRequest, 2);
    (void)co_await ReadFrame(*f.peer);
    EXPECT_EQ(f.slot->Load()->Stop, 4u);
    EXPECT_FALSE(f.client->IsClosed());
  }());
}

}  // namespace
}  // namespace quarl::anytls
