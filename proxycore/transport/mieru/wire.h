// The mieru wire: keys from the user's password and the time, the 32-byte
// segment metadata, segments sealed with XChaCha20-Poly1305 on a stream
// (one explicit nonce per direction, counted up after every seal) and in
// datagrams (an explicit nonce each), and the cache that refuses a nonce
// seen before.
//
//   auto keys = mieru::UserKeys("alice", "secret");
//   mieru::StreamSealer out(keys.At(now), "alice");
//   out.Seal(meta, payload, bytes);                 // appends one segment
//   mieru::StreamOpener in(finder);
//   in.Feed(bytes, segments);                       // bytes split anywhere
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/error/error.h"

namespace quarl::mieru {

using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 24>;

inline constexpr int64_t kKeyStepSeconds = 120;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSealedMetadataSize = kMetadataSize + kTagSize;
// The most a session segment (open, close) carries.
inline constexpr size_t kMaxSessionPayload = 1024;
// The most a data segment carries.
inline constexpr size_t kMaxDataPayload = 32768;
// How far a segment's own time (minutes) may lie from ours.
inline constexpr int64_t kMaxTimestampSkewMinutes = 2;

// SHA-256(password || 0x00 || username).
Key HashPassword(std::string_view password, std::string_view username);
// Unix seconds rounded to the nearest multiple of 120 (halves round up).
int64_t RoundTime(int64_t unix_seconds);
// PBKDF2-HMAC-SHA256 of the hashed password over SHA-256 of the rounded
// time as a big-endian 64-bit number, 64 rounds.
Key DeriveKey(const Key& hashed_password, int64_t rounded_time);
// SHA-256(username || nonce[0:16])[0:4]: what nonce[20:24] carries.
std::array<uint8_t, 4> UserHint(std::string_view username, std::span<const uint8_t> nonce);
// A fresh random nonce with the user's hint in place.
Nonce NewNonce(std::string_view username);
bool HintMatches(std::string_view username, std::span<const uint8_t> nonce);
// The 192-bit big-endian counter step after every seal on a stream.
void IncrementNonce(Nonce& n);

int64_t UnixNow();
// Minutes since the epoch, as segments carry them.
uint32_t CurrentMinutes();

// One user's keys by time step, derived once per step.
class UserKeys {
 public:
  UserKeys(std::string username, std::string_view password);
  const std::string& Username() const { return username_; }
  Key At(int64_t unix_seconds);
  // The keys a receiver tries: the step of `unix_seconds`, the one before
  // and the one after.
  std::array<Key, 3> Candidates(int64_t unix_seconds);

 private:
  std::string username_;
  Key hashed_;
  std::mutex mu_;
  std::map<int64_t, Key> cache_;
};

enum class Type : uint8_t {
  kOpenSessionRequest = 2,
  kOpenSessionResponse = 3,
  kCloseSessionRequest = 4,
  kCloseSessionResponse = 5,
  kDataClientToServer = 6,
  kDataServerToClient = 7,
  kAckClientToServer = 8,
  kAckServerToClient = 9,
};

bool IsSessionType(Type t);
// The types a client sends (open and close requests, client data and
// acks), or a server sends.
bool SentByClient(Type t);

// The plaintext of a segment's metadata. Session segments (types 2-5) use
// `status`; data and ack segments (6-9) `unackSeq`, `window`, `fragment`
// and `prefixLen`.
struct Metadata {
  Type type = Type::kDataClientToServer;
  uint32_t timestamp = 0;  // minutes since the epoch
  uint32_t sessionID = 0;
  uint32_t seq = 0;
  uint32_t unackSeq = 0;
  uint16_t window = 0;
  uint8_t fragment = 0;
  uint8_t status = 0;
  uint8_t prefixLen = 0;
  uint16_t payloadLen = 0;
  uint8_t suffixLen = 0;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m);
// Refuses unknown types and payloads beyond the type's limit.
Result<Metadata> DecodeMetadata(std::span<const uint8_t> b);

// What the receiver of a first segment learns: the key that opened it and
// whose it is.
struct Opened {
  Key key{};
  std::string user;
};
// Tries the keys the receiver has for the segment's nonce (24 bytes) and
// sealed metadata (48 bytes); nothing when none opens it.
using KeyFinder = std::function<std::optional<Opened>(std::span<const uint8_t> nonce,
                                                     std::span<const uint8_t> sealed_meta)>;
// A finder over fixed users' keys: the users whose hint the nonce carries
// first, then (unless `hint_required`) every other.
KeyFinder FinderFor(std::vector<std::shared_ptr<UserKeys>> users, bool hint_required = false);

struct Segment {
  Metadata meta;
  std::vector<uint8_t> payload;
};

// Random padding lengths for a segment: 0 to `max` each.
void PickPadding(Metadata& m, uint8_t max);

// One direction of a stream, sending.
class StreamSealer {
 public:
  StreamSealer(const Key& key, std::string username);
  // Appends the segment: the nonce first on the direction's first segment,
  // then the sealed metadata, padding, the sealed payload and padding.
  // `m.payloadLen` is set from `payload`.
  void Seal(Metadata m, std::span<const uint8_t> payload, std::vector<uint8_t>& out);

