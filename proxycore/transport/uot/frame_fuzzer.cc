// A UDP-over-TCP stream from a server: frames (address, port, length, data)
// read with ReadFrame (first input byte even) or through the packet
// connection (odd), in reads of a few bytes at a time. A read gives at most
// the buffer and never more bytes than the stream held; a frame the harness
// re-encodes from what was read decodes to the same address and data.
#include <cstdint>
#include <vector>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/uot/uot.h"

using namespace quarl;
namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

namespace {

asio::awaitable<void> ReadFrames(net::ConnPtr c, net::PacketConnPtr pc, size_t bufsize,
                                 size_t size) {
  Bytes buf(bufsize);
  for (int i = 0; i < 1000; ++i) {
    Result<net::PacketConn::Packet> p = Unexpected(ErrEOF);
    if (pc) {
      p = co_await pc->ReadFrom(buf);
    } else {
      p = co_await uot::ReadFrame(*c, buf);
    }
    if (!p) co_return;
    if (p->n > buf.size() || p->n > size) __builtin_trap();
    auto frame = uot::EncodeFrame(p->from, std::span(buf.data(), p->n));
    if (!frame) continue;
    auto again = std::make_shared<shadowaead::testing::MemConn>(c->GetExecutor());
    again->input = *frame;
    Bytes got(p->n + 1);
    auto q = co_await uot::ReadFrame(*again, got);
    if (!q || q->n != p->n || !std::equal(buf.begin(), buf.begin() + p->n, got.begin())) {
      __builtin_trap();
    }
    // An IPv4-mapped IPv6 address may come back as IPv4: the encoding, not
    // the address, is what must be stable.
    auto reframed = uot::EncodeFrame(q->from, std::span(got.data(), q->n));
    if (!reframed || *reframed != *frame) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  auto mem = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  mem->input.assign(data + 1, data + size);
  mem->read_limit = data[0] % 13 + 1;
  size_t bufsize = (data[0] >> 1) % 3 == 0 ? 8 : 65536;
  net::PacketConnPtr pc;
  if (data[0] & 1) {
    pc = uot::NewConn(mem, *net::Socksaddr::Parse("1.2.3.4:53"), /*lazy_request=*/false);
  }
  net::testing::RunCo(io, ReadFrames(mem, pc, bufsize, size));
  return 0;
}
