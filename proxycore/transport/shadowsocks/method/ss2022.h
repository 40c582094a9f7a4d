// Shadowsocks 2022 (BLAKE3 key derivation, timestamped headers, identity
// headers for relays) on the client side, plus the pieces a test server
// needs to speak it back.
//
//   auto m = shadowsocks::New2022Method("2022-blake3-aes-128-gcm", base64_psk, ntp::Now);
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/transport/shadowsocks/method/method.h"

namespace quarl::shadowsocks {

bool Is2022Method(std::string_view method);
Result<MethodPtr> New2022Method(std::string_view method, std::string_view password, TimeFunc now);

namespace ss2022 {

inline constexpr uint8_t kHeaderTypeClient = 0;
inline constexpr uint8_t kHeaderTypeServer = 1;
inline constexpr int64_t kMaxTimeDiff = 30;  // seconds either way
inline constexpr size_t kMaxPadding = 900;
inline constexpr size_t kMaxChunk = 65535;
inline constexpr size_t kTag = 16;

// What a method name fixes.
struct Spec {
  size_t key_size = 0;
  bool aes = false;
  bool ccm = false;
  int rounds = 20;  // ChaCha forms: 20 or 8
};
std::optional<Spec> Lookup(std::string_view method);

// The keys of "iPSK0:...:uPSK", each base64 of exactly the key size.
Result<std::vector<std::vector<uint8_t>>> ParseKeys(std::string_view password, const Spec& spec);

std::vector<uint8_t> SessionSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt);
std::vector<uint8_t> IdentitySubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt);
std::array<uint8_t, 16> PskHash(std::span<const uint8_t> key);

// The stream AEAD of the method under `key`.
Result<crypto::AEADPtr> StreamAEAD(const Spec& spec, std::span<const uint8_t> key);
// The datagram AEAD of the ChaCha forms (24-byte nonce, the PSK itself).
Result<crypto::AEADPtr> PacketAEAD(const Spec& spec, std::span<const uint8_t> key);

// A sliding-window filter of packet IDs: duplicates and IDs older than the
// window are refused. Check first; update only after the packet validated.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 2048;
  bool Check(uint64_t id) const;
  void Update(uint64_t id);

 private:
  bool any_ = false;
  uint64_t highest_ = 0;
  std::bitset<kSize> seen_;
};

// A 12-byte little-endian counter nonce with its AEAD.
struct Sealer {
  crypto::AEADPtr aead;
  std::array<uint8_t, 12> nonce{};
  // Appends seal(in) to out.
  void Seal(std::vector<uint8_t>& out, std::span<const uint8_t> in);
  // Opens in place; false on a tag failure.
  bool Open(std::span<uint8_t> in_out);
};

uint64_t Unix(const TimeFunc& now);
bool TimeOK(uint64_t ts, const TimeFunc& now);

}  // namespace ss2022
}  // namespace quarl::shadowsocks
