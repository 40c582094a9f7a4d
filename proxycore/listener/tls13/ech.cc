#include "proxycore/listener/tls13/ech.h"

#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "proxycore/common/path/path.h"
#include "proxycore/component/tls/hpke.h"
#include "proxycore/component/tls/wire.h"

namespace quarl::listener::tls13 {

namespace tw = quarl::tls::wire;
namespace hpke = quarl::tls::hpke;

namespace {

constexpr uint16_t kExtECH = 0xfe0d;
constexpr uint16_t kExtOuterExtensions = 0xfd00;

struct Ext {
  uint16_t type;
  std::span<const uint8_t> data;
};

// A hello body (no handshake header): its fields up to the extensions,
// the extensions, and what follows them.
struct HelloParts {
  std::span<const uint8_t> random, session_id, suites, compression;
  std::vector<Ext> exts;
  std::span<const uint8_t> rest;
};

std::optional<HelloParts> SplitHello(std::span<const uint8_t> body) {
  tw::Reader r(body);
  HelloParts h;
  uint16_t version;
  tw::Reader sid, suites, comp, exts;
  if (!r.U16(version) || !r.Bytes(32, h.random) || !r.Sub8(sid) || !r.Sub16(suites) || !r.Sub8(comp) ||
      !r.Sub16(exts)) {
    return std::nullopt;
  }
  h.session_id = sid.Rest();
  h.suites = suites.Rest();
  h.compression = comp.Rest();
  while (!exts.Empty()) {
    uint16_t t;
    tw::Reader d;
    if (!exts.U16(t) || !exts.Sub16(d)) return std::nullopt;
    h.exts.push_back({t, d.Rest()});
  }
  h.rest = r.Rest();
  return h;
}

Result<Bytes> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(Errorf("open {}: no such file or directory", path));
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The content of the first PEM block of `text`: (type, bytes), or nothing
// when the text holds none.
std::optional<std::pair<std::string, Bytes>> DecodePEM(std::span<const uint8_t> text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::optional<std::pair<std::string, Bytes>> out;
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    out.emplace(name, Bytes(data, data + len));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return out;
}

Result<std::vector<ECHKey>> KeysFromPEM(std::span<const uint8_t> text) {
  auto pem = DecodePEM(text);
  if (!pem) return Unexpected(Error("failed to decode PEM block"));
  if (pem->first != "ECH KEYS") return Unexpected(Error("invalid ECH keys pem"));
  auto keys = ParseECHKeys(pem->second);
  if (!keys) return Unexpected(keys.error());
  return keys;
}

}  // namespace

Result<std::vector<ECHKey>> ParseECHKeys(std::span<const uint8_t> der) {
  std::vector<ECHKey> out;
  tw::Reader r(der);
  auto fail = [](std::string_view why) {
    return Unexpected(Wrapf(Error(std::string(why)), "parse ECH keys: {}", why));
  };
  while (!r.Empty()) {
    tw::Reader sk, cfg;
    if (!r.Sub16(sk) || !r.Sub16(cfg)) return fail("malformed key pair");
    auto c = ech::echparser::ParseECHConfig(cfg.Rest());
    if (!c) return fail(c.error().Error());
    if (c->first) return fail("unsupported ECH config version");
    if (c->second.raw.size() != cfg.Left()) return fail("trailing bytes after the ECH config");
    auto pub = hpke::PublicKey(c->second.KemID, sk.Rest());
    if (!pub) return fail(pub.error().Message());
    if (*pub != c->second.PublicKey) return fail("private key does not match the ECH config");
    out.push_back({Bytes(sk.Rest().begin(), sk.Rest().end()), std::move(c->second)});
  }
  if (out.empty()) return fail("no keys");
  return out;
}

namespace {

// The parsed encrypted_client_hello extension of an outer hello.
struct OuterECH {
  uint16_t kdf = 0, aead = 0;
  uint8_t config_id = 0;
  std::span<const uint8_t> enc, payload;
  Bytes aad;  // the outer hello body with the payload zeroed
};

// The outer hello message's parts and its ECH extension; no extension:
// the parts with `ech` empty.
struct Outer {
  HelloParts parts;
  std::optional<OuterECH> ech;
  bool malformed_ech = false;  // an ECH extension that is not an outer one
};

std::optional<Outer> ParseOuter(std::span<const uint8_t> outer) {
  if (outer.size() < 4 || outer[0] != 1) return std::nullopt;
  auto body = outer.subspan(4);
  auto h = SplitHello(body);
  if (!h || !h->rest.empty()) return std::nullopt;
  Outer out{std::move(*h), std::nullopt, false};
  auto e = std::find_if(out.parts.exts.begin(), out.parts.exts.end(),
                        [](const Ext& x) { return x.type == kExtECH; });
  if (e == out.parts.exts.end()) return out;
  tw::Reader r(e->data);
  uint8_t kind;
  OuterECH x;
  tw::Reader enc, payload;
  if (!r.U8(kind) || kind != 0 || !r.U16(x.kdf) || !r.U16(x.aead) || !r.U8(x.config_id) ||
      !r.Sub16(enc) || !r.Sub16(payload) || !r.Empty() || payload.Empty()) {
    out.malformed_ech = true;
    return out;
  }
  x.enc = enc.Rest();
  x.payload = payload.Rest();
  x.aad.assign(body.begin(), body.end());
  size_t at = static_cast<size_t>(x.payload.data() - body.data());
  std::fill_n(x.aad.begin() + static_cast<std::ptrdiff_t>(at), x.payload.size(), 0);
  out.ech = std::move(x);
  return out;
}

// The inner hello message of an EncodedClientHelloInner `plain` opened
// from `outer`: an empty session id, outer extensions by reference, zero
// padding; nothing when it does not decode.
std::optional<Bytes> DecodeInner(const HelloParts& outer, std::span<const uint8_t> plain) {
  auto in = SplitHello(plain);
  if (!in || !in->session_id.empty()) return std::nullopt;
  if (std::any_of(in->rest.begin(), in->rest.end(), [](uint8_t b) { return b != 0; })) return std::nullopt;
  tw::Builder b;
  b.U8(1);
  {
    auto len = b.Len24();
    b.U16(0x0303);
    b.Bytes(in->random);
    {
      auto l = b.Len8();
      b.Bytes(outer.session_id);
    }
    {
      auto l = b.Len16();
      b.Bytes(in->suites);
    }
    {
      auto l = b.Len8();
      b.Bytes(in->compression);
    }
    auto l = b.Len16();
    bool inner_marker = false;
    size_t next_outer = 0;  // referenced extensions appear in outer order
    for (const auto& x : in->exts) {
      if (x.type == kExtECH) {
        if (x.data.size() != 1 || x.data[0] != 1) return std::nullopt;
        inner_marker = true;
      }
      if (x.type != kExtOuterExtensions) {
        b.U16(x.type);
        auto l2 = b.Len16();
        b.Bytes(x.data);
        continue;
      }
      tw::Reader list(x.data), types;
      if (!list.Sub8(types) || !list.Empty() || types.Empty()) return std::nullopt;
      while (!types.Empty()) {
        uint16_t t;
        if (!types.U16(t) || t == kExtECH) return std::nullopt;
        while (next_outer < outer.exts.size() && outer.exts[next_outer].type != t) ++next_outer;
        if (next_outer == outer.exts.size()) return std::nullopt;
        b.U16(t);
        auto l2 = b.Len16();
        b.Bytes(outer.exts[next_outer].data);
        ++next_outer;
      }
    }
    if (!inner_marker) return std::nullopt;
  }
  return std::move(b.out());
}

constexpr uint8_t kAlertIllegalParameter = 47;
constexpr uint8_t kAlertDecryptError = 51;
constexpr uint8_t kAlertMissingExtension = 109;

// The second outer hello after a retry request that took ECH: the same
// configuration and suite, no enc, sealed under `ctx` (next sequence
// number).
quic::tls::ECHReopened Reopen(hpke::Context& ctx, uint8_t config_id, uint16_t kdf, uint16_t aead,
                              std::span<const uint8_t> second) {
  auto refuse = [](uint8_t alert, std::string why) {
    return quic::tls::ECHReopened{{}, alert, "tls: " + std::move(why)};
  };
  auto o = ParseOuter(second);
  if (!o) return refuse(kAlertIllegalParameter, "malformed second client hello");
  if (o->malformed_ech) {
    return refuse(kAlertIllegalParameter, "malformed ECH extension in the second client hello");
  }
  if (!o->ech) return refuse(kAlertMissingExtension, "second client hello has no ECH extension");
  if (o->ech->config_id != config_id || o->ech->kdf != kdf || o->ech->aead != aead) {
    return refuse(kAlertIllegalParameter, "second client hello changed its ECH configuration");
  }
  if (!o->ech->enc.empty()) {
    return refuse(kAlertIllegalParameter, "second client hello carries an ECH enc");
  }
  auto plain = ctx.Open(o->ech->aad, o->ech->payload);
  if (!plain) return refuse(kAlertDecryptError, "second ECH payload does not open");
  auto inner = DecodeInner(o->parts, *plain);
  if (!inner) return refuse(kAlertIllegalParameter, "malformed second inner client hello");
  return {std::move(*inner), 0, {}};
}

}  // namespace

std::optional<quic::tls::ECHOpened> OpenECH(const std::vector<ECHKey>& keys,
                                            std::span<const uint8_t> outer) {
  auto o = ParseOuter(outer);
  if (!o || !o->ech) return std::nullopt;
  const OuterECH& e = *o->ech;
  for (const auto& k : keys) {
    if (k.config.ConfigID != e.config_id) continue;
    bool offered = std::any_of(k.config.SymmetricCipherSuite.begin(), k.config.SymmetricCipherSuite.end(),
                               [&](const auto& s) { return s.KDFID == e.kdf && s.AEADID == e.aead; });
    if (!offered || !hpke::SymmetricSupported(e.kdf, e.aead)) continue;
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), k.config.raw.begin(), k.config.raw.end());
    auto ctx = hpke::SetupBaseR({k.config.KemID, e.kdf, e.aead}, e.enc, k.private_key, info);
    if (!ctx) continue;
    auto plain = ctx->Open(e.aad, e.payload);
    if (!plain) continue;
    // It opened under our key, so it was meant for us: a payload that holds
    // no inner hello ends the handshake rather than falling back to the
    // outer one.
    auto inner = DecodeInner(o->parts, *plain);
    if (!inner) {
      quic::tls::ECHOpened refused;
      refused.alert = kAlertIllegalParameter;
      refused.reason = "tls: malformed inner client hello";
      return refused;
    }
    auto kept = std::make_shared<hpke::Context>(std::move(*ctx));
    quic::tls::ECHOpened opened;
    opened.inner = std::move(*inner);
    opened.Reopen = [kept, id = e.config_id, kdf = e.kdf, aead = e.aead](std::span<const uint8_t> second) {
      return Reopen(*kept, id, kdf, aead, second);
    };
    return opened;
  }
  return std::nullopt;
}

