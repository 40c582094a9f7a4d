// The tunnel's messages as a peer sends them: reads must end with an error
// or deliver no more bytes than the input held, whatever lengths, tags and
// fields the messages announce.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/gun/gun.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

using namespace quarl;
namespace asio = boost::asio;

namespace {
asio::awaitable<void> ReadAll(net::ConnPtr conn, size_t bufsize, size_t& total) {
  std::vector<uint8_t> buf(bufsize);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n || *n == 0 || *n > bufsize) co_return;
    total += *n;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  auto src = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  src->input.assign(data, data + size);
  src->read_limit = size % 4 == 0 ? SIZE_MAX : size % 4 * 5;
  auto conn = gun::NewConn(src);
  size_t total = 0;
  net::testing::RunCo(io, ReadAll(conn, size % 2 ? 3 : 5000, total));
  if (total > size) __builtin_trap();
  return 0;
}
