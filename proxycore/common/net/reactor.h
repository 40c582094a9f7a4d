// What the core tells Asio's epoll reactor about TCP sockets that Asio
// cannot know: that a socket is the process's own (Asio would otherwise
// spend system calls on every connection), and that a listening socket
// shared by every I/O thread should wake one of them per connection.
//
//   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
//   sock.assign(asio::ip::tcp::v4(), fd);
//   net::OwnDescriptor(sock, /*non_blocking=*/true);
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace quarl::net {

namespace asio = boost::asio;

// Tells Asio that the descriptor under `s` is the process's only one for its
// socket (it came from socket(2) or accept(2), never dup(2)). An adopted
// descriptor is otherwise taken for a possible duplicate and taken out of
// epoll with an EPOLL_CTL_DEL before its close, where the close itself
// removes it (as for a socket Asio opened itself). With `non_blocking`, the
// descriptor is known to be in non-blocking mode already (SOCK_NONBLOCK),
// which spares the FIONBIO ioctl Asio makes before the first operation. Does
// nothing to a closed socket.
void OwnDescriptor(asio::ip::tcp::socket& s, bool non_blocking);

// Registers `acc` anew with EPOLLEXCLUSIVE, before any wait on it. Asio
// registers a descriptor so that every thread waiting on it wakes: for a
// listening socket shared by all I/O threads, each new connection would wake
// every idle thread, all but one of them for nothing (an idle pool of fifteen
// threads made some sixteen context switches per connection). A busy thread
// still finds the connection on its next wait. On a kernel without the flag
// the socket keeps Asio's own registration.
void WakeOneWaiter(asio::ip::tcp::acceptor& acc);

}  // namespace quarl::net
