#include "proxycore/transport/sudoku/obfs/sudoku/table.h"

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "proxycore/transport/sudoku/obfs/sudoku/text.h"

namespace quarl::sudoku::obfs {

namespace {

constexpr int64_t kInt32Max = 2147483647;

const int64_t kCooked[607] = {
#include "proxycore/transport/sudoku/obfs/sudoku/cooked.inc"
};

// x = 48271 * x mod (2^31 - 1), without overflow.
int32_t SeedStep(int32_t x) {
  int32_t hi = x / 44488;
  int32_t lo = x % 44488;
  x = 48271 * lo - 3399 * hi;
  if (x < 0) x += static_cast<int32_t>(kInt32Max);
  return x;
}

bool Allowed(const Grid& g, int cell, uint8_t d) {
  int row = cell / 4, col = cell % 4;
  for (int i = 0; i < 4; ++i) {
    if (g[row * 4 + i] == d || g[i * 4 + col] == d) return false;
  }
  int br = row / 2 * 2, bc = col / 2 * 2;
  for (int r = br; r < br + 2; ++r) {
    for (int c = bc; c < bc + 2; ++c) {
      if (g[r * 4 + c] == d) return false;
    }
  }
  return true;
}

void Fill(Grid& g, int cell, std::vector<Grid>& out) {
  if (cell == 16) {
    out.push_back(g);
    return;
  }
  for (uint8_t d = 1; d <= 4; ++d) {
    if (!Allowed(g, cell, d)) continue;
    g[cell] = d;
    Fill(g, cell + 1, out);
    g[cell] = 0;
  }
}

void FinishLayout(byteLayout& l) {
  l.byte_to_group.fill(-1);
  for (int b = 0; b < 256; ++b) l.is_hint[b] = (b & l.hintMask) == l.hintValue;
}

}  // namespace

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  switch (c) {
    case '\n': return "'\\n'";
    case '\t': return "'\\t'";
    case '\r': return "'\\r'";
    default: return fmt::format("'\\x{:02x}'", c);
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out.push_back('"');
  return out;
}

std::string_view TrimWhiteSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string FormatElapsed(std::chrono::nanoseconds d) {
  double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:g}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:g}ms", ns / 1e6);
  return fmt::format("{:g}s", ns / 1e9);
}

const std::vector<Grid>& GenerateAllGrids() {
  static const std::vector<Grid> grids = [] {
    std::vector<Grid> out;
    Grid g{};
    Fill(g, 0, out);
    return out;
  }();
  return grids;
}

byteLayout newASCIILayout() {
  byteLayout l;
  l.name = "ascii";
  l.hintMask = 0x40;
  l.hintValue = 0x40;
  l.padMarker = 0x3F;
  for (int b = 0x20; b <= 0x3F; ++b) l.paddingPool.push_back(static_cast<uint8_t>(b));
  FinishLayout(l);
  // 0x7F (DEL) would stand out in printable traffic: it travels as a newline.
  for (int g = 0; g < 64; ++g) l.group_to_byte[g] = g == 0x3F ? 0x0A : static_cast<uint8_t>(0x40 | g);
  for (int b = 0; b < 256; ++b) {
    if (b & 0x40) l.byte_to_group[b] = static_cast<int16_t>(b & 0x3F);
  }
  l.byte_to_group[0x0A] = 0x3F;
  l.is_hint[0x0A] = true;
  return l;
}

byteLayout newEntropyLayout() {
  byteLayout l;
  l.name = "entropy";
  l.hintMask = 0x90;
  l.hintValue = 0x00;
  l.padMarker = 0x80;
  for (int i = 0; i < 8; ++i) {
    l.paddingPool.push_back(static_cast<uint8_t>(0x80 + i));
    l.paddingPool.push_back(static_cast<uint8_t>(0x10 + i));
  }
  FinishLayout(l);
  for (int g = 0; g < 64; ++g) l.group_to_byte[g] = static_cast<uint8_t>((g & 0x0F) | ((g & 0x30) * 2));
  for (int b = 0; b < 256; ++b) {
    if ((b & 0x90) == 0) l.byte_to_group[b] = static_cast<int16_t>((b & 0x0F) | ((b >> 1) & 0x30));
  }
  return l;
}

