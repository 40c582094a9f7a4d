// The AnyTLS frame: command byte, big-endian stream id and data length, then
// the data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/pool/pool.h"

namespace quarl::anytls {

namespace asio = boost::asio;

enum : uint8_t {
  cmdFiller = 0,
  cmdOpenStream = 1,
  cmdData = 2,
  cmdCloseStream = 3,
  cmdClientSettings = 4,
  cmdAlert = 5,
  cmdPaddingScheme = 6,
  cmdOpenReport = 7,
  cmdHeartbeatRequest = 8,
  cmdHeartbeatReply = 9,
  cmdServerSettings = 10,
};

inline constexpr size_t kHeaderLen = 7;
inline constexpr size_t kMaxFrameData = 65535;

struct rawHeader {
  std::array<uint8_t, kHeaderLen> b{};
  uint8_t Cmd() const { return b[0]; }
  uint32_t StreamID() const {
    return uint32_t{b[1]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 8 | b[4];
  }
  uint16_t Length() const { return static_cast<uint16_t>(b[5] << 8 | b[6]); }
};

// Header and data in one pooled buffer; `data` must fit the length field.
pool::Buffer EncodeFrame(uint8_t cmd, uint32_t id, std::span<const uint8_t> data);

// The next header, or the read error (end of stream within a header is
// ErrUnexpectedEOF).
asio::awaitable<Result<rawHeader>> ReadHeader(net::Conn& c);
// A frame's data, exactly `len` bytes, in a pooled buffer.
asio::awaitable<Result<pool::Buffer>> ReadData(net::Conn& c, size_t len);

}  // namespace quarl::anytls
