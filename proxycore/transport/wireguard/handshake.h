// The Noise_IKpsk2 handshake of WireGuard, its MACs and cookie replies, as
// functions over message buffers: no clock, no randomness and no state of
// their own, so both roles can be driven with fixed keys. The device decides
// which peer, which indices and when.
//
// Every message starts with a 4-byte header word (type and reserved bytes,
// or an AmneziaWG magic header) that the caller chooses; mac1 and mac2 cover
// it as sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "proxycore/transport/wireguard/crypto.h"

namespace quarl::wireguard {

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kMinTransportSize = kTransportHeaderSize + kTagSize;
// Where mac1 sits in each handshake message (mac2 follows it).
inline constexpr size_t kInitiationMac1 = 116;
inline constexpr size_t kResponseMac1 = 60;

enum class MessageType : uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4 };

using Timestamp = std::array<uint8_t, 12>;

// TAI64N label of a wall-clock time given as Unix seconds and nanoseconds.
Timestamp Tai64n(int64_t unix_seconds, uint32_t nanoseconds);

// Our static key pair with the keys derived from the public half.
struct Identity {
  Key priv{}, pub{};
  Key mac1_key{};    // HASH("mac1----" || pub): what initiations and responses to us carry
  Key cookie_key{};  // HASH("cookie--" || pub): what our cookie replies are sealed with
  static Identity From(const Key& priv);
};

// What we know of one peer.
struct PeerKeys {
  Key pub{}, psk{};
  Key mac1_key{}, cookie_key{};
  Key static_dh{};  // DH(our static, its static), computed once
  bool static_dh_ok = false;
  static PeerKeys From(const Identity& self, const Key& pub, const Key& psk);
};

// An initiation we sent and wait to be answered.
struct PendingInitiation {
  Key ck{}, h{}, eph_priv{};
  uint32_t sender = 0;
};

// An initiation we read, before its peer is known to be ours.
struct ReceivedInitiation {
  Key ck{}, h{}, remote_eph{}, remote_static{};
  Timestamp timestamp{};
  uint32_t sender = 0;
};

struct SessionKeys {
  Key send{}, recv{};
};

uint32_t LoadLe32(const uint8_t* p);
void StoreLe32(uint8_t* p, uint32_t v);
uint64_t LoadLe64(const uint8_t* p);
void StoreLe64(uint8_t* p, uint64_t v);

// Builds an initiation (header word, body and mac1; mac2 zero). False when
// a DH gives a low-order result.
bool WriteInitiation(const Identity& self, const PeerKeys& peer, const Key& eph_priv,
                     uint32_t sender, const Timestamp& ts, uint32_t header,
                     std::span<uint8_t, kInitiationSize> msg, PendingInitiation& pending);
// Decrypts an initiation whose mac1 was checked. Fails on a bad tag.
std::optional<ReceivedInitiation> ReadInitiation(const Identity& self,
                                                 std::span<const uint8_t, kInitiationSize> msg);
// Answers `in` (from `peer`), giving the responder's transport keys.
bool WriteResponse(const Identity& self, const PeerKeys& peer, const ReceivedInitiation& in,
                   const Key& eph_priv, uint32_t sender, uint32_t header,
                   std::span<uint8_t, kResponseSize> msg, SessionKeys& keys);
// Completes `pending` with a response whose mac1 was checked; the
// initiator's transport keys.
std::optional<SessionKeys> ReadResponse(const Identity& self, const PeerKeys& peer,
                                        const PendingInitiation& pending,
                                        std::span<const uint8_t, kResponseSize> msg);

// mac1 over everything before it, with the receiver's mac1 key.
bool CheckMac1(const Key& mac1_key, std::span<const uint8_t> msg, size_t mac1_offset);
// mac2 over everything before it, with a cookie.
bool CheckMac2(const Mac& cookie, std::span<const uint8_t> msg, size_t mac1_offset);
// Writes mac1, and mac2 from `cookie` (zeros without one).
void SetMacs(const Key& mac1_key, const Mac* cookie, std::span<uint8_t> msg, size_t mac1_offset);

// A cookie reply answering a message whose mac1 was `answered_mac1`;
// `cookie_key` is the sender's own (Identity::cookie_key).
void WriteCookieReply(const Key& cookie_key, uint32_t receiver, std::span<const uint8_t, 24> nonce,
                      const Mac& cookie, const Mac& answered_mac1, uint32_t header,
                      std::span<uint8_t, kCookieReplySize> msg);
// The cookie of a reply from the peer whose cookie key is `cookie_key`, to
// the message whose mac1 we sent as `sent_mac1`.
std::optional<Mac> ReadCookieReply(const Key& cookie_key, const Mac& sent_mac1,
                                   std::span<const uint8_t, kCookieReplySize> msg);

}  // namespace quarl::wireguard
