// The AEAD form of Shadowsocks: a random salt per direction, a per-salt
// subkey (HKDF-SHA1, info "ss-subkey"), and chunks whose length and payload
// are sealed separately; a datagram carries its own salt and one sealed
// payload. Both client and server sides use it.
//
//   auto cipher = shadowaead::AESGCM(key);               // Result<CipherPtr>
//   auto conn = shadowaead::NewConn(tcp, *cipher);       // encrypts what it writes
//   co_await conn->Write(request);
//
//   auto pc = shadowaead::NewPacketConn(udp, *cipher);   // salt + sealed payload per datagram
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/relay.h"

namespace quarl::shadowaead {

namespace asio = boost::asio;

// The largest payload of one chunk.
inline constexpr size_t kPayloadSizeMask = 0x3FFF;
// The work buffer of one chunk: 2 + 16 + 16383 + 16 fits.
inline constexpr size_t kBufSize = 17408;

inline const Error ErrZeroChunk = Error::Sentinel("zero chunk");
inline const Error ErrShortPacket = Error::Sentinel("short packet");
inline const Error ErrShortBuffer = Error::Sentinel("short buffer");

class Cipher {
 public:
  virtual ~Cipher() = default;
  // The opener of data that arrived with `salt`.
  virtual Result<crypto::AEADPtr> Decrypter(std::span<const uint8_t> salt) const = 0;
  // The sealer of data sent with `salt`.
  virtual Result<crypto::AEADPtr> Encrypter(std::span<const uint8_t> salt) const = 0;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// The ciphers of the registry, holding the master key. AES takes 16, 24 or
// 32 bytes ("crypto/aes: invalid key size N"); the ChaCha forms 32 ("key size
// error: need 32 bytes").
Result<CipherPtr> AESGCM(std::span<const uint8_t> psk);
Result<CipherPtr> AESCCM(std::span<const uint8_t> psk);
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> Chacha8Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> XChacha8Poly1305(std::span<const uint8_t> psk);
// The same framing over any AEAD constructor, which decides the key sizes it
// accepts.
using MakeAEAD = Result<crypto::AEADPtr> (*)(std::span<const uint8_t>);
Result<CipherPtr> NewCipher(std::span<const uint8_t> psk, MakeAEAD make);

// HKDF-SHA1 of the master key with `salt` and info "ss-subkey", as long as
// the key.
std::vector<uint8_t> HKDFSHA1(std::span<const uint8_t> secret, std::span<const uint8_t> salt);

// Adds one to a little-endian counter.
void Increment(std::span<uint8_t> nonce);

// The chunk format of a stream: the largest payload, which is also the mask
// applied to the length field, and what a length of 0 means.
struct Framing {
  size_t max_payload = kPayloadSizeMask;
  // A length 0 is the zero-length marker ("zero chunk", no payload part
  // follows); otherwise it is an empty chunk with its own tag, skipped.
  bool zero_marker = true;
};
inline constexpr Framing kClassicFraming{};

// The sealing half of one direction.
class Writer {
 public:
  explicit Writer(crypto::AEADPtr aead, const Framing& framing = kClassicFraming);
  // Goes on from a stream whose first `sealed` parts were sealed elsewhere;
  // before the first write.
  void Resume(uint64_t sealed);
  // Bytes that leave in front of the first write's chunks, in the same
  // carrier write (the salt: the server then gets salt and request in one
  // segment); before the first write.
  void Prefix(std::vector<uint8_t> bytes) { prefix_ = std::move(bytes); }
  // Chunks of at most the framing's largest payload, sealed straight from
  // `b`; up to 512 KiB of payload (32 classic chunks) leaves in one
  // write. An empty `b` sends the zero-length marker (a sealed length 0
  // without payload part) and returns 0.
  asio::awaitable<Result<size_t>> Write(net::Conn& dst, std::span<const uint8_t> b);
  // The bytes Write(b) would send, into `out` (replacing what it held); `b`
  // is not empty.
  void SealTo(std::span<const uint8_t> b, std::vector<uint8_t>& out);
  // Seals everything `src` delivers until its end (success) or an error; a
  // read that brings no bytes sends nothing.
  asio::awaitable<Result<uint64_t>> ReadFrom(net::Conn& dst, net::Conn& src);