Result<byteLayout> newCustomLayout(std::string_view pattern) {
  std::string norm;
  for (char c : TrimWhiteSpace(pattern)) {
    if (c != ' ') norm.push_back(c);
  }
  norm = ToLowerASCII(norm);
  if (norm.size() != 8) {
    return Unexpected(Error(fmt::format("custom table must have 8 symbols, got {}", norm.size())));
  }
  std::vector<uint8_t> xbits, pbits, vbits;
  for (size_t i = 0; i < 8; ++i) {
    uint8_t bit = static_cast<uint8_t>(1u << (7 - i));
    switch (norm[i]) {
      case 'x': xbits.push_back(bit); break;
      case 'p': pbits.push_back(bit); break;
      case 'v': vbits.push_back(bit); break;
      default:
        return Unexpected(Error(fmt::format("invalid char {} in custom table",
                                            QuoteChar(static_cast<unsigned char>(norm[i])))));
    }
  }
  if (xbits.size() != 2 || pbits.size() != 2 || vbits.size() != 4) {
    return Unexpected(Error("custom table must contain exactly 2 x, 2 p, 4 v"));
  }
  uint8_t X = xbits[0] | xbits[1];
  // The value goes into the p bits and the position into the v bits.
  auto bits = [&](uint8_t base, int value, int position) {
    uint8_t b = base;
    if (value & 2) b |= pbits[0];
    if (value & 1) b |= pbits[1];
    for (int k = 0; k < 4; ++k) {
      if (position & (1 << (3 - k))) b |= vbits[k];
    }
    return b;
  };

  byteLayout l;
  l.name = "custom(" + norm + ")";
  l.hintMask = X;
  l.hintValue = X;
  for (uint8_t x : xbits) {
    uint8_t base = X & static_cast<uint8_t>(~x);
    for (int g = 0; g < 4; ++g) {
      for (int h = 0; h < 16; ++h) {
        uint8_t cand = bits(base, g, h);
        if (__builtin_popcount(cand) >= 5 &&
            std::find(l.paddingPool.begin(), l.paddingPool.end(), cand) == l.paddingPool.end()) {
          l.paddingPool.push_back(cand);
        }
      }
    }
  }
  std::sort(l.paddingPool.begin(), l.paddingPool.end());
  l.padMarker = l.paddingPool.front();
  FinishLayout(l);
  for (int g = 0; g < 64; ++g) {
    uint8_t b = bits(X, g >> 4, g & 0x0F);
    l.group_to_byte[g] = b;
    l.byte_to_group[b] = static_cast<int16_t>(g);
  }
  return l;
}

