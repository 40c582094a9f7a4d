// The server side of Mux.Cool: many sub-connections inside one VMess or
// VLESS stream opened with the multiplexed command (destination name
// `kMuxCoolDestination`). A client opens a sub-connection with a New frame
// naming its network and destination, sends its bytes in Keep frames and
// ends it with End; XUDP is the UDP sub-connection of ID 0 whose Keep
// frames name each datagram's destination.
//
//   auto r = co_await vmess::ServeMuxCool(stream, on_stream, on_packet);
//
// Every TCP sub-connection goes to `on_stream` as a stream, every UDP one
// to `on_packet` as a packet connection, each with the destination of its
// New frame; both run as tasks of their own. Replies go back as Keep frames
// of the sub-connection (a UDP reply names its source), and closing a
// sub-connection sends its End. The call returns when the stream ends
// (no error for its end of stream) or the client breaks the framing; every
// sub-connection then fails.
//
// The client's frames are not flow-controlled: while the sub-connections
// hold more than `kMuxCoolReceiveBudget` unread bytes the stream is not
// read. A UDP sub-connection keeps at most `kMuxCoolPacketQueue` unread
// datagrams and drops what comes beyond them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/transport/vmess/xudp.h"

namespace quarl::vmess {

inline constexpr std::string_view kMuxCoolDestination = "v1.mux.cool";
inline constexpr size_t kMuxCoolReceiveBudget = 4 * 1024 * 1024;
inline constexpr size_t kMuxCoolPacketQueue = 256;
// The most data bytes one reply frame of a TCP sub-connection carries.
inline constexpr size_t kMuxCoolMaxChunk = 8192;

using MuxCoolStreamHandler =
    std::function<boost::asio::awaitable<void>(net::ConnPtr, net::Socksaddr)>;
// A UDP sub-connection, its first destination and, when its New frame
// carried one, the client's XUDP global ID (stable across the client's
// reconnects from one local UDP socket).
using MuxCoolPacketHandler = std::function<boost::asio::awaitable<void>(
    net::PacketConnPtr, net::Socksaddr, std::optional<XUDPGlobalID>)>;

boost::asio::awaitable<Result<void>> ServeMuxCool(net::ConnPtr stream,
                                                  MuxCoolStreamHandler on_stream,
                                                  MuxCoolPacketHandler on_packet);

}  // namespace quarl::vmess
