// Pieces of the UDP road that tests and sniffing senders reach.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "proxycore/constant/tunnel.h"

namespace quarl::tunnel {

// A flow's plain sender, running its loop on `ex`: 128 queued packets at
// most, the destination mappings for replies.
constant::PacketSenderPtr NewPacketSender(boost::asio::any_io_executor ex);

// The number of UDP worker queues: the larger of 4 and the processors.
size_t UDPQueueCount();

// For the engine's stop, once its loops no longer run and their flows ended
// with them: forgets every flow (the NAT table's sessions and their sockets)
// and drops the packets still queued for the workers.
void DropFlows();

}  // namespace quarl::tunnel
