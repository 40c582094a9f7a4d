// Encrypted Client Hello, client side: picking a configuration from an
// ECHConfigList, sealing the inner hello into the outer one, and the
// server's acceptance confirmation.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/component/ech/echparser/echparser.h"
#include "proxycore/component/tls/crypto.h"
#include "proxycore/component/tls/hello.h"
#include "proxycore/component/tls/hpke.h"

namespace quarl::tls {

// One connection's ECH offer: the configuration in use and the HPKE sender.
struct ECHOffer {
  ech::echparser::ECHConfig config;
  hpke::Suite suite;
  crypto::Bytes enc;
  std::optional<hpke::Context> ctx;
  std::string public_name;
  // Extensions the inner hello takes from the outer one (ech_outer_extensions),
  // in the outer hello's order.
  std::vector<uint16_t> compressed;
};

// The first usable configuration of `list` (a known version, KEM and cipher
// suite, no unknown mandatory extension, a valid public name), set up for
// sealing; "tls: no usable ECH configuration" when there is none.
Result<ECHOffer> NewECHOffer(std::span<const uint8_t> list);

// Marks `inner` as the inner hello, builds the matching outer hello from the
// same identifier for the public name, and seals the inner into it. Both
// hellos carry the same key shares; every extension the two carry byte for
// byte (but the server name, versions, padding, GREASE and ECH itself) is
// sent once, in the outer hello, and referenced from the inner one, whose
// extensions are reordered to keep those together.
Result<std::unique_ptr<Hello>> SealECH(ECHOffer& offer, Hello& inner, const ClientHelloID& id);

// After a HelloRetryRequest that accepted ECH: seals the updated inner hello
// into the updated outer one under the same context, with an empty `enc`.
Result<void> ResealECH(ECHOffer& offer, Hello& inner, Hello& outer);

// Seals an EncodedClientHelloInner (internal::EncodeInner) into an outer
// hello: `outer` puts the encrypted_client_hello data it is given into the
// outer hello and answers that hello's message (header included). It is
// called twice: with a zero payload of the sealed size (the AAD), then with
// the sealed payload; the second answer is the result. `with_enc` is false
// for the second hello after a HelloRetryRequest. For an engine that builds
// its hellos itself (QUIC); SealECH and ResealECH use it too.
Result<crypto::Bytes> SealOuter(ECHOffer& offer, crypto::Bytes encoded, bool with_enc,
                                const std::function<crypto::Bytes(crypto::Bytes ext)>& outer);

// The 8 confirmation bytes a server that accepted ECH puts at the end of
// its random: from the inner hello's random and the transcript hash.
crypto::Bytes ECHConfirmation(const EVP_MD* md, std::span<const uint8_t> inner_random,
                              std::span<const uint8_t> transcript_hash, std::string_view label);

namespace internal {
// A valid ECH public name: dot-separated letter-digit-hyphen labels, the last
// one not numeric (nothing that reads as an IPv4 address).
bool ValidPublicName(std::string_view name);
// The EncodedClientHelloInner of an inner hello message (header included):
// an empty session id, the adjacent extensions `outer` replaced by one
// ech_outer_extensions extension listing them, and zero padding for
// `max_name_length`.
crypto::Bytes EncodeInner(std::span<const uint8_t> inner_msg, size_t sni_len,
                          uint8_t max_name_length, std::span<const uint16_t> outer = {});
// The extensions of a hello message (header included): type and data, in
// wire order.
std::vector<std::pair<uint16_t, std::span<const uint8_t>>> Extensions(
    std::span<const uint8_t> msg);
}  // namespace internal

}  // namespace quarl::tls
