#include "proxycore/listener/mixed/mixed.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/common/net/buffered.h"
#include "proxycore/listener/http/http.h"
#include "proxycore/listener/socks/socks.h"
#include "proxycore/log/log.h"

namespace quarl::mixed {

namespace asio = boost::asio;

asio::awaitable<void> HandleConn(net::ConnPtr c, constant::TunnelPtr tunnel,
                                 auth::AuthStorePtr store, inbound::Additions additions) {
  auto bc = net::NewBufferedConn(c);
  (void)bc->SetReadDeadline(net::Clock::now() + inbound::HandshakeTimeout());
  auto head = co_await bc->Peek(1);
  (void)bc->SetReadDeadline(net::Deadline{});
  if (head.bytes.empty()) {
    log::Debugln("[Mixed] {} sent nothing", bc->RemoteAddr().String());
    (void)bc->Close();
    co_return;
  }
  net::ConnPtr conn = bc;
  switch (head.bytes[0]) {
    case 4:
      co_await socks::HandleSocks4(conn, std::move(tunnel), std::move(store), std::move(additions));
      break;
    case 5:
      co_await socks::HandleSocks5(conn, std::move(tunnel), std::move(store), std::move(additions));
      break;
    default:
      co_await http::HandleConn(conn, std::move(tunnel), std::move(store), std::move(additions));
  }
}

Result<listener::ProxyListenerPtr> NewWithConfig(const listener::AuthServer& settings,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions,
                                                 asio::any_io_executor ex) {
  return listener::ProxyListener::Open(settings, std::move(tunnel), std::move(additions),
                                       "DEFAULT-MIXED", HandleConn, std::move(ex));
}

}  // namespace quarl::mixed
