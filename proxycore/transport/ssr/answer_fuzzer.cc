// A server's bytes to an obfuscation (first byte: 0 HTTP, 1 random head,
// else tls1.2_ticket_auth, whose answer MACs are made to hold when the
// second byte is odd so that the record reader is reached). Reads must end
// with an error or deliver no more bytes than arrived.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/ssr/obfs/obfs.h"

using namespace quarl;
namespace asio = boost::asio;

namespace {
asio::awaitable<void> Drive(net::ConnPtr conn, size_t bufsize, size_t& total) {
  std::vector<uint8_t> first = {1, 127, 0, 0, 1, 0, 80};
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
  if (size < 2) return 0;
  asio::io_context io;
  auto src = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  std::vector<uint8_t> key(16, 3);
  const char* name = data[0] == 0 ? "http_simple" : data[0] == 1 ? "random_head" : "tls1.2_ticket_auth";
  auto o = ssr::obfs::PickObfs(name, {.Host = "a.com", .Port = 443, .Key = key, .IVSize = 16, .Param = ""});
  auto conn = o->obfs->StreamConn(src);
  src->input.assign(data + 2, data + size);
  src->read_limit = size % 7 == 0 ? SIZE_MAX : size % 7 * 61;
  if (data[0] > 1 && (data[1] & 1)) {
    // Make the answer's MACs hold once the ClientHello shows the client id.
    src->on_write = [&, done = false](shadowaead::testing::MemConn& m) mutable {
      if (done || m.writes.size() != 1 || m.writes[0].size() < 76) return;
      done = true;
      std::vector<uint8_t> id(m.writes[0].begin() + 44, m.writes[0].begin() + 76);
      auto& a = m.input;
      if (a.size() < 76) a.resize(76);
      size_t len = std::min<size_t>(a.size(), 76 + (data[1] >> 1));
      auto m1 = ssr::obfs::TicketHmac(key, id, {a.data() + 11, 22});
      std::copy(m1.begin(), m1.end(), a.begin() + 33);
      auto m2 = ssr::obfs::TicketHmac(key, id, {a.data(), len - 10});
      std::copy(m2.begin(), m2.end(), a.begin() + long(len) - 10);
      // The answer arrives in one read.
      m.read_limit = std::max<size_t>(m.read_limit, len);
    };
  }
  size_t total = 0;
  net::testing::RunCo(io, Drive(conn, size % 2 ? 7 : 4096, total));
  if (total > size) __builtin_trap();
  return 0;
}
