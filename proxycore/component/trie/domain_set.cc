#include "proxycore/component/trie/domain_set.h"

#include <algorithm>
#include <bit>
#include <deque>

#include "proxycore/component/trie/domain.h"

namespace quarl::trie {

namespace {

void SetBit(std::vector<uint64_t>& words, uint64_t i) {
  if ((i >> 6) >= words.size()) words.resize((i >> 6) + 1, 0);
  words[i >> 6] |= uint64_t{1} << (i & 63);
}

void PutBE64(std::string& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

// Reads n bytes from the front of in; EOF when nothing is left, unexpected
// EOF when the input stops inside the field.
Result<std::span<const uint8_t>> Take(std::span<const uint8_t>& in, size_t n) {
  if (in.size() < n) return Unexpected(in.empty() ? ErrEOF : ErrUnexpectedEOF);
  auto head = in.first(n);
  in = in.subspan(n);
  return head;
}

// Inline bit count: without -mpopcnt std::popcount becomes a library call,
// which dominated lookups.
inline uint64_t Popcount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return (x * 0x0101010101010101ULL) >> 56;
}

uint64_t BE64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (uint8_t c : b) v = v << 8 | c;
  return v;
}

// Reads a count of items of `size` bytes each; the count must be positive
// and the rest of the input must be able to hold that many items, so a
// damaged file can never ask for more memory than it brings.
Result<size_t> ReadCount(std::span<const uint8_t>& in, size_t size) {
  auto b = Take(in, 8);
  if (!b) return Unexpected(b.error());
  auto n = static_cast<int64_t>(BE64(*b));
  if (n <= 0 || static_cast<uint64_t>(n) > in.size() / size) return Unexpected(ErrLengthInvalid);
  return static_cast<size_t>(n);
}

}  // namespace

std::unique_ptr<DomainSet> DomainSet::Build(std::vector<std::string> patterns) {
  for (auto& p : patterns) p = ReverseRunes(p);
  std::sort(patterns.begin(), patterns.end());
  patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
  if (patterns.empty()) return nullptr;

  std::unique_ptr<DomainSet> set(new DomainSet());
  struct QElt {
    size_t s, e, col;
  };
  std::deque<QElt> queue{{0, patterns.size(), 0}};
  uint64_t bit = 0;
  for (uint64_t node = 0; !queue.empty(); ++node) {
    QElt q = queue.front();
    queue.pop_front();
    size_t s = q.s;
    if (patterns[s].size() == q.col) {
      SetBit(set->leaves_, node);
      ++s;
    }
    for (size_t j = s; j < q.e;) {
      const char c = patterns[j][q.col];
      size_t k = j;
      while (k < q.e && patterns[k][q.col] == c) ++k;
      set->labels_.push_back(static_cast<uint8_t>(c));
      ++bit;  // a 0 bit per edge
      queue.push_back({j, k, q.col + 1});
      j = k;
    }
    SetBit(set->label_bitmap_, bit++);
  }
  set->BuildIndexes();
  return set;
}

void DomainSet::BuildIndexes() {
  ranks_.assign(label_bitmap_.size() + 1, 0);
  selects_.clear();
  int64_t ones = 0;
  for (size_t w = 0; w < label_bitmap_.size(); ++w) {
    ranks_[w] = static_cast<int32_t>(ones);
    uint64_t word = label_bitmap_[w];
    while (word) {
      if (ones % 32 == 0) {
        selects_.push_back(static_cast<int32_t>(w * 64 + std::countr_zero(word)));
      }
      ++ones;
      word &= word - 1;
    }
  }
  ranks_[label_bitmap_.size()] = static_cast<int32_t>(ones);
}

uint64_t DomainSet::Rank1(uint64_t p) const {
  uint64_t w = p >> 6, off = p & 63;
  uint64_t r = static_cast<uint64_t>(ranks_[w]);
  if (off) r += Popcount(label_bitmap_[w] & ((uint64_t{1} << off) - 1));
  return r;
}

uint64_t DomainSet::Select1(uint64_t j) const {
  uint64_t w = static_cast<uint64_t>(selects_[j >> 5]) >> 6;
  while (static_cast<uint64_t>(ranks_[w + 1]) <= j) ++w;
  // The k-th set bit of the word by halving: at most six popcounts.
  uint64_t word = label_bitmap_[w];
  uint64_t k = j - static_cast<uint64_t>(ranks_[w]);
  uint64_t pos = 0;
  for (int width = 32; width >= 1; width /= 2) {
    const uint64_t low = word & ((uint64_t{1} << width) - 1);
    const uint64_t n = Popcount(low);
    if (k >= n) {
      k -= n;
      word >>= width;
      pos += width;
    } else {
      word = low;
    }
  }
  return w * 64 + pos;
}

