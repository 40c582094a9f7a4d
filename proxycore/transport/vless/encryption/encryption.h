// The VLESS encryption layer: a hybrid key exchange (X25519 and ML-KEM-768)
// authenticated by a chain of static server keys, then the stream in
// authenticated records shaped like TLS application data.
//
// Client (the VLESS outbound), from the proxy's "encryption" setting:
//
//   auto c = encryption::NewClient(text);     // nullptr for "" and "none"
//   if (!c) return c.error();
//   if (*c) {
//     auto enc = co_await (*c)->Handshake(ctx, conn);   // ends with ctx
//     if (!enc) return enc.error();                    // the caller closes conn
//     conn = *enc;                                     // VLESS request goes here
//   }
//
// Server, from the "decryption" setting: `NewServer(text)`, then
// `Handshake(ctx, conn)` per accepted connection, `Close()` when done.
//
// One client instance serves every connection of its proxy; it caches the
// server's latest resumption ticket so that the next connections send their
// first data at once (0-RTT) until the ticket expires or the server no longer
// knows it ("new handshake needed", after which the next dial is a full
// handshake).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/outer.h"

namespace quarl::vless::encryption {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

// ---- Record layer ----------------------------------------------------------

inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kMaxChunk = 8192;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMinRecord = 17;
inline constexpr size_t kMaxRecord = 17000;
inline constexpr std::array<uint8_t, 12> kMaxNonce = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Recognised through wrapping: "invalid header: [23 3 1 0 5]" Is() this.
inline const Error ErrInvalidHeader = Error::Sentinel("invalid header");
// A 0-RTT connection whose server did not take the ticket.
inline const Error ErrNewHandshakeNeeded = Error::Sentinel("new handshake needed");

// True when the processor accelerates AES-GCM (fixed for the process).
bool HasAESGCMHardwareSupport();

// An AEAD keyed by BLAKE3 key derivation (the context bytes as context
// string, the key bytes as material), with an implicit 96-bit big-endian
// nonce counter that is incremented before each use.
class AEAD {
 public:
  static AEAD New(std::span<const uint8_t> context, std::span<const uint8_t> key, bool use_aes);

  size_t NonceSize() const { return 12; }
  size_t Overhead() const { return kTagSize; }
  // An empty `nonce` takes the next implicit one. Out may equal in.data().
  void Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
            std::span<const uint8_t> ad = {});
  // The cipher's authentication error on a mismatch.
  Result<void> Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in,
                    std::span<const uint8_t> ad = {});
  bool AtMaxNonce() const { return nonce == kMaxNonce; }

  std::array<uint8_t, 12> nonce{};

 private:
  void Next();
  crypto::AEADPtr a_;  // one holder: the nonce counter and the context go together
};

// AES-256-CTR keyed by BLAKE3 derive-key ("VLESS", secret), 16-byte IV.
class CTR {
 public:
  static CTR New(std::span<const uint8_t> secret, std::span<const uint8_t> iv);
  CTR(CTR&&) noexcept;
  CTR& operator=(CTR&&) noexcept;
  ~CTR();
  void XOR(std::span<uint8_t> b);

 private:
  CTR() = default;
  void* ctx_ = nullptr;
};

// The length field of a record header, and an error unless the header is
// 0x17 0x03 0x03 with a length from 17 to 17000.
std::pair<size_t, std::optional<Error>> DecodeHeader(std::span<const uint8_t> h);

class ClientInstance;

