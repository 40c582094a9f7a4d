// The VMess client: the AEAD or the legacy request header, the chunked body
// in both directions (AES-128-GCM, ChaCha20-Poly1305, AES-128-CFB,
// plaintext chunks, or the raw stream of "zero"), length masking with
// endless SHAKE128, optional global padding, and UDP with one destination
// per stream.
//
//   auto c = vmess::Client::New(uuid, "auto", 0, {.Now = ntp::Now});
//   auto s = (*c)->DialEarlyConn(tcp, dst);          // request goes with the first write
//   auto p = (*c)->DialEarlyPacketConn(tcp, udp_dst);  // one datagram per chunk
//
// Wire summary (all integers big-endian):
//   request  = AuthID(16) ‖ seal(len u16)(18) ‖ nonce(8) ‖ seal(command)(N+16) ‖ chunks
//   response = seal(len u16)(18) ‖ seal(V ‖ opt ‖ cmd ‖ cmdlen ‖ cmd bytes) ‖ chunks
//   chunk    = (L ⊕ mask) u16 ‖ payload sealed with nonce u16(count) ‖ IV[2..12) ‖ padding
// With an alter ID above 0 the header is the legacy one: HMAC-MD5 of the
// time, the command section under AES-128-CFB, a CFB response header and
// MD5-derived response keys. "aes-128-cfb" bodies are one CFB stream per
// direction of chunks length ‖ FNV-1a ‖ data. A direction ends with an
// empty chunk or the end of the stream; chunks written carry at most 16384
// bytes after the length, chunks read up to 65535. The 16-bit chunk counter
// wraps.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/utils/uuid.h"
#include "proxycore/transport/vmess/aead/shake.h"

namespace quarl::vmess {

namespace asio = boost::asio;

using Key16 = std::array<uint8_t, 16>;

enum class Security : uint8_t {
  kAES128CFB = 0x01,
  kAES128GCM = 0x03,
  kChaCha20Poly1305 = 0x04,
  kNone = 0x05,
  kZero = 0x06,
};

inline constexpr uint8_t kOptChunkStream = 0x01;
inline constexpr uint8_t kOptChunkMasking = 0x04;
inline constexpr uint8_t kOptGlobalPadding = 0x08;

inline constexpr uint8_t kCommandTCP = 0x01;
inline constexpr uint8_t kCommandUDP = 0x02;
// Mux.Cool (XUDP rides on it): the command section names no destination.
inline constexpr uint8_t kCommandMux = 0x03;

// Most bytes after the length field of a chunk this side writes.
inline constexpr size_t kMaxChunkWrite = 16384;

inline const Error ErrUnsupportedSecurity = Error::Sentinel("vmess: unsupported security type");

// "auto" becomes AES-128-GCM where the CPU has AES instructions (x86-64,
// arm64, s390x) and ChaCha20-Poly1305 elsewhere; other names as listed.
Result<Security> ParseSecurity(std::string_view name);

// ---- primitives ----

Key16 CmdKey(const utils::UUID& id);
// Nested HMAC-SHA256: level 0 keyed "VMess AEAD KDF", each path element
// one more level, `key` the message of the outermost one.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key,
                            std::initializer_list<std::span<const uint8_t>> path);
uint32_t FNV1a32(std::span<const uint8_t> b);
// The encrypted AuthID: time ‖ 4 random bytes ‖ CRC-32 of both (big-endian).
Key16 SealAuthID(const Key16& cmd_key, int64_t unix_seconds, std::span<const uint8_t, 4> rand);
// AuthID ‖ sealed length ‖ nonce ‖ sealed command section.
std::vector<uint8_t> SealHeader(const Key16& cmd_key, const Key16& auth_id,
                                std::span<const uint8_t, 8> nonce,
                                std::span<const uint8_t> command);

struct RequestHeader {
  Key16 body_iv{};
  Key16 body_key{};
  uint8_t response_auth = 0;  // V, echoed by the server
  uint8_t option = 0;
  Security security = Security::kAES128GCM;
  uint8_t command = kCommandTCP;
  net::Socksaddr destination;
  std::vector<uint8_t> padding;  // 0..15 bytes
};
// The plaintext command section; fails for a name over 255 bytes or an
// empty destination (the mux command carries none).
Result<std::vector<uint8_t>> EncodeCommand(const RequestHeader& h);

// Response key and IV: the first 16 bytes of SHA-256 of the request's.
Key16 ResponseKey(const Key16& request_key);

// What a server answers: sealed length ‖ sealed header, under the keys
// derived from the request's body key and IV.
std::vector<uint8_t> SealResponseHeader(const Key16& request_key, const Key16& request_iv,
                                        std::span<const uint8_t> header);

// AES-128-CFB as one endless stream in one direction (the legacy header
// and the "aes-128-cfb" body).
class CFBStream {
 public:
  CFBStream(const Key16& key, const Key16& iv, bool encrypt);
  ~CFBStream();
  CFBStream(const CFBStream&) = delete;
  CFBStream& operator=(const CFBStream&) = delete;
  void Apply(std::span<uint8_t> b);

