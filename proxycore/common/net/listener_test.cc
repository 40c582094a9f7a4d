#include "proxycore/common/net/listener.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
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

// An io_context run by a thread of its own, as the core's I/O threads are.
struct IoThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread t{[this] { io.run(); }};
  ~IoThread() {
    guard.reset();
    io.stop();
    t.join();
  }
  asio::any_io_executor Ex() { return io.get_executor(); }
  // Returns once everything posted so far (and what that posted) has run.
  void Settle() {
    for (int i = 0; i < 3; ++i) asio::post(io, asio::use_future).get();
  }
  // Keeps the thread busy until the returned promise is set.
  std::promise<void> Hold() {
    std::promise<void> release, held;
    asio::post(io, [&held, done = release.get_future()] {
      held.set_value();
      done.wait();
    });
    held.get_future().wait();
    return release;
  }
};

// A listening acceptor on 127.0.0.1:`port` (0: any), reusing the address as
// the core's listeners do; nullopt when the port is taken.
std::optional<ip::tcp::acceptor> ListenOn(asio::any_io_executor ex, uint16_t port) {
  ip::tcp::acceptor acc(ex);
  boost::system::error_code ec;
  const ip::tcp::endpoint ep(ip::make_address("127.0.0.1"), port);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return acc;
}

// Closing a listener frees its port before Close returns, for every kind of
// listener over sockets: closed from another thread while its I/O thread is
// busy (nothing posted there can run yet) or from its I/O thread itself,
// each time with an accept waiting. The port is listened on again at once,
// the waiting accept ends with ErrClosed and the new listener gets the
// connections.
TEST(TCPListener, CloseFreesThePortAtOnce) {
  IoThread a, b;
  struct Kind {
    const char* name;
    std::function<ListenerPtr(uint16_t)> make;
  } kinds[] = {
      {"tcp",
       [&](uint16_t port) -> ListenerPtr {
         auto acc = ListenOn(a.Ex(), port);
         return acc ? NewTCPListener(std::move(*acc)) : nullptr;
       }},
      {"sharded over one socket",
       [&](uint16_t port) -> ListenerPtr {
         auto acc = ListenOn(a.Ex(), port);
         if (!acc) return nullptr;
         ip::tcp::acceptor dup(b.Ex());
         dup.assign(ip::tcp::v4(), ::dup(acc->native_handle()));
         return NewShardedListener(
             {NewTCPListener(std::move(*acc)), NewTCPListener(std::move(dup))}, a.Ex());
       }},
      {"sharded over one socket, waking one thread",
       [&](uint16_t port) -> ListenerPtr {
         auto acc = ListenOn(a.Ex(), port);
         if (!acc) return nullptr;
         ip::tcp::acceptor dup(b.Ex());
         dup.assign(ip::tcp::v4(), ::dup(acc->native_handle()));
         const AcceptedOptions one{.wake_one = true};
         return NewShardedListener({NewTCPListener(std::move(*acc), {}, one),
                                    NewTCPListener(std::move(dup), {}, one)},
                                   a.Ex());
       }},
      {"handshaking",
       [&](uint16_t port) -> ListenerPtr {
         auto acc = ListenOn(a.Ex(), port);
         if (!acc) return nullptr;
         auto pass = [](ContextPtr, ConnPtr c) -> asio::awaitable<Result<ConnPtr>> { co_return c; };
         return NewHandleContextListener(Background(), NewTCPListener(std::move(*acc)), pass,
                                         nullptr);
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    ListenerPtr l = kind.make(0);
    ASSERT_NE(l, nullptr);
    const uint16_t port = l->Addr().port;
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      auto waiting = asio::co_spawn(l->GetExecutor(), l->Accept(), asio::use_future);
      a.Settle();
      b.Settle();
      if (i % 2 == 0) {
        auto release_a = a.Hold();
        auto release_b = b.Hold();
        ASSERT_TRUE(l->Close());
        auto next = kind.make(port);
        release_a.set_value();
        release_b.set_value();
        ASSERT_NE(next, nullptr) << "the port was still taken after Close";
        l.swap(next);
      } else {
        auto closed = asio::post(l->GetExecutor(), asio::use_future([&] { return l->Close(); }));
        ASSERT_TRUE(closed.get());
        auto next = kind.make(port);
        ASSERT_NE(next, nullptr) << "the port was still taken after Close";
        l.swap(next);
      }
      ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
      auto r = waiting.get();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrClosed)) << r.error().Message();

      ip::tcp::socket client(a.io);
      client.connect({ip::make_address("127.0.0.1"), port});
      auto served = asio::co_spawn(l->GetExecutor(), l->Accept(), asio::use_future);
      ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
      auto c = served.get();
      ASSERT_TRUE(c) << c.error().Message();
      EXPECT_EQ((*c)->RemoteAddr().port, client.local_endpoint().port());
      (void)(*c)->Close();
    }
    ASSERT_TRUE(l->Close());
  }
}

