#include "proxycore/transport/mieru/wire.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace quarl::mieru {

namespace {

void Sha256(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

crypto::AEADPtr NewCipher(const Key& k) { return crypto::NewXChaCha20Poly1305(k).value(); }

uint32_t NowMinutes() { return static_cast<uint32_t>(UnixNow() / 60); }

}  // namespace

Key HashPassword(std::string_view password, std::string_view username) {
  std::string in(password);
  in.push_back('\0');
  in.append(username);
  Key k{};
  Sha256(Bytes(in), {}, k.data());
  return k;
}

int64_t RoundTime(int64_t t) {
  const int64_t half = kKeyStepSeconds / 2;
  int64_t q = (t + half) / kKeyStepSeconds;
  if ((t + half) % kKeyStepSeconds < 0) --q;  // floor for times before the epoch
  return q * kKeyStepSeconds;
}

Key DeriveKey(const Key& hashed, int64_t rounded) {
  uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(static_cast<uint64_t>(rounded) >> (56 - 8 * i));
  uint8_t salt[32];
  Sha256({be, 8}, {}, salt);
  Key k{};
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashed.data()), static_cast<int>(hashed.size()),
                    salt, sizeof salt, 64, EVP_sha256(), static_cast<int>(k.size()), k.data());
  return k;
}

std::array<uint8_t, 4> UserHint(std::string_view username, std::span<const uint8_t> nonce) {
  uint8_t h[32];
  Sha256(Bytes(username), nonce.first(16), h);
  return {h[0], h[1], h[2], h[3]};
}

Nonce NewNonce(std::string_view username) {
  Nonce n{};
  crypto::RandomBytes(n);
  auto h = UserHint(username, n);
  std::memcpy(n.data() + 20, h.data(), 4);
  return n;
}

bool HintMatches(std::string_view username, std::span<const uint8_t> nonce) {
  if (nonce.size() != kNonceSize) return false;
  auto h = UserHint(username, nonce);
  return std::memcmp(h.data(), nonce.data() + 20, 4) == 0;
}

void IncrementNonce(Nonce& n) {
  for (size_t i = n.size(); i-- > 0;) {
    if (++n[i] != 0) return;
  }
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

UserKeys::UserKeys(std::string username, std::string_view password)
    : username_(std::move(username)), hashed_(HashPassword(password, username_)) {}

Key UserKeys::At(int64_t unix_seconds) {
  const int64_t r = RoundTime(unix_seconds);
  std::lock_guard lk(mu_);
  if (auto it = cache_.find(r); it != cache_.end()) return it->second;
  Key k = DeriveKey(hashed_, r);
  // A handful of steps around now is all that is ever asked for.
  while (cache_.size() >= 8) cache_.erase(cache_.begin());
  cache_.emplace(r, k);
  return k;
}

std::array<Key, 3> UserKeys::Candidates(int64_t t) {
  return {At(t), At(t - kKeyStepSeconds), At(t + kKeyStepSeconds)};
}

bool IsSessionType(Type t) {
  return t == Type::kOpenSessionRequest || t == Type::kOpenSessionResponse ||
         t == Type::kCloseSessionRequest || t == Type::kCloseSessionResponse;
}

bool SentByClient(Type t) {
  return t == Type::kOpenSessionRequest || t == Type::kCloseSessionRequest ||
         t == Type::kDataClientToServer || t == Type::kAckClientToServer;
}

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m) {
  std::array<uint8_t, kMetadataSize> b{};
  b[0] = static_cast<uint8_t>(m.type);
  Put32(&b[2], m.timestamp);
  Put32(&b[6], m.sessionID);
  Put32(&b[10], m.seq);
  if (IsSessionType(m.type)) {
    b[14] = m.status;
    Put16(&b[15], m.payloadLen);
    b[17] = m.suffixLen;
  } else {
    Put32(&b[14], m.unackSeq);
    Put16(&b[18], m.window);
    b[20] = m.fragment;
    b[21] = m.prefixLen;
    Put16(&b[22], m.payloadLen);
    b[24] = m.suffixLen;
  }
  return b;
}

Result<Metadata> DecodeMetadata(std::span<const uint8_t> b) {
  if (b.size() != kMetadataSize) return Unexpected(Error("mieru: short metadata"));
  if (b[0] < 2 || b[0] > 9) return Unexpected(Errorf("mieru: unknown segment type {}", b[0]));
  Metadata m;
  m.type = static_cast<Type>(b[0]);
  m.timestamp = Get32(&b[2]);
  m.sessionID = Get32(&b[6]);
  m.seq = Get32(&b[10]);
  if (IsSessionType(m.type)) {
    m.status = b[14];
    m.payloadLen = Get16(&b[15]);
    m.suffixLen = b[17];
    if (m.payloadLen > kMaxSessionPayload) {
      return Unexpected(Errorf("mieru: session payload of {} bytes", m.payloadLen));
    }
  } else {
    m.unackSeq = Get32(&b[14]);
    m.window = Get16(&b[18]);
    m.fragment = b[20];
    m.prefixLen = b[21];
    m.payloadLen = Get16(&b[22]);
    m.suffixLen = b[24];
    if (m.payloadLen > kMaxDataPayload) {
      return Unexpected(Errorf("mieru: data payload of {} bytes", m.payloadLen));
    }
  }
  return m;
}

