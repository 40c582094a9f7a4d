// A layer that seals a stream into records over a raw connection (a TLS
// client of either engine, an encryption layer): what a flow needs that
// hands the already sealed bytes of an inner TLS connection straight to the
// raw connection instead of sealing them twice.
//
//   if (auto* o = dynamic_cast<net::OuterLayer*>(conn.get())) {
//     std::array<uint8_t, 4096> b;
//     size_t n = o->DrainDecrypted(b);     // plaintext decrypted, not yet read
//     size_t m = o->DrainUndecrypted(b);   // bytes received, not yet opened
//     o->RawConn()->Read(...);             // then the raw connection itself
//   }
//
// The drains are for the reading task only, once reads of the layer itself
// have stopped.
#pragma once

#include <cstdint>
#include <span>

#include "proxycore/common/net/conn.h"

namespace quarl::net {

class OuterLayer {
 public:
  virtual ~OuterLayer() = default;
  // The connection the records travel on.
  virtual ConnPtr RawConn() const = 0;
  // Moves up to `buf.size()` decrypted bytes not yet read; 0 when none left.
  virtual size_t DrainDecrypted(std::span<uint8_t> buf) = 0;
  // Moves up to `buf.size()` bytes received from the raw connection and not
  // yet opened; 0 when none left.
  virtual size_t DrainUndecrypted(std::span<uint8_t> buf) = 0;
  // The TLS version agreed (0x0304 for TLS 1.3); 0 for a layer that is no TLS.
  virtual uint16_t OuterVersion() const = 0;
  virtual bool OuterHandshakeComplete() const = 0;
};

}  // namespace quarl::net
