// Reassembly of fragmented version-5 Packets, per association: fragments
// are kept by packet id until every one has arrived (in any order; the
// whole packet keeps fragment 0's address) or until 10 seconds pass
// without a fragment of that packet.
//
//   v5::Defragger d;
//   if (auto whole = d.Feed(std::move(packet))) Deliver(*whole);
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "proxycore/transport/tuic/v5/protocol.h"

namespace quarl::tuic::v5 {

class Defragger {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTimeout{10};

  // A whole packet (one that was never split, or the last fragment of one),
  // or nothing while fragments are missing. An impossible fragment number
  // and a repeated fragment are dropped; a fragment whose total disagrees
  // with the kept ones starts the packet over.
  std::optional<Packet> Feed(Packet p, Clock::time_point now = Clock::now());
  size_t Pending();

 private:
  struct Bag {
    std::vector<std::optional<Packet>> frags;
    size_t count = 0;
    Clock::time_point seen;
  };
  std::mutex mu_;
  std::map<uint16_t, Bag> bags_;
};

// Splits a Packet into fragments of at most `frag_size` payload bytes; the
// first keeps the address, the others carry the none address. Nothing when
// it would take more than 255 fragments.
std::vector<Packet> Fragment(const Packet& p, size_t frag_size);

}  // namespace quarl::tuic::v5
