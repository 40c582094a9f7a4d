// HTTP/2 sessions as a stream multiplexer (prior knowledge, no TLS): every
// stream is one CONNECT request with `:authority` "localhost"; request DATA
// carries the client's bytes, response DATA after `:status` 200 the
// server's. END_STREAM half-closes a direction; RST_STREAM with NO_ERROR or
// CANCEL reads as end of stream, any other code as a reset. A status other
// than 200 fails the stream. The peer's SETTINGS_MAX_CONCURRENT_STREAMS
// caps the streams a session opens (`CanOpen` turns false at the cap).
// The session is an `http2::Session` (proxycore/transport/http2) set up with
// h2mux's windows, stream limit and fixed answer.
#pragma once

#include "proxycore/transport/mux/session.h"

namespace quarl::h2mux {

mux::SessionPtr NewClient(net::ConnPtr carrier);
mux::SessionPtr NewServer(net::ConnPtr carrier);

}  // namespace quarl::h2mux
