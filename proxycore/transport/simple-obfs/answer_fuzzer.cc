// A server's answer to either simple-obfs form (first byte: 0 for HTTP,
// anything else for TLS). Reads must end with an error or with no more
// bytes than the answer held, whatever lengths it announces.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/simple-obfs/obfs.h"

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
  net::ConnPtr conn;
  if (data[0] == 0) {
    conn = std::make_shared<obfs::HTTPObfs>(src, "example.org", "80");
  } else {
    conn = std::make_shared<obfs::TLSObfs>(src, "example.org");
  }
  size_t total = 0;
  net::testing::RunCo(io, ReadAll(conn, size % 2 ? 7 : 4096, total));
  if (total > size) __builtin_trap();
  return 0;
}
