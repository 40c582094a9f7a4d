// What the two BBR senders share: their modes, recovery states, the
// pacing-gain cycle and the recovery state machine's step.
#pragma once

#include <array>

#include "proxycore/transport/quic/congestion/controller.h"

namespace quarl::quic::congestion {

enum class bbrMode { kStartup = 0, kDrain = 1, kProbeBandwidth = 2, kProbeRtt = 3 };
enum class bbrRecoveryState { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

inline constexpr int kGainCycleLength = 8;
inline constexpr std::array<double, kGainCycleLength> kPacingGain = {1.25, 0.75, 1, 1, 1, 1, 1, 1};

// One acknowledgement event's step of the recovery states: the first loss
// enters conservation (answering true, so the caller resets its recovery
// window and round), a round start moves conservation to growth, and
// `may_leave` (the sender's own exit test) ends either.
inline bool StepRecovery(bbrRecoveryState& state, bool has_losses, bool is_round_start, bool may_leave) {
  switch (state) {
    case bbrRecoveryState::kNotInRecovery:
      if (!has_losses) return false;
      state = bbrRecoveryState::kConservation;
      return true;
    case bbrRecoveryState::kConservation:
      if (is_round_start) state = bbrRecoveryState::kGrowth;
      [[fallthrough]];
    case bbrRecoveryState::kGrowth:
      if (may_leave) state = bbrRecoveryState::kNotInRecovery;
      return false;
  }
  return false;
}

// b bytes over d nanoseconds, in bits per second.
inline Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta) {
  return static_cast<uint64_t>(bytes) * 1'000'000'000 / static_cast<uint64_t>(delta) * 8;
}

}  // namespace quarl::quic::congestion