bool DomainSet::Has(std::string_view name) const {
  std::string key = ReverseRunes(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Cursor {
    uint64_t bm_idx;
    size_t index;
  };
  std::vector<Cursor> cursors;
  uint64_t m = 0, p = 0;
  size_t i = 0;
  while (i < key.size()) {
    const uint8_t c = static_cast<uint8_t>(key[i]);
    bool followed = false;
    for (; !Bit(label_bitmap_, p); ++p) {
      const uint8_t label = labels_[p - m];
      if (label == '+') return true;
      if (label == '*') {
        cursors.push_back({p, i});
        continue;
      }
      if (label == c) {
        m = ChildOf(p);
        p = FirstEdge(m);
        ++i;
        followed = true;
        break;
      }
    }
    if (followed) continue;
    // No edge for this byte: let the most recent "*" stand for one label.
    bool resumed = false;
    while (!cursors.empty() && !resumed) {
      Cursor cur = cursors.back();
      cursors.pop_back();
      const uint64_t star = ChildOf(cur.bm_idx);
      size_t j = key.find('.', cur.index);
      if (j == std::string::npos) {
        if (IsLeaf(star)) return true;
        continue;
      }
      for (uint64_t q = FirstEdge(star); !Bit(label_bitmap_, q); ++q) {
        if (labels_[q - star] == '.') {
          m = star;
          p = q;
          i = j;
          resumed = true;
          break;
        }
      }
    }
    if (!resumed) return false;
  }
  return IsLeaf(m);
}

void DomainSet::Foreach(const std::function<bool(const std::string&)>& f) const {
  // Depth first without recursion: a path may be as long as the longest
  // pattern, and sets come from downloaded files.
  struct Frame {
    uint64_t node, pos;
  };
  std::vector<Frame> stack{{0, 0}};
  std::string path;
  if (IsLeaf(0) && !f(std::string())) return;
  while (!stack.empty()) {
    Frame& fr = stack.back();
    if (Bit(label_bitmap_, fr.pos)) {
      stack.pop_back();
      if (!stack.empty()) path.pop_back();
      continue;
    }
    const uint64_t p = fr.pos++;
    path.push_back(static_cast<char>(labels_[p - fr.node]));
    const uint64_t child = ChildOf(p);
    if (IsLeaf(child) && !f(ReverseRunes(path))) return;
    stack.push_back({child, FirstEdge(child)});
  }
}

void DomainSet::WriteBin(std::string& out) const {
  out.push_back(1);
  PutBE64(out, leaves_.size());
  for (uint64_t w : leaves_) PutBE64(out, w);
  PutBE64(out, label_bitmap_.size());
  for (uint64_t w : label_bitmap_) PutBE64(out, w);
  PutBE64(out, labels_.size());
  out.append(reinterpret_cast<const char*>(labels_.data()), labels_.size());
}

size_t DomainSet::MemoryBytes() const {
  return leaves_.size() * 8 + label_bitmap_.size() * 8 + labels_.size() + ranks_.size() * 4 +
         selects_.size() * 4;
}

bool DomainSet::Consistent() const {
  // Node m's edges lie between its (m-1)-th and m-th 1 bit and the k-th edge
  // overall leads to node k+1. A level-order tree has ones = nodes,
  // zeros = labels = nodes - 1, and every edge points to a later node.
  // Anything else could send a lookup outside the lists or round in a loop.
  if (label_bitmap_.size() > (uint64_t{1} << 24)) return false;  // ranks are 32-bit
  uint64_t last_one = 0, ones = 0, zeros = 0;
  bool any_one = false;
  for (uint64_t w = label_bitmap_.size(); w-- > 0;) {
    if (label_bitmap_[w]) {
      last_one = w * 64 + 63 - std::countl_zero(label_bitmap_[w]);
      any_one = true;
      break;
    }
  }
  if (!any_one) return false;
  for (uint64_t p = 0; p <= last_one; ++p) {
    if (Bit(label_bitmap_, p)) {
      ++ones;
    } else {
      if (zeros < ones) return false;  // edge `zeros` of node `ones` would not lead forward
      ++zeros;
    }
  }
  return zeros == labels_.size() && ones == zeros + 1 && leaves_.size() * 64 >= ones;
}

Result<std::unique_ptr<DomainSet>> ReadDomainSetBin(std::span<const uint8_t>& in) {
  auto version = Take(in, 1);
  if (!version) return Unexpected(version.error());
  if ((*version)[0] != 1) return Unexpected(ErrVersionInvalid);

  std::unique_ptr<DomainSet> set(new DomainSet());
  for (auto* list : {&set->leaves_, &set->label_bitmap_}) {
    auto n = ReadCount(in, 8);
    if (!n) return Unexpected(n.error());
    list->resize(*n);
    for (auto& w : *list) w = BE64(*Take(in, 8));
  }
  auto n = ReadCount(in, 1);
  if (!n) return Unexpected(n.error());
  auto labels = *Take(in, *n);
  set->labels_.assign(labels.begin(), labels.end());
  if (!set->Consistent()) return Unexpected(ErrLengthInvalid);
  set->BuildIndexes();
  return set;
}

}  // namespace quarl::trie
