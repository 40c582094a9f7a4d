#include "proxycore/transport/sudoku/mux.h"

#include "proxycore/transport/sudoku/handshake.h"
#include "proxycore/transport/sudoku/obfs/sudoku/text.h"

namespace quarl::sudoku {

asio::awaitable<Result<MultiplexClientPtr>> StartMultiplexClient(net::ConnPtr conn) {
  if (!conn) co_return Unexpected(Error("nil conn"));
  if (auto r = co_await multiplex::WritePreface(conn.get()); !r) {
    co_return Unexpected(Wrapf(r.error(), "write multiplex preface failed: {}", r.error().Message()));
  }
  auto s = multiplex::NewClientSession(conn);
  if (!s) {
    co_return Unexpected(Wrapf(s.error(), "start multiplex session failed: {}", s.error().Message()));
  }
  co_return std::make_shared<MultiplexClient>(*s);
}

asio::awaitable<Result<net::ConnPtr>> MultiplexClient::Dial(ContextPtr ctx,
                                                            std::string_view target) {
  if (IsClosed()) co_return Unexpected(Error("multiplex session is closed"));
  std::string_view t = obfs::TrimWhiteSpace(target);
  if (t.empty()) co_return Unexpected(Error("target address cannot be empty"));
  auto addr = EncodeAddress(t);
  if (!addr) {
    co_return Unexpected(Wrapf(addr.error(), "encode target address failed: {}", addr.error().Message()));
  }
  if (ctx && ctx->Done()) co_return Unexpected(ctx->Err().value_or(ErrCanceled));
  auto s = co_await sess->OpenStream(*addr);
  if (!s) co_return Unexpected(s.error());
  co_return net::ConnPtr(*s);
}

Result<void> MultiplexClient::Close() {
  if (sess) (void)sess->Close();
  return {};
}

asio::awaitable<Result<MultiplexServerPtr>> AcceptMultiplexServer(net::ConnPtr conn) {
  if (!conn) co_return Unexpected(Error("nil conn"));
  auto v = co_await multiplex::ReadVersion(*conn);
  if (!v) co_return Unexpected(v.error());
  if (auto r = multiplex::ValidateVersion(*v); !r) co_return Unexpected(r.error());
  auto s = multiplex::NewServerSession(conn);
  if (!s) co_return Unexpected(s.error());
  co_return std::make_shared<MultiplexServer>(*s);
}

asio::awaitable<Result<MultiplexServer::Accepted>> MultiplexServer::AcceptTCP() {
  if (!sess) co_return Unexpected(Error("nil session"));
  auto ev = co_await sess->AcceptStream();
  if (!ev) co_return Unexpected(ev.error());
  preBufferedConn r(nullptr, std::move(ev->payload));
  auto target = co_await DecodeAddress(r);
  if (!target) {
    (void)ev->stream->Close();
    co_return Unexpected(target.error());
  }
  co_return Accepted{ev->stream, std::move(*target)};
}

Result<void> MultiplexServer::Close() {
  if (sess) (void)sess->Close();
  return {};
}

}  // namespace quarl::sudoku