 private:
  crypto::AEADPtr aead_;
  Nonce nonce_{};
  Nonce scratch_{};
  bool sentNonce_ = false;
};

// One direction of a stream, receiving: takes the bytes split anywhere and
// hands out whole segments. The first segment's key comes from the finder;
// once a segment fails to open, every later call fails as well.
class StreamOpener {
 public:
  explicit StreamOpener(KeyFinder finder);
  Result<void> Feed(std::span<const uint8_t> in, std::vector<Segment>& out);
  // Set once the first segment opened.
  const std::optional<Opened>& Peer() const { return peer_; }
  // The nonce the stream started with (valid once the first 24 bytes came).
  const Nonce& FirstNonce() const { return first_; }

 private:
  enum class Stage { kNonce, kMeta, kPrefix, kPayload, kSuffix };
  // One step of the reader; false when it needs more bytes.
  Result<bool> Step();
  KeyFinder finder_;
  std::optional<Opened> peer_;
  crypto::AEADPtr aead_;
  Nonce nonce_{};
  Nonce first_{};
  Stage stage_ = Stage::kNonce;
  Metadata meta_{};
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;  // bytes of buf_ already consumed
  size_t skip_ = 0;
  std::optional<Segment> pending_;
  std::optional<Error> failed_;
  std::vector<Segment>* out_ = nullptr;
};

// A datagram: its own nonce, the sealed metadata and the sealed payload
// (under the nonce with byte 16 flipped by 0x01).
std::vector<uint8_t> SealDatagram(const Key& key, std::string_view username, Metadata m,
                                  std::span<const uint8_t> payload);
struct OpenedDatagram {
  Segment segment;
  Opened peer;
  Nonce nonce{};
};
Result<OpenedDatagram> OpenDatagram(std::span<const uint8_t> datagram, const KeyFinder& finder);

// Nonces seen in the last `keep` to 2 x `keep` (the second generation is
// dropped as a whole), at most `cap` per generation: a fuller one starts
// the next generation early.
class ReplayCache {
 public:
  explicit ReplayCache(std::chrono::seconds keep = std::chrono::seconds(300),
                       size_t cap = size_t{1} << 20);
  // True when `nonce` was seen before; records it otherwise.
  bool Seen(std::span<const uint8_t> nonce,
            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  struct Hash {
    size_t operator()(const std::string& s) const { return std::hash<std::string>()(s); }
  };
  std::mutex mu_;
  std::chrono::seconds keep_;
  size_t cap_;
  std::chrono::steady_clock::time_point started_{};
  std::unordered_set<std::string, Hash> current_, previous_;
};

// True when the segment's time lies within the tolerated skew of ours.
bool FreshTimestamp(uint32_t minutes, int64_t unix_now);

}  // namespace quarl::mieru
