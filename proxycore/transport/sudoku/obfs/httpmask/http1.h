// The pieces of HTTP/1.1 the tunnel's client and server share: bodies by
// their headers, chunks, and a request head reader.
#pragma once

#include <atomic>
#include <functional>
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
// The same over `r` itself, with no buffer of its own, so the connection
// can carry the next exchange: `on_end` runs once when a chunked or
// Content-Length body has been read to its end.
Result<net::ConnPtr> NewResponseBody(net::BufferedConnPtr r,
                                     const std::map<std::string, std::string>& headers,
                                     std::function<void()> on_end);
// One chunk of a chunked body, in one write.
boost::asio::awaitable<Result<void>> WriteChunk(net::Conn& c, std::span<const uint8_t> data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// One end of a stream-one exchange over the wrapped connection: reads come
// from `body`, every write goes out as one chunk, and closing sends the last
// chunk in the background (closing cannot wait).
class ChunkedBodyConn : public net::WrapperConn {
 public:
  ChunkedBodyConn(net::ConnPtr raw, net::ConnPtr body) : WrapperConn(std::move(raw)), body_(std::move(body)) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { return body_->Read(buf); }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override;

 private:
  net::ConnPtr body_;
  std::atomic<bool> closed_{false};
};

}  // namespace quarl::sudoku::httpmask
