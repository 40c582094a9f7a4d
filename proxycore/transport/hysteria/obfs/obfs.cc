#include "proxycore/transport/hysteria/obfs/obfs.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace quarl::hysteria::obfs {

size_t DummyObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  const size_t n = std::min(in.size(), out.size());
  if (n) std::memmove(out.data(), in.data(), n);
  return n;
}

size_t DummyObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.size() < in.size()) return 0;
  if (!in.empty()) std::memmove(out.data(), in.data(), in.size());
  return in.size();
}

void XPlusObfuscator::Pad(const uint8_t* salt, uint8_t pad[32]) const {
  std::string buf = key_;
  buf.append(reinterpret_cast<const char*>(salt), kSaltLen);
  SHA256(reinterpret_cast<const unsigned char*>(buf.data()), buf.size(), pad);
}

size_t XPlusObfuscator::ObfuscateWithSalt(std::span<const uint8_t> in, std::span<const uint8_t, kSaltLen> salt,
                                          std::span<uint8_t> out) const {
  if (out.size() < in.size() + kSaltLen) return 0;
  uint8_t pad[32];
  Pad(salt.data(), pad);
  std::memcpy(out.data(), salt.data(), kSaltLen);
  for (size_t i = 0; i < in.size(); ++i) out[kSaltLen + i] = in[i] ^ pad[i % 32];
  return in.size() + kSaltLen;
}

size_t XPlusObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  uint8_t salt[kSaltLen];
  RAND_bytes(salt, sizeof salt);
  return ObfuscateWithSalt(in, salt, out);
}

size_t XPlusObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.size() <= kSaltLen || out.size() < in.size() - kSaltLen) return 0;
  uint8_t pad[32];
  Pad(in.data(), pad);
  const size_t n = in.size() - kSaltLen;
  for (size_t i = 0; i < n; ++i) out[i] = in[kSaltLen + i] ^ pad[i % 32];
  return n;
}

}  // namespace quarl::hysteria::obfs
