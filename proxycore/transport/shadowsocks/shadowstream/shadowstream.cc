#include "proxycore/transport/shadowsocks/shadowstream/shadowstream.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/provider.h>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/crypto/chacha.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"

namespace quarl::shadowstream {
namespace {

// The most one write enciphers and hands on at once (a relay's buffer).
constexpr size_t kChunk = 32 * 1024;

class EvpStream final : public KeyStream {
 public:
  EvpStream(const EVP_CIPHER* c, std::span<const uint8_t> key, std::span<const uint8_t> iv,
            bool encrypt)
      : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
    EVP_CipherInit_ex(ctx_, c, nullptr, nullptr, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_key_length(ctx_, int(key.size()));
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                      encrypt ? 1 : 0);
  }
  ~EvpStream() override { EVP_CIPHER_CTX_free(ctx_); }
  void XorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override {
    while (n > 0) {
      int step = int(std::min<size_t>(n, 1 << 30));
      int out = 0;
      EVP_CipherUpdate(ctx_, dst, &out, src, step);
      dst += step;
      src += step;
      n -= size_t(step);
    }
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  bool encrypt_;
};

class ChaChaStream final : public KeyStream {
 public:
  ChaChaStream(std::span<const uint8_t> key, std::span<const uint8_t> iv)
      : c_(20, std::span<const uint8_t, 32>(key.data(), 32), iv) {}
  void XorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override {
    c_.XorKeyStream({dst, n}, {src, n});
  }

 private:
  crypto::ChaCha c_;
};

const EVP_CIPHER* Rc4() {
  // RC4 lives in OpenSSL's legacy provider; the default provider stays
  // loaded beside it.
  static const EVP_CIPHER* c = [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    return EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  }();
  return c;
}

enum class Kind { kRC4MD5, kCTR, kCFB, kChaCha };

class StreamCipher final : public Cipher {
 public:
  StreamCipher(Kind kind, std::span<const uint8_t> key, size_t iv)
      : kind_(kind), key_(key.begin(), key.end()), iv_(iv) {}
  ~StreamCipher() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  size_t IVSize() const override { return iv_; }
  KeyStreamPtr Encrypter(std::span<const uint8_t> iv) const override { return Make(iv, true); }
  KeyStreamPtr Decrypter(std::span<const uint8_t> iv) const override { return Make(iv, false); }

 private:
  KeyStreamPtr Make(std::span<const uint8_t> iv, bool enc) const {
    switch (kind_) {
      case Kind::kRC4MD5: {
        std::vector<uint8_t> m(key_);
        m.insert(m.end(), iv.begin(), iv.end());
        uint8_t k[16];
        EVP_Digest(m.data(), m.size(), k, nullptr, EVP_md5(), nullptr);
        auto s = std::make_unique<EvpStream>(Rc4(), std::span<const uint8_t>(k, 16),
                                             std::span<const uint8_t>{}, true);
        OPENSSL_cleanse(k, sizeof k);
        return s;
      }
      case Kind::kCTR: {
        const EVP_CIPHER* c = key_.size() == 16   ? EVP_aes_128_ctr()
                              : key_.size() == 24 ? EVP_aes_192_ctr()
                                                  : EVP_aes_256_ctr();
        return std::make_unique<EvpStream>(c, key_, iv, true);
      }
      case Kind::kCFB: {
        const EVP_CIPHER* c = key_.size() == 16   ? EVP_aes_128_cfb128()
                              : key_.size() == 24 ? EVP_aes_192_cfb128()
                                                  : EVP_aes_256_cfb128();
        return std::make_unique<EvpStream>(c, key_, iv, enc);
      }
      case Kind::kChaCha:
        return std::make_unique<ChaChaStream>(key_, iv);
    }
    return nullptr;
  }
  Kind kind_;
  std::vector<uint8_t> key_;
  size_t iv_;
};

Result<CipherPtr> AES(Kind k, std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Unexpected(Errorf("crypto/aes: invalid key size {}", key.size()));
  }
  return std::make_shared<StreamCipher>(k, key, 16);
}

Result<CipherPtr> Cha(std::span<const uint8_t> key, size_t iv) {
  if (key.size() != 32) return Unexpected(crypto::KeySizeError(32));
  return std::make_shared<StreamCipher>(Kind::kChaCha, key, iv);
}

}  // namespace

CipherPtr RC4MD5(std::span<const uint8_t> key) {
  return std::make_shared<StreamCipher>(Kind::kRC4MD5, key, 16);
}
Result<CipherPtr> AESCTR(std::span<const uint8_t> key) { return AES(Kind::kCTR, key); }
Result<CipherPtr> AESCFB(std::span<const uint8_t> key) { return AES(Kind::kCFB, key); }
Result<CipherPtr> ChaCha20(std::span<const uint8_t> key) { return Cha(key, 8); }
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key) { return Cha(key, 12); }
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key) { return Cha(key, 24); }

// ---- Conn ----

Conn::Conn(net::ConnPtr inner, CipherPtr cipher)
    : WrapperConn(std::move(inner)), cipher_(std::move(cipher)) {}

std::shared_ptr<Conn> NewConn(net::ConnPtr inner, CipherPtr cipher) {
  return std::make_shared<Conn>(std::move(inner), std::move(cipher));
}

