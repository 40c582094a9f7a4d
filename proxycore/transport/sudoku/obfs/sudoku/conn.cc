#include "proxycore/transport/sudoku/obfs/sudoku/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

namespace quarl::sudoku::obfs {

namespace {
constexpr size_t kReadSize = 32768;

// The bytes of the hint groups in `raw` (the group begun earlier held in
// `h` and `count`): their count, or -1 for a group no byte has. Apart from
// the coroutine, with `out` known not to alias the state.
ptrdiff_t DecodeHints(const uint8_t* __restrict raw, size_t n, uint8_t* __restrict out, const Table& table,
                      HintGroup& held, size_t& held_count) {
  const byteLayout& layout = table.layout;
  HintGroup h = held;
  size_t count = held_count;
  ptrdiff_t m = 0;
  if (!table.Indexed()) {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = raw[i];
      if (!layout.isHint(b)) continue;
      h[count++] = b;
      if (count < 4) continue;
      count = 0;
      int v = table.DecodeGroup(h);
      if (v < 0) return -1;
      out[m++] = static_cast<uint8_t>(v);
    }
  } else {
    // First every group's key, its slot fetched as it is known; then the
    // lookups, whose memory is on its way by then.
    uint32_t keys[kReadSize / 4 + 1];
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = raw[i];
      if (!layout.isHint(b)) continue;
      h[count++] = b;
      if (count < 4) continue;
      count = 0;
      uint32_t key = table.GroupKey(h);
      if (key == 0) return -1;
      table.Prefetch(key);
      keys[k++] = key;
    }
    for (size_t j = 0; j < k; ++j) {
      int v = table.Lookup(keys[j]);
      if (v < 0) return -1;
      out[m++] = static_cast<uint8_t>(v);
    }
  }
  held = h;
  held_count = count;
  return m;
}

}  // namespace

LaggedFibonacci NewConnRand() {
  uint8_t b[8];
  uint64_t seed = 0;
  if (RAND_bytes(b, sizeof b) == 1) {
    for (uint8_t x : b) seed = seed << 8 | x;
  } else {
    seed = std::random_device{}();
    seed = seed << 32 | std::random_device{}();
  }
  return LaggedFibonacci(static_cast<int64_t>(seed));
}

float DrawPaddingRate(LaggedFibonacci& rng, int padding_min, int padding_max) {
  float r = static_cast<float>(rng.Float64());
  return static_cast<float>(padding_min) / 100.0f +
         r * static_cast<float>(padding_max - padding_min) / 100.0f;
}

Conn::Conn(net::ConnPtr c, TablePtr t, int padding_min, int padding_max)
    : WrapperConn(std::move(c)),
      table(std::move(t)),
      rawBuf(kReadSize),
      rng(NewConnRand()),
      paddingRate(DrawPaddingRate(rng, padding_min, padding_max)) {}

std::shared_ptr<Conn> NewConn(net::ConnPtr c, TablePtr table, int padding_min, int padding_max) {
  return std::make_shared<Conn>(std::move(c), std::move(table), padding_min, padding_max);
}

asio::awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return 0;
  while (pendingData.empty()) {
    auto n = co_await inner_->Read(rawBuf);
    if (!n) co_return Unexpected(n.error());
    // Every four hints make one byte.
    std::span<uint8_t> out = pendingData.Reset((hint_count + *n) / 4);
    ptrdiff_t m = DecodeHints(rawBuf.data(), *n, out.data(), *table, hintBuf, hint_count);
    if (m < 0) {
      pendingData.clear();
      co_return Unexpected(ErrMapMiss);
    }
    pendingData.Reset(static_cast<size_t>(m));
  }
  co_return pendingData.Deliver(buf);
}

PackedConn::PackedConn(net::ConnPtr c, TablePtr t, int padding_min, int padding_max)
    : WrapperConn(std::move(c)),
      table(std::move(t)),
      rawBuf(kReadSize),
      rng(NewConnRand()),
      paddingRate(DrawPaddingRate(rng, padding_min, padding_max)),
      padMarker(table->layout.padMarker),
      pad(paddingRate) {
  writeBuf.reserve(4096);
  for (uint8_t p : table->PaddingPool) {
    if (p != padMarker) padPool.push_back(p);
  }
}

std::shared_ptr<PackedConn> NewPackedConn(net::ConnPtr c, TablePtr table, int padding_min,
                                          int padding_max) {
  return std::make_shared<PackedConn>(std::move(c), std::move(table), padding_min, padding_max);
}

void PackedConn::maybeAddPadding(std::vector<uint8_t>& out) {
  if (padPool.empty()) return;
  if (pad.Next(rng)) out.push_back(padPool[PickBelow(rng, static_cast<uint32_t>(padPool.size()))]);
}

