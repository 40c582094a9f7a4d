#include "proxycore/transport/wireguard/handshake.h"

#include <cstring>
#include <string_view>

namespace quarl::wireguard {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const Key& InitialChainKey() {
  static const Key ck = Hash({Text(kConstruction)});
  return ck;
}

const Key& InitialHash() {
  static const Key h = Hash({InitialChainKey(), Text(kIdentifier)});
  return h;
}

void MixHash(Key& h, Bytes data) { h = Hash({h, data}); }

void MixKey(Key& ck, Bytes data) {
  Key out[1];
  Kdf(ck, data, out);
  ck = out[0];
  Wipe(out[0]);
}

void MixKey2(Key& ck, Bytes data, Key& k) {
  Key out[2];
  Kdf(ck, data, out);
  ck = out[0];
  k = out[1];
  Wipe(out[0]);
  Wipe(out[1]);
}

// Both sides' DH mixes of the response, then the PSK. Leaves the key that
// seals the empty payload in `k` and the transcript in `h`.
bool MixResponse(Key& ck, Key& h, const Key& e_r, const Key& dh_ee, const Key& dh_se,
                 const Key& psk, Key& k) {
  MixHash(h, e_r);
  MixKey(ck, e_r);
  MixKey(ck, dh_ee);
  MixKey(ck, dh_se);
  Key out[3];
  Kdf(ck, psk, out);
  ck = out[0];
  MixHash(h, out[1]);
  k = out[2];
  for (auto& o : out) Wipe(o);
  return true;
}

SessionKeys Split(const Key& ck, bool initiator) {
  Key out[2];
  Kdf(ck, {}, out);
  SessionKeys keys;
  keys.send = initiator ? out[0] : out[1];
  keys.recv = initiator ? out[1] : out[0];
  Wipe(out[0]);
  Wipe(out[1]);
  return keys;
}

}  // namespace

uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint64_t LoadLe64(const uint8_t* p) {
  return uint64_t(LoadLe32(p)) | uint64_t(LoadLe32(p + 4)) << 32;
}

void StoreLe64(uint8_t* p, uint64_t v) {
  StoreLe32(p, uint32_t(v));
  StoreLe32(p + 4, uint32_t(v >> 32));
}

Timestamp Tai64n(int64_t unix_seconds, uint32_t nanoseconds) {
  Timestamp t;
  uint64_t label = 0x400000000000000aull + uint64_t(unix_seconds);
  for (int i = 0; i < 8; ++i) t[i] = uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = uint8_t(nanoseconds >> (24 - 8 * i));
  return t;
}

Identity Identity::From(const Key& priv) {
  Identity id;
  id.priv = priv;
  id.pub = PublicKey(priv);
  id.mac1_key = Hash({Text(kLabelMac1), id.pub});
  id.cookie_key = Hash({Text(kLabelCookie), id.pub});
  return id;
}

PeerKeys PeerKeys::From(const Identity& self, const Key& pub, const Key& psk) {
  PeerKeys p;
  p.pub = pub;
  p.psk = psk;
  p.mac1_key = Hash({Text(kLabelMac1), pub});
  p.cookie_key = Hash({Text(kLabelCookie), pub});
  p.static_dh_ok = Dh(self.priv, pub, p.static_dh);
  return p;
}

bool WriteInitiation(const Identity& self, const PeerKeys& peer, const Key& eph_priv,
                     uint32_t sender, const Timestamp& ts, uint32_t header,
                     std::span<uint8_t, kInitiationSize> msg, PendingInitiation& pending) {
  if (!peer.static_dh_ok) return false;
  std::memset(msg.data(), 0, msg.size());
  StoreLe32(&msg[0], header);
  StoreLe32(&msg[4], sender);
  Key ck = InitialChainKey();
  Key h = Hash({InitialHash(), peer.pub});
  Key e = PublicKey(eph_priv);
  std::memcpy(&msg[8], e.data(), 32);
  MixHash(h, e);
  MixKey(ck, e);
  Key dh, k;
  if (!Dh(eph_priv, peer.pub, dh)) return false;
  MixKey2(ck, dh, k);
  Seal(k, 0, self.pub, h, msg.subspan(40, 48));
  MixHash(h, msg.subspan(40, 48));
  MixKey2(ck, peer.static_dh, k);
  Seal(k, 0, ts, h, msg.subspan(88, 28));
  MixHash(h, msg.subspan(88, 28));
  Wipe(dh);
  Wipe(k);
  SetMacs(peer.mac1_key, nullptr, msg, kInitiationMac1);
  pending.ck = ck;
  pending.h = h;
  pending.eph_priv = eph_priv;
  pending.sender = sender;
  Wipe(ck);
  return true;
}