KeyFinder FinderFor(std::vector<std::shared_ptr<UserKeys>> users, bool hint_required) {
  return [users = std::move(users), hint_required](
             std::span<const uint8_t> nonce,
             std::span<const uint8_t> sealed) -> std::optional<Opened> {
    const int64_t now = UnixNow();
    uint8_t plain[kMetadataSize];
    auto tryUser = [&](UserKeys& u) -> std::optional<Opened> {
      for (const Key& k : u.Candidates(now)) {
        if (NewCipher(k)->Open(plain, nonce, sealed)) return Opened{k, u.Username()};
      }
      return std::nullopt;
    };
    std::vector<UserKeys*> rest;
    for (const auto& u : users) {
      if (HintMatches(u->Username(), nonce)) {
        if (auto o = tryUser(*u)) return o;
      } else if (!hint_required) {
        rest.push_back(u.get());
      }
    }
    for (auto* u : rest) {
      if (auto o = tryUser(*u)) return o;
    }
    return std::nullopt;
  };
}

void PickPadding(Metadata& m, uint8_t max) {
  if (max == 0) {
    m.prefixLen = m.suffixLen = 0;
    return;
  }
  uint8_t r[2];
  crypto::RandomBytes(r);
  m.prefixLen = IsSessionType(m.type) ? 0 : static_cast<uint8_t>(r[0] % (max + 1));
  m.suffixLen = static_cast<uint8_t>(r[1] % (max + 1));
}

namespace {

void AppendRandom(std::vector<uint8_t>& out, size_t n) {
  size_t at = out.size();
  out.resize(at + n);
  if (n) crypto::RandomBytes({out.data() + at, n});
}

// Seals one segment's body (metadata, padding, payload, padding) after the
// nonce; `next` gives the nonce of each seal in turn.
template <typename Next>
void SealBody(crypto::AEAD& a, Metadata m, std::span<const uint8_t> payload,
              std::vector<uint8_t>& out, Next next) {
  m.payloadLen = static_cast<uint16_t>(payload.size());
  if (IsSessionType(m.type)) m.prefixLen = 0;
  auto plain = EncodeMetadata(m);
  size_t at = out.size();
  out.resize(at + kSealedMetadataSize);
  a.Seal(out.data() + at, next(), plain);
  AppendRandom(out, m.prefixLen);
  if (!payload.empty()) {
    at = out.size();
    out.resize(at + payload.size() + kTagSize);
    a.Seal(out.data() + at, next(), payload);
  }
  AppendRandom(out, m.suffixLen);
}

}  // namespace

StreamSealer::StreamSealer(const Key& key, std::string username)
    : aead_(NewCipher(key)), nonce_(NewNonce(username)) {}

void StreamSealer::Seal(Metadata m, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  if (!sentNonce_) {
    out.insert(out.end(), nonce_.begin(), nonce_.end());
    sentNonce_ = true;
  }
  SealBody(*aead_, m, payload, out, [this]() -> std::span<const uint8_t> {
    scratch_ = nonce_;
    IncrementNonce(nonce_);
    return scratch_;
  });
}

StreamOpener::StreamOpener(KeyFinder finder) : finder_(std::move(finder)) {}

Result<void> StreamOpener::Feed(std::span<const uint8_t> in, std::vector<Segment>& out) {
  if (failed_) return Unexpected(*failed_);
  buf_.insert(buf_.end(), in.begin(), in.end());
  out_ = &out;
  for (;;) {
    auto r = Step();
    if (!r) {
      failed_ = r.error();
      return Unexpected(r.error());
    }
    if (!*r) return {};
  }
}

