// QUIC's wire primitives (RFC 9000 section 16, appendix A): variable-length
// integers, a bounds-checked reader, and packet-number truncation.
//
//   wire::Reader r(datagram);
//   uint64_t v;  if (!r.Varint(&v)) ...   // short input: false, nothing read
//   std::vector<uint8_t> out;  wire::AppendVarint(out, v);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quarl::quic::wire {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// Transport error codes (RFC 9000 section 20.1).
enum class ErrorCode : uint64_t {
  kNoError = 0x0,
  kInternalError = 0x1,
  kConnectionRefused = 0x2,
  kFlowControlError = 0x3,
  kStreamLimitError = 0x4,
  kStreamStateError = 0x5,
  kFinalSizeError = 0x6,
  kFrameEncodingError = 0x7,
  kTransportParameterError = 0x8,
  kConnectionIdLimitError = 0x9,
  kProtocolViolation = 0xa,
  kInvalidToken = 0xb,
  kApplicationError = 0xc,
  kCryptoBufferExceeded = 0xd,
  kKeyUpdateError = 0xe,
  kAoeLimitReached = 0xf,
  kNoViablePath = 0x10,
};

// What a malformed input earns: the connection error to close with, the
// frame type it arose in (0 outside frames) and a short reason.
struct TransportError {
  ErrorCode code = ErrorCode::kProtocolViolation;
  uint64_t frame_type = 0;
  std::string reason;
};

// 1, 2, 4 or 8; 0 for a value above kMaxVarint.
size_t VarintLen(uint64_t v);
// False (nothing appended) for a value above kMaxVarint.
bool AppendVarint(Bytes& out, uint64_t v);
// In exactly `len` bytes (a longer encoding than needed, as for a length
// field written before its value is known); false if it does not fit.
bool AppendVarintWithLen(Bytes& out, uint64_t v, size_t len);

class Reader {
 public:
  explicit Reader(View data) : data_(data) {}
  size_t Remaining() const { return data_.size() - pos_; }
  size_t Offset() const { return pos_; }
  bool Empty() const { return Remaining() == 0; }
  View Rest() const { return data_.subspan(pos_); }

  bool U8(uint8_t* v);
  bool U16(uint16_t* v);
  bool U32(uint32_t* v);
  // Big-endian unsigned of `len` (1..8) bytes.
  bool Uint(size_t len, uint64_t* v);
  bool Varint(uint64_t* v);
  // Also tells how many bytes the encoding took.
  bool Varint(uint64_t* v, size_t* len);
  bool Bytes(size_t n, View* v);
  bool Skip(size_t n);

 private:
  View data_;
  size_t pos_ = 0;
};

void AppendU16(Bytes& out, uint16_t v);
void AppendU32(Bytes& out, uint32_t v);
void AppendUint(Bytes& out, uint64_t v, size_t len);
inline void AppendBytes(Bytes& out, View v) { out.insert(out.end(), v.begin(), v.end()); }

// Packet numbers (RFC 9000 appendix A.2, A.3): the bytes (1..4) that encode
// `full` so that a peer which has acknowledged `largest_acked` (-1: none)
// decodes it unambiguously, and the full number from `truncated` in
// `len` bytes given the largest number received so far (-1: none).
size_t PacketNumberLength(int64_t full, int64_t largest_acked);
int64_t DecodePacketNumber(int64_t largest, uint64_t truncated, size_t len);

}  // namespace quarl::quic::wire