Result<std::vector<uint8_t>> Conn::ObtainWriteIV() {
  if (write_iv_.size() == cipher_->IVSize()) return write_iv_;
  std::vector<uint8_t> iv(cipher_->IVSize());
  crypto::RandomBytes(iv);
  write_iv_ = iv;
  return iv;
}

asio::awaitable<Result<std::vector<uint8_t>>> Conn::ObtainReadIV() {
  if (read_iv_.size() == cipher_->IVSize()) co_return read_iv_;
  std::vector<uint8_t> iv(cipher_->IVSize());
  if (auto r = co_await shadowaead::ReadFull(*inner_, iv); !r) co_return Unexpected(r.error());
  read_iv_ = iv;
  co_return iv;
}

asio::awaitable<Result<void>> Conn::InitReader() {
  auto iv = co_await ObtainReadIV();
  if (!iv) co_return Unexpected(iv.error());
  r_ = cipher_->Decrypter(*iv);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Conn::InitWriter() {
  auto iv = ObtainWriteIV();
  if (!iv) co_return Unexpected(iv.error());
  if (auto w = co_await inner_->Write(*iv); !w) co_return Unexpected(w.error());
  w_ = cipher_->Encrypter(*iv);
  co_return Result<void>{};
}

asio::awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> buf) {
  if (!r_) {
    if (auto r = co_await InitReader(); !r) co_return Unexpected(r.error());
  }
  auto n = co_await inner_->Read(buf);
  if (!n) co_return Unexpected(n.error());
  r_->XorKeyStream(buf.data(), buf.data(), *n);
  co_return *n;
}

asio::awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (!w_) {
    if (auto r = co_await InitWriter(); !r) co_return Unexpected(r.error());
  }
  // The buffer grows to the largest piece written so far.
  if (wbuf_.size() < std::min(kChunk, b.size())) wbuf_.resize(std::min(kChunk, b.size()));
  size_t done = 0;
  while (done < b.size()) {
    size_t n = std::min(kChunk, b.size() - done);
    w_->XorKeyStream(wbuf_.data(), b.data() + done, n);
    auto w = co_await inner_->Write(std::span(wbuf_).first(n));
    if (!w) co_return Unexpected(w.error());
    done += n;
  }
  co_return done;
}

asio::awaitable<Result<uint64_t>> Conn::ReadFrom(net::Conn& src) {
  if (!w_) {
    if (auto r = co_await InitWriter(); !r) co_return Unexpected(r.error());
  }
  if (wbuf_.size() < kChunk) wbuf_.resize(kChunk);
  uint64_t total = 0;
  for (;;) {
    auto r = co_await src.Read(std::span(wbuf_).first(kChunk));
    if (r && *r > 0) {
      w_->XorKeyStream(wbuf_.data(), wbuf_.data(), *r);
      auto w = co_await inner_->Write(std::span(wbuf_).first(*r));
      if (!w) co_return Unexpected(w.error());
      total += *r;
    }
    if (!r) {
      if (r.error().Is(ErrEOF)) co_return total;
      co_return Unexpected(r.error());
    }
  }
}

asio::awaitable<Result<uint64_t>> Conn::WriteTo(net::Conn& dst) {
  uint64_t total = 0;
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    auto n = co_await Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF)) co_return total;
      co_return Unexpected(n.error());
    }
    auto w = co_await dst.Write(std::span(buf).first(*n));
    if (!w) co_return Unexpected(w.error());
    total += *w;
  }
}

// ---- datagrams ----

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& cipher) {
  size_t iv = cipher.IVSize();
  if (dst.size() < plaintext.size() + iv) return Unexpected(ErrShortBuffer);
  std::memmove(dst.data() + iv, plaintext.data(), plaintext.size());
  crypto::RandomBytes(dst.first(iv));
  auto ks = cipher.Encrypter(dst.first(iv));
  ks->XorKeyStream(dst.data() + iv, dst.data() + iv, plaintext.size());
  return dst.first(iv + plaintext.size());
}

Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> pkt, const Cipher& cipher) {
  size_t iv = cipher.IVSize();
  if (pkt.size() < iv) return Unexpected(ErrShortPacket);
  auto ks = cipher.Decrypter(pkt.first(iv));
  ks->XorKeyStream(pkt.data() + iv, pkt.data() + iv, pkt.size() - iv);
  return pkt.subspan(iv);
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
  auto pt = UnpackInplace(b.first(r->n), *cipher_);
  if (!pt) co_return Unexpected(pt.error());
  std::memmove(b.data(), pt->data(), pt->size());
  co_return Packet{pt->size(), r->from};
}

asio::awaitable<Result<net::WaitReadResult>> PacketConn::WaitReadFrom() {
  auto r = co_await inner_->WaitReadFrom();
  if (!r) co_return Unexpected(r.error());
  auto* base = const_cast<uint8_t*>(r->data.data());
  auto pt = UnpackInplace({base, r->data.size()}, *cipher_);
  if (!pt) {
    if (r->put) r->put();
    co_return Unexpected(pt.error());
  }
  co_return net::WaitReadResult{*pt, std::move(r->put), r->from};
}

}  // namespace quarl::shadowstream