Result<bool> StreamOpener::Step() {
  // Consumed bytes are dropped in one move once they make up half the buffer.
  auto take = [this](size_t n) {
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ >= buf_.size() / 2) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(pos_));
      pos_ = 0;
    }
  };
  const size_t avail = buf_.size() - pos_;
  const uint8_t* at = buf_.data() + pos_;
  switch (stage_) {
    case Stage::kNonce:
      if (avail < kNonceSize) return false;
      std::copy_n(at, kNonceSize, first_.begin());
      nonce_ = first_;
      take(kNonceSize);
      stage_ = Stage::kMeta;
      return true;
    case Stage::kMeta: {
      if (avail < kSealedMetadataSize) return false;
      std::span<const uint8_t> sealed(at, kSealedMetadataSize);
      if (!aead_) {
        auto o = finder_(first_, sealed);
        if (!o) return Unexpected(Error("mieru: no key opens the stream"));
        peer_ = *o;
        aead_ = NewCipher(o->key);
      }
      uint8_t plain[kMetadataSize];
      if (!aead_->Open(plain, nonce_, sealed)) return Unexpected(crypto::ErrOpenFailed);
      IncrementNonce(nonce_);
      take(kSealedMetadataSize);
      auto m = DecodeMetadata(plain);
      if (!m) return Unexpected(m.error());
      if (!FreshTimestamp(m->timestamp, UnixNow())) {
        return Unexpected(Error("mieru: segment time out of range"));
      }
      meta_ = *m;
      skip_ = meta_.prefixLen;
      stage_ = Stage::kPrefix;
      return true;
    }
    case Stage::kPrefix: {
      size_t n = std::min(skip_, avail);
      take(n);
      skip_ -= n;
      if (skip_) return false;
      stage_ = meta_.payloadLen ? Stage::kPayload : Stage::kSuffix;
      skip_ = meta_.payloadLen ? 0 : meta_.suffixLen;
      return true;
    }
    case Stage::kPayload: {
      const size_t need = size_t{meta_.payloadLen} + kTagSize;
      if (avail < need) return false;
      Segment s{meta_, std::vector<uint8_t>(meta_.payloadLen)};
      if (!aead_->Open(s.payload.data(), nonce_, {at, need})) {
        return Unexpected(crypto::ErrOpenFailed);
      }
      IncrementNonce(nonce_);
      take(need);
      pending_ = std::move(s);
      stage_ = Stage::kSuffix;
      skip_ = meta_.suffixLen;
      return true;
    }
    case Stage::kSuffix: {
      size_t n = std::min(skip_, avail);
      take(n);
      skip_ -= n;
      if (skip_) return false;
      if (pending_) {
        out_->push_back(std::move(*pending_));
        pending_.reset();
      } else {
        out_->push_back(Segment{meta_, {}});
      }
      stage_ = Stage::kMeta;
      return true;
    }
  }
  return false;
}

namespace {
Nonce PayloadNonce(const Nonce& n) {
  Nonce p = n;
  p[16] ^= 0x01;
  return p;
}
}  // namespace

std::vector<uint8_t> SealDatagram(const Key& key, std::string_view username, Metadata m,
                                  std::span<const uint8_t> payload) {
  auto a = NewCipher(key);
  const Nonce n = NewNonce(username);
  const Nonce p = PayloadNonce(n);
  std::vector<uint8_t> out(n.begin(), n.end());
  int i = 0;
  SealBody(*a, m, payload, out, [&]() -> std::span<const uint8_t> { return i++ ? p : n; });
  return out;
}

Result<OpenedDatagram> OpenDatagram(std::span<const uint8_t> d, const KeyFinder& finder) {
  if (d.size() < kNonceSize + kSealedMetadataSize) return Unexpected(Error("mieru: short datagram"));
  OpenedDatagram r;
  std::copy_n(d.begin(), kNonceSize, r.nonce.begin());
  auto sealed = d.subspan(kNonceSize, kSealedMetadataSize);
  auto o = finder(r.nonce, sealed);
  if (!o) return Unexpected(Error("mieru: no key opens the datagram"));
  r.peer = *o;
  auto a = NewCipher(o->key);
  uint8_t plain[kMetadataSize];
  if (!a->Open(plain, r.nonce, sealed)) return Unexpected(crypto::ErrOpenFailed);
  auto m = DecodeMetadata(plain);
  if (!m) return Unexpected(m.error());
  if (!FreshTimestamp(m->timestamp, UnixNow())) {
    return Unexpected(Error("mieru: segment time out of range"));
  }
  size_t at = kNonceSize + kSealedMetadataSize + m->prefixLen;
  const size_t body = m->payloadLen ? size_t{m->payloadLen} + kTagSize : 0;
  if (d.size() < at + body + m->suffixLen) return Unexpected(Error("mieru: short datagram"));
  r.segment.meta = *m;
  if (body) {
    r.segment.payload.resize(m->payloadLen);
    if (!a->Open(r.segment.payload.data(), PayloadNonce(r.nonce), d.subspan(at, body))) {
      return Unexpected(crypto::ErrOpenFailed);
    }
  }
  return r;
}

ReplayCache::ReplayCache(std::chrono::seconds keep, size_t cap) : keep_(keep), cap_(cap) {}

bool ReplayCache::Seen(std::span<const uint8_t> nonce, std::chrono::steady_clock::time_point now) {
  std::string k(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  std::lock_guard lk(mu_);
  if (started_ == std::chrono::steady_clock::time_point{}) started_ = now;
  if (now - started_ >= keep_ || current_.size() >= cap_) {
    previous_ = std::move(current_);
    current_.clear();
    started_ = now;
  }
  if (current_.contains(k) || previous_.contains(k)) return true;
  current_.insert(std::move(k));
  return false;
}

bool FreshTimestamp(uint32_t minutes, int64_t unix_now) {
  const int64_t d = int64_t{minutes} - unix_now / 60;
  return d >= -kMaxTimestampSkewMinutes && d <= kMaxTimestampSkewMinutes;
}

uint32_t CurrentMinutes() { return NowMinutes(); }

}  // namespace quarl::mieru
