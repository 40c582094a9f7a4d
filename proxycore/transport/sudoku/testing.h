// Test helpers for the sudoku layers.
#pragma once

#include <vector>

#include "proxycore/common/net/conn.h"

namespace quarl::sudoku::testing {

// Everything `c` delivers until end of stream, in reads of `bufsize` bytes;
// the first other error instead.
inline boost::asio::awaitable<Result<std::vector<uint8_t>>> ReadAll(net::Conn& c, size_t bufsize) {
  std::vector<uint8_t> out, buf(bufsize);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF)) co_return out;
      co_return Unexpected(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

}  // namespace quarl::sudoku::testing
