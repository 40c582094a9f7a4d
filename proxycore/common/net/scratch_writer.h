// A connection that can send from a buffer it may overwrite: a writer
// whose data leaves in another form (masked, say) builds it in the caller's
// bytes instead of copying them into a buffer of its own first.
//
//   auto* s = dynamic_cast<net::ScratchWriter*>(dst);
//   Result<size_t> w;
//   if (s) {
//     w = co_await s->WriteScratch(buf);  // buf's bytes are undefined now
//   } else {
//     w = co_await dst->Write(buf);
//   }
// (not one `s ? co_await ... : co_await ...`: GCC 12 miscompiles that.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"

namespace quarl::net {

class ScratchWriter {
 public:
  // Writes `buf` as Write does; its bytes may be changed meanwhile, and
  // are undefined once it returns (whatever the result).
  virtual boost::asio::awaitable<Result<size_t>> WriteScratch(std::span<uint8_t> buf) = 0;

 protected:
  ~ScratchWriter() = default;
};

}  // namespace quarl::net
