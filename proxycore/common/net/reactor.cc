#include "proxycore/common/net/reactor.h"

#include <sys/epoll.h>

#include <type_traits>

#include <boost/asio/detail/reactor.hpp>

namespace quarl::net {

namespace {

// Asio offers no option for either: the reactor's epoll descriptor and the
// sockets' implementation records are reached through explicit
// instantiations (which skip access checks), so that a change in Asio fails
// the build instead of silently misbehaving.
template <typename Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type Field(Tag) { return Member; }
};
using Reactor = asio::detail::reactor;
static_assert(std::is_same_v<Reactor, asio::detail::epoll_reactor>,
              "sockets are registered with epoll");
using Impl = asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                          asio::any_io_executor>;

struct ReactorFd {
  using type = int Reactor::*;
  friend type Field(ReactorFd);
};
template struct Reach<ReactorFd, &Reactor::epoll_fd_>;

using Socket = asio::ip::tcp::socket;
using SocketBase = asio::basic_socket<asio::ip::tcp, asio::any_io_executor>;
static_assert(std::is_base_of_v<SocketBase, Socket>);
struct SocketImpl {
  using type = Impl SocketBase::*;
  friend type Field(SocketImpl);
};
template struct Reach<SocketImpl, &SocketBase::impl_>;

using Acceptor = asio::ip::tcp::acceptor;
struct AcceptorImpl {
  using type = Impl Acceptor::*;
  friend type Field(AcceptorImpl);
};
template struct Reach<AcceptorImpl, &Acceptor::impl_>;

}  // namespace

void OwnDescriptor(Socket& s, bool non_blocking) {
  auto& impl = (s.*Field(SocketImpl{})).get_implementation();
  if (impl.socket_ == asio::detail::invalid_socket) return;
  impl.state_ &= static_cast<asio::detail::socket_ops::state_type>(
      ~asio::detail::socket_ops::possible_dup);
  if (non_blocking) impl.state_ |= asio::detail::socket_ops::internal_non_blocking;
}

void WakeOneWaiter(Acceptor& acc) {
  auto& impl = (acc.*Field(AcceptorImpl{})).get_implementation();
  auto& reactor =
      asio::use_service<Reactor>(asio::query(acc.get_executor(), asio::execution::context));
  const int epfd = reactor.*Field(ReactorFd{});
  const int fd = acc.native_handle();
  if (!impl.reactor_data_) return;
  epoll_event ev{};
  ev.data.ptr = impl.reactor_data_;
  if (::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, &ev) != 0) return;
  ev.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0) return;
  // (A kernel without it: back to Asio's own registration.)
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
  (void)::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

}  // namespace quarl::net
