#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"

#include "proxycore/common/crypto/aes_gcm_vaes.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/kdf.h>


namespace quarl::shadowaead {
namespace {

constexpr size_t kTag = 16;

class MetaCipher final : public Cipher {
 public:
  MetaCipher(std::span<const uint8_t> psk, MakeAEAD make)
      : psk_(psk.begin(), psk.end()), make_(make) {}
  ~MetaCipher() override { OPENSSL_cleanse(psk_.data(), psk_.size()); }
  size_t KeySize() const override { return psk_.size(); }
  size_t SaltSize() const override { return std::max<size_t>(psk_.size(), 16); }
  Result<crypto::AEADPtr> Encrypter(std::span<const uint8_t> salt) const override {
    auto sub = HKDFSHA1(psk_, salt);
    auto a = make_(sub);
    OPENSSL_cleanse(sub.data(), sub.size());
    return a;
  }
  Result<crypto::AEADPtr> Decrypter(std::span<const uint8_t> salt) const override {
    return Encrypter(salt);
  }

 private:
  std::vector<uint8_t> psk_;
  MakeAEAD make_;
};

Result<CipherPtr> Make(std::span<const uint8_t> psk, MakeAEAD make) {
  // The constructor decides which key sizes are acceptable.
  auto probe = make(psk);
  if (!probe) return Unexpected(probe.error());
  return std::make_shared<MetaCipher>(psk, make);
}

}  // namespace

Result<CipherPtr> NewCipher(std::span<const uint8_t> psk, MakeAEAD make) { return Make(psk, make); }
// The vector AES-GCM where the CPU has it, for 16- and 32-byte keys.
static Result<crypto::AEADPtr> FastAESGCM(std::span<const uint8_t> key) {
  crypto::AEADPtr a;
  if (key.size() == 16) a = crypto::NewVectorAES128GCM(key.first<16>());
  if (key.size() == 32) a = crypto::NewVectorAES256GCM(key.first<32>());
  if (a) return a;
  return crypto::NewAESGCM(key);
}

Result<CipherPtr> AESGCM(std::span<const uint8_t> psk) { return Make(psk, FastAESGCM); }
Result<CipherPtr> AESCCM(std::span<const uint8_t> psk) { return Make(psk, crypto::NewAESCCM); }
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk) {
  return Make(psk, crypto::NewChaCha20Poly1305);
}
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk) {
  return Make(psk, crypto::NewXChaCha20Poly1305);
}
Result<CipherPtr> Chacha8Poly1305(std::span<const uint8_t> psk) {
  return Make(psk, crypto::NewChaCha8Poly1305);
}
Result<CipherPtr> XChacha8Poly1305(std::span<const uint8_t> psk) {
  return Make(psk, crypto::NewXChaCha8Poly1305);
}

