// Records from a ShadowTLS server, read by the client: the decoy handshake
// (first byte even) or the data phase (odd). Reads end with an error or with
// no more bytes than the input held.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/shadowtls/shadowtls.h"

using namespace quarl;
namespace asio = boost::asio;

namespace {
asio::awaitable<void> ReadAll(net::ConnPtr conn, size_t bufsize, size_t& total) {
  std::vector<uint8_t> buf(bufsize);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n || *n > bufsize) co_return;
    total += *n;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  auto src = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  src->input.assign(data + 1, data + size);
  src->read_limit = size % 5 == 0 ? SIZE_MAX : size % 5 * 97;
  std::vector<uint8_t> pw = {'p', 'w'}, sr(32, 7);
  net::ConnPtr conn;
  if (data[0] % 2 == 0) {
    conn = std::make_shared<shadowtls::internal::HandshakeConn>(src, pw);
  } else {
    conn = std::make_shared<shadowtls::internal::DataConn>(
        src, pw, sr, std::make_unique<shadowtls::internal::RunningMAC>(pw, sr),
        std::vector<uint8_t>{});
  }
  size_t total = 0;
  net::testing::RunCo(io, ReadAll(conn, size % 2 ? 7 : 4096, total));
  if (total > size) __builtin_trap();
  return 0;
}
