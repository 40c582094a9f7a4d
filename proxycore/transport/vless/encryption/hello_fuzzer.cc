// The handshakes of both ends against hostile bytes. Either the reading end
// gets the fuzz input as the whole peer stream, or a real client and server
// talk and the input alters bytes in flight. Whatever happens, the data
// delivered must be a prefix of what was sent, and nothing may hang.
//
// Input: flags (bits 0-1 mode, bit 2 resumed dial, bit 3 raw), then for a
// live exchange (16-bit offset, xor byte) alterations.
//
// Built twice: SERVER_SIDE alters the client's bytes (the server's readers),
// otherwise the server's bytes (the client's readers).
#include <array>
#include <cstdint>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/vless/encryption/encryption.h"
#include "proxycore/transport/vless/encryption/testing.h"

using namespace quarl;
using namespace quarl::vless::encryption;

namespace {

struct Peers {
  ServerPtr server;
  ClientPtr full, resumed;
};

const Peers& PeersFor(int mode) {
  static const std::array<Peers, 3> peers = [] {
    static const char* kModes[3] = {"native", "xorpub", "random"};
    auto keys = testing::MakeKeys("xm");
    std::array<Peers, 3> out;
    for (int m = 0; m < 3; ++m) {
      std::string head = std::string("mlkem768x25519plus.") + kModes[m];
      out[m].server = *NewServer(head + ".600s.100-35-80." + keys.priv);
      out[m].full = *NewClient(head + ".1rtt.100-35-80." + keys.pub);
      out[m].resumed = *NewClient(head + ".0rtt.100-35-80." + keys.pub);
    }
    return out;
  }();
  return peers[mode];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const auto& p = PeersFor((flags & 3) % 3);
  const auto& client = flags & 4 ? p.resumed : p.full;
  asio::io_context io;
  if (flags & 8) {
    auto mem = std::make_shared<testing::MemConn>(io.get_executor());
    mem->input.assign(data + 1, data + size);
    mem->read_limit = size % 7 + 1;
#ifdef SERVER_SIDE
    auto r = net::testing::RunCo(io, p.server->Handshake(Background(), mem));
#else
    auto r = net::testing::RunCo(io, client->Handshake(Background(), mem));
#endif
    if (r) {
      Bytes buf(100);
      (void)net::testing::RunCo(io, (*r)->Read(buf));
    }
    return 0;
  }
  std::vector<std::pair<uint64_t, uint8_t>> edits;
  for (size_t i = 1; i + 3 <= size; i += 3) {
    edits.emplace_back(uint64_t(data[i]) << 8 | data[i + 1], data[i + 2]);
  }
  auto alter = [&edits](std::span<uint8_t> b, uint64_t off) {
    for (auto [at, x] : edits) {
      if (at >= off && at < off + b.size()) b[at - off] ^= x;
    }
  };
  Bytes req(300);
  for (size_t i = 0; i < req.size(); ++i) req[i] = uint8_t(i * 31);
#ifdef SERVER_SIDE
  auto o = testing::Exchange(io, client, p.server, req, Background(), alter);
#else
  auto o = testing::Exchange(io, client, p.server, req, Background(), {}, alter);
#endif
  if (o.server_got.size() > req.size() ||
      !std::equal(o.server_got.begin(), o.server_got.end(), req.begin())) {
    __builtin_trap();
  }
  if (o.client_got.size() > req.size() ||
      !std::equal(o.client_got.begin(), o.client_got.end(), req.rbegin())) {
    __builtin_trap();
  }
  return 0;
}