 private:
  // Seals `payload` (1 byte up to the largest payload) as one chunk at
  // buf_[at..]; returns the chunk's wire size. The payload may already sit
  // at buf_[at + 18..].
  size_t SealChunk(size_t at, std::span<const uint8_t> payload);
  // Puts the prefix at buf_[0..] (room for it and `more` bytes); its size.
  size_t TakePrefix(size_t more);
  crypto::AEADPtr aead_;
  std::vector<uint8_t> prefix_;
  Framing framing_;
  std::vector<uint8_t> nonce_;
  std::vector<uint8_t> buf_;
};

// How a Reader hands out what it opened.
enum class ReadMode {
  // One chunk at most per Read: a chunk may be a message (Snell's datagrams).
  kChunk,
  // A byte stream: one Read fills the caller's buffer with as many whole
  // chunks as have arrived and fit, so a relay moves several chunks per
  // write.
  kStream,
};

// The opening half of one direction. It reads its source in large pieces
// and opens chunks from there, so a chunk costs no read of its own once the
// source is ahead. The source is its own from the first read on. A chunk
// that fails authentication ends the stream: every later read fails alike.
class Reader {
 public:
  explicit Reader(crypto::AEADPtr aead, ReadMode mode = ReadMode::kChunk,
                  const Framing& framing = kClassicFraming);
  // Goes on from a stream whose first `opened` sealed parts were opened
  // elsewhere and whose next payload is `next` bytes long (its length
  // already opened); before the first read.
  void Resume(uint64_t opened, size_t next);
  // Plaintext of the current chunk (in kStream mode also of the whole
  // chunks behind it that have arrived); "zero chunk" for the zero-length
  // marker.
  asio::awaitable<Result<size_t>> Read(net::Conn& src, std::span<uint8_t> b);
  asio::awaitable<Result<uint64_t>> WriteTo(net::Conn& src, net::Conn& dst);

 private:
  // One chunk into `buf` (room for the largest payload); its payload size.
  asio::awaitable<Result<size_t>> ReadChunk(net::Conn& src, std::span<uint8_t> buf);
  // Opens the next length field if it has arrived; false when not yet.
  Result<bool> OpenLength();
  // Opens the payload whose length is open into `buf` if it has all
  // arrived; kNotYet when not; "zero chunk" for the marker.
  static constexpr size_t kNotYet = SIZE_MAX;
  Result<size_t> OpenPayload(std::span<uint8_t> buf);
  // Whole chunks that have arrived, opened into `buf` while they fit.
  size_t OpenArrived(std::span<uint8_t> buf);
  // Until at least `n` received bytes wait in `in_`.
  asio::awaitable<Result<void>> Need(net::Conn& src, size_t n);
  Error Fail(Error e);
  crypto::AEADPtr aead_;
  ReadMode mode_;
  Framing framing_;
  std::vector<uint8_t> nonce_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0, end_ = 0;
  std::vector<uint8_t> in_;  // received, not yet opened: [in_off_, in_end_)
  size_t in_off_ = 0, in_end_ = 0;
  bool last_filled_ = false;  // the last read took all the room it had
  size_t last_read_ = 0;
  std::optional<size_t> size_;  // the length opened, its payload not yet
  std::optional<Error> failed_;
};

class Conn final : public net::WrapperConn, public net::Sealer {
 public:
  Conn(net::ConnPtr inner, CipherPtr cipher, ReadMode mode = ReadMode::kChunk);
  Result<void> SealForCarrier(std::span<const uint8_t> b, std::vector<uint8_t>& out) override;
  net::Conn* Carrier() const override { return inner_.get(); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  asio::awaitable<Result<uint64_t>> ReadFrom(net::Conn& src);
  asio::awaitable<Result<uint64_t>> WriteTo(net::Conn& dst);

 private:
  asio::awaitable<Result<void>> InitReader();
  Result<void> InitWriter();
  CipherPtr cipher_;
  ReadMode mode_;
  std::unique_ptr<Reader> r_;
  std::unique_ptr<Writer> w_;
};
// kChunk keeps chunk boundaries for protocols whose chunks are messages;
// Shadowsocks streams read in kStream.
std::shared_ptr<Conn> NewConn(net::ConnPtr inner, CipherPtr cipher,
                              ReadMode mode = ReadMode::kChunk);

// Salt, then `plaintext` sealed with the all-zero nonce, at the front of
// `dst`; "short buffer" when it does not fit.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& cipher);
// The plaintext of `pkt` written to `dst`; "short packet" for a datagram
// shorter than salt + tag, "short buffer" when `dst` is too small.
Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt,
                                  const Cipher& cipher);

// Each datagram sealed on its own; the payload is the caller's.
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

// Reads exactly b.size() bytes: ErrEOF when the stream ends before the
// first, ErrUnexpectedEOF when it ends inside.
asio::awaitable<Result<void>> ReadFull(net::Conn& c, std::span<uint8_t> b);

}  // namespace quarl::shadowaead