std::optional<ReceivedInitiation> ReadInitiation(const Identity& self,
                                                 std::span<const uint8_t, kInitiationSize> msg) {
  ReceivedInitiation in;
  in.sender = LoadLe32(&msg[4]);
  std::memcpy(in.remote_eph.data(), &msg[8], 32);
  Key ck = InitialChainKey();
  Key h = Hash({InitialHash(), self.pub});
  MixHash(h, in.remote_eph);
  MixKey(ck, in.remote_eph);
  Key dh, k;
  bool ok = Dh(self.priv, in.remote_eph, dh);
  if (ok) {
    MixKey2(ck, dh, k);
    ok = Open(k, 0, msg.subspan(40, 48), h, in.remote_static);
  }
  if (ok) {
    MixHash(h, msg.subspan(40, 48));
    ok = Dh(self.priv, in.remote_static, dh);
  }
  if (ok) {
    MixKey2(ck, dh, k);
    ok = Open(k, 0, msg.subspan(88, 28), h, in.timestamp);
  }
  Wipe(dh);
  Wipe(k);
  if (!ok) {
    Wipe(ck);
    return std::nullopt;
  }
  MixHash(h, msg.subspan(88, 28));
  in.ck = ck;
  in.h = h;
  Wipe(ck);
  return in;
}

bool WriteResponse(const Identity& self, const PeerKeys& peer, const ReceivedInitiation& in,
                   const Key& eph_priv, uint32_t sender, uint32_t header,
                   std::span<uint8_t, kResponseSize> msg, SessionKeys& keys) {
  (void)self;
  std::memset(msg.data(), 0, msg.size());
  StoreLe32(&msg[0], header);
  StoreLe32(&msg[4], sender);
  StoreLe32(&msg[8], in.sender);
  Key e = PublicKey(eph_priv);
  std::memcpy(&msg[12], e.data(), 32);
  Key ck = in.ck, h = in.h, ee, se, k;
  bool ok = Dh(eph_priv, in.remote_eph, ee) && Dh(eph_priv, in.remote_static, se);
  if (ok) {
    MixResponse(ck, h, e, ee, se, peer.psk, k);
    Seal(k, 0, {}, h, msg.subspan(44, 16));
    MixHash(h, msg.subspan(44, 16));
    SetMacs(peer.mac1_key, nullptr, msg, kResponseMac1);
    keys = Split(ck, false);
  }
  Wipe(ck);
  Wipe(ee);
  Wipe(se);
  Wipe(k);
  return ok;
}

std::optional<SessionKeys> ReadResponse(const Identity& self, const PeerKeys& peer,
                                        const PendingInitiation& pending,
                                        std::span<const uint8_t, kResponseSize> msg) {
  Key e;
  std::memcpy(e.data(), &msg[12], 32);
  Key ck = pending.ck, h = pending.h, ee, se, k;
  bool ok = Dh(pending.eph_priv, e, ee) && Dh(self.priv, e, se);
  std::optional<SessionKeys> keys;
  if (ok) {
    MixResponse(ck, h, e, ee, se, peer.psk, k);
    std::array<uint8_t, 0> nothing;
    if (Open(k, 0, msg.subspan(44, 16), h, nothing)) keys = Split(ck, true);
  }
  Wipe(ck);
  Wipe(ee);
  Wipe(se);
  Wipe(k);
  return keys;
}

bool CheckMac1(const Key& mac1_key, std::span<const uint8_t> msg, size_t mac1_offset) {
  Mac m = KeyedMac(mac1_key, msg.first(mac1_offset));
  return Equal(m, msg.subspan(mac1_offset, 16));
}

bool CheckMac2(const Mac& cookie, std::span<const uint8_t> msg, size_t mac1_offset) {
  Mac m = KeyedMac(cookie, msg.first(mac1_offset + 16));
  return Equal(m, msg.subspan(mac1_offset + 16, 16));
}

void SetMacs(const Key& mac1_key, const Mac* cookie, std::span<uint8_t> msg, size_t mac1_offset) {
  Mac m1 = KeyedMac(mac1_key, msg.first(mac1_offset));
  std::memcpy(&msg[mac1_offset], m1.data(), 16);
  if (cookie != nullptr) {
    Mac m2 = KeyedMac(*cookie, msg.first(mac1_offset + 16));
    std::memcpy(&msg[mac1_offset + 16], m2.data(), 16);
  } else {
    std::memset(&msg[mac1_offset + 16], 0, 16);
  }
}

void WriteCookieReply(const Key& cookie_key, uint32_t receiver, std::span<const uint8_t, 24> nonce,
                      const Mac& cookie, const Mac& answered_mac1, uint32_t header,
                      std::span<uint8_t, kCookieReplySize> msg) {
  StoreLe32(&msg[0], header);
  StoreLe32(&msg[4], receiver);
  std::memcpy(&msg[8], nonce.data(), 24);
  XSeal(cookie_key, nonce, cookie, answered_mac1, msg.subspan(32, 32));
}

std::optional<Mac> ReadCookieReply(const Key& cookie_key, const Mac& sent_mac1,
                                   std::span<const uint8_t, kCookieReplySize> msg) {
  Mac cookie;
  if (!XOpen(cookie_key, msg.subspan(8, 24), msg.subspan(32, 32), sent_mac1, cookie))
    return std::nullopt;
  return cookie;
}

}  // namespace quarl::wireguard