Result<byteLayout> resolveLayout(std::string_view mode, std::string_view custom_pattern) {
  std::string m = ToLowerASCII(mode);
  if (m == "ascii" || m == "prefer_ascii") return newASCIILayout();
  if (m == "entropy" || m == "prefer_entropy" || m.empty()) {
    if (!TrimWhiteSpace(custom_pattern).empty()) return newCustomLayout(custom_pattern);
    return newEntropyLayout();
  }
  return Unexpected(Error(fmt::format("invalid ascii mode: {}", mode)));
}


Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode,
                                    std::string_view custom_pattern) {
  auto start = std::chrono::steady_clock::now();
  auto layout = resolveLayout(mode, custom_pattern);
  if (!layout) return Unexpected(layout.error());

  auto t = std::make_shared<Table>();
  t->layout = std::move(*layout);
  t->PaddingPool = t->layout.paddingPool;

  const std::vector<Grid>& all = GenerateAllGrids();
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(key.data()), key.size(), digest);
  uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | digest[i];
  LaggedFibonacci rng(static_cast<int64_t>(seed));
  std::vector<Grid> shuffled = all;
  rng.Shuffle(static_cast<int>(shuffled.size()),
              [&](int i, int j) { std::swap(shuffled[i], shuffled[j]); });

  // For each 4-cell subset (lexicographic), how many of the 288 grids show
  // each digit combination there: a combination seen once identifies its
  // grid. Counting once per subset replaces matching every byte's grid
  // against all 288.
  std::vector<std::array<uint8_t, 4>> subsets;
  for (uint8_t a = 0; a < 16; ++a)
    for (uint8_t b = a + 1; b < 16; ++b)
      for (uint8_t c = b + 1; c < 16; ++c)
        for (uint8_t d = c + 1; d < 16; ++d) subsets.push_back({a, b, c, d});
  auto combo = [](const Grid& g, const std::array<uint8_t, 4>& s) {
    return ((g[s[0]] - 1) << 6) | ((g[s[1]] - 1) << 4) | ((g[s[2]] - 1) << 2) | (g[s[3]] - 1);
  };
  std::vector<std::array<uint16_t, 256>> counts(subsets.size());
  for (size_t s = 0; s < subsets.size(); ++s) {
    counts[s].fill(0);
    for (const Grid& g : all) ++counts[s][combo(g, subsets[s])];
  }

  for (int b = 0; b < 256; ++b) {
    const Grid& g = shuffled[b];
    for (size_t s = 0; s < subsets.size(); ++s) {
      if (counts[s][combo(g, subsets[s])] != 1) continue;
      HintGroup group;
      for (int k = 0; k < 4; ++k) {
        uint8_t p = subsets[s][k];
        group[k] = t->layout.encodeHint(static_cast<uint8_t>(g[p] - 1), p);
      }
      t->EncodeTable[b].push_back(group);
      t->DecodeMap[packHintsToKey(group)] = static_cast<uint8_t>(b);
    }
  }

  t->Prepare(shuffled);

  // The plain standard-error line of the table builder, apart from the core
  // log the caller writes.
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
  std::fprintf(stderr, "%s [Init] Sudoku Tables initialized (%s) in %s\n", stamp,
               t->layout.name.c_str(),
               FormatElapsed(std::chrono::steady_clock::now() - start).c_str());
  return TablePtr(std::move(t));
}

namespace {

// C(c, k + 1) for cells c in 0..15 and k in 0..3.
constexpr std::array<std::array<uint16_t, 16>, 4> kChoose = [] {
  std::array<std::array<uint16_t, 16>, 4> t{};
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 16; ++c) {
      uint32_t v = 1;
      for (int i = 0; i < k + 1; ++i) v = v * static_cast<uint32_t>(c - i) / static_cast<uint32_t>(i + 1);
      t[k][c] = static_cast<uint16_t>(c >= k + 1 ? v : 0);
    }
  }
  return t;
}();

// A 6-bit group (value in bits 5-4, cell in bits 3-0) in the pure reader's
// form, cell << 2 | value.
constexpr uint8_t PureForm(uint8_t g) { return static_cast<uint8_t>((g & 0x0F) << 2 | (g >> 4 & 3)); }

}  // namespace

uint32_t Table::DirectIndex(uint32_t w) {
  if (w & 0xC0C0C0C0u) return kDirectSize;
  uint32_t s[4] = {w & 0xFF, w >> 8 & 0xFF, w >> 16 & 0xFF, w >> 24};
  sort4(s);
  const uint32_t c0 = s[0] >> 2, c1 = s[1] >> 2, c2 = s[2] >> 2, c3 = s[3] >> 2;
  if (c0 == c1 || c1 == c2 || c2 == c3) return kDirectSize;
  const uint32_t rank = uint32_t{kChoose[0][c0]} + kChoose[1][c1] + kChoose[2][c2] + kChoose[3][c3];
  return rank << 8 | (s[0] & 3) | (s[1] & 3) << 2 | (s[2] & 3) << 4 | (s[3] & 3) << 6;
}

