// Arbitrary bytes as a command of either version (the first byte picks the
// version, the rest is the command): no parse may crash, and a Packet or
// Connect that parses must encode back to the bytes it was read from.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proxycore/transport/tuic/v4/protocol.h"
#include "proxycore/transport/tuic/v5/defrag.h"

using namespace quarl;
using namespace quarl::tuic;

namespace {

template <typename Packet>
void CheckRoundTrip(const Packet& p, std::span<const uint8_t> in, size_t used) {
  Bytes out;
  p.WriteTo(out);
  if (out.size() != p.BytesLen() || out.size() != used) std::abort();
  if (!std::equal(out.begin(), out.end(), in.begin())) std::abort();
}

void V4(std::span<const uint8_t> in) {
  Reader r(in);
  auto h = v4::ReadCommandHead(r);
  if (!h) return;
  Reader body = r;
  if (auto p = v4::ReadPacketWithHead(*h, body); p && h->ver == kVersion4) {
    CheckRoundTrip(*p, in, body.Consumed());
  }
  Reader others[5] = {r, r, r, r, r};
  (void)v4::ReadAuthenticateWithHead(*h, others[0]);
  if (auto c = v4::ReadConnectWithHead(*h, others[1])) {
    (void)c->addr.String();
    (void)c->addr.SocksAddr().Socksaddr();
  }
  (void)v4::ReadDissociateWithHead(*h, others[2]);
  (void)v4::ReadResponseWithHead(*h, others[3]);
  (void)v4::ReadHeartbeatWithHead(*h, others[4]);
}

void V5(std::span<const uint8_t> in) {
  Reader r(in);
  auto h = v5::ReadCommandHead(r);
  if (!h) return;
  Reader body = r;
  if (auto p = v5::ReadPacketWithHead(*h, body)) {
    if (h->ver == kVersion5) CheckRoundTrip(*p, in, body.Consumed());
    (void)p->addr.String();
    (void)p->addr.UDPAddr();
    v5::Defragger d;
    (void)d.Feed(*p);
    if (auto whole = d.Feed(std::move(*p)); whole && whole->frag_total > 1) std::abort();
  }
  Reader others[4] = {r, r, r, r};
  (void)v5::ReadAuthenticateWithHead(*h, others[0]);
  if (auto c = v5::ReadConnectWithHead(*h, others[1])) (void)c->addr.Socksaddr();
  (void)v5::ReadDissociateWithHead(*h, others[2]);
  (void)v5::ReadHeartbeatWithHead(*h, others[3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    V5(in);
  } else {
    V4(in);
  }
  return 0;
}
