#include "proxycore/component/tls/handshake.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "proxycore/component/tls/wire.h"

namespace quarl::tls::hs {

std::string_view AlertText(uint8_t d) {
  switch (d) {
    case 0:
      return "close notify";
    case 10:
      return "unexpected message";
    case 20:
      return "bad record MAC";
    case 21:
      return "decryption failed";
    case 22:
      return "record overflow";
    case 40:
      return "handshake failure";
    case 42:
      return "bad certificate";
    case 43:
      return "unsupported certificate";
    case 44:
      return "revoked certificate";
    case 45:
      return "expired certificate";
    case 46:
      return "unknown certificate";
    case 47:
      return "illegal parameter";
    case 48:
      return "unknown certificate authority";
    case 49:
      return "access denied";
    case 50:
      return "error decoding message";
    case 51:
      return "error decrypting message";
    case 70:
      return "protocol version not supported";
    case 71:
      return "insufficient security level";
    case 80:
      return "internal error";
    case 86:
      return "inappropriate fallback";
    case 90:
      return "user canceled";
    case 109:
      return "missing extension";
    case 110:
      return "unsupported extension";
    case 112:
      return "unrecognized name";
    case 116:
      return "certificate required";
    case 120:
      return "no application protocol";
    case 121:
      return "encrypted client hello required";
    default:
      return "";
  }
}

Error RemoteAlert(uint8_t d) {
  auto t = AlertText(d);
  if (t.empty()) return Errorf("remote error: tls: alert({})", d);
  return Errorf("remote error: tls: {}", t);
}

bool IsGreaseValue(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

Result<ServerHello> ParseServerHello(std::span<const uint8_t> msg) {
  ServerHello sh;
  wire::Reader r(msg.subspan(4));
  wire::Reader sid;
  if (!r.U16(sh.legacy_version) || !r.Bytes(32, sh.random) || !r.Sub8(sid) || sid.Left() > 32 ||
      !r.U16(sh.suite) || !r.U8(sh.compression)) {
    return Unexpected(Error("tls: malformed server hello"));
  }
  sh.session_id = sid.Rest();
  sh.retry = std::memcmp(sh.random.data(), kHRRRandom, 32) == 0;
  if (r.Empty()) return sh;
  wire::Reader exts;
  if (!r.Sub16(exts) || !r.Empty()) return Unexpected(Error("tls: malformed server hello"));
  while (!exts.Empty()) {
    uint16_t type;
    wire::Reader body;
    if (!exts.U16(type) || !exts.Sub16(body))
      return Unexpected(Error("tls: malformed server hello"));
    if (!sh.exts.emplace(type, body.Rest()).second) {
      return Unexpected(Error("tls: server hello repeats an extension"));
    }
  }
  return sh;
}

Bytes SignedContent13(std::string_view label, std::span<const uint8_t> hash) {
  Bytes out;
  out.reserve(64 + label.size() + 1 + hash.size());
  out.resize(64, 0x20);
  for (char c : label) out.push_back(static_cast<uint8_t>(c));
  out.push_back(0);
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

// A handshake message: type, u24 length, body.
Bytes Message(uint8_t type, std::span<const uint8_t> body) {
  Bytes out = {type, static_cast<uint8_t>(body.size() >> 16),
               static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<std::string> ParseALPN(std::span<const uint8_t> data,
                              const std::vector<std::string>& offered) {
  wire::Reader r(data), list, name;
  if (!r.Sub16(list) || !r.Empty() || !list.Sub8(name) || !list.Empty() || name.Empty()) {
    return Unexpected(Error("tls: malformed ALPN extension"));
  }
  std::string p(name.Rest().begin(), name.Rest().end());
  if (std::find(offered.begin(), offered.end(), p) == offered.end()) {
    return Unexpected(Error("tls: server selected unadvertised ALPN protocol"));
  }
  return p;
}

// The certificate list of a Certificate message (TLS 1.3 entries carry
// extensions).
Result<std::vector<Bytes>> ParseCertificates(std::span<const uint8_t> body, bool tls13,
                                             Bytes* leaf_dc) {
  wire::Reader r(body), ctx, list;
  if (tls13 && (!r.Sub8(ctx) || !ctx.Empty())) {
    return Unexpected(Error("tls: malformed certificate message"));
  }
  if (!r.Sub24(list) || !r.Empty()) return Unexpected(Error("tls: malformed certificate message"));
  std::vector<Bytes> raw;
  while (!list.Empty()) {
    wire::Reader cert, exts;
    if (!list.Sub24(cert) || cert.Empty() || (tls13 && !list.Sub16(exts))) {
      return Unexpected(Error("tls: malformed certificate message"));
    }
    while (!exts.Empty()) {
      uint16_t type;
      wire::Reader data;
      if (!exts.U16(type) || !exts.Sub16(data)) {
        return Unexpected(Error("tls: malformed certificate message"));
      }
      if (type == 0x0022 && raw.empty() && leaf_dc) {
        leaf_dc->assign(data.Rest().begin(), data.Rest().end());
      }
    }
    raw.emplace_back(cert.Rest().begin(), cert.Rest().end());
  }
  if (raw.empty()) return Unexpected(Error("tls: received empty certificates message"));
  return raw;
}

ca::CertificatePtr GetClientCert(const ca::TLSConfig& cfg) {
  if (!cfg.GetClientCertificate) return nullptr;
  auto c = cfg.GetClientCertificate();
  if (!c || !*c || (*c)->chain.empty() || !(*c)->key) return nullptr;
  return *c;
}

Bytes DER(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  uint8_t* p = out.data();
  i2d_X509(x, &p);
  return out;
}

Bytes CertificateMessage13(std::span<const uint8_t> ctx, const std::vector<ca::X509Ptr>* chain) {
  wire::Builder b;
  {
    auto l = b.Len8();
    b.Bytes(ctx);
  }
  {
    auto l = b.Len24();
    if (chain) {
      for (const auto& x : *chain) {
        Bytes der = DER(x.get());
        {
          auto l2 = b.Len24();
          b.Bytes(der);
        }
        b.U16(0);
      }
    }
  }
  return Message(kCertificate, b.out());
}

Result<Bytes> CertificateVerifyMessage(uint16_t scheme, EVP_PKEY* key, std::string_view label,
                                       std::span<const uint8_t> transcript_hash) {
  auto sig = crypto::Sign(scheme, key, SignedContent13(label, transcript_hash));
  if (!sig) return Unexpected(sig.error());
  wire::Builder v;
  v.U16(scheme);
  {
    auto l = v.Len16();
    v.Bytes(*sig);
  }
  return Message(kCertificateVerify, v.out());
}

Bytes EarlySecret(const EVP_MD* md, std::span<const uint8_t> psk) {
  const size_t hl = static_cast<size_t>(EVP_MD_get_size(md));
  Bytes zeros(hl, 0);
  return crypto::HKDFExtract(md, {}, psk.empty() ? std::span<const uint8_t>(zeros) : psk);
}

Bytes HandshakeSecret(const EVP_MD* md, std::span<const uint8_t> shared,
                      std::span<const uint8_t> psk) {
  const size_t hl = static_cast<size_t>(EVP_MD_get_size(md));
  Bytes early = EarlySecret(md, psk);
  Bytes derived = crypto::ExpandLabel(md, early, "derived", crypto::Hash(md, {}), hl);
  Bytes out = crypto::HKDFExtract(md, derived, shared);
  crypto::Wipe(early);
  crypto::Wipe(derived);
  return out;
}

Bytes MasterSecret(const EVP_MD* md, std::span<const uint8_t> handshake_secret) {
  const size_t hl = static_cast<size_t>(EVP_MD_get_size(md));
  Bytes zeros(hl, 0);
  Bytes derived = crypto::ExpandLabel(md, handshake_secret, "derived", crypto::Hash(md, {}), hl);
  Bytes out = crypto::HKDFExtract(md, derived, zeros);
  crypto::Wipe(derived);
  return out;
}

Bytes FinishedMAC(const EVP_MD* md, std::span<const uint8_t> traffic_secret,
                  std::span<const uint8_t> transcript_hash) {
  const size_t hl = static_cast<size_t>(EVP_MD_get_size(md));
  Bytes fk = crypto::ExpandLabel(md, traffic_secret, "finished", {}, hl);
  Bytes out = crypto::HMAC(md, fk, transcript_hash);
  crypto::Wipe(fk);
  return out;
}

}  // namespace quarl::tls::hs
