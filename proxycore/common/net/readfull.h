// Reading a whole buffer from a stream.
#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/net/conn.h"

// In a namespace of its own: argument-dependent lookup on `net::Conn` must
// not find it beside the ReadFull of the protocol layers.
namespace quarl::net::io {

// Fills `b` from `c`, from `got` bytes on; `got` keeps the progress, so a
// read that ends early (a passed read deadline, as the sniffer sets) can
// be taken up again without losing what it had read. The stream ending
// before the first byte of `b` is ErrEOF, after some bytes ErrUnexpectedEOF.
inline asio::awaitable<Result<void>> ReadFullFrom(Conn& c, std::span<uint8_t> b, size_t& got) {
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
