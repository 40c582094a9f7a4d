#include "proxycore/component/tls/tls.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/ca/testing.h"

namespace quarl::tls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::RunCo;

// A client of this component against a server of this component, over an
// in-memory pipe that hands every write over synchronously.
struct TLSPipeTest : ::testing::Test {
  asio::io_context io;
  ca::testing::Chain chain = ca::testing::MakeChain();
  net::ConnPtr a, b;    // client side, server side
  std::string offered;  // the ALPN list as the server received it

  void SetUp() override { std::tie(a, b) = net::deadline::Pipe(io.get_executor()); }

  static int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned inlen, void* arg) {
    static_cast<TLSPipeTest*>(arg)->offered.assign(reinterpret_cast<const char*>(in), inlen);
    *out = in + 1;
    *outlen = in[0];
    return SSL_TLSEXT_ERR_OK;
  }

  std::shared_ptr<SSL_CTX> ServerCtx() {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate(ctx.get(), chain.leaf.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), chain.leaf.key.get());
    SSL_CTX_add1_chain_cert(ctx.get(), chain.inter.cert.get());
    SSL_CTX_set_alpn_select_cb(ctx.get(), SelectALPN, this);
    return ctx;
  }

  ca::TLSConfigPtr ClientCfg(const ca::testing::Issued& root, std::string name = "localhost") {
    auto pool = std::make_shared<ca::CertPool>();
    pool->AddCert(root.cert.get());
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->ServerName = std::move(name);
    cfg->RootCAs = pool;
    return cfg;
  }

  // In TLS 1.3 the server finishes after the client: waits for its result.
  asio::awaitable<void> AwaitServer(std::optional<Result<net::ConnPtr>>& out) {
    for (int i = 0; i < 200 && !out; ++i) {
      asio::steady_timer t(io, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }

  // Runs the server handshake on `b` in the background; `out` gets its result.
  void SpawnServer(std::optional<Result<net::ConnPtr>>& out) {
    asio::co_spawn(
        io,
        [this, &out]() -> asio::awaitable<void> {
          auto ctx = ServerCtx();
          out = co_await Server(b, ctx);
        },
        asio::detached);
  }
};

TEST_F(TLSPipeTest, HandshakeOffersALPNAndCarriesBothDirectionsAtOnce) {
  // The server echoes. Its session tickets reach the client only when the
  // client reads, so the client's reads must get past them.
  std::optional<Result<net::ConnPtr>> server;
  asio::co_spawn(
      io,
      [this, &server]() -> asio::awaitable<void> {
        auto ctx = ServerCtx();
        server = co_await Server(b, ctx);
        if (!*server) co_return;
        net::ConnPtr s = **server;
        std::array<uint8_t, 5000> buf;
        for (;;) {
          auto n = co_await s->Read(buf);
          if (!n) co_return;
          std::span<const uint8_t> got(buf.data(), *n);
          if (!co_await s->Write(got)) co_return;
        }
      },
      asio::detached);
  RunCo(io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> alpn = {"h2", "http/1.1"};
    auto c = co_await Client(Background(), a, ClientCfg(chain.root), alpn);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (!c) co_return;
    EXPECT_EQ(offered, std::string("\x02h2\x08http/1.1"));
    EXPECT_EQ((*c)->Upstream(), a.get());

    // The client writes and reads in two tasks at once, more than one
    // record's worth, so records of both directions interleave.
    std::vector<uint8_t> sent(100000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7);
    net::ConnPtr cc = *c;
    asio::co_spawn(
        io,
        [cc, &sent]() -> asio::awaitable<void> {
          auto w = co_await cc->Write(sent);
          EXPECT_TRUE(w && *w == sent.size());
        },
        asio::detached);
    std::vector<uint8_t> back;
    std::array<uint8_t, 7000> buf;
    while (back.size() < sent.size()) {
      auto n = co_await cc->Read(buf);
      EXPECT_TRUE(n.has_value());
      if (!n) break;
      back.insert(back.end(), buf.begin(), buf.begin() + *n);
    }
    EXPECT_EQ(back, sent);
    EXPECT_TRUE(server && *server);
    (void)cc->Close();
  }());
}

// A rejected server: the client reports why, and its alert reaches the
// server so that side does not wait for a handshake that will not finish.
TEST_F(TLSPipeTest, RejectedServerFailsBothSides) {
  struct Case {
    const char* name;
    bool other_root;
    std::string server_name;
  };
  const Case cases[] = {
      {"untrusted root", true, "localhost"},
      {"wrong name", false, "other.example"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::tie(a, b) = net::deadline::Pipe(io.get_executor());
    auto other = ca::testing::MakeChain();
    auto cfg = ClientCfg(tc.other_root ? other.root : chain.root, tc.server_name);
    std::optional<Result<net::ConnPtr>> server;
    SpawnServer(server);
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto c = co_await Client(Background(), a, cfg);
      EXPECT_FALSE(c.has_value());
      if (!c) {
        EXPECT_NE(c.error().Message(), "tls: handshake: failed");
      }
      co_await AwaitServer(server);
      EXPECT_TRUE(server && !*server);
      if (server && !*server) {
        EXPECT_NE(server->error().Message().find("alert"), std::string::npos);
      }
    }());
  }
}

TEST_F(TLSPipeTest, CancelEndsHandshakeStuckOnTheCarrier) {
  // Nobody reads `b`: the client hello never leaves.
  auto [ctx, cancel] = WithCancel(Background());
  asio::steady_timer t(io, 50ms);
  t.async_wait([cancel = cancel](auto) { cancel(); });
  auto c = RunCo(io, Client(ctx, a, ClientCfg(chain.root)), 5s);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ErrCanceled)) << c.error().Message();
}

