// A peer's frames after the upgrade, as raw bytes, read by the client side
// or (every third input) the server side, most of them through a read
// buffer as after a real upgrade. Reads must end with an error or
// deliver no more bytes than the input held, whatever lengths and opcodes it
// announces.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/vmess/websocket.h"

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
  src->read_limit = size % 4 == 0 ? SIZE_MAX : size % 4 * 7;
  net::ConnPtr inner = src;
  if (size % 5 != 0) inner = net::NewBufferedConn(inner);
  auto conn = vmess::NewWebsocketConn(inner, /*server=*/size % 3 == 0);
  size_t total = 0;
  net::testing::RunCo(io, ReadAll(conn, size % 2 ? 5 : 4096, total));
  if (total > size) __builtin_trap();
  return 0;
}
