// The WireGuard primitives: BLAKE2s hashing (plain, keyed to 16 bytes, and as
// HMAC), the HKDF chain built on it, X25519, and the two ChaCha20-Poly1305
// constructions. BLAKE2s comes from OpenSSL, the rest from libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace quarl::wireguard {

using Key = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;
using Bytes = std::span<const uint8_t>;

inline constexpr size_t kTagSize = 16;

// BLAKE2s-256 of the concatenation of `parts`.
Key Hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte digest (mac1, mac2, cookies).
Mac KeyedMac(Bytes key, Bytes data);
// HMAC-BLAKE2s-256 (RFC 2104, 64-byte block).
Key Hmac(Bytes key, Bytes data);
// HKDF with salt `ck` and input `x`: the first n outputs (1 <= n <= 3).
void Kdf(const Key& ck, Bytes x, std::span<Key> out);

// X25519 of a private scalar and a public point. False when the result is
// all zeros (a low-order point).
bool Dh(const Key& priv, const Key& pub, Key& out);
Key PublicKey(const Key& priv);
// A fresh clamped private key from the system's random source.
Key GeneratePrivateKey();

// ChaCha20-Poly1305 (IETF) with the nonce 0^4 || le64(counter). `out` holds
// pt.size() + 16 bytes; `out` may be `pt` itself (sealing in place).
void Seal(const Key& key, uint64_t counter, Bytes pt, Bytes ad, std::span<uint8_t> out);
// Opens `ct` (with its tag) into `out` (ct.size() - 16 bytes, may alias ct).
bool Open(const Key& key, uint64_t counter, Bytes ct, Bytes ad, std::span<uint8_t> out);
// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
void XSeal(const Key& key, Bytes nonce24, Bytes pt, Bytes ad, std::span<uint8_t> out);
bool XOpen(const Key& key, Bytes nonce24, Bytes ct, Bytes ad, std::span<uint8_t> out);

// Compares without leaking where two buffers differ.
bool Equal(Bytes a, Bytes b);
// Overwrites secret material.
void Wipe(std::span<uint8_t> b);

}  // namespace quarl::wireguard
