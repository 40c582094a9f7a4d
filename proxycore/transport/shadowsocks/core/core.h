// The Shadowsocks cipher registry: a cipher name and a password (or a ready
// key) give a `Cipher` that wraps stream and packet connections in that
// cipher's encryption.
//
//   auto c = core::PickCipher("aes-256-gcm", {}, password);   // Result<CipherPtr>
//   net::ConnPtr enc = (*c)->StreamConn(tcp);
//
// Names are case-insensitive; "dummy" is the identity cipher. The registry
// is read-only; a Cipher is immutable and shared by all its connections.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"
#include "proxycore/transport/shadowsocks/shadowstream/shadowstream.h"

namespace quarl::core {

inline const Error ErrCipherNotSupported = Error::Sentinel("cipher not supported");

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual net::EnhancePacketConnPtr PacketConn(net::PacketConnPtr pc) const = 0;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// An AEAD cipher of the registry with its master key.
class AeadCipher final : public Cipher {
 public:
  AeadCipher(shadowaead::CipherPtr c, std::vector<uint8_t> key)
      : cipher(std::move(c)), key(std::move(key)) {}
  net::EnhancePacketConnPtr PacketConn(net::PacketConnPtr pc) const override {
    return shadowaead::NewPacketConn(std::move(pc), cipher);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override {
    return shadowaead::NewConn(std::move(c), cipher, shadowaead::ReadMode::kStream);
  }
  shadowaead::CipherPtr cipher;
  std::vector<uint8_t> key;
};

// A stream cipher of the registry with its master key.
class StreamCipher final : public Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr c, std::vector<uint8_t> key)
      : cipher(std::move(c)), key(std::move(key)) {}
  net::EnhancePacketConnPtr PacketConn(net::PacketConnPtr pc) const override {
    return shadowstream::NewPacketConn(std::move(pc), cipher);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override {
    return shadowstream::NewConn(std::move(c), cipher);
  }
  shadowstream::CipherPtr cipher;
  std::vector<uint8_t> key;
};

// The identity cipher: connections pass unchanged.
class DummyCipher final : public Cipher {
 public:
  net::EnhancePacketConnPtr PacketConn(net::PacketConnPtr pc) const override {
    return net::NewEnhancePacketConn(std::move(pc));
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

// `key` empty: the key comes from `password` through Kdf. Errors: "cipher
// not supported", "key size error: need N bytes".
Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key,
                             std::string_view password);

// The AEAD ciphers that only the Shadowsocks methods name, by their exact
// method names ("aegis-256", ...); PickCipher does not know them. They use
// the same framing as the registry's AEAD ciphers (salt as long as the key,
// at least 16 bytes), the key from `password` through Kdf. Error: "cipher not
// supported" for a name not listed.
Result<CipherPtr> PickMethodAEAD(std::string_view method, std::string_view password);
// Listed there.
bool IsMethodAEAD(std::string_view method);

// The classic bytes-to-key derivation (MD5, no salt), `key_len` bytes.
std::vector<uint8_t> Kdf(std::string_view password, size_t key_len);

// The key size of a registry name (after case folding and aliases); 0 for
// the identity cipher or an unknown name.
size_t KeySize(std::string_view name);

}  // namespace quarl::core
