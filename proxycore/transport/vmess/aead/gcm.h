// AES-128-GCM on 256-bit vectors (VAES and VPCLMULQDQ with AVX2) for the
// chunk bodies: two blocks per instruction for the counter mode and for
// GHASH, whose eight-block groups are reduced once each. Where the CPU
// lacks those instructions NewFastAES128GCM gives nothing and the library's
// AES-128-GCM is used.
//
//   auto gcm = NewFastAES128GCM(key);   // nullptr: not on this CPU
//   if (!gcm) gcm = std::move(*crypto::NewAESGCM(key));
#pragma once

#include <cstdint>
#include <span>

#include "proxycore/common/crypto/aead.h"

namespace quarl::vmess {

// A 12-byte nonce and 16-byte tag, as the library's.
crypto::AEADPtr NewFastAES128GCM(std::span<const uint8_t, 16> key);

}  // namespace quarl::vmess