namespace {

// The packed form of `in` into `o` (room for 3 bytes each and 32 more):
// each 6-bit group after a padding decision, a partial last group padded
// with zero bits and followed by the marker, one more padding decision.
// Apart from the coroutine, with `o` known not to alias the state.
size_t EncodePacked(std::span<const uint8_t> in, uint8_t* __restrict o, const byteLayout& layout,
                    LaggedFibonacci& rng, PadDecider& pad, const std::vector<uint8_t>& padPool,
                    uint8_t padMarker, uint64_t& bitBufRef, int& bitCountRef) {
  uint8_t* const start = o;
  const uint32_t padLen = static_cast<uint32_t>(padPool.size());
  const uint8_t* pool = padPool.data();
  auto padding = [&] {
    if (padLen > 0 && pad.Next(rng)) *o++ = pool[PickBelow(rng, padLen)];
  };
  auto put = [&](uint8_t group) {
    padding();
    *o++ = layout.encodeGroup(group);
  };
  const size_t n = in.size();
  size_t i = 0;
  for (; n - i >= 3; i += 3) {
    const uint8_t a = in[i], b = in[i + 1], c = in[i + 2];
    put(a >> 2);
    put(static_cast<uint8_t>((a & 3) << 4 | b >> 4));
    put(static_cast<uint8_t>((b & 0x0F) << 2 | c >> 6));
    put(c & 0x3F);
  }
  uint64_t bitBuf = bitBufRef;
  int bitCount = bitCountRef;
  for (; i < n; ++i) {
    bitBuf = bitBuf << 8 | in[i];
    bitCount += 8;
    while (bitCount >= 6) {
      bitCount -= 6;
      uint8_t g = static_cast<uint8_t>((bitBuf >> bitCount) & 0x3F);
      bitBuf &= (uint64_t{1} << bitCount) - 1;
      put(g);
    }
  }
  if (bitCount > 0) {
    put(static_cast<uint8_t>((bitBuf << (6 - bitCount)) & 0x3F));
    bitBuf = 0;
    bitCount = 0;
    *o++ = padMarker;
  }
  bitBufRef = bitBuf;
  bitCountRef = bitCount;
  padding();
  return static_cast<size_t>(o - start);
}

// The bytes the packed groups in `raw` carry into `out`; the bits of a
// partial byte stay in `bits`/`count`. -1 for a hint byte no group has.
ptrdiff_t DecodePacked(const uint8_t* __restrict raw, size_t n, uint8_t* __restrict out,
                       const byteLayout& layout, uint8_t padMarker, uint64_t& bitsRef, int& countRef) {
  uint64_t bits = bitsRef;
  int count = countRef;
  ptrdiff_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = raw[i];
    if (layout.isHint(b)) {
      uint8_t g = 0;
      if (!layout.decodeGroup(b, g)) return -1;
      bits = bits << 6 | g;
      count += 6;
      if (count >= 8) {
        count -= 8;
        out[m++] = static_cast<uint8_t>(bits >> count);
        bits &= (uint64_t{1} << count) - 1;
      }
    } else if (b == padMarker) {
      // The zero fill of a write's partial last group.
      bits = 0;
      count = 0;
    }
  }
  bitsRef = bits;
  countRef = count;
  return m;
}

}  // namespace

asio::awaitable<Result<size_t>> PackedConn::Write(std::span<const uint8_t> in) {
  if (in.empty()) co_return 0;
  const size_t n = in.size();
  // Worst case: 4 groups and 4 padding bytes per 3 bytes, the tail's
  // groups, its marker and the last padding byte.
  writeBuf.resize(n * 3 + 32);
  writeBuf.resize(EncodePacked(in, writeBuf.data(), table->layout, rng, pad, padPool, padMarker, bitBuf,
                               bitCount));
  auto w = co_await inner_->Write(writeBuf);
  if (!w) co_return Unexpected(w.error());
  co_return n;
}

asio::awaitable<Result<void>> PackedConn::Flush() {
  writeBuf.clear();
  maybeAddPadding(writeBuf);
  if (writeBuf.empty()) co_return Result<void>{};
  auto w = co_await inner_->Write(writeBuf);
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

asio::awaitable<Result<size_t>> PackedConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return 0;
  while (pendingData.empty()) {
    auto n = co_await inner_->Read(rawBuf);
    if (!n) {
      if (n.error().Is(ErrEOF)) {
        readBitBuf = 0;
        readBits = 0;
      }
      co_return Unexpected(n.error());
    }
    // At most one byte for each group, and one of bits held.
    std::span<uint8_t> out = pendingData.Reset(*n + 1);
    ptrdiff_t m = DecodePacked(rawBuf.data(), *n, out.data(), table->layout, padMarker, readBitBuf, readBits);
    if (m < 0) {
      pendingData.clear();
      co_return Unexpected(ErrMapMiss);
    }
    pendingData.Reset(static_cast<size_t>(m));
  }
  co_return pendingData.Deliver(buf);
}

}  // namespace quarl::sudoku::obfs
