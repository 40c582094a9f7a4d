// AEAD records over an obfuscated sudoku connection: each record is a
// 2-byte big-endian length, a fresh random 12-byte nonce and the sealed
// chunk (16-byte tag included); the key is SHA-256 of the seed text. With
// the method "none" bytes pass unchanged.
//
//   auto c = sudoku::NewAEADConn(obfs_conn, seed, "chacha20-poly1305");
#pragma once

#include <vector>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/transport/sudoku/pending.h"

namespace quarl::sudoku {

namespace asio = boost::asio;

inline const Error ErrFrameTooShort = Error::Sentinel("frame too short");
inline const Error ErrDecryptionFailed = Error::Sentinel("decryption failed");

// The largest plaintext of one record: 65535 after the length, less nonce and tag.
inline constexpr size_t kMaxRecordPlaintext = 65535 - 16 - 12;

class AEADConn final : public net::WrapperConn {
 public:
  AEADConn(net::ConnPtr c, crypto::AEADPtr aead);

  // An empty record reads as end of stream.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // One record per 65507 bytes, each in one write of the connection.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;

 private:
  crypto::AEADPtr aead;
  PendingBytes readBuf{0};
  size_t nonceSize = 12;
  std::vector<uint8_t> record;  // the record being written
  std::vector<uint8_t> frame;   // the record being read
};

// "aes-128-gcm", "chacha20-poly1305" or "none" (no layer: `c` itself);
// "unsupported cipher: <method>" otherwise.
Result<net::ConnPtr> NewAEADConn(net::ConnPtr c, std::string_view seed, std::string_view method);

}  // namespace quarl::sudoku