// A carrier whose writes take a while, longer for big ones (as a socket
// under back-pressure), that notes writes overlapping each other and can be
// told to fail them.
class SlowWriteConn final : public net::Conn {
 public:
  explicit SlowWriteConn(net::ConnPtr inner) : inner_(std::move(inner)) {}

  int max_in_flight = 0;
  bool fail = false;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    co_return co_await inner_->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    max_in_flight = std::max(max_in_flight, ++in_flight_);
    asio::steady_timer t(inner_->GetExecutor(), buf.size() > 1000 ? 5ms : 1ms);
    co_await t.async_wait(asio::use_awaitable);
    Result<size_t> w = Unexpected(Errorf("carrier write refused"));
    if (!fail) w = co_await inner_->Write(buf);
    --in_flight_;
    co_return w;
  }
  Result<void> Close() override { return inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

 private:
  net::ConnPtr inner_;
  int in_flight_ = 0;
};

// The reader's own records (here the client hello answering a TLS 1.2
// server's renegotiation request) are produced while the writer's records
// are still on their way out. They must follow those records, one carrier
// write at a time, or the server's record sequence breaks; and when the
// carrier write fails, the reader waiting behind it learns so instead of
// hanging.
TEST_F(TLSPipeTest, ReaderRecordsQueueBehindWriterRecords) {
  struct Case {
    const char* name;
    bool fail;
  };
  for (const Case& tc : {Case{"carrier delivers", false}, Case{"carrier fails", true}}) {
    SCOPED_TRACE(tc.name);
    // Shared with the tasks, which may outlive the case.
    struct State {
      SSL* server_ssl = nullptr;
      std::vector<uint8_t> sent = std::vector<uint8_t>(256 * 1024);
      std::vector<uint8_t> got;
      std::optional<Error> server_err;
      bool requested = false;
      std::optional<Result<size_t>> read;
    };
    auto st = std::make_shared<State>();
    for (size_t i = 0; i < st->sent.size(); ++i) {
      st->sent[i] = static_cast<uint8_t>(i * 13 + i / 4096);
    }
    std::tie(a, b) = net::deadline::Pipe(io.get_executor());
    auto slow = std::make_shared<SlowWriteConn>(a);
    auto sctx = ServerCtx();
    SSL_CTX_set_max_proto_version(sctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_app_data(sctx.get(), st.get());
    SSL_CTX_set_info_callback(sctx.get(), [](const SSL* s, int, int) {
      static_cast<State*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(s)))->server_ssl =
          const_cast<SSL*>(s);
    });
    asio::co_spawn(
        io,
        [st, sctx, b = b]() -> asio::awaitable<void> {
          auto server = co_await Server(b, sctx);
          if (!server) co_return;
          net::ConnPtr s = *server;
          // The request leaves with the first read that waits for data. The
          // server reads on after the payload: the client's answer follows it.
          st->requested =
              SSL_renegotiate(st->server_ssl) == 1 && SSL_do_handshake(st->server_ssl) == 1;
          std::array<uint8_t, 16384> buf;
          for (;;) {
            auto n = co_await s->Read(buf);
            if (!n) {
              st->server_err = n.error();
              (void)s->Close();  // so the client's write ends too
              co_return;
            }
            st->got.insert(st->got.end(), buf.begin(), buf.begin() + *n);
          }
        },
        asio::detached);

    RunCo(io, [&]() -> asio::awaitable<void> {
      auto c = co_await Client(Background(), slow, ClientCfg(chain.root));
      EXPECT_TRUE(c.has_value()) << c.error().Message();
      if (!c) co_return;
      net::ConnPtr cc = *c;
      slow->fail = tc.fail;
      asio::co_spawn(
          io,
          [cc, st]() -> asio::awaitable<void> {
            std::array<uint8_t, 1024> buf;
            st->read = co_await cc->Read(buf);
          },
          asio::detached);
      // One write, so its records go out in one slow carrier write that the
      // reader's answer would overtake.
      auto w = co_await cc->Write(st->sent);
      auto wait = [&](auto done) -> asio::awaitable<void> {
        for (int i = 0; i < 400 && !done(); ++i) {
          asio::steady_timer t(io, 5ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      };
      if (tc.fail) {
        EXPECT_FALSE(w.has_value());
        co_await wait([&] { return st->read.has_value(); });
        EXPECT_TRUE(st->read.has_value()) << "reader hangs";
        if (st->read) {
          EXPECT_FALSE(st->read->has_value());
          if (!*st->read) {
            EXPECT_EQ(st->read->error().Message(), "carrier write refused");
          }
        }
      } else {
        EXPECT_TRUE(w && *w == st->sent.size());
        co_await wait([&] { return st->got.size() >= st->sent.size() || st->server_err; });
        EXPECT_FALSE(st->server_err) << st->server_err->Message();
        EXPECT_TRUE(st->got == st->sent)
            << "server got " << st->got.size() << " of " << st->sent.size();
      }
      (void)cc->Close();
    }());
    EXPECT_TRUE(st->requested);
    EXPECT_EQ(slow->max_in_flight, 1);
  }
}

TEST_F(TLSPipeTest, MalformedALPNFailsBeforeSending) {
  for (std::string bad : {std::string(), std::string(256, 'a')}) {
    std::vector<std::string> alpn = {"h2", bad};
    // Nobody reads `b`: anything sent would hang the client.
    auto c = RunCo(io, Client(Background(), a, ClientCfg(chain.root), alpn), 5s);
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(c.error().Message().find("invalid alpn"), std::string::npos);
  }
}

}  // namespace
}  // namespace quarl::tls
