// Test helpers: a fresh ECH key with its configuration, as the "ECH KEYS"
// PEM a listener takes and the ECHConfigList a client takes.
#pragma once

#include <string>
#include <vector>

#include "proxycore/common/crypto/base64.h"
#include "proxycore/component/tls/crypto.h"
#include "proxycore/component/tls/hpke.h"
#include "proxycore/component/tls/wire.h"

namespace quarl::listener::tls13::testing {

struct ECHKeys {
  std::string pem;
  std::vector<uint8_t> config_list;
};

inline ECHKeys MakeECHKeys(uint8_t config_id, const std::string& public_name) {
  namespace hpke = quarl::tls::hpke;
  std::vector<uint8_t> ikm(32);
  quarl::tls::crypto::Random(ikm);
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
  ECHKeys out;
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
  std::string b64 = crypto::Base64Encode(keys.out());
  out.pem = "-----BEGIN ECH KEYS-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out.pem += b64.substr(i, 64) + "\n";
  out.pem += "-----END ECH KEYS-----\n";
  return out;
}

}  // namespace quarl::listener::tls13::testing
