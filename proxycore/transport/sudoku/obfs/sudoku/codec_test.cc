#include "proxycore/transport/sudoku/obfs/sudoku/codec.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarl::sudoku::obfs {
namespace {

using Bytes = std::vector<uint8_t>;

struct Layout {
  const char* mode;
  const char* pattern;
};
constexpr Layout kLayouts[] = {{"prefer_ascii", ""}, {"prefer_entropy", ""}, {"prefer_entropy", "vxpvxvpv"}};

const Table& TableFor(const Layout& l) {
  static std::map<std::string, TablePtr> cache;
  auto& t = cache[std::string(l.mode) + "/" + l.pattern];
  if (!t) t = *NewTableWithCustom("codec test key", l.mode, l.pattern);
  return *t;
}

// The portable paths for the life of the object.
struct Portable {
  explicit Portable(bool on) { CodecForcePortable(on); }
  ~Portable() { CodecForcePortable(false); }
};

Bytes Encode(const Table& t, const Bytes& in, bool pure, uint64_t seed, float rate, bool portable) {
  Portable p(portable);
  Bytes pool = t.PaddingPool;
  if (!pure) std::erase(pool, t.layout.padMarker);
  PadState pad(ConnRand(seed), rate, pool);
  Bytes out(pure ? PureRoom(in.size()) : PackedRoom(in.size()));
  out.resize(pure ? EncodePure(t, in, out.data(), pad) : EncodePacked(t, in, out.data(), pad));
  return out;
}

// `wire` decoded in reads of random sizes; empty with `*miss` set on a map miss.
Bytes Decode(const Table& t, const Bytes& wire, bool pure, std::mt19937& rng, bool portable, bool* miss = nullptr) {
  Portable p(portable);
  Bytes out(wire.size() + 1);
  size_t m = 0;
  PureDecodeState ps;
  PackedDecodeState ks;
  for (size_t i = 0; i < wire.size();) {
    size_t n = std::min<size_t>(wire.size() - i, rng() % 3 == 0 ? rng() % 9 : rng() % 20000);
    ptrdiff_t got = pure ? DecodePure(t, wire.data() + i, n, out.data() + m, ps)
                         : DecodePacked(t, wire.data() + i, n, out.data() + m, ks);
    if (got < 0) {
      if (miss) *miss = true;
      return {};
    }
    m += static_cast<size_t>(got);
    i += n;
  }
  out.resize(m);
  return out;
}

// Both paths give the same wire bytes from the same draws, and read any
// wire back the same, split anywhere and with padding anywhere.
TEST(SudokuCodec, VectorAndPortablePathsAgree) {
  std::mt19937 rng(5);
  for (const Layout& l : kLayouts) {
    const Table& t = TableFor(l);
    ASSERT_TRUE(t.prepared().affine) << l.mode << l.pattern;
    for (bool pure : {true, false}) {
      for (size_t n : {1, 2, 3, 7, 8, 9, 31, 33, 3071, 3072, 3073, 4095, 4096, 4097, 70001}) {
        SCOPED_TRACE(std::string(l.mode) + l.pattern + (pure ? " pure " : " packed ") + std::to_string(n));
        Bytes in(n);
        for (auto& b : in) b = static_cast<uint8_t>(rng());
        const uint64_t seed = rng();
        const float rate = n % 2 ? 0.25f : 0.6f;
        Bytes wire = Encode(t, in, pure, seed, rate, false);
        ASSERT_EQ(wire, Encode(t, in, pure, seed, rate, true));
        for (uint8_t b : wire) {
          ASSERT_TRUE(t.layout.isHint(b) || b == t.layout.padMarker ||
                      std::find(t.PaddingPool.begin(), t.PaddingPool.end(), b) != t.PaddingPool.end())
              << "not a hint, marker or padding byte: " << int(b);
        }
        EXPECT_EQ(Decode(t, wire, pure, rng, false), in);
        EXPECT_EQ(Decode(t, wire, pure, rng, true), in);
      }
    }
  }
}

// Every set of four hints decodes exactly when the table maps it, to the
// byte it maps it to: groups of all 64 hints taken four at a time (with
// repeats), eight copies so the vector path looks them up too.
TEST(SudokuCodec, DecoderMatchesTheDecodeMap) {
  std::mt19937 rng(9);
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(std::string(l.mode) + l.pattern);
    const Table& t = TableFor(l);
    size_t hits = 0;
    for (bool portable : {false, true}) {
      Portable p(portable);
      for (int a = 0; a < 64; ++a)
        for (int b = a; b < 64; ++b)
          for (int c = b; c < 64; ++c)
            for (int d = c; d < 64; ++d) {
              HintGroup h = {t.layout.encodeGroup(static_cast<uint8_t>(a)), t.layout.encodeGroup(static_cast<uint8_t>(b)),
                             t.layout.encodeGroup(static_cast<uint8_t>(c)), t.layout.encodeGroup(static_cast<uint8_t>(d))};
              auto it = t.DecodeMap.find(packHintsToKey(h));
              std::shuffle(h.begin(), h.end(), rng);
              uint8_t raw[32], out[8];
              for (int k = 0; k < 8; ++k) std::copy(h.begin(), h.end(), raw + 4 * k);
              PureDecodeState st;
              ptrdiff_t got = DecodePure(t, raw, sizeof raw, out, st);
              if (it == t.DecodeMap.end()) {
                ASSERT_EQ(got, -1) << a << " " << b << " " << c << " " << d;
                continue;
              }
              ++hits;
              ASSERT_EQ(got, 8);
              ASSERT_EQ(std::count(out, out + 8, it->second), 8);
            }
    }
    EXPECT_EQ(hits, 2 * t.DecodeMap.size());
  }
}

