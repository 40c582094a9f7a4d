// Tying connections to cancellation contexts.
//
// `SetupContextForConn` makes a blocking exchange on a connection end when
// its context ends, by closing the connection, and reports the context's
// error instead of the I/O error that follows:
//
//   auto done = net::SetupContextForConn(ctx, conn);
//   std::optional<Error> err;
//   if (auto r = co_await Handshake(conn); !r) err = r.error();
//   done(&err);                        // err is now ErrCanceled if ctx ended
//
// `NewHandleContextListener` runs a lengthy per-connection handshake for every
// accepted connection concurrently and hands out only those that succeeded.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "proxycore/common/context/context.h"
#include <boost/asio/ip/tcp.hpp>

#include "proxycore/common/net/conn.h"

namespace quarl::net {

// A stream listener.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; after Close, ErrClosed (or the socket's error).
  virtual asio::awaitable<Result<ConnPtr>> Accept() = 0;
  // May be called from any thread, also while an Accept waits. The port can
  // be listened on again as soon as it returns.
  virtual Result<void> Close() = 0;
  virtual Socksaddr Addr() const = 0;
  virtual asio::any_io_executor GetExecutor() const = 0;
  // Listeners that each take a share of the connections on an executor of
  // their own (one socket per I/O thread); an accept loop per shard on the
  // shard's executor serves a connection without changing threads. Empty:
  // this listener is not split.
  virtual std::vector<std::shared_ptr<Listener>> Shards() const { return {}; }
};
using ListenerPtr = std::shared_ptr<Listener>;

// One listener over `shards`: Shards() gives them out; Accept() takes the next
// connection of any of them (for callers that run a single accept loop);
// Close() closes them all.
ListenerPtr NewShardedListener(std::vector<ListenerPtr> shards, asio::any_io_executor ex);

// Names the executor an accepted connection lives on; an empty executor
// keeps it on the acceptor's.
using ExecutorPicker = std::function<asio::any_io_executor()>;

// Options the listening socket already carries, which Linux copies onto
// every connection it accepts (see KnownAddrs).
struct AcceptedOptions {
  bool no_delay = false;
  uint64_t keep_alive_tag = 0;
  // Several listeners (one per I/O thread) wait on one listening socket: a
  // new connection wakes one idle thread instead of all of them.
  bool wake_one = false;
};

// A listener over a bound, listening TCP acceptor. With `pick`, each accepted
// socket is born on the executor it names, so its handler never changes
// threads.
ListenerPtr NewTCPListener(asio::ip::tcp::acceptor acceptor, ExecutorPicker pick = {},
                           AcceptedOptions opts = {});

// Run with a pointer to the caller's error (or nullptr) when the exchange is
// over, on every path.
using ContextDoneFunc = std::function<void(std::optional<Error>* err)>;
ContextDoneFunc SetupContextForConn(ContextPtr ctx, ConnPtr conn);

using ConnHandler = std::function<asio::awaitable<Result<ConnPtr>>(ContextPtr, ConnPtr)>;
using PanicLog = std::function<void(std::exception_ptr)>;

ListenerPtr NewHandleContextListener(ContextPtr ctx, ListenerPtr inner, ConnHandler handle,
                                     PanicLog panic_log);

}  // namespace quarl::net
