// A server's bytes to a protocol (first byte: the protocol, and whether
// they are a stream or one datagram). A stream is read after the client's
// first write, at the split the input's length picks; reads end with an
// error or deliver no more bytes than arrived, and a datagram's payload
// lies inside it.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/ssr/protocol/protocol.h"

using namespace quarl;
namespace asio = boost::asio;

namespace {
asio::awaitable<void> Drive(net::ConnPtr conn, size_t bufsize, size_t& total) {
  std::vector<uint8_t> first = {1, 127, 0, 0, 1, 0, 80, 'x'};
  if (!co_await conn->Write(first)) co_return;
  std::vector<uint8_t> buf(bufsize);
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n || *n > bufsize) co_return;
    total += *n;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* kNames[] = {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1",
                                 "auth_chain_a", "auth_chain_b"};
  const char* name = kNames[(data[0] & 0x7f) % 6];
  auto p = ssr::protocol::PickProtocol(
      name, {.Key = std::vector<uint8_t>(16, 4), .Overhead = 5, .Param = ""});
  if (!p) __builtin_trap();
  std::vector<uint8_t> in(data + 1, data + size);
  if (data[0] & 0x80) {
    auto d = (*p)->DecodePacket(in);
    if (d && (d->data() < in.data() || d->data() + d->size() > in.data() + in.size())) {
      __builtin_trap();
    }
    return 0;
  }
  asio::io_context io;
  auto src = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  src->input = std::move(in);
  src->read_limit = size % 5 == 0 ? SIZE_MAX : size % 5 * 3;
  auto conn = (*p)->StreamConn(src, std::vector<uint8_t>(16, 5));
  size_t total = 0;
  net::testing::RunCo(io, Drive(conn, size % 2 ? 5 : 4096, total));
  if (total > size) __builtin_trap();
  return 0;
}
