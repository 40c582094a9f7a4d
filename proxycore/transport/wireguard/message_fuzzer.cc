// Arbitrary datagrams as a configured device receives them, and arbitrary
// configuration and signature-packet texts. The first byte picks the target:
// 0 a plain WireGuard device with one peer, 1 the same device with
// AmneziaWG framing, 2 the device's configuration text, 3 a signature
// packet's tags. Nothing may crash, and a device must keep answering.
#include <cstdint>
#include <memory>
#include <string_view>

#include "proxycore/transport/wireguard/device.h"

namespace {

using namespace quarl;
using namespace quarl::wireguard;

// The static keys of the handshake vectors: seeds hold that initiation.
constexpr std::string_view kConfig =
    "private_key=5b2df6e0cb767039c4a3aacfd1c99673cc602ef876366937476042b8146b172a\n"
    "public_key=31f1c56da92d1c378e89fc76307a4012b76a6f48b6c05df4dc49eb213ed78628\n"
    "allowed_ip=172.16.0.0/24\n";

std::unique_ptr<Device> Make(bool awg) {
  Env env;
  env.send = [](const netip::AddrPort&, std::span<const uint8_t>) {};
  env.deliver = [](std::span<const uint8_t> p) {
    if (p.size() < 20) __builtin_trap();
  };
  auto d = std::make_unique<Device>(std::move(env), 1420);
  if (!d->IpcSet(kConfig)) __builtin_trap();
  if (awg && !d->IpcSet("s1=15\ns2=40\ns3=20\ns4=10\nh1=100-200\nh2=300\nh3=400-500\nh4=600-700\n"))
    __builtin_trap();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static auto plain = Make(false);
  static auto awg = Make(true);
  static const netip::AddrPort from = *netip::AddrPort::Parse("192.0.2.1:51820");
  std::vector<uint8_t> rest(data + 1, data + size);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 4) {
    case 0:
      plain->Receive(rest, from);
      plain->Tick();
      break;
    case 1:
      awg->Receive(rest, from);
      awg->Tick();
      break;
    case 2: {
      Env env;
      env.send = [](const netip::AddrPort&, std::span<const uint8_t>) {};
      env.deliver = [](std::span<const uint8_t>) {};
      Device d(std::move(env), 1420);
      (void)d.IpcSet(text);
      (void)d.IpcGet();
      break;
    }
    case 3: {
      auto cps = ParseCps(text);
      if (cps) {
        auto b = BuildCps(*cps, [](std::span<uint8_t> s) { std::fill(s.begin(), s.end(), 0x41); }, 0);
        (void)b;
      }
      break;
    }
  }
  return 0;
}
