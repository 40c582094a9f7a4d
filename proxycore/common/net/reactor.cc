#include "proxycore/common/net/reactor.h"

#include <type_traits>

#include <boost/asio/detail/reactor.hpp>

namespace quarl::net {

namespace {

// Asio offers no option for it: the socket's implementation record is
// reached through an explicit instantiation (which skips access checks), so
// that a change in Asio fails the build instead of silently misbehaving.
template <typename Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type Field(Tag) { return Member; }
};
using Reactor = asio::detail::reactor;
static_assert(std::is_same_v<Reactor, asio::detail::epoll_reactor>,
              "sockets are registered with epoll");
using Socket = asio::ip::tcp::socket;
using SocketBase = asio::basic_socket<asio::ip::tcp, asio::any_io_executor>;
static_assert(std::is_base_of_v<SocketBase, Socket>);
using Impl = asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                          asio::any_io_executor>;

struct SocketImpl {
  using type = Impl SocketBase::*;
  friend type Field(SocketImpl);
};
template struct Reach<SocketImpl, &SocketBase::impl_>;
auto& Implementation(Socket& s) { return (s.*Field(SocketImpl{})).get_implementation(); }

}  // namespace

void OwnDescriptor(Socket& s, bool non_blocking) {
  auto& impl = Implementation(s);
  if (impl.socket_ == asio::detail::invalid_socket) return;
  impl.state_ &= static_cast<asio::detail::socket_ops::state_type>(
      ~asio::detail::socket_ops::possible_dup);
  if (non_blocking) impl.state_ |= asio::detail::socket_ops::internal_non_blocking;
}

}  // namespace quarl::net
