// An ordered map built as a skip list: logarithmic lookups and ordered walks.
// Not safe for concurrent use; the owner serialises all access.
//
//   anytls::SkipList<uint64_t, SessionPtr> idle;
//   idle.Insert(~seq, s);
//   for (auto it = idle.Iterate(); it.IsNotEnd(); it.MoveToNext()) use(it.Key(), it.Value());
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <random>
#include <utility>

namespace quarl::anytls {

inline constexpr int kSkipListMaxLevel = 40;

template <typename K, typename V>
class SkipList {
  struct alignas(alignof(void*)) Node {
    K key;
    V value;
    int level;
    // The successors, one per level, live in the same allocation as the node.
    Node** next() { return reinterpret_cast<Node**>(this + 1); }
  };
  static_assert(alignof(Node) >= alignof(Node*));

 public:
  // Walks from a node up to (not including) `end`.
  class Iterator {
   public:
    bool IsNotEnd() const { return node_ != end_; }
    const K& Key() const { return node_->key; }
    V& Value() const { return node_->value; }
    void MoveToNext() { node_ = node_->next()[0]; }

   private:
    friend class SkipList;
    Iterator(Node* n, Node* end) : node_(n), end_(end) {}
    Node* node_;
    Node* end_;
  };

  SkipList() : rander_(static_cast<uint64_t>(std::time(nullptr))) { head_.fill(nullptr); }
  ~SkipList() { Clear(); }
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  size_t Len() const { return len_; }
  bool IsEmpty() const { return len_ == 0; }
  int Level() const { return level_; }

  // Replaces the value of an existing key.
  void Insert(const K& key, V value) {
    if (Node* found = FindInsertPoint(key)) {
      found->value = std::move(value);
      return;
    }
    const int l = RandomLevel();
    Node* n = NewNode(l, key, std::move(value));
    for (int i = 0; i < std::min(l, level_); ++i) {
      Node** prev = NextOf(prevs_[i]);
      n->next()[i] = prev[i];
      prev[i] = n;
    }
    for (int i = level_; i < l; ++i) {
      n->next()[i] = nullptr;
      head_[i] = n;
    }
    if (l > level_) level_ = l;
    ++len_;
  }

  bool Remove(const K& key) {
    Node* n = FindRemovePoint(key);
    if (!n) return false;
    for (int i = 0; i < n->level; ++i) NextOf(prevs_[i])[i] = n->next()[i];
    while (level_ > 1 && head_[level_ - 1] == nullptr) --level_;
    FreeNode(n);
    --len_;
    return true;
  }

  V* Find(const K& key) {
    Node* n = FindNode(key);
    return n ? &n->value : nullptr;
  }
  bool Has(const K& key) { return FindNode(key) != nullptr; }

  Iterator Iterate() { return {head_[0], nullptr}; }
  Iterator LowerBound(const K& key) { return {LowerBoundNode(key), nullptr}; }
  Iterator UpperBound(const K& key) { return {UpperBoundNode(key), nullptr}; }
  // The keys from `first` to `last`, both included.
  Iterator FindRange(const K& first, const K& last) {
    return {LowerBoundNode(first), UpperBoundNode(last)};
  }

  template <typename F>
  void ForEach(F f) {
    for (Node* n = head_[0]; n; n = n->next()[0]) f(std::as_const(n->key), std::as_const(n->value));
  }
  template <typename F>
  void ForEachMutable(F f) {
    for (Node* n = head_[0]; n; n = n->next()[0]) f(std::as_const(n->key), n->value);
  }
  template <typename F>
  void ForEachIf(F f) {
    for (Node* n = head_[0]; n; n = n->next()[0]) {
      if (!f(std::as_const(n->key), std::as_const(n->value))) return;
    }
  }
  template <typename F>
  void ForEachMutableIf(F f) {
    for (Node* n = head_[0]; n; n = n->next()[0]) {
      if (!f(std::as_const(n->key), n->value)) return;
    }
  }

  void Clear() {
    for (Node* n = head_[0]; n;) {
      Node* next = n->next()[0];
      FreeNode(n);
      n = next;
    }
    head_.fill(nullptr);
    level_ = 1;
    len_ = 0;
  }

 private:
  // The successor array of a recorded node; nullptr stands for the head.
  Node** NextOf(Node* n) { return n ? n->next() : head_.data(); }

  static Node* NewNode(int level, const K& key, V value) {
    if (level < 1 || level > kSkipListMaxLevel) std::abort();  // should not reach here
    void* mem = ::operator new(sizeof(Node) + sizeof(Node*) * static_cast<size_t>(level));
    Node* n = new (mem) Node{key, std::move(value), level};
    for (int i = 0; i < level; ++i) n->next()[i] = nullptr;
    return n;
  }
  static void FreeNode(Node* n) {
    n->~Node();
    ::operator delete(n);
  }

  // Records in prevs_ the last node before `key` on every level in use;
  // returns the node holding `key` when there is one.
  Node* FindInsertPoint(const K& key) {
    Node* prev = nullptr;
    for (int i = level_ - 1; i >= 0; --i) {
      Node* next;
      while ((next = NextOf(prev)[i]) && next->key < key) prev = next;
      if (next && !(key < next->key)) return next;
      prevs_[i] = prev;
    }
    return nullptr;
  }

  Node* FindRemovePoint(const K& key) {
    Node* prev = nullptr;
    for (int i = level_ - 1; i >= 0; --i) {
      Node* next;
      while ((next = NextOf(prev)[i]) && next->key < key) prev = next;
      prevs_[i] = prev;
    }
    Node* cand = NextOf(prevs_[0])[0];
    return cand && !(key < cand->key) ? cand : nullptr;
  }

  Node* FindNode(const K& key) {
    Node* prev = nullptr;
    for (int i = level_ - 1; i >= 0; --i) {
      Node* next;
      while ((next = NextOf(prev)[i]) && next->key < key) prev = next;
      if (next && !(key < next->key)) return next;
    }
    return nullptr;
  }

  Node* LowerBoundNode(const K& key) {
    Node* prev = nullptr;
    for (int i = level_ - 1; i >= 0; --i) {
      Node* next;
      while ((next = NextOf(prev)[i]) && next->key < key) prev = next;
    }
    return NextOf(prev)[0];
  }

  Node* UpperBoundNode(const K& key) {
    Node* prev = nullptr;
    for (int i = level_ - 1; i >= 0; --i) {
      Node* next;
      while ((next = NextOf(prev)[i]) && !(key < next->key)) prev = next;
    }
    return NextOf(prev)[0];
  }

  // Level l with probability 2^-l, capped so that a list of n entries has no
  // node above level 3 + log2(n).
  int RandomLevel() {
    const uint64_t k = rander_() % ((uint64_t{1} << kSkipListMaxLevel) - 1);
    int l = std::min(kSkipListMaxLevel, kSkipListMaxLevel + 1 - static_cast<int>(std::bit_width(k)));
    while (l > 3 && len_ < (size_t{1} << (l - 3))) --l;
    return l;
  }

  int level_ = 1;
  size_t len_ = 0;
  std::array<Node*, kSkipListMaxLevel> head_;
  std::array<Node*, kSkipListMaxLevel> prevs_{};
  std::mt19937_64 rander_;
};

}  // namespace quarl::anytls
