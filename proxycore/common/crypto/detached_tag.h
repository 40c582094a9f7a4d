// The AEAD interface over ciphers that compute the tag beside the text:
// the sealed form is the ciphertext followed by the 16-byte tag, and an open
// compares tags in constant time and wipes what it wrote when they differ.
#pragma once

#include <cstring>

#include <openssl/crypto.h>

#include "proxycore/common/crypto/aead.h"

namespace quarl::crypto::internal {

class DetachedTagAEAD : public AEAD {
 public:
  void Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) final {
    Crypt(out, nonce, in, ad, out + in.size(), false);
  }
  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad) final {
    if (in.size() < 16) return false;
    size_t n = in.size() - 16;
    uint8_t want[16], got[16];
    // Copied first: opening in place may write over the sealed text.
    std::memcpy(want, in.data() + n, 16);
    std::memcpy(got, want, 16);
    Crypt(out, nonce, in.first(n), ad, got, true);
    if (CRYPTO_memcmp(want, got, 16) != 0) {
      OPENSSL_cleanse(out, n);
      return false;
    }
    return true;
  }

 protected:
  // Encrypts (or with `decrypt` decrypts) `in` to `out`, which may be the
  // same bytes, and writes the 16-byte tag of the plaintext to `tag`. When
  // decrypting, `tag` holds the received tag on entry (a synthetic-IV cipher
  // starts from it).
  virtual void Crypt(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
                     std::span<const uint8_t> ad, uint8_t* tag, bool decrypt) = 0;
};

}  // namespace quarl::crypto::internal