// Header masking of the "random" mode: record headers are XORed with a
// keystream in each direction, bodies pass untouched.
class XorConn final : public net::WrapperConn {
 public:
  XorConn(net::ConnPtr conn, CTR ctr, std::optional<CTR> peer_ctr, int64_t out_skip,
          int64_t in_skip);
  void SetPeerCTR(CTR c) { peer_ctr_.emplace(std::move(c)); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // Masks `buf` in place and writes it.
  asio::awaitable<Result<size_t>> WriteMut(std::span<uint8_t> buf);

 private:
  CTR ctr_;
  std::optional<CTR> peer_ctr_;
  int64_t out_skip_, in_skip_;
  Bytes out_header_, in_header_;
};

// The encrypted connection the handshakes return.
class CommonConn final : public net::WrapperConn, public net::OuterLayer {
 public:
  CommonConn(net::ConnPtr conn, bool use_aes);

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;

  // For a flow that steps past the records (Vision), the outer-layer
  // answers: the connection the records travel on (the carrier, or its
  // header-masking layer in the "random" mode), the decrypted bytes not yet
  // read (moved out), and nothing undecrypted: a record is read whole.
  net::ConnPtr RawConn() const override { return inner_; }
  size_t DrainDecrypted(std::span<uint8_t> buf) override;
  size_t DrainUndecrypted(std::span<uint8_t>) override { return 0; }
  uint16_t OuterVersion() const override { return 0; }  // no TLS
  bool OuterHandshakeComplete() const override { return true; }
  bool UseAES() const { return use_aes_; }

  // Set by the handshakes.
  bool use_aes_;
  std::shared_ptr<ClientInstance> client_;  // the 0-RTT ticket's owner
  Bytes united_key_;
  Bytes pre_write_;
  std::optional<AEAD> aead_, peer_aead_;
  std::optional<Bytes> peer_padding_;
  XorConn* xor_ = nullptr;  // inner_ when it is the masking layer

 private:
  asio::awaitable<Result<size_t>> WriteOut(std::span<uint8_t> b);
  Bytes raw_input_;
  size_t in_pos_ = 0, in_end_ = 0;  // decrypted bytes waiting in raw_input_
};

// ---- Padding ----------------------------------------------------------------

struct PaddingRule {
  int64_t probability, min, max;
};

// Parses "100-111-1111.75-0-111.50-0-3333": even parts are lengths, odd
// parts gaps (ms). An empty text sets nothing.
Result<void> ParsePadding(std::string_view s, std::vector<PaddingRule>& lens,
                          std::vector<PaddingRule>& gaps);

struct DrawnPadding {
  int64_t total = 0;
  std::vector<int64_t> lens;
  std::vector<std::chrono::milliseconds> gaps;
};
DrawnPadding CreatPadding(const std::vector<PaddingRule>& lens,
                          const std::vector<PaddingRule>& gaps);
// a when a == b, else uniform in [min(a,b), max(a,b)).
int64_t RandBetween(int64_t a, int64_t b);

// ---- Handshake ----------------------------------------------------------------

enum XorMode : uint32_t { kNative = 0, kXorPub = 1, kRandom = 2 };

// A static key of the chain, public (client) or private (server).
struct NfsKey {
  bool mlkem = false;
  Bytes pub;     // 32 (X25519) or 1184 (ML-KEM-768 encapsulation key)
  Bytes priv;    // server only: X25519 private key or ML-KEM decapsulation key
  Bytes hash32;  // BLAKE3 of pub
};

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  // `keys`: 32-byte X25519 public keys or 1184-byte encapsulation keys.
  Result<void> Init(const std::vector<Bytes>& keys, uint32_t xor_mode, uint32_t seconds,
                    std::string_view padding);
  // The encrypted connection over `conn`; the handshake (its pauses
  // included) ends with `ctx`. On failure `conn` stays the caller's.
  asio::awaitable<Result<net::ConnPtr>> Handshake(ContextPtr ctx, net::ConnPtr conn);

  uint32_t XorMode() const { return xor_mode_; }
  uint32_t Seconds() const { return seconds_; }
  int64_t RelaysLength() const { return relays_length_; }

  // Record layer: a failed first record of a 0-RTT connection whose key
  // material starts with the cached ticket's key expires the ticket.
  void ExpireTicket(std::span<const uint8_t> united_key);
  bool HasTicket() const;

