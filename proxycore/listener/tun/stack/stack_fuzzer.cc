// Packets from the TUN device through the system stack's dispatch (TCP
// rewriting, UDP hand-over, echo decisions) and through the unreachable
// builder. The first byte steers the handler's echo answer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "proxycore/listener/tun/packet/packet.h"
#include "proxycore/listener/tun/stack/system.h"

using namespace quarl;
using namespace std::chrono_literals;

namespace {

class Handler final : public tunstack::Handler {
 public:
  void NewConnection(net::ConnPtr, netip::AddrPort, netip::AddrPort) override {}
  void NewPacket(std::vector<uint8_t>, netip::AddrPort, netip::AddrPort,
                 net::PacketConnPtr) override {}
  Result<tunstack::DirectRouteDestinationPtr> PrepareConnection(netip::Addr, netip::Addr,
                                                                tunstack::PacketWriter,
                                                                std::chrono::nanoseconds) override {
    switch (mode % 3) {
      case 0: return tunstack::DirectRouteDestinationPtr();
      case 1: return Unexpected(tunstack::ErrDropByRule);
      default: return Unexpected(tunstack::ErrResetByRule);
    }
  }
  uint8_t mode = 0;
};

struct Fixture {
  int fds[2];
  std::shared_ptr<Handler> handler = std::make_shared<Handler>();
  std::unique_ptr<tunstack::System> stack;
  Fixture() {
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds);
    tunstack::Options o;
    o.MTU = 1500;
    o.Inet4Address = {*netip::Prefix::Parse("172.19.0.1/30")};
    o.Inet6Address = {*netip::Prefix::Parse("fdfe:dcba:9876::1/126")};
    o.Inet4LoopbackAddress = {*netip::Addr::Parse("10.7.0.1")};
    stack = std::make_unique<tunstack::System>(tunstack::Device::Adopt(o, fds[0]), handler, 300s);
    stack->SetPortsForTest(7000, 7001);
  }
  void Drain() {
    uint8_t b[2048];
    while (::recv(fds[1], b, sizeof b, MSG_DONTWAIT) > 0) {
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  if (size < 1) return 0;
  f.handler->mode = data[0];
  // The top bit: the packet comes with an offloaded checksum whose start the
  // next byte gives.
  tunstack::Offload meta;
  size_t at = 1;
  if ((data[0] & 0x80) != 0 && size >= 2) {
    meta.flags = tunstack::Offload::kNeedsCsum;
    meta.csum_start = data[1];
    meta.csum_offset = 16;
    at = 2;
  }
  std::vector<uint8_t> pkt(data + at, data + size);
  (void)packet::BuildUnreachable(pkt, 1, 1500);
  (void)f.stack->Process(pkt, meta);
  f.Drain();
  return 0;
}
