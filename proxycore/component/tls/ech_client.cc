#include "proxycore/component/tls/ech_client.h"

#include <algorithm>
#include <cctype>

#include "proxycore/component/tls/wire.h"

namespace quarl::tls {

using crypto::Bytes;

namespace internal {

bool ValidPublicName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == '.') return false;
  std::string_view last;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  auto all = [](std::string_view s, auto pred) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
      return pred(static_cast<unsigned char>(c));
    });
  };
  if (all(last, [](unsigned char c) { return std::isdigit(c); })) return false;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
      (last.size() == 2 || all(last.substr(2), [](unsigned char c) { return std::isxdigit(c); }))) {
    return false;
  }
  return true;
}

std::vector<std::pair<uint16_t, std::span<const uint8_t>>> Extensions(
    std::span<const uint8_t> msg) {
  std::vector<std::pair<uint16_t, std::span<const uint8_t>>> out;
  wire::Reader r(msg), skip8, skip16, exts;
  uint8_t type;
  uint32_t len;
  uint16_t ver;
  std::span<const uint8_t> random;
  if (!r.U8(type) || !r.U24(len) || !r.U16(ver) || !r.Bytes(32, random) || !r.Sub8(skip8) ||
      !r.Sub16(skip16) || !r.Sub8(skip8) || !r.Sub16(exts)) {
    return out;
  }
  while (!exts.Empty()) {
    uint16_t t;
    wire::Reader data;
    if (!exts.U16(t) || !exts.Sub16(data)) break;
    out.emplace_back(t, data.Rest());
  }
  return out;
}

Bytes EncodeInner(std::span<const uint8_t> inner_msg, size_t sni_len, uint8_t max_name_length,
                  std::span<const uint16_t> outer) {
  auto body = inner_msg.subspan(4);
  size_t sid_len = body[34];
  Bytes out(body.begin(), body.begin() + 34);
  out.push_back(0);
  if (outer.empty()) {
    out.insert(out.end(), body.begin() + 35 + static_cast<std::ptrdiff_t>(sid_len), body.end());
  } else {
    // Suites and compression methods as they are, then the extensions with
    // the referenced run replaced by one ech_outer_extensions.
    size_t at = 35 + sid_len;
    size_t suites = static_cast<size_t>(body[at] << 8 | body[at + 1]);
    at += 2 + suites;
    at += 1 + body[at];
    out.insert(out.end(), body.begin() + 35 + static_cast<std::ptrdiff_t>(sid_len),
               body.begin() + static_cast<std::ptrdiff_t>(at));
    wire::Builder b;
    {
      auto l = b.Len16();
      bool written = false;
      for (const auto& [type, data] : Extensions(inner_msg)) {
        if (std::find(outer.begin(), outer.end(), type) != outer.end()) {
          if (written) continue;
          written = true;
          b.U16(0xfd00);
          auto l2 = b.Len16();
          auto l3 = b.Len8();
          for (uint16_t t : outer) b.U16(t);
          continue;
        }
        b.U16(type);
        auto l2 = b.Len16();
        b.Bytes(data);
      }
    }
    out.insert(out.end(), b.out().begin(), b.out().end());
  }
  size_t pad = sni_len > 0 ? (max_name_length > sni_len ? max_name_length - sni_len : 0)
                           : static_cast<size_t>(max_name_length) + 9;
  size_t total = out.size() + pad;
  pad += 31 - ((total - 1) % 32);
  out.insert(out.end(), pad, 0);
  return out;
}

}  // namespace internal

Result<ECHOffer> NewECHOffer(std::span<const uint8_t> list) {
  auto configs = ech::echparser::ParseECHConfigList(list);
  if (!configs) return Unexpected(configs.error());
  for (auto& c : *configs) {
    if (!hpke::KemSupported(c.KemID)) continue;
    std::string name(c.PublicName.begin(), c.PublicName.end());
    if (!internal::ValidPublicName(name)) continue;
    bool mandatory = false;
    std::vector<uint16_t> seen;
    for (const auto& e : c.Extensions) {
      mandatory |= (e.Type & 0x8000) != 0;
      mandatory |= std::find(seen.begin(), seen.end(), e.Type) != seen.end();
      seen.push_back(e.Type);
    }
    if (mandatory) continue;
    auto cs = std::find_if(c.SymmetricCipherSuite.begin(), c.SymmetricCipherSuite.end(),
                           [](const auto& s) { return hpke::SymmetricSupported(s.KDFID, s.AEADID); });
    if (cs == c.SymmetricCipherSuite.end()) continue;
    ECHOffer o;
    o.suite = {c.KemID, cs->KDFID, cs->AEADID};
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), c.raw.begin(), c.raw.end());
    auto s = hpke::SetupBaseS(o.suite, c.PublicKey, info);
    if (!s) continue;  // a public key that is not a valid X25519 point
    o.enc = std::move(s->enc);
    o.ctx.emplace(std::move(s->ctx));
    o.public_name = std::move(name);
    o.config = std::move(c);
    return o;
  }
  return Unexpected(Error("tls: no usable ECH configuration"));
}

