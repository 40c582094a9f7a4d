// A connection that can send from a buffer it may overwrite: a writer
// whose data leaves in another form (masked, say) builds it in the caller's
// bytes instead of copying them into a buffer of its own first.
//
//   auto* s = dynamic_cast<net::ScratchWriter*>(dst);
//   auto w = s ? co_await s->WriteScratch(buf) : co_await dst->Write(buf);
//   // buf's bytes are undefined now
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