namespace {

// Digits of four hints as a pattern and the permutation that gives them
// back, and for each set of four cells and pattern the one grid showing it.
struct HintSets {
  static constexpr uint16_t kNoGrid = 288;
  static constexpr int kPatterns = 8;  // 7 of three or four labels; 7 for none
  // The 24 permutations of the digits in lexicographic order.
  std::array<std::array<uint8_t, 4>, 24> perms{};
  // By d0 | d1 << 2 | d2 << 4 | d3 << 6: pattern, permutation, and both
  // as pattern | permutation << 3.
  std::array<uint8_t, 256> pattern{}, perm{}, key{};
  // By rank << 3 | pattern: a grid's index in GenerateAllGrids, or kNoGrid,
  // times 24.
  std::vector<uint16_t> grid;
  // The same with the rows of no grid left out: `rows[rank_row[rank] |
  // pattern]`, every rank without a grid on row 0 (all kNoGrid). Two
  // fifths of the ranks show some grid, so the lookups stay in the L1
  // cache.
  std::vector<uint16_t> rank_row, rows;
};

const HintSets& SharedHintSets() {
  static const HintSets h = [] {
    HintSets s;
    std::array<uint8_t, 4> p = {0, 1, 2, 3};
    for (int i = 0; i < 24; ++i, std::next_permutation(p.begin(), p.end())) s.perms[i] = p;
    std::vector<uint32_t> patterns;  // as label bytes, in order of discovery
    for (int d = 0; d < 256; ++d) {
      int label[4] = {-1, -1, -1, -1}, next = 0;
      uint32_t pat = 0;
      for (int i = 0; i < 4; ++i) {
        const int digit = d >> (2 * i) & 3;
        if (label[digit] < 0) label[digit] = next++;
        pat |= static_cast<uint32_t>(label[digit]) << (8 * i);
      }
      if (next < 3) {
        s.pattern[d] = HintSets::kPatterns - 1;
        continue;
      }
      for (int& l : label) {
        if (l < 0) l = 3;
      }
      auto it = std::find(patterns.begin(), patterns.end(), pat);
      if (it == patterns.end()) it = patterns.insert(patterns.end(), pat);
      s.pattern[d] = static_cast<uint8_t>(it - patterns.begin());
      // The permutation taking label k back to its digit.
      std::array<uint8_t, 4> back{};
      for (int digit = 0; digit < 4; ++digit) back[label[digit]] = static_cast<uint8_t>(digit);
      s.perm[d] = static_cast<uint8_t>(std::find(s.perms.begin(), s.perms.end(), back) - s.perms.begin());
    }
    // Grids showing each pattern (as digits 0-3) on each set of cells.
    const std::vector<Grid>& all = GenerateAllGrids();
    s.grid.assign(1820 * HintSets::kPatterns, HintSets::kNoGrid);
    std::vector<uint16_t> count(1820 * HintSets::kPatterns, 0);
    for (uint32_t m = 0; m < (1u << 16); ++m) {
      if (__builtin_popcount(m) != 4) continue;
      uint32_t cells = 0;  // four 4-bit cells, ascending
      for (int c = 0, i = 0; c < 16; ++c) {
        if (m & (1u << c)) cells |= static_cast<uint32_t>(c) << (8 * i++);
      }
      uint32_t w = 0;
      for (int i = 0; i < 4; ++i) w |= (cells >> (8 * i) & 0xFF) << (8 * i + 2);
      const uint32_t rank = Table::DirectIndex(w) >> 8;
      for (size_t g = 0; g < all.size(); ++g) {
        uint32_t d = 0;
        for (int i = 0; i < 4; ++i) d |= static_cast<uint32_t>(all[g][cells >> (8 * i) & 0xFF] - 1) << (2 * i);
        // Only the grid whose digits are the pattern's labels.
        const uint8_t pat = s.pattern[d];
        if (pat == HintSets::kPatterns - 1 || s.perm[d] != 0) continue;
        const size_t at = rank * HintSets::kPatterns + pat;
        ++count[at];
        s.grid[at] = static_cast<uint16_t>(g);
      }
    }
    for (size_t i = 0; i < count.size(); ++i) {
      if (count[i] != 1) s.grid[i] = HintSets::kNoGrid;
      s.grid[i] = static_cast<uint16_t>(s.grid[i] * 24);
    }
    for (int d = 0; d < 256; ++d) s.key[d] = static_cast<uint8_t>(s.pattern[d] | s.perm[d] << 3);
    s.rank_row.assign(1820, 0);
    s.rows.assign(HintSets::kPatterns, static_cast<uint16_t>(HintSets::kNoGrid * 24));
    for (size_t r = 0; r < 1820; ++r) {
      const auto row = s.grid.begin() + static_cast<ptrdiff_t>(r * HintSets::kPatterns);
      if (std::all_of(row, row + HintSets::kPatterns, [](uint16_t g) { return g == HintSets::kNoGrid * 24; })) continue;
      s.rank_row[r] = static_cast<uint16_t>(s.rows.size());
      s.rows.insert(s.rows.end(), row, row + HintSets::kPatterns);
    }
    return s;
  }();
  return h;
}

}  // namespace

