#include "proxycore/transport/sudoku/obfs/sudoku/table.h"

#include <openssl/sha.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxycore/log/testing.h"
#include "proxycore/transport/sudoku/tables.h"

namespace quarl::sudoku::obfs {
namespace {

std::string Digits(const Grid& g) {
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i && i % 4 == 0) s += ' ';
    s += static_cast<char>('0' + g[i]);
  }
  return s;
}

TEST(SudokuGrids, AllGridsInLexicographicOrder) {
  const auto& grids = GenerateAllGrids();
  ASSERT_EQ(grids.size(), 288u);
  EXPECT_EQ(Digits(grids[0]), "1234 3412 2143 4321");
  EXPECT_EQ(Digits(grids[1]), "1234 3412 2341 4123");
  EXPECT_EQ(Digits(grids.back()), "4321 2143 3412 1234");
  EXPECT_TRUE(std::is_sorted(grids.begin(), grids.end()));
  EXPECT_EQ(std::adjacent_find(grids.begin(), grids.end()), grids.end());
}

TEST(SudokuGenerator, ReproducesTheReferenceDraws) {
  LaggedFibonacci r(1);
  EXPECT_EQ(r.Int63(), 5577006791947779410LL);
  EXPECT_EQ(r.Int63(), 8674665223082153551LL);
  EXPECT_EQ(r.Int63(), 6129484611666145821LL);

  LaggedFibonacci s(1);
  std::vector<int> v(288);
  std::iota(v.begin(), v.end(), 0);
  std::vector<std::pair<int, int>> swaps;
  s.Shuffle(288, [&](int i, int j) {
    swaps.emplace_back(i, j);
    std::swap(v[i], v[j]);
  });
  EXPECT_EQ(swaps[0], std::make_pair(287, 174));
  EXPECT_EQ(swaps[1], std::make_pair(286, 269));
  EXPECT_EQ(std::vector<int>(v.begin(), v.begin() + 4), (std::vector<int>{127, 152, 153, 30}));
  EXPECT_EQ(std::vector<int>(v.end() - 4, v.end()), (std::vector<int>{124, 190, 269, 174}));
}

TEST(SudokuLayouts, ModesAndPatterns) {
  struct Case {
    std::string mode, pattern;
    std::string name_or_error;
  };
  const Case cases[] = {
      {"ascii", "", "ascii"},
      {"ASCII", "", "ascii"},
      {"prefer_ascii", "xxppvvvv", "ascii"},
      {"entropy", "", "entropy"},
      {"prefer_entropy", "  ", "entropy"},
      {"", "", "entropy"},
      {"prefer_entropy", " x x p p v v v v ", "custom(xxppvvvv)"},
      {"", "VVPPVVXX", "custom(vvppvvxx)"},
      {"fast", "", "invalid ascii mode: fast"},
      {" ascii", "", "invalid ascii mode:  ascii"},
      {"entropy", "xxppvvv", "custom table must have 8 symbols, got 7"},
      {"entropy", "xxppvvvy", "invalid char 'y' in custom table"},
      {"entropy", "xxpp.vvv", "invalid char '.' in custom table"},
      {"entropy", "xxxpvvvv", "custom table must contain exactly 2 x, 2 p, 4 v"},
  };
  for (const auto& c : cases) {
    auto l = resolveLayout(c.mode, c.pattern);
    std::string got = l ? l->name : l.error().Message();
    EXPECT_EQ(got, c.name_or_error) << "mode '" << c.mode << "' pattern '" << c.pattern << "'";
  }
}

// Every layout: hints and padding are disjoint, each group has its own hint
// byte and decodes back, the marker is padding and not a hint.
TEST(SudokuLayouts, HintsRoundTripAndPaddingIsNeverAHint) {
  std::vector<byteLayout> layouts = {newASCIILayout(), newEntropyLayout(),
                                     *newCustomLayout("xxppvvvv"), *newCustomLayout("vpxvvxpv")};
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    std::vector<bool> seen(256);
    for (int g = 0; g < 64; ++g) {
      uint8_t b = l.encodeGroup(static_cast<uint8_t>(g));
      EXPECT_EQ(b, l.encodeHint(static_cast<uint8_t>(g >> 4), static_cast<uint8_t>(g & 15)));
      EXPECT_TRUE(l.isHint(b));
      EXPECT_FALSE(seen[b]) << int(b);
      seen[b] = true;
      uint8_t back = 0xFF;
      EXPECT_TRUE(l.decodeGroup(b, back));
      EXPECT_EQ(back, g);
    }
    for (uint8_t p : l.paddingPool) EXPECT_FALSE(l.isHint(p)) << int(p);
    EXPECT_FALSE(l.isHint(l.padMarker));
    EXPECT_NE(std::find(l.paddingPool.begin(), l.paddingPool.end(), l.padMarker), l.paddingPool.end());
  }
}