std::vector<uint8_t> HKDFSHA1(std::span<const uint8_t> secret, std::span<const uint8_t> salt) {
  std::vector<uint8_t> out(secret.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  static const uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  size_t n = out.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha1()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), int(salt.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, secret.data(), int(secret.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, kInfo, sizeof kInfo) > 0 &&
            EVP_PKEY_derive(ctx, out.data(), &n) > 0;
  EVP_PKEY_CTX_free(ctx);
  // Cannot fail for these sizes; a failure is a broken crypto library.
  if (!ok) std::abort();
  return out;
}

void Increment(std::span<uint8_t> nonce) {
  for (auto& b : nonce) {
    if (++b != 0) return;
  }
}

asio::awaitable<Result<void>> ReadFull(net::Conn& c, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await c.Read(b.subspan(got));
    if (!n) {
      if (n.error().Is(ErrEOF) && got > 0) co_return Unexpected(ErrUnexpectedEOF);
      co_return Unexpected(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

// ---- Writer ----

namespace {
// The wire size of a full classic chunk, and the most payload one Write
// seals into a single carrier write.
constexpr size_t kChunkWire = 2 + kTag + kPayloadSizeMask + kTag;
// A relay moving a bulk transfer hands over 256 KiB at a time: that leaves
// in one carrier write.
constexpr size_t kWriteBudget = 32 * kPayloadSizeMask;
// A write buffer grown past this by a bulk write is let go after a small one.
constexpr size_t kKeptWriteBuffer = 4 * kChunkWire;
// What the reader's input holds: two classic chunks, or sixteen while its
// reads fill it (a bulk transfer; back to two once a read brings less than
// one chunk).
constexpr size_t kSmallInput = 2 * kChunkWire;
constexpr size_t kBulkInput = 16 * kChunkWire;
}  // namespace

Writer::Writer(crypto::AEADPtr aead, const Framing& framing)
    : aead_(std::move(aead)), framing_(framing), nonce_(aead_->NonceSize(), 0) {}

void Writer::Resume(uint64_t sealed) {
  for (uint64_t i = 0; i < sealed; ++i) Increment(nonce_);
}

size_t Writer::SealChunk(size_t at, std::span<const uint8_t> payload) {
  const size_t n = payload.size();
  uint8_t* p = buf_.data() + at;
  p[0] = uint8_t(n >> 8);
  p[1] = uint8_t(n);
  aead_->Seal(p, nonce_, {p, 2});
  Increment(nonce_);
  aead_->Seal(p + 2 + kTag, nonce_, payload);
  Increment(nonce_);
  return 2 + kTag + n + kTag;
}

size_t Writer::TakePrefix(size_t more) {
  const size_t n = prefix_.size();
  if (buf_.size() < n + more) buf_.resize(n + more);
  if (n == 0) return 0;
  std::memcpy(buf_.data(), prefix_.data(), n);
  prefix_ = {};
  return n;
}

asio::awaitable<Result<size_t>> Writer::Write(net::Conn& dst, std::span<const uint8_t> b) {
  if (b.empty()) {
    const size_t at = TakePrefix(2 + kTag);
    buf_[at] = buf_[at + 1] = 0;
    aead_->Seal(buf_.data() + at, nonce_, std::span(buf_).subspan(at, 2));
    Increment(nonce_);
    auto w = co_await dst.Write(std::span(buf_).first(at + 2 + kTag));
    if (!w) co_return Unexpected(w.error());
    co_return 0;
  }
  const size_t max = framing_.max_payload;
  const size_t budget = std::max(kWriteBudget, max);
  size_t done = 0;
  while (done < b.size()) {
    const size_t take = std::min(budget, b.size() - done);
    const size_t chunks = (take + max - 1) / max;
    const size_t need = take + chunks * (2 + 2 * kTag);
    size_t wire = TakePrefix(need);
    for (const size_t end = done + take; done < end;) {
      size_t n = std::min(max, end - done);
      wire += SealChunk(wire, b.subspan(done, n));
      done += n;
    }
    auto w = co_await dst.Write(std::span(buf_).first(wire));
    if (!w) co_return Unexpected(w.error());
  }
  if (b.size() < kPayloadSizeMask && buf_.size() > kKeptWriteBuffer) buf_ = {};
  co_return done;
}

void Writer::SealTo(std::span<const uint8_t> b, std::vector<uint8_t>& out) {
  const size_t max = framing_.max_payload;
  const size_t chunks = (b.size() + max - 1) / max;
  // The chunks are sealed in buf_'s place; `out` keeps its room for the next.
  std::swap(buf_, out);
  size_t wire = TakePrefix(b.size() + chunks * (2 + 2 * kTag));
  for (size_t done = 0; done < b.size();) {
    size_t n = std::min(max, b.size() - done);
    wire += SealChunk(wire, b.subspan(done, n));
    done += n;
  }
  std::swap(buf_, out);
  out.resize(wire);
}

asio::awaitable<Result<uint64_t>> Writer::ReadFrom(net::Conn& dst, net::Conn& src) {
  // The prefix sits in front of the first chunk, which is read in behind it.
  size_t head = TakePrefix(kChunkWire);
  uint64_t total = 0;
  for (;;) {
    auto r = co_await src.Read(std::span(buf_).subspan(head + 2 + kTag, kPayloadSizeMask));
    if (r && *r > 0) {
      total += *r;
      size_t wire = SealChunk(head, std::span(buf_).subspan(head + 2 + kTag, *r));
      auto w = co_await dst.Write(std::span(buf_).first(head + wire));
      if (!w) co_return Unexpected(w.error());
      head = 0;
    } else if (!r && head > 0) {
      // The source ended before its first byte: the prefix still leaves.
      if (auto w = co_await dst.Write(std::span(buf_).first(head)); !w) {
        co_return Unexpected(w.error());
      }
    }
    // An empty read sends nothing: a sealed empty chunk would reach the
    // peer as a zero-length marker followed by a stray tag it reads as the
    // next length.
    if (!r) {
      if (r.error().Is(ErrEOF)) co_return total;
      co_return Unexpected(r.error());
    }
  }
}

// ---- Reader ----

Reader::Reader(crypto::AEADPtr aead, ReadMode mode, const Framing& framing)
    : aead_(std::move(aead)), mode_(mode), framing_(framing), nonce_(aead_->NonceSize(), 0) {}

void Reader::Resume(uint64_t opened, size_t next) {
  for (uint64_t i = 0; i < opened; ++i) Increment(nonce_);
  size_ = next;
}

Error Reader::Fail(Error e) {
  failed_ = e;
  return e;
}

asio::awaitable<Result<void>> Reader::Need(net::Conn& src, size_t n) {
  // Room for two classic chunks (or one largest): one read takes what a
  // fast source has queued, about as much as the relay moves at a time.
  const size_t small = std::max(kSmallInput, 2 + kTag + framing_.max_payload + kTag);
  if (in_.empty()) in_.resize(small);
  while (in_end_ - in_off_ < n) {
    if (in_off_ == in_end_) {
      in_off_ = in_end_ = 0;
      // Nothing held: the input may change size here.
      if (last_filled_ && in_.size() < kBulkInput) {
        in_ = std::vector<uint8_t>(kBulkInput);
      } else if (last_read_ < kChunkWire && in_.size() > small) {
        in_ = std::vector<uint8_t>(small);
      }
    } else if (in_.size() - in_off_ < n) {
      std::memmove(in_.data(), in_.data() + in_off_, in_end_ - in_off_);
      in_end_ -= in_off_;
      in_off_ = 0;
    }
    const size_t room = in_.size() - in_end_;
    auto r = co_await src.Read(std::span(in_).subspan(in_end_));
    if (!r) {
      if (r.error().Is(ErrEOF) && in_end_ > in_off_) co_return Unexpected(ErrUnexpectedEOF);
      co_return Unexpected(r.error());
    }
    in_end_ += *r;
    last_read_ = *r;
    last_filled_ = *r == room;
  }
  co_return Result<void>{};
}

Result<bool> Reader::OpenLength() {
  if (size_) return true;
  if (in_end_ - in_off_ < 2 + kTag) return false;
  uint8_t len[2];
  bool ok = aead_->Open(len, nonce_, std::span(in_).subspan(in_off_, 2 + kTag));
  Increment(nonce_);
  if (!ok) return Unexpected(Fail(crypto::ErrOpenFailed));
  in_off_ += 2 + kTag;
  size_ = ((size_t(len[0]) << 8) | len[1]) & framing_.max_payload;
  return true;
}

Result<size_t> Reader::OpenPayload(std::span<uint8_t> buf) {
  const size_t size = *size_;
  if (size == 0 && framing_.zero_marker) {
    size_.reset();
    return Unexpected(ErrZeroChunk);
  }
  if (in_end_ - in_off_ < size + kTag) return kNotYet;
  bool ok = aead_->Open(buf.data(), nonce_, std::span(in_).subspan(in_off_, size + kTag));
  Increment(nonce_);
  if (!ok) return Unexpected(Fail(crypto::ErrOpenFailed));
  in_off_ += size + kTag;
  size_.reset();
  return size;
}

asio::awaitable<Result<size_t>> Reader::ReadChunk(net::Conn& src, std::span<uint8_t> buf) {
  for (;;) {
    if (failed_) co_return Unexpected(*failed_);
    auto l = OpenLength();
    if (!l) co_return Unexpected(l.error());
    if (!*l) {
      if (auto r = co_await Need(src, 2 + kTag); !r) co_return Unexpected(r.error());
      continue;
    }
    auto n = OpenPayload(buf);
    if (!n) co_return n;
    if (*n == kNotYet) {
      if (auto r = co_await Need(src, *size_ + kTag); !r) {
        co_return Unexpected(r.error().Is(ErrEOF) ? ErrUnexpectedEOF : r.error());
      }
      continue;
    }
    if (*n > 0) co_return *n;
    // An empty chunk (no marker in this framing) carries nothing.
  }
}

size_t Reader::OpenArrived(std::span<uint8_t> buf) {
  size_t got = 0;
  while (!failed_) {
    auto l = OpenLength();
    // A failure is kept and reported by the next read; what came before it
    // was authentic.
    if (!l || !*l) break;
    // The marker waits for the next read, where it ends the data.
    if (*size_ == 0 && framing_.zero_marker) break;
    if (*size_ > buf.size() - got) break;
    auto n = OpenPayload(buf.subspan(got));
    if (!n || *n == kNotYet) break;
    got += *n;
  }
  return got;
}

asio::awaitable<Result<size_t>> Reader::Read(net::Conn& src, std::span<uint8_t> b) {
  if (off_ == end_) {
    if (failed_) co_return Unexpected(*failed_);
    // A chunk whose length has arrived is opened straight into `b` when it
    // fits there.
    if (auto l = OpenLength(); !l) co_return Unexpected(l.error());
    if (b.size() >= framing_.max_payload || (size_ && *size_ > 0 && *size_ <= b.size())) {
      auto n = co_await ReadChunk(src, b);
      if (!n) co_return n;
      if (mode_ == ReadMode::kStream) *n += OpenArrived(b.subspan(*n));
      co_return *n;
    }
    if (buf_.empty()) buf_.resize(framing_.max_payload + kTag);
    auto n = co_await ReadChunk(src, buf_);
    if (!n) co_return Unexpected(n.error());
    off_ = 0;
    end_ = *n;
  }
  size_t n = std::min(b.size(), end_ - off_);
  std::memcpy(b.data(), buf_.data() + off_, n);
  off_ += n;
  co_return n;
}

asio::awaitable<Result<uint64_t>> Reader::WriteTo(net::Conn& src, net::Conn& dst) {
  if (buf_.empty()) buf_.resize(framing_.max_payload + kTag);
  uint64_t total = 0;
  for (;;) {
    while (off_ < end_) {
      auto w = co_await dst.Write(std::span(buf_).subspan(off_, end_ - off_));
      if (!w) co_return Unexpected(w.error());
      off_ += *w;
      total += *w;
    }
    auto n = co_await ReadChunk(src, buf_);
    if (!n) {
      if (n.error().Is(ErrEOF)) co_return total;
      co_return Unexpected(n.error());
    }
    off_ = 0;
    end_ = *n;
  }
}

// ---- Conn ----

Conn::Conn(net::ConnPtr inner, CipherPtr cipher, ReadMode mode)
    : WrapperConn(std::move(inner)), cipher_(std::move(cipher)), mode_(mode) {}

std::shared_ptr<Conn> NewConn(net::ConnPtr inner, CipherPtr cipher, ReadMode mode) {
  return std::make_shared<Conn>(std::move(inner), std::move(cipher), mode);
}

asio::awaitable<Result<void>> Conn::InitReader() {
  std::vector<uint8_t> salt(cipher_->SaltSize());
  if (auto r = co_await ReadFull(*inner_, salt); !r) co_return Unexpected(r.error());
  auto aead = cipher_->Decrypter(salt);
  if (!aead) co_return Unexpected(aead.error());
  r_ = std::make_unique<Reader>(std::move(*aead), mode_);
  co_return Result<void>{};
}

Result<void> Conn::InitWriter() {
  std::vector<uint8_t> salt(cipher_->SaltSize());
  crypto::RandomBytes(salt);
  auto aead = cipher_->Encrypter(salt);
  if (!aead) return Unexpected(aead.error());
  w_ = std::make_unique<Writer>(std::move(*aead));
  // The salt leaves with the first chunks, in one write.
  w_->Prefix(std::move(salt));
  return {};
}

Result<void> Conn::SealForCarrier(std::span<const uint8_t> b, std::vector<uint8_t>& out) {
  if (!w_) {
    if (auto r = InitWriter(); !r) return r;
  }
  w_->SealTo(b, out);
  return {};
}

asio::awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> buf) {
  if (!r_) {
    if (auto r = co_await InitReader(); !r) co_return Unexpected(r.error());
  }
  co_return co_await r_->Read(*inner_, buf);
}

asio::awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> buf) {
  if (!w_) {
    if (auto r = InitWriter(); !r) co_return Unexpected(r.error());
  }
  co_return co_await w_->Write(*inner_, buf);
}

asio::awaitable<Result<uint64_t>> Conn::ReadFrom(net::Conn& src) {
  if (!w_) {
    if (auto r = InitWriter(); !r) co_return Unexpected(r.error());
  }
  co_return co_await w_->ReadFrom(*inner_, src);
}

asio::awaitable<Result<uint64_t>> Conn::WriteTo(net::Conn& dst) {
  if (!r_) {
    if (auto r = co_await InitReader(); !r) {
      if (r.error().Is(ErrEOF)) co_return 0;
      co_return Unexpected(r.error());
    }
  }
  co_return co_await r_->WriteTo(*inner_, dst);
}

// ---- datagrams ----

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& cipher) {
  size_t salt = cipher.SaltSize();
  if (dst.size() < salt) return Unexpected(ErrShortBuffer);
  crypto::RandomBytes(dst.first(salt));
  auto aead = cipher.Encrypter(dst.first(salt));
  if (!aead) return Unexpected(aead.error());
  if (dst.size() < salt + plaintext.size() + kTag) return Unexpected(ErrShortBuffer);
  std::vector<uint8_t> zero((*aead)->NonceSize(), 0);
  std::memmove(dst.data() + salt, plaintext.data(), plaintext.size());
  (*aead)->Seal(dst.data() + salt, zero, dst.subspan(salt, plaintext.size()));
  return dst.first(salt + plaintext.size() + kTag);
}

Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt,
                                  const Cipher& cipher) {
  size_t salt = cipher.SaltSize();
  if (pkt.size() < salt) return Unexpected(ErrShortPacket);
  auto aead = cipher.Decrypter(pkt.first(salt));
  if (!aead) return Unexpected(aead.error());
  if (pkt.size() < salt + kTag) return Unexpected(ErrShortPacket);
  if (salt + dst.size() + kTag < pkt.size()) return Unexpected(ErrShortBuffer);
  std::vector<uint8_t> zero((*aead)->NonceSize(), 0);
  size_t n = pkt.size() - salt - kTag;
  if (!(*aead)->Open(dst.data(), zero, pkt.subspan(salt))) {
    return Unexpected(crypto::ErrOpenFailed);
  }
  return dst.first(n);
}