// The epoll events registered for `fd` in any of this process's epoll
// descriptors, from /proc/self/fdinfo (one entry per registration).
std::vector<uint32_t> EpollEventsOf(int fd) {
  std::vector<uint32_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(e.path());
    std::string word;
    while (in >> word) {
      if (word != "tfd:") continue;
      int target = -1;
      std::string events_word;
      std::string events;
      in >> target >> events_word >> events;
      if (target == fd && events_word == "events:") out.push_back(std::stoul(events, nullptr, 16));
    }
  }
  return out;
}

// Listeners on several I/O threads sharing one listening socket are each
// registered to wake one waiting thread, and still serve every connection
// of a burst, also while one of the threads is held up (its share of the
// wake-ups then goes to the others).
TEST(TCPListener, SharedSocketWakesOneThreadAndServesEveryConnection) {
  IoThread threads[4];
  auto first = ListenOn(threads[0].Ex(), 0);
  ASSERT_TRUE(first);
  const int fd = first->native_handle();
  const AcceptedOptions one{.wake_one = true};
  std::vector<ListenerPtr> shards{NewTCPListener(std::move(*first), {}, one)};
  std::vector<int> fds{fd};
  for (size_t i = 1; i < std::size(threads); ++i) {
    ip::tcp::acceptor dup(threads[i].Ex());
    fds.push_back(::dup(fd));
    dup.assign(ip::tcp::v4(), fds.back());
    shards.push_back(NewTCPListener(std::move(dup), {}, one));
  }
  for (int f : fds) {
    auto events = EpollEventsOf(f);
    ASSERT_EQ(events.size(), 1u) << "fd " << f;
    EXPECT_TRUE(events[0] & EPOLLEXCLUSIVE) << std::hex << events[0];
    EXPECT_TRUE(events[0] & EPOLLIN) << std::hex << events[0];
  }
  auto l = NewShardedListener(shards, threads[0].Ex());
  const uint16_t port = l->Addr().port;
  IoThread clients;
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "one thread held" : "all threads idle");
    std::promise<void> release;
    if (hold) release = threads[2].Hold();
    constexpr int kBurst = 64;
    std::vector<ip::tcp::socket> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.emplace_back(clients.io);
      burst.back().connect({ip::make_address("127.0.0.1"), port});
    }
    std::set<uint16_t> want, got;
    for (auto& c : burst) want.insert(c.local_endpoint().port());
    for (int i = 0; i < kBurst; ++i) {
      auto next = asio::co_spawn(l->GetExecutor(), l->Accept(), asio::use_future);
      ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "accepted " << i;
      auto c = next.get();
      ASSERT_TRUE(c) << c.error().Message();
      if (hold) {
        EXPECT_FALSE((*c)->GetExecutor() == threads[2].Ex());
      }
      got.insert((*c)->RemoteAddr().port);
      (void)(*c)->Close();
    }
    if (hold) release.set_value();
    EXPECT_EQ(got, want);
  }
  ASSERT_TRUE(l->Close());
}

}  // namespace
}  // namespace quarl::net