TEST(SudokuLayouts, FixedBytes) {
  auto ascii = newASCIILayout();
  EXPECT_EQ(ascii.encodeHint(3, 15), 0x0A);
  EXPECT_EQ(ascii.encodeHint(0, 0), 0x40);
  EXPECT_EQ(ascii.encodeHint(2, 5), 0x65);
  uint8_t g = 0;
  ASSERT_TRUE(ascii.decodeGroup(0x0A, g));
  EXPECT_EQ(g, 0x3F);
  EXPECT_FALSE(ascii.decodeGroup(0x3F, g));
  EXPECT_EQ(ascii.padMarker, 0x3F);
  EXPECT_EQ(ascii.paddingPool.size(), 32u);
  EXPECT_EQ(ascii.paddingPool.front(), 0x20);

  auto entropy = newEntropyLayout();
  EXPECT_EQ(entropy.encodeHint(3, 15), 0x6F);
  EXPECT_EQ(entropy.encodeHint(1, 2), 0x22);
  EXPECT_EQ(entropy.padMarker, 0x80);
  EXPECT_EQ(entropy.paddingPool,
            (std::vector<uint8_t>{0x80, 0x10, 0x81, 0x11, 0x82, 0x12, 0x83, 0x13, 0x84, 0x14, 0x85,
                                  0x15, 0x86, 0x16, 0x87, 0x17}));
  int hints = 0;
  for (int b = 0; b < 256; ++b) hints += entropy.isHint(static_cast<uint8_t>(b));
  EXPECT_EQ(hints, 64);

  auto custom = *newCustomLayout("xxppvvvv");
  EXPECT_EQ(custom.hintMask, 0xC0);
  EXPECT_EQ(custom.hintValue, 0xC0);
  EXPECT_EQ(custom.padMarker, 0x4F);
  EXPECT_EQ(custom.paddingPool.size(), 44u);
  EXPECT_TRUE(std::is_sorted(custom.paddingPool.begin(), custom.paddingPool.end()));
  EXPECT_EQ(custom.encodeHint(0, 0), 0xC0);
  EXPECT_EQ(custom.encodeHint(3, 15), 0xFF);
  EXPECT_EQ(custom.encodeHint(2, 1), 0xE1);
  EXPECT_EQ((*newCustomLayout("pvvvvpxx")).paddingPool.size(), 44u);
}

TEST(SudokuTables, KeyOrderIndependent) {
  HintGroup h = {0x41, 0x7E, 0x0A, 0x52};
  uint32_t want = 0x0A41527E;
  std::sort(h.begin(), h.end());
  int orders = 0;
  do {
    EXPECT_EQ(packHintsToKey(h), want);
    ++orders;
  } while (std::next_permutation(h.begin(), h.end()));
  EXPECT_EQ(orders, 24);
}

