#include "proxycore/transport/quic/wire/varint.h"

namespace quarl::quic::wire {

size_t VarintLen(uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  if (v <= kMaxVarint) return 8;
  return 0;
}

bool AppendVarintWithLen(Bytes& out, uint64_t v, size_t len) {
  size_t need = VarintLen(v);
  if (need == 0 || len < need || (len != 1 && len != 2 && len != 4 && len != 8)) return false;
  uint64_t prefix = len == 1 ? 0 : len == 2 ? 1 : len == 4 ? 2 : 3;
  uint64_t enc = v | (prefix << (8 * len - 2));
  AppendUint(out, enc, len);
  return true;
}

bool AppendVarint(Bytes& out, uint64_t v) { return AppendVarintWithLen(out, v, VarintLen(v)); }

void AppendUint(Bytes& out, uint64_t v, size_t len) {
  for (size_t i = len; i > 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * (i - 1))));
}
void AppendU16(Bytes& out, uint16_t v) { AppendUint(out, v, 2); }
void AppendU32(Bytes& out, uint32_t v) { AppendUint(out, v, 4); }

bool Reader::Uint(size_t len, uint64_t* v) {
  if (len == 0 || len > 8 || Remaining() < len) return false;
  uint64_t x = 0;
  for (size_t i = 0; i < len; ++i) x = (x << 8) | data_[pos_ + i];
  pos_ += len;
  *v = x;
  return true;
}

bool Reader::U8(uint8_t* v) {
  uint64_t x;
  if (!Uint(1, &x)) return false;
  *v = static_cast<uint8_t>(x);
  return true;
}
bool Reader::U16(uint16_t* v) {
  uint64_t x;
  if (!Uint(2, &x)) return false;
  *v = static_cast<uint16_t>(x);
  return true;
}
bool Reader::U32(uint32_t* v) {
  uint64_t x;
  if (!Uint(4, &x)) return false;
  *v = static_cast<uint32_t>(x);
  return true;
}

bool Reader::Varint(uint64_t* v, size_t* len) {
  if (Empty()) return false;
  size_t n = size_t{1} << (data_[pos_] >> 6);
  if (Remaining() < n) return false;
  uint64_t x = data_[pos_] & 0x3f;
  for (size_t i = 1; i < n; ++i) x = (x << 8) | data_[pos_ + i];
  pos_ += n;
  *v = x;
  if (len) *len = n;
  return true;
}
bool Reader::Varint(uint64_t* v) { return Varint(v, nullptr); }

bool Reader::Bytes(size_t n, View* v) {
  if (Remaining() < n) return false;
  *v = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::Skip(size_t n) {
  if (Remaining() < n) return false;
  pos_ += n;
  return true;
}

size_t PacketNumberLength(int64_t full, int64_t largest_acked) {
  // Twice the distance to the acknowledged number, plus one bit of sign.
  uint64_t unacked = largest_acked < 0 ? static_cast<uint64_t>(full) + 1
                                       : static_cast<uint64_t>(full - largest_acked);
  uint64_t range = 2 * unacked;
  if (range < (uint64_t{1} << 8)) return 1;
  if (range < (uint64_t{1} << 16)) return 2;
  if (range < (uint64_t{1} << 24)) return 3;
  return 4;
}

int64_t DecodePacketNumber(int64_t largest, uint64_t truncated, size_t len) {
  int64_t expected = largest + 1;
  int64_t win = int64_t{1} << (8 * len);
  int64_t hwin = win / 2;
  int64_t mask = win - 1;
  int64_t candidate = (expected & ~mask) | static_cast<int64_t>(truncated);
  if (candidate <= expected - hwin && candidate < (int64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

}  // namespace quarl::quic::wire