 private:
  void* ctx_;  // EVP_CIPHER_CTX
};

// The legacy (alter ID) request header: HMAC-MD5 of the time keyed by the
// user id, then the command section under AES-128-CFB keyed by the command
// key, its IV the MD5 of the time four times.
std::vector<uint8_t> SealLegacyHeader(const utils::UUID& id, const Key16& cmd_key,
                                      int64_t unix_seconds, std::span<const uint8_t> command);
// Response key and IV after a legacy header: the MD5 of the request's.
Key16 LegacyResponseKey(const Key16& request_key);
// The legacy header's authentication: HMAC-MD5 of the big-endian time
// keyed by the id.
Key16 LegacyAuth(const utils::UUID& id, int64_t unix_seconds);
// The IV of the legacy command section: MD5 of the time four times.
Key16 LegacyHeaderIV(int64_t unix_seconds);
// The `count` ids a user with that alter ID count also answers to, each
// derived from the one before (the first from the user's id) by MD5.
std::vector<utils::UUID> AlterIDs(const utils::UUID& primary, int count);

// ---- body ----

// One direction's chunk sealing or opening state: cipher, counter and the
// SHAKE128 stream of its IV.
class BodyCodec {
 public:
  BodyCodec(Security sec, const Key16& key, const Key16& iv, uint8_t option);
  // Bytes a sealed chunk adds to its plaintext (tag or checksum, not
  // padding).
  size_t Overhead() const { return aead_ ? 16 : sec_ == Security::kAES128CFB ? 4 : 0; }
  // The largest plaintext one written chunk carries whatever padding is drawn.
  size_t MaxPayload() const;

  // The most bytes a chunk carrying `n` plaintext bytes takes on the wire:
  // length field, overhead and the largest padding.
  size_t MaxWire(size_t n) const { return 2 + n + Overhead() + (padding_ ? 63 : 0); }
  // Appends one chunk carrying `p` (at most MaxPayload() bytes; empty: the
  // end-of-direction chunk).
  void Seal(std::span<const uint8_t> p, std::vector<uint8_t>& out);
  // The same chunk written at `dst`, which has room for MaxWire(p.size())
  // bytes; the bytes written.
  size_t SealTo(std::span<const uint8_t> p, uint8_t* dst);

  // A chunk's size from its length field: `size` bytes follow, the last
  // `padding` of them padding.
  struct Frame {
    size_t size = 0;
    size_t padding = 0;
  };
  Result<Frame> Length(std::span<const uint8_t, 2> field);
  // Opens a chunk's `size` bytes in place; the plaintext (empty: the end of
  // the direction).
  Result<std::span<uint8_t>> Open(std::span<uint8_t> chunk, const Frame& f);
  // The plaintext size of a chunk of that frame.
  size_t PlainSize(const Frame& f) const { return f.size - f.padding - Overhead(); }
  // Opens a chunk's `size` bytes into `dst` (room for PlainSize(f) bytes);
  // the plaintext size (0: the end of the direction). `chunk` is left
  // undefined.
  Result<size_t> OpenTo(std::span<uint8_t> chunk, const Frame& f, uint8_t* dst);

  // The "aes-128-cfb" body is one CFB stream under the key and IV, length
  // fields included: Seal runs it itself, a reader runs every byte it
  // receives through Decrypt, in order (after a legacy header, the
  // response header's bytes first).
  void Decrypt(std::span<uint8_t> b);
  // The writing side's counterpart: runs bytes through the direction's CFB
  // stream ahead of the chunks (a server's legacy response header).
  void Encrypt(std::span<uint8_t> b);

 private:
  std::array<uint8_t, 12> Nonce();
  Security sec_;
  crypto::AEADPtr aead_;
  Key16 key_;
  std::unique_ptr<CFBStream> cfb_;
  Key16 iv_;
  bool masking_, padding_;
  Shake128Stream shake_;
  uint16_t count_ = 0;
};

// Storage for sealed chunks that is not cleared first: every byte sent
// from it was written by the sealer.
class SealBuffer {
 public:
  // Room for `n` bytes; what was there before is not kept. Never less
  // than a whole chunk, so writes of varying small sizes reuse one piece.
  uint8_t* Reserve(size_t n) {
    if (cap_ < n) {
      cap_ = std::max(n, kMaxChunkWrite + 128);
      p_ = std::make_unique_for_overwrite<uint8_t[]>(cap_);
    }
    return p_.get();
  }
  // Lets storage larger than `keep` bytes go.
  void Trim(size_t keep) {
    if (cap_ > keep) {
      p_.reset();
      cap_ = 0;
    }
  }
  size_t capacity() const { return cap_; }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t cap_ = 0;
};

// ---- client ----

struct ClientOptions {
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;  // not sent: its format is unverified
  std::function<std::chrono::system_clock::time_point()> Now;
};

// An alter ID above 0 asks for the legacy header (servers of this age take
// the user's own id among its alter ids).