namespace {

Bytes OuterExtension(const ECHOffer& o, std::span<const uint8_t> payload, bool with_enc = true) {
  wire::Builder b;
  b.U8(0);
  b.U16(o.suite.kdf);
  b.U16(o.suite.aead);
  b.U8(o.config.ConfigID);
  {
    auto l = b.Len16();
    if (with_enc) b.Bytes(o.enc);
  }
  {
    auto l = b.Len16();
    b.Bytes(payload);
  }
  return std::move(b.out());
}

}  // namespace

Result<Bytes> SealOuter(ECHOffer& offer, Bytes encoded, bool with_enc,
                        const std::function<Bytes(Bytes ext)>& outer) {
  // The AAD is the outer hello with a zero payload of the sealed size.
  Bytes msg = outer(OuterExtension(offer, Bytes(encoded.size() + 16, 0), with_enc));
  if (msg.size() < 4) {
    crypto::Wipe(encoded);
    return Unexpected(Error("tls: malformed outer hello"));
  }
  Bytes aad(msg.begin() + 4, msg.end());
  auto payload = offer.ctx->Seal(aad, encoded);
  crypto::Wipe(encoded);
  if (!payload) return Unexpected(payload.error());
  Bytes sealed = outer(OuterExtension(offer, *payload, with_enc));
  if (sealed.size() != msg.size()) {
    return Unexpected(Error("tls: outer hello changed size while sealing"));
  }
  return sealed;
}

namespace {

// Extensions never taken from the outer hello: they differ between the two
// hellos by design or may not be referenced.
bool Compressible(uint16_t type) {
  bool grease = (type & 0x0f0f) == 0x0a0a && (type >> 8) == (type & 0xff);
  return !grease && type != 0x0000 && type != 0x0015 && type != 0x0029 && type != 0x002b &&
         type != 0xfe0d && type != 0xfd00;
}

// The extensions of `outer_types` (in that order) that `inner` carries with
// the same data as `outer`.
std::vector<uint16_t> SameExtensions(std::span<const uint8_t> inner, std::span<const uint8_t> outer,
                                     std::span<const uint16_t> candidates) {
  auto in = internal::Extensions(inner), out = internal::Extensions(outer);
  auto find = [](const auto& list, uint16_t t) {
    return std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == t; });
  };
  std::vector<uint16_t> same;
  for (uint16_t t : candidates) {
    auto a = find(in, t), b = find(out, t);
    if (a != in.end() && b != out.end() &&
        std::equal(a->second.begin(), a->second.end(), b->second.begin(), b->second.end())) {
      same.push_back(t);
    }
  }
  return same;
}

}  // namespace

Result<std::unique_ptr<Hello>> SealECH(ECHOffer& offer, Hello& inner, const ClientHelloID& id) {
  inner.OnlyTLS13();
  inner.SetECH({1});
  auto outer = Hello::New(id, offer.public_name);
  if (!outer) return Unexpected(outer.error());
  (*outer)->SetSessionID(inner.SessionID());
  // The outer hello offers what the inner one does, as one client would.
  if (inner.ALPN() != (*outer)->ALPN()) (*outer)->SetALPN(inner.ALPN());
  (*outer)->ShareKeysWith(inner);

  // What the outer hello already carries is referenced, not repeated.
  std::vector<uint16_t> candidates;
  for (const auto& [type, data] : internal::Extensions((*outer)->Message())) {
    if (Compressible(type)) candidates.push_back(type);
  }
  offer.compressed = SameExtensions(inner.Message(), (*outer)->Message(), candidates);
  inner.GroupExtensions(offer.compressed);

  Bytes encoded = internal::EncodeInner(inner.Message(), inner.ServerName().size(),
                                        offer.config.MaxNameLength, offer.compressed);
  Hello& o = **outer;
  auto sealed = SealOuter(offer, std::move(encoded), true, [&](Bytes ext) {
    o.SetECH(std::move(ext));
    return o.Message();
  });
  if (!sealed) return Unexpected(sealed.error());
  return std::move(*outer);
}

Result<void> ResealECH(ECHOffer& offer, Hello& inner, Hello& outer) {
  // The new key share goes into both hellos; the inner one keeps its order,
  // so it references the same run or, should the two now differ there,
  // nothing.
  outer.ShareKeysWith(inner);
  std::vector<uint16_t> compressed = offer.compressed;
  if (SameExtensions(inner.Message(), outer.Message(), compressed) != compressed) compressed.clear();
  Bytes encoded = internal::EncodeInner(inner.Message(), inner.ServerName().size(),
                                        offer.config.MaxNameLength, compressed);
  auto sealed = SealOuter(offer, std::move(encoded), false, [&](Bytes ext) {
    outer.SetECH(std::move(ext));
    return outer.Message();
  });
  if (!sealed) return Unexpected(sealed.error());
  return {};
}

Bytes ECHConfirmation(const EVP_MD* md, std::span<const uint8_t> inner_random,
                      std::span<const uint8_t> transcript_hash, std::string_view label) {
  Bytes prk = crypto::HKDFExtract(md, {}, inner_random);
  Bytes out = crypto::ExpandLabel(md, prk, label, transcript_hash, 8);
  crypto::Wipe(prk);
  return out;
}

}  // namespace quarl::tls
