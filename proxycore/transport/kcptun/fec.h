// Forward error correction of kcptun packets: Reed-Solomon over GF(2^8)
// (polynomial 0x11D), systematic Vandermonde construction.
//
// A data packet is seqid(4) | 0x00F1 | size(2) | KCP datagram, size counting
// itself; after every `data` data packets come `parity` packets
// seqid | 0x00F2 | parity shard, computed over the zero-padded size|datagram
// shards of the group. seqids wrap at the largest multiple of data+parity
// below 2^32, so groups never straddle the wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace quarl::kcptun {

inline constexpr size_t kFecHeader = 6;
inline constexpr size_t kFecHeaderSize = 8;  // with the size field
inline constexpr uint16_t kTypeData = 0xF1;
inline constexpr uint16_t kTypeParity = 0xF2;

class ReedSolomon {
 public:
  // data + parity ≤ 256, both > 0.
  ReedSolomon(int data, int parity);
  // Fills the parity shards from the data shards (all of one length).
  void Encode(const std::vector<std::span<const uint8_t>>& data,
              std::vector<std::span<uint8_t>>& parity) const;
  // Rebuilds missing data shards; `shards` holds data+parity entries, empty
  // where missing, the others of one length. False with too few shards.
  bool Reconstruct(std::vector<std::vector<uint8_t>>& shards) const;
  // Row `r` of the encoding matrix (0 ≤ r < data+parity).
  std::span<const uint8_t> Row(int r) const;

 private:
  int data_, parity_;
  std::vector<uint8_t> matrix_;  // (data+parity) × data
};

uint8_t GfMul(uint8_t a, uint8_t b);

// Wraps outgoing KCP datagrams in FEC packets and adds parity packets.
class FecEncoder {
 public:
  FecEncoder(int data, int parity);
  // The packets to send for one KCP datagram: its data packet, then the
  // group's parity packets when it completes the group.
  std::vector<std::vector<uint8_t>> Encode(std::span<const uint8_t> kcp);
  void set_next(uint32_t seqid) { next_ = seqid % paws_; }

 private:
  int data_, parity_;
  uint32_t paws_, next_ = 0;
  ReedSolomon rs_;
  std::vector<std::vector<uint8_t>> group_;  // size|datagram shards so far
};

// Takes FEC packets, gives the KCP datagrams they carry or recover.
class FecDecoder {
 public:
  FecDecoder(int data, int parity);
  // The KCP datagrams packet `pkt` yields: its own (a data packet) and any
  // recovered ones. Malformed packets yield nothing. `recovered` tells how
  // many of the returned datagrams came from parity (they are last).
  std::vector<std::vector<uint8_t>> Decode(std::span<const uint8_t> pkt, size_t* recovered);

 private:
  struct Group {
    std::map<int, std::vector<uint8_t>> shards;  // index → shard bytes
    bool done = false;
  };
  int data_, parity_;
  uint32_t paws_;
  ReedSolomon rs_;
  std::map<uint32_t, Group> groups_;  // by group base seqid
  std::deque<uint32_t> order_;
};

// True when `pkt` (after the packet cipher) is an FEC packet.
bool IsFecPacket(std::span<const uint8_t> pkt);

}  // namespace quarl::kcptun
