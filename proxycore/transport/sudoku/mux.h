// The multiplex entry points of the sudoku outbound and inbound.
//
//   auto mc = co_await sudoku::StartMultiplexClient(handshaken);   // writes the preface
//   auto st = co_await (*mc)->Dial(ctx, "example.com:443");
//
//   auto ms = co_await sudoku::AcceptMultiplexServer(session.Conn); // after the 0xED marker
//   for (;;) { auto [st, target] = *co_await (*ms)->AcceptTCP(); ... }
#pragma once

#include <memory>
#include <string>

#include "proxycore/common/context/context.h"
#include "proxycore/transport/sudoku/multiplex/session.h"

namespace quarl::sudoku {

namespace asio = boost::asio;

class MultiplexClient {
 public:
  explicit MultiplexClient(multiplex::SessionPtr s) : sess(std::move(s)) {}
  // A stream whose open frame carries `target` ("host:port").
  asio::awaitable<Result<net::ConnPtr>> Dial(ContextPtr ctx, std::string_view target);
  Result<void> Close();
  bool IsClosed() const { return !sess || sess->IsClosed(); }
  const multiplex::SessionPtr& session() const { return sess; }

 private:
  multiplex::SessionPtr sess;
};
using MultiplexClientPtr = std::shared_ptr<MultiplexClient>;

asio::awaitable<Result<MultiplexClientPtr>> StartMultiplexClient(net::ConnPtr conn);

class MultiplexServer {
 public:
  explicit MultiplexServer(multiplex::SessionPtr s) : sess(std::move(s)) {}
  struct Accepted {
    net::ConnPtr stream;
    std::string target;
  };
  // The next stream and its target; a stream whose target does not decode
  // is closed and its error returned.
  asio::awaitable<Result<Accepted>> AcceptTCP();
  Result<void> Close();

 private:
  multiplex::SessionPtr sess;
};
using MultiplexServerPtr = std::shared_ptr<MultiplexServer>;

// Reads and checks the version byte, then serves `conn`.
asio::awaitable<Result<MultiplexServerPtr>> AcceptMultiplexServer(net::ConnPtr conn);

}  // namespace quarl::sudoku