class Conn;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `user_id`: a UUID, or any other text of up to 30 bytes mapped to its
  // name-based UUID. An empty one is refused.
  static Result<std::shared_ptr<Client>> New(std::string_view user_id, std::string_view security,
                                             int alter_id, ClientOptions options);

  // The request goes out now (header only); its write error is returned.
  // When `ctx` ends first the carrier is closed and the context's error
  // returned.
  asio::awaitable<Result<net::ConnPtr>> DialConn(ContextPtr ctx, net::ConnPtr c,
                                                 const net::Socksaddr& dst);
  // The request goes out with the first write.
  Result<net::ConnPtr> DialEarlyConn(net::ConnPtr c, const net::Socksaddr& dst);
  asio::awaitable<Result<net::PacketConnPtr>> DialPacketConn(ContextPtr ctx, net::ConnPtr c,
                                                             const net::Socksaddr& dst);
  Result<net::PacketConnPtr> DialEarlyPacketConn(net::ConnPtr c, const net::Socksaddr& dst);
  // A mux command stream (the byte stream XUDP frames travel in).
  asio::awaitable<Result<net::ConnPtr>> DialMuxConn(ContextPtr ctx, net::ConnPtr c);
  Result<net::ConnPtr> DialEarlyMuxConn(net::ConnPtr c);

  Security security() const { return security_; }

  // Fixed body keys and randomness for reproducible tests.
  struct TestHooks {
    std::function<void(std::span<uint8_t>)> random;
  };
  void SetTestHooks(TestHooks h) { hooks_ = std::move(h); }

 private:
  Client(utils::UUID id, Security sec, bool padding, bool legacy, ClientOptions o);
  Result<std::shared_ptr<Conn>> NewConn(net::ConnPtr c, uint8_t command,
                                        const net::Socksaddr& dst);
  void Random(std::span<uint8_t> out) const;
  utils::UUID id_;
  Key16 cmd_key_;
  Security security_;
  bool legacy_;
  uint8_t option_;
  ClientOptions options_;
  TestHooks hooks_;
  friend class Conn;
};

// A VMess stream. One task reads and one writes at a time.
class Conn final : public net::WrapperConn {
 public:
  Conn(net::ConnPtr inner, std::shared_ptr<const Client> client, RequestHeader h,
       std::vector<uint8_t> command);
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // Sends the request header (alone) unless it went out already; `ctx`
  // ending first closes the carrier.
  asio::awaitable<Result<void>> WriteRequest(ContextPtr ctx);
  // One datagram as one chunk, in one write; too large for a chunk is an
  // error and nothing is written.
  asio::awaitable<Result<size_t>> WriteChunk(std::span<const uint8_t> p);
  // The next chunk's plaintext, valid until the next read.
  asio::awaitable<Result<std::span<const uint8_t>>> ReadChunk();
  uint8_t command() const { return req_.command; }
  const net::Socksaddr& destination() const { return req_.destination; }

 private:
  std::vector<uint8_t> Header();
  asio::awaitable<Result<void>> ReadResponse();
  asio::awaitable<Result<void>> ReadLegacyResponse();
  // Reads from the carrier until `n` bytes are buffered; false at its end.
  asio::awaitable<Result<bool>> Fill(size_t n);
  // The next chunk when it is whole in the buffer, nothing when more bytes
  // are needed; an empty span at the end of the direction. A chunk whose
  // plaintext fits in `dst` is opened there, any other in place.
  Result<std::optional<std::span<uint8_t>>> TakeChunk(std::span<uint8_t> dst = {});
  asio::awaitable<Result<std::span<const uint8_t>>> ReadChunkInto(std::span<uint8_t> dst);
  asio::awaitable<Result<size_t>> WriteBody(std::span<const uint8_t> buf, bool single);
  std::shared_ptr<const Client> client_;
  RequestHeader req_;
  std::vector<uint8_t> command_;
  Key16 resp_key_, resp_iv_;
  BodyCodec writer_, reader_;
  bool header_sent_ = false;
  bool response_read_ = false;
  bool cfb_in_ = false;  // bytes read go through the reader's CFB stream
  bool read_eof_ = false;
  std::optional<Error> read_error_;  // met while filling a read, told on the next
  SealBuffer sealed_;
  // Bytes read from the carrier: [in_start_, in_end_) not taken yet.
  std::vector<uint8_t> in_;
  size_t in_start_ = 0, in_end_ = 0;
  bool last_filled_ = false;  // the last carrier read took all the room it had
  size_t last_read_ = 0;
  std::optional<BodyCodec::Frame> next_frame_;  // length drawn, chunk not whole yet
  std::span<const uint8_t> pending_;
};

// Datagrams over a UDP-command stream, all to and from its destination.
class PacketConn final : public net::PacketConn {
 public:
  PacketConn(std::shared_ptr<Conn> c, net::Socksaddr dst)
      : conn_(std::move(c)), dst_(std::move(dst)) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override;
  Result<void> Close() override { return conn_->Close(); }
  net::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  const std::shared_ptr<Conn>& stream() const { return conn_; }

 private:
  std::shared_ptr<Conn> conn_;
  net::Socksaddr dst_;
};

inline const Error ErrMismatchedAddress =
    Error::Sentinel("udp packet dropped due to mismatched remote address");

}  // namespace quarl::vmess
