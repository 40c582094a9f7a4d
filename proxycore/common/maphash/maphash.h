// Seeded 64-bit hashing of comparable values for hash tables that draw a
// random seed per table.
//
//   uint64_t seed = maphash::MakeSeed();
//   uint64_t h = maphash::Comparable(seed, key);
#pragma once

#include <cstdint>
#include <functional>
#include <random>

namespace quarl::maphash {

// A random non-zero seed.
inline uint64_t MakeSeed() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t s = 0;
  while (s == 0) s = rng();
  return s;
}

// Final mix so that every output bit depends on every input bit.
inline uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

template <typename K>
uint64_t Comparable(uint64_t seed, const K& key) {
  return Mix(static_cast<uint64_t>(std::hash<K>{}(key)) ^ Mix(seed));
}

// The default hasher of seeded tables.
template <typename K>
struct Hasher {
  uint64_t operator()(uint64_t seed, const K& key) const { return Comparable(seed, key); }
};

}  // namespace quarl::maphash
