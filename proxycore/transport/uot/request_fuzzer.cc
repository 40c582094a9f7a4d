// What a version 2 client sends a server: the request (connect flag and
// destination), then frames in the mode it asked for, in reads of a few
// bytes at a time. A datagram is never longer than the buffer or the input,
// and in connect mode every one comes from the request's destination.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/uot/uot.h"

using namespace quarl;
namespace asio = boost::asio;

namespace {

asio::awaitable<void> Serve(net::ConnPtr c, size_t size) {
  auto req = co_await uot::ReadRequest(*c);
  if (!req) co_return;
  if (!req->destination.IsValid()) __builtin_trap();
  auto pc = req->is_connect ? uot::NewConnectConn(c, req->destination, false)
                            : uot::NewConn(c, req->destination, false);
  std::vector<uint8_t> buf(512);
  for (int i = 0; i < 1000; ++i) {
    auto p = co_await pc->ReadFrom(buf);
    if (!p) co_return;
    if (p->n > buf.size() || p->n > size) __builtin_trap();
    if (req->is_connect && !(p->from == req->destination)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  auto mem = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  mem->input.assign(data + 1, data + size);
  mem->read_limit = data[0] % 13 + 1;
  net::testing::RunCo(io, Serve(mem, size));
  return 0;
}
