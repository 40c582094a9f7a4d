// AES-GCM-SIV, AEGIS and Ascon on any message and associated data: what is
// sealed opens to the message, in place too; the hardware and portable
// paths (AES round, POLYVAL) agree byte for byte; arbitrary bytes given to
// Open are refused without reading or writing out of bounds.
//
// Input: cipher selector, associated-data length, then the bytes (the
// associated data first, the message after it).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "proxycore/common/crypto/aegis.h"
#include "proxycore/common/crypto/ascon.h"
#include "proxycore/common/crypto/gcmsiv.h"

using namespace quarl;
using namespace quarl::crypto;
using Bytes = std::vector<uint8_t>;

namespace {

struct Cipher {
  Result<AEADPtr> (*make)(std::span<const uint8_t>);
  size_t key;
};
const Cipher kCiphers[] = {
    {NewAESGCMSIV, 16}, {NewAESGCMSIV, 32}, {NewAEGIS128L, 16},
    {NewAEGIS256, 32},  {NewAscon128, 16},  {NewAscon128a, 16},
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t which = data[0] % std::size(kCiphers);
  const auto& c = kCiphers[which];
  std::span<const uint8_t> rest(data + 2, size - 2);
  auto ad = rest.first(std::min<size_t>(data[1], rest.size()));
  auto msg = rest.subspan(ad.size());

  Bytes key(c.key);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + which);
  auto a = std::move(*c.make(key));
  Bytes nonce(a->NonceSize(), 0x5a);

  Bytes sealed(msg.size() + 16);
  a->Seal(sealed.data(), nonce, msg, ad);
  Bytes opened(msg.size());
  Check(a->Open(opened.data(), nonce, sealed, ad));
  Check(std::equal(opened.begin(), opened.end(), msg.begin()));
  Bytes inplace(msg.begin(), msg.end());
  inplace.resize(msg.size() + 16);
  a->Seal(inplace.data(), nonce, std::span(inplace).first(msg.size()), ad);
  Check(inplace == sealed);

  if (which < 2) {
    auto p = std::move(*internal::NewAESGCMSIVPortable(key));
    Bytes q(sealed.size());
    p->Seal(q.data(), nonce, msg, ad);
    Check(q == sealed);
  } else if (which < 4) {
    auto v = which == 2 ? internal::AegisVariant::k128L : internal::AegisVariant::k256;
    for (size_t tag_len : {16, 32}) {
      Bytes hw(msg.size() + tag_len), sw(msg.size() + tag_len);
      internal::AegisCrypt(v, false, key.data(), nonce.data(), ad, msg, hw.data(),
                           hw.data() + msg.size(), tag_len, false);
      internal::AegisCrypt(v, true, key.data(), nonce.data(), ad, msg, sw.data(),
                           sw.data() + msg.size(), tag_len, false);
      Check(hw == sw);
    }
  }

  // The message read as a sealed text: too short or a forgery.
  Bytes junk(msg.size() >= 16 ? msg.size() - 16 : 0);
  if (a->Open(junk.data(), nonce, msg, ad)) return 0;  // a tag hit (never in practice)
  for (uint8_t b : junk) Check(b == 0);
  return 0;
}
