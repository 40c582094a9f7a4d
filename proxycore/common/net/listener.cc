#include "proxycore/common/net/listener.h"

#include <condition_variable>
#include <mutex>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/common/net/reactor.h"
#include "proxycore/common/net/tcp_conn.h"

namespace quarl::net {

namespace {

class TCPListener final : public Listener, public std::enable_shared_from_this<TCPListener> {
 public:
  TCPListener(asio::ip::tcp::acceptor acc, ExecutorPicker pick, AcceptedOptions opts)
      : acc_(std::move(acc)), ex_(acc_.get_executor()), pick_(std::move(pick)) {
    if (opts.wake_one) WakeOneWaiter(acc_);
    auto ep = acc_.local_endpoint();
    from_.no_delay = opts.no_delay;
    from_.keep_alive_tag = opts.keep_alive_tag;
    if (!ep.address().is_unspecified()) from_.local = ep;
    auto a = ep.address();
    addr_ = Socksaddr{a.is_v4() ? netip::Addr::From4(a.to_v4().to_bytes())
                                : netip::Addr::From16(a.to_v6().to_bytes()),
                      {},
                      ep.port()};
  }
  asio::awaitable<Result<ConnPtr>> Accept() override {
    asio::any_io_executor target = pick_ ? pick_() : asio::any_io_executor{};
    if (!target) target = ex_;
    auto token = asio::as_tuple(asio::use_awaitable);
    KnownAddrs from = from_;
    auto [ec, s] = co_await asio::async_initiate<decltype(token),
                                                 void(boost::system::error_code, Socket)>(
        [this, &target, &from](auto handler) {
          // Started under the lock, so a Close from another thread never
          // meets the acceptor half-way through registering the wait.
          std::lock_guard lk(mu_);
          if (closed_) {
            auto ex = asio::get_associated_executor(handler, ex_);
            asio::post(ex, [h = std::move(handler), t = target]() mutable {
              std::move(h)(asio::error::operation_aborted, Socket(t));
            });
            return;
          }
          acc_.async_accept(target, from.peer, std::move(handler));
        },
        token);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        co_return Unexpected(ErrClosed);
      }
      co_return Unexpected(Error::FromErrorCode(ec));
    }
    // accept(2) made the descriptor: its close takes it out of epoll.
    OwnDescriptor(s, /*non_blocking=*/false);
    co_return NewTCPConn(std::move(s), from);
  }
  // The port is free again when Close returns: the descriptor is closed
  // right here, from whatever thread, and a pending accept ends with
  // ErrClosed on its own executor. Closing from another thread is safe: the
  // reactor takes descriptors away under its own locks, and the acceptor
  // object itself is only touched under mu_.
  Result<void> Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    boost::system::error_code ec;
    acc_.close(ec);
    if (ec) return Unexpected(Error::FromErrorCode(ec));
    return {};
  }
  Socksaddr Addr() const override { return addr_; }
  asio::any_io_executor GetExecutor() const override { return ex_; }

 private:
  using Socket = asio::ip::tcp::socket;

  std::mutex mu_;
  bool closed_ = false;
  asio::ip::tcp::acceptor acc_;
  asio::any_io_executor ex_;
  ExecutorPicker pick_;
  Socksaddr addr_;
  KnownAddrs from_;
};

using Channel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, ConnPtr)>;

