// Whether something accepts TCP connections on a loopback port: one
// connection attempt on the I/O thread, bounded by 1.5 s, closed at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/services/runtime.h"

namespace quarl::app {

// False at once for ports outside 1 to 65535; never fails.
asio::awaitable<bool> IsListening(Runtime& rt, int port);

}  // namespace quarl::app
