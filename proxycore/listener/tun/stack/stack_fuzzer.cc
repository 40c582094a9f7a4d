// Packets from the TUN device through the dispatch of the system, mixed and
// userspace stacks (TCP rewriting and lwIP, UDP hand-over, reassembly, echo
// decisions) and through the unreachable builder. The first byte steers the
// handler's echo answer (mod 3) and the stack (/ 3 mod 3).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/listener/tun/packet/packet.h"
#include "proxycore/listener/tun/stack/mixed.h"
#include "proxycore/listener/tun/stack/system.h"
#include "proxycore/listener/tun/stack/userspace.h"

using namespace quarl;
using namespace std::chrono_literals;

namespace {

class Handler final : public tunstack::Handler {
 public:
  Result<void> NewConnection(net::ConnPtr, netip::AddrPort, netip::AddrPort) override {
    return {};
  }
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
  // Executor of the userspace stack's connections; outlives the stacks.
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
      boost::asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  int fds[2];
  std::shared_ptr<Handler> handler = std::make_shared<Handler>();
  std::unique_ptr<tunstack::System> stack;
  std::unique_ptr<tunstack::Mixed> mixed;
  std::unique_ptr<tunstack::Userspace> userspace;
  Fixture() {
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds);
    inbound::SetDefaultExecutor(io.get_executor());
    tunstack::Options o;
    o.MTU = 1500;
    o.Inet4Address = {*netip::Prefix::Parse("172.19.0.1/30")};
    o.Inet6Address = {*netip::Prefix::Parse("fdfe:dcba:9876::1/126")};
    o.Inet4LoopbackAddress = {*netip::Addr::Parse("10.7.0.1")};
    auto device = tunstack::Device::Adopt(o, fds[0]);
    stack = std::make_unique<tunstack::System>(device, handler, 300s);
    stack->SetPortsForTest(7000, 7001);
    mixed = std::make_unique<tunstack::Mixed>(device, handler, 300s);
    mixed->system().SetPortsForTest(7000, 7001);
    userspace = std::make_unique<tunstack::Userspace>(device, handler, 300s);
    (void)userspace->Open();
  }
  ~Fixture() {
    userspace.reset();
    mixed.reset();
    stack.reset();
    inbound::SetDefaultExecutor({});
    guard.reset();
    io.stop();
    runner.join();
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
  switch (data[0] / 3 % 3) {
    case 0: (void)f.stack->Process(pkt, meta); break;
    case 1: (void)f.mixed->Process(pkt, meta); break;
    default: (void)f.userspace->Process(pkt, meta); break;
  }
  f.Drain();
  return 0;
}