ECHKeySource::ECHKeySource(std::vector<ECHKey> keys, std::string path)
    : keys_(std::make_shared<const std::vector<ECHKey>>(std::move(keys))), path_(std::move(path)) {
  struct stat st{};
  if (!path_.empty() && ::stat(path_.c_str(), &st) == 0) {
    mtime_ns_ = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    size_ = st.st_size;
  }
}

std::shared_ptr<const std::vector<ECHKey>> ECHKeySource::Keys() {
  std::lock_guard l(mu_);
  struct stat st{};
  if (!path_.empty() && ::stat(path_.c_str(), &st) == 0) {
    int64_t m = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    if (m != mtime_ns_ || st.st_size != size_) {
      mtime_ns_ = m;
      size_ = st.st_size;
      if (auto text = ReadFileBytes(path_)) {
        if (auto k = KeysFromPEM(*text)) keys_ = std::make_shared<const std::vector<ECHKey>>(std::move(*k));
      }
    }
  }
  return keys_;
}

std::function<std::optional<quic::tls::ECHOpened>(std::span<const uint8_t>)> ECHKeySource::Opener() {
  return [self = shared_from_this()](std::span<const uint8_t> outer) {
    return OpenECH(*self->Keys(), outer);
  };
}

Result<ECHKeySourcePtr> LoadECHKey(std::string_view text) {
  if (text.empty()) return ECHKeySourcePtr{};
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto inline_keys = KeysFromPEM(bytes);
  if (inline_keys) return std::make_shared<ECHKeySource>(std::move(*inline_keys));
  if (inline_keys.error().Message() != "failed to decode PEM block") return Unexpected(inline_keys.error());
  auto& paths = constant::Path();
  std::string path = paths.Resolve(text);
  Error err("");
  if (!paths.IsSafePath(path)) {
    err = paths.ErrNotSafePath(path);
  } else if (auto content = ReadFileBytes(path); !content) {
    err = content.error();
  } else {
    auto keys = KeysFromPEM(*content);
    if (keys) return std::make_shared<ECHKeySource>(std::move(*keys), path);
    if (keys.error().Message() != "failed to decode PEM block") return Unexpected(keys.error());
    err = keys.error();
  }
  return Unexpected(Errorf("parse ECH keys failed, maybe format error:{}, or path error: {}",
                           inline_keys.error().Message(), err.Message()));
}

}  // namespace quarl::listener::tls13