// The share of insertion points that get padding is the rate, and the
// counts between padding bytes are geometric, tiny rates included (whose
// counts run past the prepared thresholds).
TEST(SudokuCodec, PaddingFollowsTheRate) {
  for (double p : {0.0, 1e-4, 0.05, 0.2, 0.5, 0.999, 1.0}) {
    SCOPED_TRACE(p);
    PadGaps gaps(static_cast<float>(p));
    EXPECT_EQ(gaps.Never(), p == 0.0);
    if (p == 0.0) continue;
    ConnRand rng(static_cast<uint64_t>(p * 1e6) + 1);
    const int draws = 400000;
    double sum = 0;
    int zeros = 0;
    for (int i = 0; i < draws; ++i) {
      uint64_t g = gaps.Next(static_cast<uint32_t>(rng.Next()), rng);
      sum += static_cast<double>(g);
      zeros += g == 0;
    }
    const double pf = static_cast<double>(static_cast<float>(p));
    const double mean = (1 - pf) / pf, sd = std::sqrt(1 - pf) / pf / std::sqrt(draws);
    EXPECT_NEAR(sum / draws, mean, 5 * sd + 1e-9);
    EXPECT_NEAR(static_cast<double>(zeros) / draws, pf, 5 * std::sqrt(pf * (1 - pf) / draws) + 1e-9);
  }

  // Through the writers: the pure one has 5 points per byte and one more,
  // the packed one a point per group and one more (n = 3k + 1 bytes: two
  // groups for the last byte, then the marker).
  const Table& t = TableFor(kLayouts[1]);
  for (bool pure : {true, false}) {
    for (float rate : {0.0f, 0.1f, 0.3f, 1.0f}) {
      SCOPED_TRACE(std::string(pure ? "pure " : "packed ") + std::to_string(rate));
      const size_t n = 100000;
      Bytes wire = Encode(t, Bytes(n, 0x5A), pure, 77, rate, false);
      size_t pads = 0, markers = 0;
      for (uint8_t b : wire) {
        const bool marker = !pure && b == t.layout.padMarker;
        markers += marker;
        pads += !t.layout.isHint(b) && !marker;
      }
      const size_t groups = pure ? 4 * n : (n - 1) / 3 * 4 + 2;
      EXPECT_EQ(wire.size() - pads - markers, groups);
      EXPECT_EQ(markers, pure ? 0u : 1u);
      const double points = (pure ? 5.0 * n : static_cast<double>(groups)) + 1, r = rate;
      EXPECT_NEAR(static_cast<double>(pads), r * points, 5 * std::sqrt(points * r * (1 - r)) + 0.5);
    }
  }
}

// Group and order are drawn uniformly and apart: each (group, order) pair
// of a byte with 12 groups about equally often, each group of a byte with
// 128 about equally often.
TEST(SudokuCodec, GroupAndOrderChoicesAreUniform) {
  const Table& t = TableFor(kLayouts[0]);
  for (size_t count : {12u, 128u}) {
    SCOPED_TRACE(count);
    int b = 0;
    while (t.EncodeTable[b].size() != count) ++b;
    const auto& groups = t.EncodeTable[b];
    const size_t cells = count == 12 ? 12 * 24 : 128;
    const size_t per = 400;
    Bytes wire = Encode(t, Bytes(cells * per, static_cast<uint8_t>(b)), true, 3, 0.0f, false);
    ASSERT_EQ(wire.size(), 4 * cells * per);
    std::vector<size_t> seen(cells);
    for (size_t i = 0; i < wire.size(); i += 4) {
      HintGroup h = {wire[i], wire[i + 1], wire[i + 2], wire[i + 3]};
      HintGroup s = h;
      std::sort(s.begin(), s.end());
      size_t g = 0;
      while (g < count && [&] {
        HintGroup x = groups[g];
        std::sort(x.begin(), x.end());
        return x != s;
      }()) {
        ++g;
      }
      ASSERT_LT(g, count);
      size_t order = 0;
      if (count == 12) {
        // The order's index among the permutations, in lexicographic order.
        std::array<int, 4> idx;
        for (int k = 0; k < 4; ++k) idx[k] = static_cast<int>(std::find(groups[g].begin(), groups[g].end(), h[k]) - groups[g].begin());
        std::array<int, 4> perm = {0, 1, 2, 3};
        while (perm != idx) {
          std::next_permutation(perm.begin(), perm.end());
          ++order;
        }
      }
      ++seen[count == 12 ? g * 24 + order : g];
    }
    // 5 standard deviations either side.
    const double sd = std::sqrt(static_cast<double>(per));
    for (size_t c = 0; c < cells; ++c) {
      EXPECT_NEAR(static_cast<double>(seen[c]), static_cast<double>(per), 5 * sd) << c;
    }
  }
}

}  // namespace
}  // namespace quarl::sudoku::obfs