int Table::LookupDirect(uint32_t idx) const {
  if (idx >= kDirectSize) return -1;
  const uint32_t d = idx & 0xFF;
  const uint32_t k = prep.digit_key[d];
  const uint16_t v = prep.byte_of_grid[prep.set_grid[prep.rank_row[idx >> 8] | (k & 7)] + (k >> 3)];
  return v < 256 ? v : -1;
}

int Table::DecodeGroup(const HintGroup& h) const {
  uint32_t w = 0;
  for (int k = 0; k < 4; ++k) {
    const int16_t g = prep.pure_of_byte[h[k]];
    if (g < 0) return -1;
    w |= static_cast<uint32_t>(g) << (8 * k);
  }
  return LookupDirect(DirectIndex(w));
}

void Table::Prepare(const std::vector<Grid>& order) {
  prep = Prepared{};
  prep.groups_at.assign(256 * 128, 0);
  for (int b = 0; b < 256; ++b) {
    prep.meta[b] = static_cast<uint32_t>(prep.groups.size()) | static_cast<uint32_t>(EncodeTable[b].size()) << 16;
    if (EncodeTable[b].size() == 128) prep.has128[b / 32] |= 1u << (b % 32);
    for (const HintGroup& g : EncodeTable[b]) {
      const uint32_t w = uint32_t{g[0]} | uint32_t{g[1]} << 8 | uint32_t{g[2]} << 16 | uint32_t{g[3]} << 24;
      prep.groups_at[static_cast<size_t>(b) * 128 + (prep.groups.size() - (prep.meta[b] & 0xFFFF))] = w;
      prep.groups.push_back(w);
    }
  }

  for (int b = 0; b < 256; ++b) {
    const int16_t g = layout.byte_to_group[b];
    // A hint byte without a group reads as a form no index takes.
    prep.pure_of_byte[b] = !layout.is_hint[b] ? int16_t{-1} : g < 0 ? int16_t{0xFF} : PureForm(static_cast<uint8_t>(g));
  }
  // Each grid with its digits permuted, as a grid of the key's order.
  const std::vector<Grid>& all = GenerateAllGrids();
  const HintSets& h = SharedHintSets();
  static_assert(HintSets::kPatterns == 8);
  prep.set_grid = h.rows.data();
  prep.rank_row = h.rank_row.data();
  prep.digit_key = h.key.data();
  auto packed = [](const Grid& g) {
    uint32_t x = 0;
    for (int c = 0; c < 16; ++c) x |= static_cast<uint32_t>(g[c] - 1) << (2 * c);
    return x;
  };
  std::unordered_map<uint32_t, uint16_t> byte_of;
  for (size_t i = 0; i < 256; ++i) byte_of[packed(order[i])] = static_cast<uint16_t>(i);
  prep.byte_of_grid.assign((all.size() + 1) * 24, 256);
  for (size_t g = 0; g < all.size(); ++g) {
    for (int k = 0; k < 24; ++k) {
      Grid moved;
      for (int c = 0; c < 16; ++c) moved[c] = static_cast<uint8_t>(h.perms[k][all[g][c] - 1] + 1);
      auto it = byte_of.find(packed(moved));
      if (it != byte_of.end()) prep.byte_of_grid[g * 24 + k] = it->second;
    }
  }

  // The affine forms, from the hint byte `hintValue` (group g0) and the
  // change each further bit makes; kept only when they give every hint
  // byte's group and every group's byte.
  const uint8_t b0 = layout.hintValue;
  prep.newline = layout.name == "ascii";
  const int16_t g0 = layout.byte_to_group[b0];
  if (g0 < 0) return;
  uint8_t dbit[8] = {};
  for (int i = 0; i < 8; ++i) {
    if (layout.hintMask & (1 << i)) continue;
    dbit[i] = static_cast<uint8_t>(layout.byte_to_group[b0 ^ (1 << i)] ^ g0);
  }
  for (int n = 0; n < 16; ++n) {
    uint8_t lo = static_cast<uint8_t>(g0), hi = 0;
    for (int i = 0; i < 4; ++i) {
      if ((n ^ b0) & (1 << i)) lo ^= dbit[i];
      if ((n ^ (b0 >> 4)) & (1 << i)) hi ^= dbit[i + 4];
    }
    prep.dec_lo[n] = lo;
    prep.dec_hi[n] = hi;
  }
  bool ok = true;
  for (int b = 0; b < 256; ++b) {
    if (!layout.isHint(static_cast<uint8_t>(b)) || (prep.newline && b == 0x0A)) continue;
    ok &= (prep.dec_lo[b & 15] ^ prep.dec_hi[b >> 4]) == layout.byte_to_group[b];
  }
  // The pure form only moves the group's bits, so it is affine as well
  // (and group 0x3F, the newline's, stays 0x3F).
  for (int n = 0; n < 16; ++n) {
    prep.pure_lo[n] = PureForm(prep.dec_lo[n]);
    prep.pure_hi[n] = PureForm(prep.dec_hi[n]);
  }
  // The reverse: byte of group 0, and the change each group bit makes.
  const uint8_t e0 = layout.encodeGroup(0);
  for (int n = 0; n < 16; ++n) {
    uint8_t lo = e0, hi = 0;
    for (int i = 0; i < 4; ++i) {
      if (n & (1 << i)) lo ^= static_cast<uint8_t>(layout.encodeGroup(static_cast<uint8_t>(1 << i)) ^ e0);
      if (i < 2 && (n & (1 << i))) hi ^= static_cast<uint8_t>(layout.encodeGroup(static_cast<uint8_t>(16 << i)) ^ e0);
    }
    prep.enc_lo[n] = lo;
    prep.enc_hi[n] = n < 4 ? hi : 0;
  }
  for (int g = 0; g < 64; ++g) {
    if (prep.newline && g == 0x3F) continue;
    ok &= (prep.enc_lo[g & 15] ^ prep.enc_hi[g >> 4]) == layout.encodeGroup(static_cast<uint8_t>(g));
  }
  prep.affine = ok;
}

