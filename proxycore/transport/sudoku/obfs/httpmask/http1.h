// The pieces of HTTP/1.1 the tunnel's client and server share: bodies by
// their headers, chunks, and a request head reader.
#pragma once

#include <map>
#include <string>

#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/conn.h"

namespace quarl::sudoku::httpmask {

// The body that follows a head read from `r`: chunked when
// "transfer-encoding" names it, else "content-length" bytes (which must be
// a decimal number: "invalid content-length"), else up to the end.
Result<net::ConnPtr> NewBodyReader(net::BufferedConnPtr r,
                                   const std::map<std::string, std::string>& headers);
// One chunk of a chunked body, in one write.
boost::asio::awaitable<Result<void>> WriteChunk(net::Conn& c, std::span<const uint8_t> data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace quarl::sudoku::httpmask
