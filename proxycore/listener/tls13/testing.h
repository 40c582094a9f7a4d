// Test helpers: a fresh ECH key with its configuration, as the "ECH KEYS"
// PEM a listener takes and the ECHConfigList a client takes; a fixed key
// and outer hellos sealed to it.
#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proxycore/common/crypto/base64.h"
#include "proxycore/component/tls/crypto.h"
#include "proxycore/component/tls/hpke.h"
#include "proxycore/component/tls/wire.h"
#include "proxycore/listener/tls13/ech.h"

namespace quarl::listener::tls13::testing {

struct ECHKeys {
  std::string pem;
  std::vector<uint8_t> config_list;
};

// A key from `ikm` with its configuration: the public key, the ECHConfig,
// the ECHConfigList a client takes and the "ECH KEYS" block's content.
struct ECHKeyParts {
  std::vector<uint8_t> pub, config, config_list, block;
};

inline ECHKeyParts MakeECHKeyParts(uint8_t config_id, const std::string& public_name,
                                   std::span<const uint8_t> ikm) {
  namespace hpke = quarl::tls::hpke;
  auto [sk, pk] = *hpke::DeriveKeyPair(hpke::kKemX25519SHA256, ikm);
  quarl::tls::wire::Builder cfg;
  cfg.U16(0xfe0d);
  {
    auto l = cfg.Len16();
    cfg.U8(config_id);
    cfg.U16(hpke::kKemX25519SHA256);
    {
      auto k = cfg.Len16();
      cfg.Bytes(pk);
    }
    {
      auto s = cfg.Len16();
      cfg.U16(hpke::kKdfSHA256);
      cfg.U16(hpke::kAeadAES128GCM);
      cfg.U16(hpke::kKdfSHA256);
      cfg.U16(hpke::kAeadChaCha20Poly1305);
    }
    cfg.U8(0);
    {
      auto n = cfg.Len8();
      cfg.Bytes({reinterpret_cast<const uint8_t*>(public_name.data()), public_name.size()});
    }
    cfg.U16(0);  // no extensions
  }
  ECHKeyParts out;
  out.pub = pk;
  out.config = cfg.out();
  quarl::tls::wire::Builder list;
  {
    auto l = list.Len16();
    list.Bytes(cfg.out());
  }
  out.config_list = list.out();
  quarl::tls::wire::Builder keys;
  {
    auto l = keys.Len16();
    keys.Bytes(sk);
  }
  {
    auto l = keys.Len16();
    keys.Bytes(cfg.out());
  }
  out.block = keys.out();
  return out;
}

// A fresh key.
inline ECHKeys MakeECHKeys(uint8_t config_id, const std::string& public_name) {
  std::vector<uint8_t> ikm(32);
  quarl::tls::crypto::Random(ikm);
  auto parts = MakeECHKeyParts(config_id, public_name, ikm);
  ECHKeys out;
  out.config_list = parts.config_list;
  std::string b64 = crypto::Base64Encode(parts.block);
  out.pem = "-----BEGIN ECH KEYS-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out.pem += b64.substr(i, 64) + "\n";
  out.pem += "-----END ECH KEYS-----\n";
  return out;
}

// A server key, and outer hellos sealed to it around an inner hello of the
// caller's bytes (anyone holding the public configuration can send such a
// hello).
struct FixedECHKey {
  std::vector<ECHKey> keys;
  Bytes pub, config;

  // The same key every time, so that a fuzzer's findings replay.
  FixedECHKey() {
    auto parts = MakeECHKeyParts(5, "public.example", std::vector<uint8_t>(32, 0x42));
    pub = parts.pub;
    config = parts.config;
    keys = *ParseECHKeys(parts.block);
  }

  // The session id every outer hello made here carries.
  static constexpr uint8_t kSessionID[32] = {7, 7, 7};

  // An outer client hello whose ECH extension seals `inner` (the encoded
  // inner hello, or any bytes) to this key; nothing if sealing fails.
  std::optional<Bytes> SealOuter(std::span<const uint8_t> inner) const {
    namespace hpke = quarl::tls::hpke;
    namespace tw = quarl::tls::wire;
    Bytes info(8 + config.size(), 0);
    std::memcpy(info.data(), "tls ech", 7);
    std::memcpy(info.data() + 8, config.data(), config.size());
    auto sender = hpke::SetupBaseS({}, pub, info);
    if (!sender) return std::nullopt;
    // The payload is zero while the AAD is taken.
    size_t payload_at = 0;
    tw::Builder b;
    b.U8(1);
    {
      auto len = b.Len24();
      b.U16(0x0303);
      b.Bytes(Bytes(32, 1));
      {
        auto l = b.Len8();
        b.Bytes(kSessionID);
      }
      b.U16(2);
      b.U16(0x1301);
      b.U8(1);
      b.U8(0);
      auto exts = b.Len16();
      for (uint16_t t : {10, 13, 51}) {
        b.U16(t);
        b.U16(2);
        b.U16(t);
      }
      b.U16(0xfe0d);
      auto e = b.Len16();
      b.U8(0);
      b.U16(hpke::kKdfSHA256);
      b.U16(hpke::kAeadAES128GCM);
      b.U8(5);
      {
        auto l = b.Len16();
        b.Bytes(sender->enc);
      }
      {
        auto l = b.Len16();
        payload_at = b.out().size();
        b.Bytes(Bytes(inner.size() + 16, 0));
      }
    }
    Bytes outer = b.out();
    Bytes aad(outer.begin() + 4, outer.end());
    auto sealed = sender->ctx.Seal(aad, inner);
    if (!sealed || sealed->size() != inner.size() + 16) return std::nullopt;
    std::memcpy(outer.data() + payload_at, sealed->data(), sealed->size());
    return outer;
  }
};

}  // namespace quarl::listener::tls13::testing