class HandleContextListener final : public Listener,
                                    public std::enable_shared_from_this<HandleContextListener> {
 public:
  HandleContextListener(ContextPtr parent, ListenerPtr inner, ConnHandler handle, PanicLog panic)
      : inner_(std::move(inner)),
        handle_(std::move(handle)),
        panic_(std::move(panic)),
        conns_(inner_->GetExecutor(), 0) {
    std::tie(ctx_, cancel_) = WithCancel(std::move(parent));
  }

  asio::awaitable<Result<ConnPtr>> Accept() override {
    StartOnce([this] {
      asio::co_spawn(inner_->GetExecutor(), AcceptLoop(shared_from_this()), asio::detached);
    });
    auto [ec, c] = co_await conns_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::lock_guard lk(mu_);
      co_return Unexpected(err_.value_or(ErrClosed));
    }
    co_return c;
  }

  Result<void> Close() override {
    cancel_();
    bool never_started = StartOnce([this] {
      {
        std::lock_guard lk(mu_);
        err_ = ErrClosed;
      }
      CloseQueue();
    });
    auto r = inner_->Close();
    if (!never_started) {
      // Connections whose handshake finished but that nobody took are closed;
      // the queue closes once the accept loop sees the listener gone.
      asio::co_spawn(inner_->GetExecutor(), Drain(shared_from_this()), asio::detached);
    }
    return r;
  }

  Socksaddr Addr() const override { return inner_->Addr(); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

 private:
  // Runs `fn` when nothing started before; true when it ran.
  template <typename F>
  bool StartOnce(F fn) {
    if (started_.exchange(true)) return false;
    fn();
    return true;
  }

  // Closing alone leaves waiting senders parked; cancelling fails them, so
  // each handler closes the connection it could not hand over.
  void CloseQueue() {
    conns_.close();
    conns_.cancel();
  }

  static asio::awaitable<void> AcceptLoop(std::shared_ptr<HandleContextListener> self) {
    for (;;) {
      auto c = co_await self->inner_->Accept();
      if (!c) {
        {
          std::lock_guard lk(self->mu_);
          self->err_ = c.error();
        }
        self->CloseQueue();
        co_return;
      }
      asio::co_spawn(self->inner_->GetExecutor(), Handle(self, *c), asio::detached);
    }
  }

  static asio::awaitable<void> Handle(std::shared_ptr<HandleContextListener> self, ConnPtr c) {
    try {
      auto r = co_await self->handle_(self->ctx_, c);
      if (!r) {
        (void)c->Close();
        co_return;
      }
      auto [ec] = co_await self->conns_.async_send(boost::system::error_code{}, *r,
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec) (void)(*r)->Close();  // the queue closed meanwhile
    } catch (...) {
      (void)c->Close();
      if (self->panic_) self->panic_(std::current_exception());
    }
  }

  static asio::awaitable<void> Drain(std::shared_ptr<HandleContextListener> self) {
    for (;;) {
      auto [ec, c] = co_await self->conns_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      try {
        (void)c->Close();
      } catch (...) {
        if (self->panic_) self->panic_(std::current_exception());
      }
    }
  }

  ListenerPtr inner_;
  ConnHandler handle_;
  PanicLog panic_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  Channel conns_;
  std::atomic<bool> started_{false};
  std::mutex mu_;
  std::optional<Error> err_;
};

}  // namespace

namespace {

class ShardedListener final : public Listener,
                              public std::enable_shared_from_this<ShardedListener> {
 public:
  ShardedListener(std::vector<ListenerPtr> shards, asio::any_io_executor ex)
      : shards_(std::move(shards)), ex_(std::move(ex)), conns_(ex_, 0) {}

  asio::awaitable<Result<ConnPtr>> Accept() override {
    if (!started_.exchange(true)) {
      for (const auto& s : shards_) {
        asio::co_spawn(s->GetExecutor(), Pump(shared_from_this(), s), asio::detached);
      }
    }
    auto [ec, c] = co_await conns_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Unexpected(ErrClosed);
    co_return c;
  }
  Result<void> Close() override {
    Result<void> out;
    for (const auto& s : shards_) {
      if (auto r = s->Close(); !r && out) out = r;
    }
    conns_.close();
    conns_.cancel();
    return out;
  }
  Socksaddr Addr() const override { return shards_.front()->Addr(); }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  std::vector<ListenerPtr> Shards() const override { return shards_; }

 private:
  static asio::awaitable<void> Pump(std::shared_ptr<ShardedListener> self, ListenerPtr shard) {
    for (;;) {
      auto c = co_await shard->Accept();
      if (!c) co_return;
      const boost::system::error_code ok;
      ConnPtr conn = *c;
      auto [ec] = co_await self->conns_.async_send(ok, conn, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        (void)(*c)->Close();
        co_return;
      }
    }
  }

  std::vector<ListenerPtr> shards_;
  asio::any_io_executor ex_;
  Channel conns_;
  std::atomic<bool> started_{false};
};

}  // namespace

ListenerPtr NewShardedListener(std::vector<ListenerPtr> shards, asio::any_io_executor ex) {
  return std::make_shared<ShardedListener>(std::move(shards), std::move(ex));
}

ListenerPtr NewTCPListener(asio::ip::tcp::acceptor acceptor, ExecutorPicker pick,
                           AcceptedOptions opts) {
  return std::make_shared<TCPListener>(std::move(acceptor), std::move(pick), opts);
}

ContextDoneFunc SetupContextForConn(ContextPtr ctx, ConnPtr conn) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  auto st = std::make_shared<State>();
  // Close never blocks, so it runs right where the context ends.
  auto reg = ctx->OnDone([conn, st] {
    (void)conn->Close();
    std::lock_guard lk(st->mu);
    st->finished = true;
    st->cv.notify_all();
  });
  return [reg, st, ctx](std::optional<Error>* err) mutable {
    if (reg.Stop()) return;  // the exchange finished first
    {
      std::unique_lock lk(st->mu);
      st->cv.wait(lk, [&] { return st->finished; });
    }
    if (auto e = ctx->Err(); e && err) *err = *e;
  };
}

ListenerPtr NewHandleContextListener(ContextPtr ctx, ListenerPtr inner, ConnHandler handle,
                                     PanicLog panic_log) {
  return std::make_shared<HandleContextListener>(std::move(ctx), std::move(inner),
                                                 std::move(handle), std::move(panic_log));
}

}  // namespace quarl::net
