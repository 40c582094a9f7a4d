// The stream-cipher form of Shadowsocks: a random IV opens each direction,
// then every byte is XORed with the key stream of (master key, IV); a
// datagram carries its own IV. No integrity check: damage arrives as garbage.
//
//   auto cipher = shadowstream::AESCTR(key);             // Result<CipherPtr>
//   auto conn = shadowstream::NewConn(tcp, *cipher);
//   auto iv = conn->ObtainWriteIV();                      // fixed before the first write
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/packet.h"

namespace quarl::shadowstream {

namespace asio = boost::asio;

inline const Error ErrShortPacket = Error::Sentinel("short packet");
inline const Error ErrShortBuffer = Error::Sentinel("short buffer");

// XORs the next key-stream bytes over src into dst (same length; may alias).
class KeyStream {
 public:
  virtual ~KeyStream() = default;
  virtual void XorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) = 0;
};
using KeyStreamPtr = std::unique_ptr<KeyStream>;

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual KeyStreamPtr Decrypter(std::span<const uint8_t> iv) const = 0;
  virtual KeyStreamPtr Encrypter(std::span<const uint8_t> iv) const = 0;
  virtual size_t IVSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// RC4 keyed with MD5(key || IV); any key.
CipherPtr RC4MD5(std::span<const uint8_t> key);
// 16, 24 or 32 bytes, else "crypto/aes: invalid key size N".
Result<CipherPtr> AESCTR(std::span<const uint8_t> key);
Result<CipherPtr> AESCFB(std::span<const uint8_t> key);
// 32 bytes, else "key size error: need 32 bytes". IVs of 8, 12 and 24 bytes.
Result<CipherPtr> ChaCha20(std::span<const uint8_t> key);
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key);
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key);

class Conn final : public net::WrapperConn {
 public:
  Conn(net::ConnPtr inner, CipherPtr cipher);

  // The IV this side sends; drawn on the first call and kept.
  Result<std::vector<uint8_t>> ObtainWriteIV();
  // The peer's IV, read from the connection on the first call and kept.
  asio::awaitable<Result<std::vector<uint8_t>>> ObtainReadIV();

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // In pieces of at most 32 KiB, each one write.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  asio::awaitable<Result<uint64_t>> ReadFrom(net::Conn& src);
  asio::awaitable<Result<uint64_t>> WriteTo(net::Conn& dst);

 private:
  asio::awaitable<Result<void>> InitReader();
  asio::awaitable<Result<void>> InitWriter();
  CipherPtr cipher_;
  KeyStreamPtr r_, w_;
  std::vector<uint8_t> read_iv_, write_iv_;
  std::vector<uint8_t> wbuf_;
};
std::shared_ptr<Conn> NewConn(net::ConnPtr inner, CipherPtr cipher);

// IV then the enciphered plaintext at the front of `dst`.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& cipher);
// Deciphers in place; the plaintext behind the IV.
Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> pkt, const Cipher& cipher);

class PacketConn final : public net::EnhancePacketConn {
 public:
  PacketConn(net::PacketConnPtr inner, CipherPtr cipher);
  asio::awaitable<Result<net::WaitReadResult>> WaitReadFrom() override;
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override;
  Result<void> Close() override { return inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return inner_.get(); }

 private:
  net::EnhancePacketConnPtr inner_;
  CipherPtr cipher_;
};
net::EnhancePacketConnPtr NewPacketConn(net::PacketConnPtr inner, CipherPtr cipher);

}  // namespace quarl::shadowstream
