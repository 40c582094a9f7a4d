#include "proxycore/transport/shadowtls/shadowtls.h"

#include <openssl/core_names.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/component/ca/ca.h"
#include "proxycore/component/tls/crypto.h"
#include "proxycore/component/tls/hello.h"
#include "proxycore/component/tls/uclient.h"
#include "proxycore/log/log.h"

namespace quarl::shadowtls {

namespace asio = boost::asio;

namespace internal {

const std::array<uint8_t, 32> kHelloRetryRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

namespace {
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// Copies what is left of `out` from `off` into `buf`.
size_t Drain(const Bytes& out, size_t& off, std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), out.size() - off);
  std::copy_n(out.begin() + static_cast<long>(off), n, buf.begin());
  off += n;
  return n;
}

// Offset of the session id in a ClientHello handshake message: type (1),
// length (3), legacy_version (2), random (32), then the id's length byte.
constexpr size_t kSessionIDLenAt = 38;
}  // namespace

RunningMAC::RunningMAC(std::span<const uint8_t> key, std::span<const uint8_t> init) {
  ctx_ = EVP_MAC_CTX_new(HmacAlgorithm());
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key still needs a valid pointer.
  static const uint8_t kNone = 0;
  EVP_MAC_init(ctx_, key.empty() ? &kNone : key.data(), key.size(), params);
  Update(init);
}

RunningMAC::~RunningMAC() { EVP_MAC_CTX_free(ctx_); }

void RunningMAC::Update(std::span<const uint8_t> data) {
  if (!data.empty()) EVP_MAC_update(ctx_, data.data(), data.size());
}

namespace {
// The first out.size() bytes of the digest of `ctx` followed by `more`.
void PeekDigest(EVP_MAC_CTX* ctx, std::span<const uint8_t> more, std::span<uint8_t> out) {
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(ctx);
  if (!more.empty()) EVP_MAC_update(c, more.data(), more.size());
  uint8_t full[EVP_MAX_MD_SIZE];
  size_t n = 0;
  EVP_MAC_final(c, full, &n, sizeof(full));
  EVP_MAC_CTX_free(c);
  std::copy_n(full, out.size(), out.begin());
}
}  // namespace

Tag RunningMAC::Peek(std::span<const uint8_t> more) const {
  Tag t;
  PeekDigest(ctx_, more, t);
  return t;
}

Tag8 RunningMAC::Peek8() const {
  Tag8 t;
  PeekDigest(ctx_, {}, t);
  return t;
}

std::optional<Tag> ClientHelloTag(std::span<const uint8_t> password,
                                  std::span<const uint8_t> hello) {
  if (hello.size() < kSessionIDLenAt + 33 || hello[0] != 0x01 || hello[kSessionIDLenAt] != 32) {
    return std::nullopt;
  }
  Bytes copy(hello.begin(), hello.end());
  std::fill_n(copy.begin() + kSessionIDLenAt + 1 + 28, 4, 0);
  RunningMAC mac(password, copy);
  return mac.Peek();
}

bool CheckClientHello(std::span<const uint8_t> password, std::span<const uint8_t> hello) {
  auto tag = ClientHelloTag(password, hello);
  if (!tag) return false;
  return std::equal(tag->begin(), tag->end(), hello.begin() + kSessionIDLenAt + 1 + 28);
}

Bytes MaskKey(std::span<const uint8_t> password, std::span<const uint8_t> server_random) {
  Bytes in(password.begin(), password.end());
  in.insert(in.end(), server_random.begin(), server_random.end());
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(in.data(), in.size(), out.data());
  return out;
}

void XorMask(std::span<uint8_t> data, std::span<const uint8_t> key) {
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % key.size()];
}

std::optional<Bytes> ServerRandomOf(std::span<const uint8_t> body) {
  // type (1), length (3), legacy_version (2), random (32).
  if (body.size() < 38 || body[0] != 0x02) return std::nullopt;
  auto random = body.subspan(6, 32);
  if (std::equal(random.begin(), random.end(), kHelloRetryRandom.begin())) return std::nullopt;
  return Bytes(random.begin(), random.end());
}

