#include "proxycore/transport/sudoku/crypto/aead_conn.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

#include <fmt/format.h>

#include "proxycore/common/net/readfull.h"

namespace quarl::sudoku {

AEADConn::AEADConn(net::ConnPtr c, crypto::AEADPtr a)
    : WrapperConn(std::move(c)), aead(std::move(a)), nonceSize(aead->NonceSize()) {}

Result<net::ConnPtr> NewAEADConn(net::ConnPtr c, std::string_view seed, std::string_view method) {
  if (method == "none") return c;
  uint8_t key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), key);
  Result<crypto::AEADPtr> a = Unexpected(Error(fmt::format("unsupported cipher: {}", method)));
  if (method == "aes-128-gcm") {
    a = crypto::NewAESGCM(std::span(key, 16));
  } else if (method == "chacha20-poly1305") {
    a = crypto::NewChaCha20Poly1305(std::span(key, 32));
  }
  if (!a) return Unexpected(a.error());
  return net::ConnPtr(std::make_shared<AEADConn>(std::move(c), std::move(*a)));
}

asio::awaitable<Result<size_t>> AEADConn::Write(std::span<const uint8_t> buf) {
  size_t sent = 0;
  while (sent < buf.size()) {
    auto chunk = buf.subspan(sent, std::min(kMaxRecordPlaintext, buf.size() - sent));
    size_t body = nonceSize + chunk.size() + aead->Overhead();
    record.resize(2 + body);
    record[0] = static_cast<uint8_t>(body >> 8);
    record[1] = static_cast<uint8_t>(body);
    uint8_t* nonce = record.data() + 2;
    if (RAND_bytes(nonce, static_cast<int>(nonceSize)) != 1) {
      co_return Unexpected(Error("crypto/rand: failed to read random data"));
    }
    aead->Seal(nonce + nonceSize, std::span<const uint8_t>(nonce, nonceSize), chunk);
    auto w = co_await inner_->Write(record);
    if (!w) co_return Unexpected(w.error());
    sent += chunk.size();
  }
  co_return sent;
}

asio::awaitable<Result<size_t>> AEADConn::Read(std::span<uint8_t> buf) {
  if (readBuf.empty()) {
    uint8_t len[2];
    if (auto r = co_await net::io::ReadFull(*inner_, len); !r) co_return Unexpected(r.error());
    size_t l = size_t{len[0]} << 8 | len[1];
    std::vector<uint8_t>& body = frame;
    body.resize(l);
    if (auto r = co_await net::io::ReadFull(*inner_, body); !r) co_return Unexpected(r.error());
    if (l < nonceSize) co_return Unexpected(ErrFrameTooShort);
    auto sealed = std::span<const uint8_t>(body).subspan(nonceSize);
    if (sealed.size() < aead->Overhead()) co_return Unexpected(ErrDecryptionFailed);
    std::span<uint8_t> plain = readBuf.Reset(sealed.size() - aead->Overhead());
    if (!aead->Open(plain.data(), std::span<const uint8_t>(body.data(), nonceSize), sealed)) {
      readBuf.clear();
      co_return Unexpected(ErrDecryptionFailed);
    }
    if (plain.empty() && !buf.empty()) co_return Unexpected(ErrEOF);
  }
  co_return readBuf.Deliver(buf);
}

}  // namespace quarl::sudoku
