// The TLS 1.3 handshake pieces shared by the engines that run the handshake
// themselves: the fingerprinting client over its record layer (uclient.h)
// and the QUIC handshake of both roles (transport/quic/tls), which carries
// the same messages in CRYPTO frames instead of records.
//
//   Bytes hs = hs::HandshakeSecret(md, shared);
//   Bytes c_hs = crypto::ExpandLabel(md, hs, "c hs traffic", crypto::Hash(md, transcript), hl);
//   Bytes fin = hs::Message(hs::kFinished, hs::FinishedMAC(md, c_hs, crypto::Hash(md,
//   transcript)));
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/tls/crypto.h"

namespace quarl::tls::hs {

using crypto::Bytes;

// Record content types.
inline constexpr uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22,
                         kApplicationData = 23;

// Handshake message types.
inline constexpr uint8_t kClientHello = 1, kServerHello = 2, kNewSessionTicket = 4,
                         kEndOfEarlyData = 5, kEncryptedExtensions = 8, kCertificate = 11,
                         kServerKeyExchange = 12, kCertificateRequest = 13, kServerHelloDone = 14,
                         kCertificateVerify = 15, kClientKeyExchange = 16, kFinished = 20,
                         kCertificateStatus = 22, kKeyUpdate = 24, kCompressedCertificate = 25,
                         kMessageHash = 254;

// Alert descriptions.
inline constexpr uint8_t kCloseNotify = 0, kUnexpectedMessage = 10, kBadRecordMAC = 20,
                         kRecordOverflow = 22, kHandshakeFailure = 40, kBadCertificate = 42,
                         kUnsupportedCertificate = 43, kIllegalParameter = 47, kDecodeError = 50,
                         kDecryptError = 51, kProtocolVersion = 70, kInternalError = 80,
                         kMissingExtension = 109, kUnsupportedExtension = 110,
                         kUnrecognizedName = 112, kNoApplicationProtocol = 120, kECHRequired = 121;

// Extension types.
inline constexpr uint16_t kExtServerName = 0x0000, kExtSupportedGroups = 0x000a,
                          kExtSignatureAlgorithms = 0x000d, kExtALPN = 0x0010,
                          kExtSupportedVersions = 0x002b, kExtCookie = 0x002c,
                          kExtPreSharedKey = 0x0029, kExtEarlyData = 0x002a, kExtPSKModes = 0x002d,
                          kExtKeyShare = 0x0033, kExtQUICTransportParameters = 0x0039;

// The ServerHello random that makes it a HelloRetryRequest.
inline constexpr uint8_t kHRRRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
inline constexpr uint8_t kDowngrade12[8] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x01};
inline constexpr uint8_t kDowngrade11[8] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x00};

inline constexpr std::string_view kServerCV = "TLS 1.3, server CertificateVerify";
inline constexpr std::string_view kClientCV = "TLS 1.3, client CertificateVerify";

// The alert's name as error texts give it ("" for an unknown one).
std::string_view AlertText(uint8_t d);
// The error for an alert the peer sent.
Error RemoteAlert(uint8_t d);
bool IsGreaseValue(uint16_t v);

// Parsed ServerHello (or HelloRetryRequest).
struct ServerHello {
  uint16_t legacy_version = 0;
  std::span<const uint8_t> random;
  std::span<const uint8_t> session_id;
  uint16_t suite = 0;
  uint8_t compression = 0;
  std::map<uint16_t, std::span<const uint8_t>> exts;
  bool retry = false;
};
// `msg` with its 4-byte header; the spans point into it.
Result<ServerHello> ParseServerHello(std::span<const uint8_t> msg);

// What a CertificateVerify signs over the transcript hash `hash`.
Bytes SignedContent13(std::string_view label, std::span<const uint8_t> hash);
// A TLS 1.3 CertificateVerify message (header included): `key` signing
// under `scheme` the content of `label` over `transcript_hash`.
Result<Bytes> CertificateVerifyMessage(uint16_t scheme, EVP_PKEY* key, std::string_view label,
                                       std::span<const uint8_t> transcript_hash);
// A handshake message: type, u24 length, body.
Bytes Message(uint8_t type, std::span<const uint8_t> body);
// A handshake message's body (after its 4-byte header).
inline std::span<const uint8_t> Body(std::span<const uint8_t> msg) { return msg.subspan(4); }
// The protocol of a server's ALPN extension, which must be one of `offered`.
Result<std::string> ParseALPN(std::span<const uint8_t> data,
                              const std::vector<std::string>& offered);
// The certificate list of a Certificate message (TLS 1.3 entries carry
// extensions; the leaf's delegated credential goes to `leaf_dc`).
Result<std::vector<Bytes>> ParseCertificates(std::span<const uint8_t> body, bool tls13,
                                             Bytes* leaf_dc = nullptr);
// A TLS 1.3 Certificate message (header included) for `chain` (leaf first;
// none: an empty list) under the request context `ctx`.
Bytes CertificateMessage13(std::span<const uint8_t> ctx, const std::vector<ca::X509Ptr>* chain);
ca::CertificatePtr GetClientCert(const ca::TLSConfig& cfg);
Bytes DER(X509* x);

// The TLS 1.3 key schedule: the early secret of a pre-shared key (none:
// zeros), the handshake secret from the (EC)DHE secret after it, the
// master secret after that, and a Finished MAC under a traffic secret
// (also a PSK binder under the binder key).
Bytes EarlySecret(const EVP_MD* md, std::span<const uint8_t> psk);
Bytes HandshakeSecret(const EVP_MD* md, std::span<const uint8_t> shared,
                      std::span<const uint8_t> psk = {});
Bytes MasterSecret(const EVP_MD* md, std::span<const uint8_t> handshake_secret);
Bytes FinishedMAC(const EVP_MD* md, std::span<const uint8_t> traffic_secret,
                  std::span<const uint8_t> transcript_hash);

}  // namespace quarl::tls::hs
