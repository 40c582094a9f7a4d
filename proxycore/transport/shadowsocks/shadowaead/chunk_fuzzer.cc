// A peer's AEAD stream, either as raw bytes or as plaintext chunks this
// harness seals (first byte 1: then repeated 16-bit length fields, top bits
// included, each followed by that many payload bytes). The reader, in chunk
// or stream mode, must end with an error or deliver exactly the sealed
// payload, never more.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

using namespace quarl;
namespace asio = boost::asio;

namespace {
asio::awaitable<void> ReadAll(net::ConnPtr conn, size_t bufsize, std::vector<uint8_t>& got) {
  std::vector<uint8_t> buf(bufsize);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) co_return;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto cipher = *shadowaead::AESGCM(std::vector<uint8_t>(16, 7));
  asio::io_context io;
  auto src = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  std::vector<uint8_t> want;
  bool sealed = data[0] == 1;
  if (sealed) {
    std::vector<uint8_t> salt(16, 3);
    auto aead = *cipher->Encrypter(salt);
    std::vector<uint8_t> nonce(12, 0);
    src->input = salt;
    auto seal = [&](std::span<const uint8_t> p) {
      std::vector<uint8_t> out(p.size() + 16);
      aead->Seal(out.data(), nonce, p);
      shadowaead::Increment(nonce);
      src->input.insert(src->input.end(), out.begin(), out.end());
    };
    size_t i = 1;
    while (i + 2 <= size) {
      uint8_t len[2] = {data[i], data[i + 1]};
      size_t n = (size_t(len[0]) << 8 | len[1]) & shadowaead::kPayloadSizeMask;
      i += 2;
      seal(len);
      if (n == 0) break;  // the zero-length marker ends what the reader takes
      n = std::min(n, size - i);
      // A shorter payload than announced: the open must fail, not overrun.
      seal({data + i, n});
      want.insert(want.end(), data + i, data + i + n);
      i += n;
    }
  } else {
    src->input.assign(data + 1, data + size);
  }
  src->read_limit = size % 7 + 1;
  auto conn = shadowaead::NewConn(
      src, cipher, size % 3 ? shadowaead::ReadMode::kChunk : shadowaead::ReadMode::kStream);
  std::vector<uint8_t> got;
  net::testing::RunCo(io, ReadAll(conn, size % 2 ? 10 : 20000, got));
  if (got.size() > want.size() && sealed) __builtin_trap();
  if (sealed && !std::equal(got.begin(), got.end(), want.begin())) __builtin_trap();
  if (!sealed && got.size() > size) __builtin_trap();
  return 0;
}
