// Bytes from a client of the HTTP tunnel server (one connection), in reads
// of a few bytes: the server answers, hands the connection on (replaying
// every byte it read, exactly) or starts a tunnel, and never more; a tunnel
// end then drains.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/sudoku/obfs/httpmask/server.h"

using namespace quarl;
namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using shadowaead::testing::MemConn;
namespace hm = sudoku::httpmask;

namespace {

asio::awaitable<void> Serve(hm::TunnelServerPtr ts, std::shared_ptr<MemConn> c, Bytes input) {
  auto h = co_await ts->HandleConn(c);
  if (!h || h->result == hm::HandleResult::kDone) co_return;
  Bytes got, buf(4096);
  for (int i = 0; i < 10000; ++i) {
    auto n = co_await h->conn->Read(buf);
    if (!n) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  // What is handed on is what the client sent, from its first byte.
  if (h->result == hm::HandleResult::kPassThrough && got != input) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kModes[] = {"stream", "poll", "auto", "legacy"};
  asio::io_context io;
  auto ts = hm::NewTunnelServer({.Mode = kModes[data[0] & 3],
                                 .PathRoot = data[0] & 4 ? "edge" : "",
                                 .AuthKey = data[0] & 8 ? "fuzz key" : "",
                                 .PullReadTimeout = std::chrono::milliseconds(1),
                                 .SessionTTL = std::chrono::milliseconds(1)});
  auto c = std::make_shared<MemConn>(io.get_executor());
  c->input.assign(data + 1, data + size);
  c->read_limit = (data[0] >> 4) + 1;
  net::testing::RunCo(io, Serve(ts, c, c->input));
  return 0;
}
