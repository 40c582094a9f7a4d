// A peer's record stream, raw or made by a real writer (with or without the
// header masking of the "random" mode) and then altered at chosen bytes.
// The reader must end with an error or deliver a prefix of what was
// written, never other bytes.
//
// Input: flags (bit 0 raw, bit 1 masked headers, bit 2 small reads), then
// for a written stream: a count k, k 16-bit write sizes, and the rest as
// (16-bit offset, xor byte) alterations.
#include <cstdint>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/vless/encryption/encryption.h"
#include "proxycore/transport/vless/encryption/testing.h"

using namespace quarl;
using namespace quarl::vless::encryption;

namespace {

asio::awaitable<void> ReadAll(net::ConnPtr conn, size_t bufsize, Bytes& got) {
  Bytes buf(bufsize);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) co_return;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
}

asio::awaitable<void> WriteAll(net::ConnPtr conn, std::vector<Bytes> pieces) {
  for (const auto& p : pieces) co_await conn->Write(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const bool raw = flags & 1, masked = flags & 2;
  const Bytes united(96, 7), iv(16, 1), peer_iv(16, 2);
  asio::io_context io;
  auto src = std::make_shared<testing::MemConn>(io.get_executor());
  src->read_limit = size % 5 + 1;
  Bytes want;
  if (raw) {
    src->input.assign(data + 1, data + size);
  } else {
    size_t i = 1;
    size_t k = i < size ? data[i++] % 8 : 0;
    std::vector<Bytes> pieces;
    for (size_t j = 0; j < k && i + 2 <= size; ++j, i += 2) {
      size_t n = (size_t(data[i]) << 8 | data[i + 1]) % 20000;
      Bytes p(n);
      for (size_t b = 0; b < n; ++b) p[b] = uint8_t(b * 13 + j);
      want.insert(want.end(), p.begin(), p.end());
      pieces.push_back(std::move(p));
    }
    auto wire = std::make_shared<testing::MemConn>(io.get_executor());
    net::ConnPtr below = wire;
    XorConn* x = nullptr;
    if (masked) {
      auto xc = std::make_shared<XorConn>(wire, CTR::New(united, iv), std::nullopt, 0, 0);
      x = xc.get();
      below = xc;
    }
    auto w = std::make_shared<CommonConn>(below, true);
    w->xor_ = x;
    w->united_key_ = united;
    w->aead_ = AEAD::New(peer_iv, united, true);
    net::testing::RunCo(io, WriteAll(w, std::move(pieces)));
    src->input = wire->Written();
    for (; i + 3 <= size; i += 3) {
      size_t at = size_t(data[i]) << 8 | data[i + 1];
      if (at < src->input.size()) src->input[at] ^= data[i + 2];
    }
  }
  net::ConnPtr below = src;
  XorConn* x = nullptr;
  if (masked) {
    auto xc = std::make_shared<XorConn>(src, CTR::New(united, peer_iv), CTR::New(united, iv), 0,
                                        0);
    x = xc.get();
    below = xc;
  }
  auto r = std::make_shared<CommonConn>(below, true);
  r->xor_ = x;
  r->united_key_ = united;
  r->peer_aead_ = AEAD::New(peer_iv, united, true);
  Bytes got;
  net::testing::RunCo(io, ReadAll(r, flags & 4 ? 7 : 9000, got));
  if (raw) {
    if (got.size() > size) __builtin_trap();
  } else if (got.size() > want.size() || !std::equal(got.begin(), got.end(), want.begin())) {
    __builtin_trap();
  }
  return 0;
}
