// Sudoku AEAD records from a peer (either cipher, keyed by a fixed seed),
// in reads of a few bytes into buffers of varying size. A read never gives
// more than its buffer, the whole never more than the records could hold,
// and every byte delivered was sealed: re-sealed and read again, it comes
// back the same.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/sudoku/crypto/aead_conn.h"

using namespace quarl;
namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using shadowaead::testing::MemConn;

namespace {

asio::awaitable<Bytes> Drain(net::Conn& c, size_t bufsize) {
  Bytes out, buf(bufsize);
  for (int i = 0; i < 100000; ++i) {
    auto n = co_await c.Read(buf);
    if (!n) break;
    if (*n > buf.size()) __builtin_trap();
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  co_return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* method = data[0] & 1 ? "aes-128-gcm" : "chacha20-poly1305";
  size_t bufsize = (data[0] >> 1) % 4 == 0 ? 3 : 70000;
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  mem->input.assign(data + 1, data + size);
  mem->read_limit = (data[0] >> 3) % 13 + 1;
  auto reader = *sudoku::NewAEADConn(mem, "fuzz seed", method);
  Bytes got = net::testing::RunCo(io, Drain(*reader, bufsize));
  if (got.size() > size) __builtin_trap();

  auto out = std::make_shared<MemConn>(io.get_executor());
  auto writer = *sudoku::NewAEADConn(out, "fuzz seed", method);
  if (!got.empty() && !net::testing::RunCo(io, writer->Write(got))) __builtin_trap();
  auto again = std::make_shared<MemConn>(io.get_executor());
  again->input = out->Written();
  auto back = *sudoku::NewAEADConn(again, "fuzz seed", method);
  if (net::testing::RunCo(io, Drain(*back, 70000)) != got) __builtin_trap();
  return 0;
}