 private:
  asio::awaitable<Result<net::ConnPtr>> DoHandshake(ContextPtr ctx, net::ConnPtr conn);

  std::vector<NfsKey> keys_;
  int64_t relays_length_ = 0;
  uint32_t xor_mode_ = 0, seconds_ = 0;
  std::vector<PaddingRule> padding_lens_, padding_gaps_;
  mutable std::shared_mutex mu_;
  std::chrono::steady_clock::time_point expire_{};
  Bytes pfs_key_, ticket_;
};

class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
 public:
  ~ServerInstance();
  // `keys`: 32-byte X25519 private keys or 64-byte ML-KEM-768 seeds (d‖z).
  Result<void> Init(const std::vector<Bytes>& keys, uint32_t xor_mode, int64_t seconds_from,
                    int64_t seconds_to, std::string_view padding);
  // The encrypted connection over `conn`; ends with `ctx`. When `fallback`
  // is given, the bytes read before the client is authenticated are appended
  // to it (emptied once the first sealed field opens).
  asio::awaitable<Result<net::ConnPtr>> Handshake(ContextPtr ctx, net::ConnPtr conn,
                                                  Bytes* fallback = nullptr);
  // Stops the ticket cleaner.
  void Close();

  uint32_t XorMode() const { return xor_mode_; }
  int64_t RelaysLength() const { return relays_length_; }
  const std::vector<NfsKey>& Keys() const { return keys_; }

  // One pass of the ticket cleaner at Unix time `unix_now` (seconds);
  // false once closed.
  bool Clean(int64_t unix_now);
  size_t SessionCount() const;

 private:
  struct Session {
    Bytes pfs_key;
    std::mutex mu;
    std::set<Bytes> nfs_keys;
  };
  asio::awaitable<Result<net::ConnPtr>> DoHandshake(ContextPtr ctx, net::ConnPtr conn,
                                                    Bytes* fallback);

  std::vector<NfsKey> keys_;
  int64_t relays_length_ = 0;
  uint32_t xor_mode_ = 0;
  int64_t seconds_from_ = 0, seconds_to_ = 0;
  std::vector<PaddingRule> padding_lens_, padding_gaps_;
  mutable std::shared_mutex mu_;
  bool closed_ = false;
  bool tickets_on_ = false;
  std::map<int64_t, Bytes> lasts_;
  std::vector<Bytes> tickets_;
  std::map<Bytes, std::shared_ptr<Session>> sessions_;
  std::mutex cleaner_mu_;
  std::condition_variable cleaner_cv_;
  bool stop_cleaner_ = false;
  std::thread cleaner_;
};

using ClientPtr = std::shared_ptr<ClientInstance>;
using ServerPtr = std::shared_ptr<ServerInstance>;

// "mlkem768x25519plus.<native|xorpub|random>.<0rtt|1rtt>[.padding...].<key>...";
// nullptr for "" and "none". Errors: "invaild vless encryption value: <text>"
// and "failed to use encryption: <cause>".
Result<ClientPtr> NewClient(std::string_view text);
// "mlkem768x25519plus.<mode>.<lifetime>[.padding...].<private key>...";
// nullptr for "" and "none". Errors: "invaild vless decryption value: <text
// with its keys left out>" and "failed to use decryption: <cause>".
Result<ServerPtr> NewServer(std::string_view text);

namespace internal {
// X25519 on raw 32-byte keys; the shared secret fails for a low-order peer.
Bytes X25519Public(std::span<const uint8_t> priv);
Result<Bytes> X25519Shared(std::span<const uint8_t> priv, std::span<const uint8_t> peer);
}  // namespace internal

// The setting text with every key (each part of 20 characters or more)
// replaced by "[redacted]": how a decryption text appears in errors.
std::string RedactKeys(std::string_view text);

}  // namespace quarl::vless::encryption
