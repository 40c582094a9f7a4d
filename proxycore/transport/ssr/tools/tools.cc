#include "proxycore/transport/ssr/tools/tools.h"

#include <algorithm>
#include <random>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <zlib.h>

#include "proxycore/common/crypto/aead.h"

namespace quarl::ssr::tools {

Bytes HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(16);
  unsigned int n = 0;
  HMAC(EVP_md5(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

Bytes HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(20);
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

Bytes MD5Sum(std::span<const uint8_t> data) {
  Bytes out(16);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

Bytes SHA1Sum(std::span<const uint8_t> data) {
  Bytes out(20);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha1(), nullptr);
  return out;
}

uint32_t Crc32(std::span<const uint8_t> data) {
  return uint32_t(crc32(0, data.data(), uInt(data.size())));
}

uint32_t Adler32(std::span<const uint8_t> data) {
  return uint32_t(adler32(1, data.data(), uInt(data.size())));
}

void PutRandom(Bytes& b, size_t n) {
  size_t at = b.size();
  b.resize(at + n);
  if (n) crypto::RandomBytes({b.data() + at, n});
}

uint64_t FastRand64() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

double RandFloat() { return double(FastRand64() >> 11) / double(uint64_t(1) << 53); }

uint64_t XorShift128Plus::Next() {
  uint64_t x = s0, y = s1;
  s0 = y;
  x ^= x << 23;
  x ^= (x >> 17) ^ y ^ (y >> 26);
  s1 = x;
  return x + y;
}

void XorShift128Plus::InitFromBin(std::span<const uint8_t> bin) {
  uint8_t full[16] = {};
  std::copy_n(bin.begin(), std::min<size_t>(bin.size(), 16), full);
  s0 = LE64(full);
  s1 = LE64(full + 8);
}

void XorShift128Plus::InitFromBinAndLength(std::span<const uint8_t> bin, int n) {
  uint8_t full[16] = {};
  std::copy_n(bin.begin(), std::min<size_t>(bin.size(), 16), full);
  full[0] = uint8_t(n);
  full[1] = uint8_t(n >> 8);
  InitFromBin(full);
  for (int i = 0; i < 4; ++i) Next();
}

namespace {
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
}  // namespace

struct RC4::Impl {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

RC4::RC4(std::span<const uint8_t> key) : impl_(std::make_unique<Impl>()) {
  EVP_EncryptInit_ex(impl_->ctx, Rc4(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_set_key_length(impl_->ctx, int(key.size()));
  EVP_EncryptInit_ex(impl_->ctx, nullptr, nullptr, key.data(), nullptr);
}

RC4::~RC4() = default;

void RC4::XorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) {
  while (n > 0) {
    int chunk = int(std::min<size_t>(n, 1 << 30));
    int out = 0;
    EVP_EncryptUpdate(impl_->ctx, dst, &out, src, chunk);
    dst += chunk;
    src += chunk;
    n -= size_t(chunk);
  }
}

}  // namespace quarl::ssr::tools