TEST(SudokuTables, EveryByteHasGroupsThatDecodeToIt) {
  for (auto [mode, pattern] : {std::pair{"prefer_ascii", ""}, std::pair{"prefer_entropy", ""},
                               std::pair{"prefer_entropy", "xpxvvpvv"}}) {
    SCOPED_TRACE(mode + std::string(" ") + pattern);
    auto t = NewTableWithCustom("sudoku key", mode, pattern);
    ASSERT_TRUE(t) << t.error().Message();
    size_t groups = 0;
    std::vector<int> sizes(129);
    for (int b = 0; b < 256; ++b) {
      const auto& list = (*t)->EncodeTable[b];
      ASSERT_TRUE(list.size() == 12 || list.size() == 128) << b << ": " << list.size();
      ++sizes[list.size()];
      for (const auto& g : list) {
        for (uint8_t x : g) EXPECT_TRUE((*t)->layout.isHint(x));
        auto it = (*t)->DecodeMap.find(packHintsToKey(g));
        ASSERT_NE(it, (*t)->DecodeMap.end());
        EXPECT_EQ(it->second, b);
        EXPECT_EQ((*t)->Decode(packHintsToKey(g)), b);
      }
      groups += list.size();
    }
    EXPECT_EQ((*t)->DecodeMap.size(), groups);
    for (uint32_t miss : {0x41414141u, 0x00010203u, 0x7E7E7E7Eu, 0xFFFFFFFFu}) {
      EXPECT_EQ((*t)->Decode(miss), (*t)->DecodeMap.contains(miss) ? (*t)->DecodeMap.at(miss) : -1);
    }
    EXPECT_EQ((*t)->PaddingPool, (*t)->layout.paddingPool);
  }
}

// Byte b is carried by grid b of the grid list shuffled by the key: every
// group of b names cells and digits of exactly that grid, in ascending cell
// order, for any layout.
TEST(SudokuTables, KeyDerivedOrder) {
  const auto& all = GenerateAllGrids();
  auto shuffled_for = [&](const std::string& key) {
    uint8_t d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(key.data()), key.size(), d);
    uint64_t seed = 0;
    for (int i = 0; i < 8; ++i) seed = seed << 8 | d[i];
    std::vector<int> perm(288);
    std::iota(perm.begin(), perm.end(), 0);
    LaggedFibonacci r(static_cast<int64_t>(seed));
    r.Shuffle(288, [&](int i, int j) { std::swap(perm[i], perm[j]); });
    return perm;
  };
  for (auto [key, mode] : {std::pair{"k1", "prefer_entropy"}, std::pair{"k1", "prefer_ascii"},
                           std::pair{"another key", "prefer_entropy"}}) {
    SCOPED_TRACE(std::string(key) + " " + mode);
    auto t = *NewTableWithCustom(key, mode, "");
    auto perm = shuffled_for(key);
    for (int b = 0; b < 256; ++b) {
      const Grid& g = all[perm[b]];
      for (const auto& group : t->EncodeTable[b]) {
        int last = -1;
        for (uint8_t x : group) {
          uint8_t vp = 0;
          ASSERT_TRUE(t->layout.decodeGroup(x, vp));
          int pos = vp & 15;
          EXPECT_GT(pos, last);
          last = pos;
          EXPECT_EQ(g[pos], (vp >> 4) + 1) << "byte " << b;
        }
      }
    }
  }
  auto a = *NewTableWithCustom("k1", "prefer_entropy", "");
  auto a2 = *NewTableWithCustom("k1", "prefer_entropy", "");
  auto b = *NewTableWithCustom("k2", "prefer_entropy", "");
  EXPECT_EQ(a->EncodeTable, a2->EncodeTable);
  EXPECT_EQ(a->DecodeMap, a2->DecodeMap);
  EXPECT_NE(a->EncodeTable, b->EncodeTable);
}

TEST(SudokuTables, PatternListAndCoreLog) {
  auto sub = *log::Subscribe();
  auto one = NewTablesWithCustomPatterns("k", "prefer_ascii", " xxppvvvv ", {});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]->layout.name, "ascii");
  auto events = log::testing::Drain(sub);
  log::UnSubscribe(sub);
  bool found = false;
  for (const auto& e : events) {
    found |= e.payload.starts_with("[Sudoku] Tables initialized (prefer_ascii, custom=true) in ");
  }
  EXPECT_TRUE(found);

  auto many = NewTablesWithCustomPatterns("k", "prefer_entropy", "xxppvvvv", {"vvvvppxx", "pxpxvvvv"});
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ((*many)[0]->layout.name, "custom(vvvvppxx)");
  EXPECT_EQ((*many)[1]->layout.name, "custom(pxpxvvvv)");
  auto none = NewTablesWithCustomPatterns("k", "prefer_entropy", "  ", {});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[0]->layout.name, "entropy");
  auto bad = NewTablesWithCustomPatterns("k", "prefer_entropy", "", {"xxppvvvv", "xxpp"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "custom table must have 8 symbols, got 4");
}

}  // namespace
}  // namespace quarl::sudoku::obfs
