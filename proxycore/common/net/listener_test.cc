#include "proxycore/common/net/listener.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"

namespace quarl::net {
namespace {

using namespace std::chrono_literals;
using testing::RunCo;
namespace ip = asio::ip;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(SetupContextForConn, CancelDuringExchangeReportsTheContextError) {
  asio::io_context io;
  auto [a, b] = testing::ConnPair(io);
  auto [ctx, cancel] = WithCancel(Background());
  auto exchange = [&, a = a]() -> asio::awaitable<std::optional<Error>> {
    auto done = SetupContextForConn(ctx, a);
    asio::steady_timer t(io, 20ms);
    t.async_wait([&](auto) { cancel(); });
    std::array<uint8_t, 4> buf;
    std::optional<Error> err;
    if (auto r = co_await a->Read(buf); !r) err = r.error();
    EXPECT_TRUE(err.has_value());  // the read failed because the conn closed
    done(&err);
    co_return err;
  };
  auto err = RunCo(io, exchange());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrCanceled)) << err->Message();
}

TEST(SetupContextForConn, FinishedExchangeIsLeftAlone) {
  asio::io_context io;
  auto [a, b] = testing::ConnPair(io);
  auto [ctx, cancel] = WithCancel(Background());
  auto done = SetupContextForConn(ctx, a);
  std::optional<Error> err;
  done(&err);
  EXPECT_FALSE(err);
  cancel();
  // A later end of the context does not close the connection.
  EXPECT_TRUE(RunCo(io, a->Write(Bytes("x"))));

  // A context that had ended already closes at once and reports itself.
  auto [ended, c2] = WithCancel(Background());
  c2();
  auto [x, y] = testing::ConnPair(io);
  auto done2 = SetupContextForConn(ended, x);
  std::optional<Error> err2;
  done2(&err2);
  ASSERT_TRUE(err2);
  EXPECT_TRUE(err2->Is(ErrCanceled));
  EXPECT_FALSE(RunCo(io, x->Write(Bytes("x"))));
}

// A listener whose Accept calls are counted.
class CountingListener final : public Listener {
 public:
  explicit CountingListener(ListenerPtr inner) : inner_(std::move(inner)) {}
  int accepts = 0;
  asio::awaitable<Result<ConnPtr>> Accept() override {
    ++accepts;
    return inner_->Accept();
  }
  Result<void> Close() override { return inner_->Close(); }
  Socksaddr Addr() const override { return inner_->Addr(); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

 private:
  ListenerPtr inner_;
};

struct Fixture {
  asio::io_context io;
  std::shared_ptr<CountingListener> inner;
  Fixture() {
    ip::tcp::acceptor acc(io, {ip::make_address("127.0.0.1"), 0});
    inner = std::make_shared<CountingListener>(NewTCPListener(std::move(acc)));
  }
  // Connects and sends one byte naming how the handler should treat it.
  ConnPtr Client(char kind) {
    ip::tcp::socket s(io);
    s.connect({ip::make_address("127.0.0.1"), inner->Addr().port});
    asio::write(s, asio::buffer(&kind, 1));
    return NewTCPConn(std::move(s));
  }
};

// "o": succeeds, "f": fails, "t": throws.
ConnHandler KindHandler() {
  return [](ContextPtr, ConnPtr c) -> asio::awaitable<Result<ConnPtr>> {
    std::array<uint8_t, 1> k;
    auto n = co_await c->Read(k);
    if (!n) co_return Unexpected(n.error());
    if (k[0] == 't') throw std::runtime_error("handler blew up");
    if (k[0] == 'f') co_return Unexpected(Error("handshake failed"));
    co_return c;
  };
}

TEST(HandleContextListener, CloseBeforeAcceptNeverStartsTheLoop) {
  Fixture f;
  auto l = NewHandleContextListener(Background(), f.inner, KindHandler(), nullptr);
  ASSERT_TRUE(l->Close());
  auto r = RunCo(f.io, l->Accept());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed));
  EXPECT_EQ(f.inner->accepts, 0);
}

TEST(HandleContextListener, FailingAndThrowingHandlersDoNotStopOthers) {
  Fixture f;
  std::vector<std::string> panics;
  auto l = NewHandleContextListener(Background(), f.inner, KindHandler(), [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      panics.push_back(ex.what());
    }
  });
  auto bad = f.Client('f');
  auto boom = f.Client('t');
  auto good = f.Client('o');
  auto r = RunCo(f.io, l->Accept());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->RemoteAddr(), good->LocalAddr());
  // The failed and the throwing client were closed by the listener.
  std::array<uint8_t, 1> buf;
  for (auto& c : {bad, boom}) {
    auto rd = RunCo(f.io, c->Read(buf));
    ASSERT_FALSE(rd);
    EXPECT_TRUE(rd.error().Is(ErrEOF)) << rd.error().Message();
  }
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0], "handler blew up");
  ASSERT_TRUE(l->Close());
}

TEST(HandleContextListener, CloseClosesHandledConnectionsNobodyTook) {
  Fixture f;
  auto l = NewHandleContextListener(Background(), f.inner, KindHandler(), nullptr);
  auto first = f.Client('o');
  auto taken = RunCo(f.io, l->Accept());
  ASSERT_TRUE(taken);
  auto c1 = f.Client('o');
  auto c2 = f.Client('o');
  RunCo(f.io, Sleep(50ms));  // both handshakes done, waiting to be taken
  ASSERT_TRUE(l->Close());
  std::array<uint8_t, 1> buf;
  for (auto& c : {c1, c2}) {
    ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 2s));
    auto rd = RunCo(f.io, c->Read(buf));
    ASSERT_FALSE(rd);
    EXPECT_TRUE(rd.error().Is(ErrEOF)) << rd.error().Message();
  }
  auto after = RunCo(f.io, l->Accept());
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace quarl::net
