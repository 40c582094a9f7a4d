// Arbitrary bytes as what a mieru peer sends. The first byte picks the
// reader and how the bytes arrive:
//   bit 0 clear: a TCP stream, fed (second byte % 61) + 1 bytes at a time;
//   bit 0 set:   one UDP datagram;
//   bit 1 set:   the rest is sealed first with the reader's own key, as
//                records of 32 metadata bytes, a 2-byte length and that
//                many payload bytes, so that the reader gets past the tags
//                and meets whatever the metadata claims.
// Nothing may crash, read out of bounds or hand out a payload of another
// length than its metadata says.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "proxycore/transport/mieru/wire.h"

namespace {

using namespace quarl;
using namespace quarl::mieru;

struct Keys {
  std::shared_ptr<UserKeys> user = std::make_shared<UserKeys>("fuzz", "fuzz-password");
  KeyFinder finder = FinderFor({user});
};

Keys& K() {
  static Keys k;
  return k;
}

// Seals the records of `in` under consecutive nonces (stream) or one nonce
// and its payload twin (datagram).
std::vector<uint8_t> Seal(std::span<const uint8_t> in, bool datagram) {
  auto aead = crypto::NewXChaCha20Poly1305(K().user->At(UnixNow())).value();
  Nonce n = NewNonce("fuzz");
  std::vector<uint8_t> out(n.begin(), n.end());
  while (in.size() >= kMetadataSize) {
    // The time is always now, so that seeds stay fresh.
    std::array<uint8_t, kMetadataSize> meta;
    std::copy_n(in.begin(), kMetadataSize, meta.begin());
    const uint32_t now = CurrentMinutes();
    for (int i = 0; i < 4; ++i) meta[2 + i] = static_cast<uint8_t>(now >> (24 - 8 * i));
    in = in.subspan(kMetadataSize);
    size_t at = out.size();
    out.resize(at + kSealedMetadataSize);
    aead->Seal(out.data() + at, n, meta);
    if (!datagram) IncrementNonce(n);
    if (in.size() < 2) break;
    size_t len = size_t{in[0]} << 8 | in[1];
    in = in.subspan(2);
    len = std::min(len, in.size());
    Nonce pn = n;
    if (datagram) pn[16] ^= 0x01;
    at = out.size();
    out.resize(at + len + kTagSize);
    aead->Seal(out.data() + at, pn, in.first(len));
    if (!datagram) IncrementNonce(n);
    in = in.subspan(len);
    if (datagram) break;
  }
  out.insert(out.end(), in.begin(), in.end());
  return out;
}

void Check(const Segment& s) {
  if (s.payload.size() != s.meta.payloadLen) std::abort();
  if (IsSessionType(s.meta.type) && s.payload.size() > kMaxSessionPayload) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool datagram = data[0] & 1;
  const bool sealed = data[0] & 2;
  const size_t step = data[1] % 61 + 1;
  std::span<const uint8_t> rest(data + 2, size - 2);
  std::vector<uint8_t> bytes =
      sealed ? Seal(rest, datagram) : std::vector<uint8_t>(rest.begin(), rest.end());
  if (datagram) {
    auto d = OpenDatagram(bytes, K().finder);
    if (d) Check(d->segment);
    return 0;
  }
  StreamOpener in(K().finder);
  std::vector<Segment> out;
  for (size_t at = 0; at < bytes.size(); at += step) {
    auto r = in.Feed(std::span(bytes).subspan(at, std::min(step, bytes.size() - at)), out);
    for (const auto& s : out) Check(s);
    out.clear();
    if (!r) break;
  }
  return 0;
}
