// BLAKE3 in its three modes (hash, keyed hash, key derivation), with
// extendable output. A portable single-threaded form: enough for key
// derivation and the occasional checksum.
//
//   crypto::Blake3 h;                      // or Blake3::Keyed(key) / Blake3::DeriveKey(ctx)
//   h.Update(data);
//   auto digest = h.Finalize(32);          // any length; a prefix of longer outputs
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quarl::crypto {

class Blake3 {
 public:
  Blake3();
  static Blake3 Keyed(std::span<const uint8_t, 32> key);
  // The key-derivation mode: the context string is hashed first, then the
  // key material is fed with Update.
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const uint8_t> data);
  // `n` output bytes; the hasher may still be updated afterwards.
  std::vector<uint8_t> Finalize(size_t n) const;
  void Finalize(std::span<uint8_t> out) const;

 private:
  Blake3(const std::array<uint32_t, 8>& key, uint32_t flags);
  struct Chunk {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    std::array<uint8_t, 64> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;
    uint32_t flags = 0;
    size_t Len() const { return 64 * size_t(blocks_compressed) + block_len; }
  };
  struct Output {
    std::array<uint32_t, 8> cv;
    std::array<uint32_t, 16> block;
    uint64_t counter;
    uint32_t block_len;
    uint32_t flags;
  };
  static Output ChunkOutput(const Chunk& c);
  void ChunkUpdate(std::span<const uint8_t> data);
  void PushCv(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  std::array<uint32_t, 8> key_;
  uint32_t flags_;
  Chunk chunk_;
  std::array<std::array<uint32_t, 8>, 54> stack_;
  size_t stack_len_ = 0;
};

// One-shot helpers.
std::vector<uint8_t> Blake3Hash(std::span<const uint8_t> data, size_t n = 32);
// derive_key: `n` bytes for `material` under `context`.
std::vector<uint8_t> Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material,
                                     size_t n);

}  // namespace quarl::crypto
