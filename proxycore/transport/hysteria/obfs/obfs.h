// Packet obfuscators of Hysteria (version 1). XPlus puts a fresh 16-byte
// salt before every datagram and XORs the payload with SHA-256(key || salt),
// repeated every 32 bytes; nothing authenticates it. The dummy one copies.
//
//   auto x = std::make_shared<hysteria::obfs::XPlusObfuscator>("key");
//   size_t n = x->Obfuscate(payload, out);     // out holds payload + 16
//   size_t m = x->Deobfuscate(wire, back);     // 0: not of this form
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quarl::hysteria::obfs {

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // Bytes written to `out`.
  virtual size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
  // Bytes written to `out`; 0 when `in` is unusable or `out` too short.
  virtual size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
  // What Obfuscate adds to a datagram.
  virtual size_t Overhead() const = 0;
};
using ObfuscatorPtr = std::shared_ptr<Obfuscator>;

class DummyObfuscator final : public Obfuscator {
 public:
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  size_t Overhead() const override { return 0; }
};

class XPlusObfuscator final : public Obfuscator {
 public:
  static constexpr size_t kSaltLen = 16;
  explicit XPlusObfuscator(std::string key) : key_(std::move(key)) {}
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  // With the given salt (tests).
  size_t ObfuscateWithSalt(std::span<const uint8_t> in, std::span<const uint8_t, kSaltLen> salt,
                           std::span<uint8_t> out) const;
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  size_t Overhead() const override { return kSaltLen; }

 private:
  void Pad(const uint8_t* salt, uint8_t pad[32]) const;
  std::string key_;
};

}  // namespace quarl::hysteria::obfs
