#include "proxycore/component/resolver/system_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "proxycore/common/loop/loop.h"
#include <boost/asio/use_awaitable.hpp>

namespace quarl::resolver {

namespace {

namespace asio = boost::asio;
using Addrs = std::vector<netip::Addr>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<Addrs>)>;

Loop& Pool() {
  // getaddrinfo blocks; a few threads keep slow names from holding up the rest.
  static auto* pool = new Loop(4);
  return *pool;
}

Result<Addrs> Getaddrinfo(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc == EAI_NONAME || rc == EAI_NODATA) return Addrs{};
  if (rc == EAI_SYSTEM) return Unexpected(Error::FromErrno(errno));
  if (rc != 0) return Unexpected(Error(fmt::format("lookup {}: {}", host, ::gai_strerror(rc))));
  Addrs out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    netip::Addr a = netip::Addr::FromSockaddr(ai->ai_addr);
    if (!a.IsValid()) continue;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

asio::awaitable<Result<Addrs>> SystemLookup(ContextPtr ctx, std::string host, int family) {
  if (ctx->Done()) co_return Unexpected(ctx->Err().value_or(ErrCanceled));
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<Channel>(ex, 1);
  asio::post(Pool().Executor(), [ch, host, family] { ch->try_send(boost::system::error_code{}, Getaddrinfo(host, family)); });
  auto r = co_await Race(ctx, ch->async_receive(asio::as_tuple(asio::use_awaitable)));
  if (!r) co_return Unexpected(r.error());
  auto& [ec, out] = *r;
  if (ec) co_return Unexpected(Error::FromErrorCode(ec));
  co_return std::move(out);
}

}  // namespace quarl::resolver