Bytes Record::Encode() const {
  Bytes out{type, 0x03, 0x03, static_cast<uint8_t>(body.size() >> 8),
            static_cast<uint8_t>(body.size())};
  out.reserve(out.size() + body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

asio::awaitable<Result<Record>> ReadRecord(net::Conn& c, Bytes& buf) {
  for (;;) {
    if (buf.size() >= 5) {
      size_t len = static_cast<size_t>(buf[3]) << 8 | buf[4];
      if (buf.size() >= 5 + len) {
        Record r{buf[0], Bytes(buf.begin() + 5, buf.begin() + 5 + static_cast<long>(len))};
        buf.erase(buf.begin(), buf.begin() + 5 + static_cast<long>(len));
        co_return r;
      }
    }
    uint8_t tmp[16384];
    auto n = co_await c.Read(tmp);
    if (!n) {
      if (n.error().Is(ErrEOF) && !buf.empty()) co_return Unexpected(ErrUnexpectedEOF);
      co_return Unexpected(n.error());
    }
    buf.insert(buf.end(), tmp, tmp + *n);
  }
}

Bytes SealRecords(RunningMAC& mac, std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(data.size() + (data.size() / kMaxDataPerRecord + 1) * 9);
  do {
    auto part = data.first(std::min(data.size(), kMaxDataPerRecord));
    data = data.subspan(part.size());
    mac.Update(part);
    Tag tag = mac.Peek();
    mac.Update(tag);
    size_t len = part.size() + kTagSize;
    out.insert(out.end(), {kApplicationData, 0x03, 0x03, static_cast<uint8_t>(len >> 8),
                           static_cast<uint8_t>(len)});
    out.insert(out.end(), tag.begin(), tag.end());
    out.insert(out.end(), part.begin(), part.end());
  } while (!data.empty());
  return out;
}

bool OpenRecord(RunningMAC& mac, std::span<const uint8_t> body) {
  if (body.size() < kTagSize) return false;
  auto data = body.subspan(kTagSize);
  Tag want = mac.Peek(data);
  if (!std::equal(want.begin(), want.end(), body.begin())) return false;
  mac.Update(data);
  mac.Update(body.first(kTagSize));
  return true;
}

HandshakeConn::HandshakeConn(net::ConnPtr inner, Bytes password, int version)
    : WrapperConn(std::move(inner)), password_(std::move(password)), version_(version) {
  if (version_ == 2) h_hs_ = std::make_unique<RunningMAC>(password_, std::span<const uint8_t>());
}
HandshakeConn::~HandshakeConn() = default;

asio::awaitable<Result<size_t>> HandshakeConn::Read(std::span<uint8_t> buf) {
  if (out_off_ >= out_.size()) {
    auto rec = co_await ReadRecord(*inner_, in_);
    if (!rec) co_return Unexpected(rec.error());
    if (version_ == 2) {
      // Only records handed to the TLS client count, so the proof ends at
      // the record that completed its handshake (the server matches it at
      // any record boundary).
      out_ = rec->Encode();
      out_off_ = 0;
      h_hs_->Update(out_);
    } else if (rec->type == kHandshake && server_random_.empty()) {
      if (auto r = ServerRandomOf(rec->body)) {
        server_random_ = std::move(*r);
        mask_ = MaskKey(password_, server_random_);
        h_sr_ = std::make_unique<RunningMAC>(password_, server_random_);
      }
    } else if (rec->type == kApplicationData && !hijacked_) {
      auto body = std::span<uint8_t>(rec->body);
      if (h_sr_ && body.size() >= kTagSize) {
        auto data = body.subspan(kTagSize);
        Tag want = h_sr_->Peek(data);
        if (std::equal(want.begin(), want.end(), body.begin())) {
          h_sr_->Update(data);
          XorMask(data, mask_);
          rec->body.erase(rec->body.begin(), rec->body.begin() + kTagSize);
          ++authenticated_;
        } else {
          hijacked_ = true;
        }
      } else {
        hijacked_ = true;
      }
    }
    if (version_ != 2) {
      out_ = rec->Encode();
      out_off_ = 0;
    }
  }
  co_return Drain(out_, out_off_, buf);
}

asio::awaitable<Result<size_t>> HandshakeConn::Write(std::span<const uint8_t> buf) {
  co_return co_await inner_->Write(buf);
}

DataConn::DataConn(net::ConnPtr inner, Bytes password, Bytes server_random,
                   std::unique_ptr<RunningMAC> h_sr, Bytes read_ahead)
    : WrapperConn(std::move(inner)), h_sr_(std::move(h_sr)), in_(std::move(read_ahead)) {
  Bytes c = server_random, s = server_random;
  c.push_back('C');
  s.push_back('S');
  h_c_ = std::make_unique<RunningMAC>(password, c);
  h_s_ = std::make_unique<RunningMAC>(password, s);
}
DataConn::~DataConn() = default;

asio::awaitable<Result<size_t>> DataConn::Read(std::span<uint8_t> buf) {
  while (out_off_ >= out_.size()) {
    if (read_err_) co_return Unexpected(*read_err_);
    auto rec = co_await ReadRecord(*inner_, in_);
    if (!rec) co_return Unexpected(rec.error());
    if (rec->type == kApplicationData && OpenRecord(*h_s_, rec->body)) {
      seen_server_data_ = true;
      out_ = std::move(rec->body);
      out_off_ = kTagSize;
      continue;
    }
    if (rec->type == kApplicationData && !seen_server_data_ && h_sr_ &&
        rec->body.size() >= kTagSize) {
      // A record of the decoy's handshake still in flight at the switch.
      auto data = std::span<const uint8_t>(rec->body).subspan(kTagSize);
      Tag want = h_sr_->Peek(data);
      if (std::equal(want.begin(), want.end(), rec->body.begin())) {
        h_sr_->Update(data);
        continue;
      }
    }
    // The alert goes out unless a write is under way (the carrier takes one
    // writer at a time).
    if (!writing_.exchange(true)) {
      (void)co_await inner_->Write(kBadRecordMACAlert);
      writing_ = false;
    }
    read_err_ = Error("shadowtls: bad record mac from the server");
  }
  co_return Drain(out_, out_off_, buf);
}

asio::awaitable<Result<size_t>> DataConn::Write(std::span<const uint8_t> buf) {
  if (buf.empty()) co_return 0;
  Bytes out = SealRecords(*h_c_, buf);
  writing_ = true;
  auto w = co_await inner_->Write(out);
  writing_ = false;
  if (!w) co_return Unexpected(w.error());
  co_return buf.size();
}

Bytes FrameV2(std::span<const uint8_t> data, const Tag8* proof) {
  Bytes out;
  out.reserve(data.size() + (proof ? proof->size() : 0) + (data.size() / kMaxV2Record + 1) * 5);
  do {
    size_t lead = proof ? proof->size() : 0;
    auto part = data.first(std::min(data.size(), kMaxV2Record - lead));
    data = data.subspan(part.size());
    size_t len = lead + part.size();
    out.insert(out.end(), {kApplicationData, 0x03, 0x03, static_cast<uint8_t>(len >> 8),
                           static_cast<uint8_t>(len)});
    if (proof) out.insert(out.end(), proof->begin(), proof->end());
    out.insert(out.end(), part.begin(), part.end());
    proof = nullptr;
  } while (!data.empty());
  return out;
}

V2Conn::V2Conn(net::ConnPtr inner, Tag8 proof, std::shared_ptr<tls::UConn> session,
               Bytes read_ahead)
    : WrapperConn(std::move(inner)),
      proof_(proof),
      session_(std::move(session)),
      in_(std::move(read_ahead)) {}
V2Conn::~V2Conn() = default;

asio::awaitable<Result<size_t>> V2Conn::Read(std::span<uint8_t> buf) {
  while (out_off_ >= out_.size()) {
    auto rec = co_await ReadRecord(*inner_, in_);
    if (!rec) co_return Unexpected(rec.error());
    if (session_) {
      // The decoy's records still in flight at the switch, such as TLS 1.3
      // session tickets, open under its keys; data never does.
      if (session_->TakeSessionRecord(rec->Encode())) continue;
      session_.reset();
    }
    if (rec->type != kApplicationData) {
      co_return Unexpected(Errorf("shadowtls: unexpected record type {} from the server",
                                  rec->type));
    }
    out_ = std::move(rec->body);
    out_off_ = 0;
  }
  co_return Drain(out_, out_off_, buf);
}

asio::awaitable<Result<size_t>> V2Conn::Write(std::span<const uint8_t> buf) {
  if (buf.empty()) co_return 0;
  Bytes out = FrameV2(buf, proof_ ? &*proof_ : nullptr);
  proof_.reset();
  auto w = co_await inner_->Write(out);
  if (!w) co_return Unexpected(w.error());
  co_return buf.size();
}

}  // namespace internal

namespace {

using internal::Bytes;

// The hello of a client without a browser fingerprint: a fixed plain shape
// (no GREASE, no shuffling), offering TLS 1.3 or only TLS 1.2.
tls::ClientHelloID PlainHello(bool tls13) {
  static const auto seed = std::make_shared<std::array<uint8_t, 32>>();
  auto make = [](double v13) {
    auto w = std::make_shared<tls::HelloWeights>();
    w->TLSVersMax_Set_VersionTLS13 = v13;
    w->FirstKeyShare_Set_CurveP256 = 0;
    w->Extensions_Append_ALPN = 1;
    w->CipherSuites_Remove_RandomCiphers = 0;
    w->SigAndHashAlgos_Append_ECDSAWithSHA1 = 0;
    w->Extensions_Shuffle = 0;
    w->Grease = 0;
    return w;
  };
  static const tls::ClientHelloID k13{"Randomized", "0", seed, make(1)};
  static const tls::ClientHelloID k12{"Randomized", "0", seed, make(0)};
  return tls13 ? k13 : k12;
}

// A hijacked connection: one plausible request through the real session,
// its answer read, then closed.
asio::awaitable<void> Muddle(std::shared_ptr<tls::UConn> u, std::string host) {
  uint8_t r[2];
  tls::crypto::Random(r);
  std::string path(1 + (r[0] % 48), 'a');
  for (char& ch : path) {
    uint8_t b[1];
    tls::crypto::Random(b);
    ch = static_cast<char>('a' + b[0] % 26);
  }
  std::string req = "GET /" + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  (void)u->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
  if (co_await u->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()})) {
    std::vector<uint8_t> buf(16384);
    while (co_await u->Read(buf)) {
    }
  }
  (void)u->Close();
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> NewShadowTLS(ContextPtr ctx, net::ConnPtr conn,
                                                   ShadowTLSOption opt) {
  if (opt.Version < 1 || opt.Version > 3) {
    co_return Unexpected(Errorf("shadow-tls: unknown version {}", opt.Version));
  }
  auto base = std::make_shared<ca::TLSConfig>();
  base->ServerName = opt.Host;
  base->InsecureSkipVerify = opt.SkipCertVerify;
  auto cfg = ca::GetTLSConfig({.TLSConfig = base,
                               .Fingerprint = opt.Fingerprint,
                               .ZeroTrust = false,
                               .Certificate = opt.Certificate,
                               .PrivateKey = opt.PrivateKey});
  if (!cfg) co_return Unexpected(cfg.error());

  tls::ClientHelloID id;
  bool fingerprinted = false;
  if (opt.Version == 1) {
    id = PlainHello(false);
  } else {
    auto [fid, found] = tls::GetFingerprint(opt.ClientFingerprint);
    fingerprinted = found;
    id = found ? fid : PlainHello(true);
    // Version 2 servers meet the Chrome hello of their time.
    if (opt.Version == 2 && id == tls::HelloChromeDefault) id = tls::HelloChrome120;
  }
  Bytes password(opt.Password.begin(), opt.Password.end());

  if (opt.Version == 1) {
    auto u = tls::UClient(conn, tls::UConfig(*cfg, opt.ALPN), id);
    if (!u) co_return Unexpected(u.error());
    if (auto r = co_await (*u)->Handshake(ctx); !r) co_return Unexpected(r.error());
    if ((*u)->Version() != 0x0303) co_return Unexpected(Error("shadow-tls: not a TLS 1.2 handshake"));
    co_return conn;
  }

  auto hs = std::make_shared<internal::HandshakeConn>(conn, password, static_cast<int>(opt.Version));
  auto u = tls::UClient(hs, tls::UConfig(*cfg, opt.ALPN), id);
  if (!u) co_return Unexpected(u.error());
  Result<void> built = fingerprinted && opt.ALPN == kWebsocketALPN
                           ? tls::BuildWebsocketHandshakeState(**u)
                           : (*u)->BuildHandshakeState();
  if (!built) co_return Unexpected(built.error());
  if (opt.Version == 2) {
    if (auto r = co_await (*u)->Handshake(ctx); !r) co_return Unexpected(r.error());
    co_return std::make_shared<internal::V2Conn>(conn, hs->HandshakeTag(), *u,
                                                 hs->TakeReadAhead());
  }
  tls::Hello* hello = (*u)->GetHello();
  std::array<uint8_t, 32> sid{};
  tls::crypto::Random(std::span(sid).first(28));
  if (!hello->PatchSessionID(sid)) {
    co_return Unexpected(Error("shadow-tls: the hello has no 32-byte session id"));
  }
  auto tag = internal::ClientHelloTag(password, hello->Message());
  if (!tag) co_return Unexpected(Error("shadow-tls: the hello has no 32-byte session id"));
  std::copy(tag->begin(), tag->end(), sid.begin() + 28);
  hello->PatchSessionID(sid);

  if (auto r = co_await (*u)->Handshake(ctx); !r) co_return Unexpected(r.error());
  // TLS 1.3 encrypts the decoy's handshake: the server must have tagged it.
  bool tls13 = (*u)->Version() == 0x0304;
  if (hs->Hijacked() || (tls13 && hs->Authenticated() == 0)) {
    log::Warnln("shadow-tls: server {} failed authentication, traffic hijacked",
                conn->RemoteAddr().String());
    asio::co_spawn(conn->GetExecutor(), Muddle(*u, opt.Host), asio::detached);
    co_return Unexpected(Error("shadow-tls: traffic hijacked or TLS1.3 is not supported"));
  }
  co_return std::make_shared<internal::DataConn>(conn, password, hs->ServerRandom(),
                                                 hs->TakeServerRandomMAC(), hs->TakeReadAhead());
}

}  // namespace quarl::shadowtls
