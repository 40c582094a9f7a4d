// Reading a whole buffer from a stream.
#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/net/conn.h"

// In a namespace of its own: argument-dependent lookup on `net::Conn` must
// not find it beside the ReadFull of the protocol layers.
namespace quarl::net::io {

// Fills all of `b` from `c`. The stream ending before the first byte is
// ErrEOF, after some bytes ErrUnexpectedEOF.
inline asio::awaitable<Result<void>> ReadFull(Conn& c, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await c.Read(b.subspan(got));
    if (!n) {
      if (got > 0 && n.error().Is(ErrEOF)) co_return Unexpected(ErrUnexpectedEOF);
      co_return Unexpected(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

}  // namespace quarl::net::io
