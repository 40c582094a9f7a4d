// The receive counter window of one keypair (RFC 6479's ring of bitmaps):
// counters up to kWindow below the highest one seen are each accepted once.
#pragma once

#include <array>
#include <cstdint>

namespace quarl::wireguard {

inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;

class ReplayWindow {
 public:
  static constexpr uint64_t kBlocks = 128;
  static constexpr uint64_t kWindow = (kBlocks - 1) * 64;

  // Whether `counter` would be accepted; changes nothing.
  bool Check(uint64_t counter) const {
    if (counter >= kRejectAfterMessages) return false;
    if (counter > last_) return true;
    if (last_ - counter > kWindow) return false;
    return !(ring_[(counter >> 6) % kBlocks] >> (counter & 63) & 1);
  }

  // Accepts `counter` once: call it only after the packet authenticated.
  bool Accept(uint64_t counter) {
    if (!Check(counter)) return false;
    if (counter > last_) {
      uint64_t cur = last_ >> 6, next = counter >> 6;
      uint64_t steps = next - cur > kBlocks ? kBlocks : next - cur;
      for (uint64_t i = 1; i <= steps; ++i) ring_[(cur + i) % kBlocks] = 0;
      last_ = counter;
    }
    ring_[(counter >> 6) % kBlocks] |= uint64_t{1} << (counter & 63);
    return true;
  }

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kBlocks> ring_{};
};

}  // namespace quarl::wireguard