void LaggedFibonacci::Seed(int64_t seed) {
  tap_ = 0;
  feed_ = 607 - 273;
  seed %= kInt32Max;
  if (seed < 0) seed += kInt32Max;
  if (seed == 0) seed = 89482311;
  int32_t x = static_cast<int32_t>(seed);
  for (int i = -20; i < 607; ++i) {
    x = SeedStep(x);
    if (i >= 0) {
      uint64_t u = static_cast<uint64_t>(static_cast<int64_t>(x)) << 40;
      x = SeedStep(x);
      u ^= static_cast<uint64_t>(static_cast<int64_t>(x)) << 20;
      x = SeedStep(x);
      u ^= static_cast<uint64_t>(static_cast<int64_t>(x));
      u ^= static_cast<uint64_t>(kCooked[i]);
      vec_[i] = static_cast<int64_t>(u);
    }
  }
}

int32_t LaggedFibonacci::Int31n(int32_t n) {
  uint32_t un = static_cast<uint32_t>(n);
  uint64_t prod = uint64_t{Uint32()} * un;
  uint32_t low = static_cast<uint32_t>(prod);
  if (low < un) {
    uint32_t thresh = (0u - un) % un;
    while (low < thresh) {
      prod = uint64_t{Uint32()} * un;
      low = static_cast<uint32_t>(prod);
    }
  }
  return static_cast<int32_t>(prod >> 32);
}

double LaggedFibonacci::Float64() {
  for (;;) {
    double f = static_cast<double>(Int63()) / 9223372036854775808.0;
    if (f < 1) return f;
  }
}

}  // namespace quarl::sudoku::obfs
