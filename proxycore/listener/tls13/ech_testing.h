// A server ECH key made from a fixed seed, and outer hellos sealed to it
// around an inner hello of the caller's bytes (anyone holding the public
// configuration can send such a hello). For tests and fuzzers.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "proxycore/component/tls/hpke.h"
#include "proxycore/component/tls/wire.h"
#include "proxycore/listener/tls13/ech.h"

namespace quarl::listener::tls13::testing {

struct FixedECHKey {
  std::vector<ECHKey> keys;
  Bytes pub, config;

  FixedECHKey() {
    namespace hpke = quarl::tls::hpke;
    namespace tw = quarl::tls::wire;
    Bytes ikm(32, 0x42);
    auto [sk, pk] = *hpke::DeriveKeyPair(hpke::kKemX25519SHA256, ikm);
    pub = pk;
    tw::Builder c;
    c.U16(0xfe0d);
    {
      auto l = c.Len16();
      c.U8(5);
      c.U16(hpke::kKemX25519SHA256);
      {
        auto k = c.Len16();
        c.Bytes(pk);
      }
      {
        auto s = c.Len16();
        c.U16(hpke::kKdfSHA256);
        c.U16(hpke::kAeadAES128GCM);
      }
      c.U8(0);
      {
        auto n = c.Len8();
        const char name[] = "public.example";
        c.Bytes({reinterpret_cast<const uint8_t*>(name), sizeof(name) - 1});
      }
      c.U16(0);
    }
    config = c.out();
    tw::Builder k;
    {
      auto l = k.Len16();
      k.Bytes(sk);
    }
    {
      auto l = k.Len16();
      k.Bytes(config);
    }
    keys = *ParseECHKeys(k.out());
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
