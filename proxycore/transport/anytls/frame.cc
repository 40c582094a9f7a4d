#include "proxycore/transport/anytls/frame.h"

#include <cstring>

#include "proxycore/common/net/readfull.h"

namespace quarl::anytls {

pool::Buffer EncodeFrame(uint8_t cmd, uint32_t id, std::span<const uint8_t> data) {
  pool::Buffer out = pool::Get(kHeaderLen + data.size());
  out[0] = cmd;
  out[1] = static_cast<uint8_t>(id >> 24);
  out[2] = static_cast<uint8_t>(id >> 16);
  out[3] = static_cast<uint8_t>(id >> 8);
  out[4] = static_cast<uint8_t>(id);
  out[5] = static_cast<uint8_t>(data.size() >> 8);
  out[6] = static_cast<uint8_t>(data.size());
  if (!data.empty()) std::memcpy(out.data() + kHeaderLen, data.data(), data.size());
  return out;
}

asio::awaitable<Result<rawHeader>> ReadHeader(net::Conn& c) {
  rawHeader h;
  if (auto r = co_await net::io::ReadFull(c, h.b); !r) co_return Unexpected(r.error());
  co_return h;
}

asio::awaitable<Result<pool::Buffer>> ReadData(net::Conn& c, size_t len) {
  pool::Buffer buf = pool::Get(len);
  if (auto r = co_await net::io::ReadFull(c, buf.span()); !r) {
    co_return Unexpected(r.error().Is(ErrEOF) ? ErrUnexpectedEOF : r.error());
  }
  co_return buf;
}

}  // namespace quarl::anytls
