// A server's mux frames as raw bytes. Reads must end with an error or
// deliver no more bytes than the input held, whatever lengths it announces.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/v2ray-plugin/v2ray_plugin.h"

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
  auto conn = v2rayplugin::NewMux(src, 0, 0, "127.0.0.1");
  size_t total = 0;
  net::testing::RunCo(io, ReadAll(conn, size % 2 ? 3 : 2048, total));
  if (total > size) __builtin_trap();
  return 0;
}
