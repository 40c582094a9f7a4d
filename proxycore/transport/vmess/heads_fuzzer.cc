// Heads a peer sends: an upgrade request as the server side reads it, and
// the answer head the HTTP header carrier skips. Parsing must end in a
// request, an error or a wait for more; the carrier may deliver no more
// bytes than followed the head.
#include <cstdint>
#include <string_view>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/vmess/http.h"
#include "proxycore/transport/vmess/websocket.h"

using namespace quarl;
namespace asio = boost::asio;

namespace {
asio::awaitable<void> ReadAll(net::ConnPtr conn, size_t& total) {
  std::vector<uint8_t> buf(1000);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n || *n == 0 || *n > buf.size()) co_return;
    total += *n;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = vmess::ParseRequestHead(text); r && *r) {
    if ((*r)->second > size || (*r)->second > vmess::kMaxRequestHead) __builtin_trap();
    (void)vmess::IsV2rayHttpUpdate((*r)->first);
  }
  asio::io_context io;
  auto src = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  src->input.assign(data, data + size);
  src->read_limit = size % 5 == 0 ? SIZE_MAX : size % 5 * 3;
  auto conn = vmess::NewHTTPConn(src, {});
  size_t total = 0;
  net::testing::RunCo(io, ReadAll(conn, total));
  if (total > size) __builtin_trap();
  return 0;
}