PacketConn::PacketConn(net::PacketConnPtr inner, CipherPtr cipher)
    : inner_(net::NewEnhancePacketConn(std::move(inner))), cipher_(std::move(cipher)) {}

net::EnhancePacketConnPtr NewPacketConn(net::PacketConnPtr inner, CipherPtr cipher) {
  return std::make_shared<PacketConn>(std::move(inner), std::move(cipher));
}

asio::awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b,
                                                    const net::Socksaddr& to) {
  std::vector<uint8_t> buf(65536);
  auto pkt = Pack(buf, b, *cipher_);
  if (!pkt) co_return Unexpected(pkt.error());
  auto w = co_await inner_->WriteTo(*pkt, to);
  if (!w) co_return Unexpected(w.error());
  co_return b.size();
}

asio::awaitable<Result<net::PacketConn::Packet>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto r = co_await inner_->ReadFrom(b);
  if (!r) co_return Unexpected(r.error());
  size_t salt = cipher_->SaltSize();
  if (r->n < salt) co_return Unexpected(ErrShortPacket);
  auto pt = Unpack(b.subspan(salt), b.first(r->n), *cipher_);
  if (!pt) co_return Unexpected(pt.error());
  std::memmove(b.data(), pt->data(), pt->size());
  co_return Packet{pt->size(), r->from};
}

asio::awaitable<Result<net::WaitReadResult>> PacketConn::WaitReadFrom() {
  auto r = co_await inner_->WaitReadFrom();
  if (!r) co_return Unexpected(r.error());
  size_t salt = cipher_->SaltSize();
  auto data = r->data;
  // Opened in place, right behind the salt, inside the lent buffer.
  auto* base = const_cast<uint8_t*>(data.data());
  if (data.size() < salt) {
    if (r->put) r->put();
    co_return Unexpected(ErrShortPacket);
  }
  auto pt = Unpack({base + salt, data.size() - salt}, data, *cipher_);
  if (!pt) {
    if (r->put) r->put();
    co_return Unexpected(pt.error());
  }
  co_return net::WaitReadResult{*pt, std::move(r->put), r->from};
}

}  // namespace quarl::shadowaead
