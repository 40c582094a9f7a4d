// ShadowTLS client: the Shadowsocks stream behind a real TLS handshake with a
// decoy server, relayed by the ShadowTLS server.
//
//   auto c = co_await shadowtls::NewShadowTLS(ctx, tcp, opt);   // opt.Version 1 or 3
//   // *c carries the Shadowsocks stream
//
// Version 1: a TLS 1.2 handshake through the relay, then raw bytes.
// Version 3: the ClientHello's session id carries an HMAC tag of the hello;
// the server proves itself by tagging (and masking) the decoy's encrypted
// records, which are checked and restored before the TLS client sees them;
// afterwards every record in either direction is `17 03 03 len tag data`
// with a chained 4-byte HMAC-SHA1 tag. A server whose records fail the check
// gets a short plausible HTTPS exchange and never any proxy data.
// Version 2: the records of the decoy's handshake pass unchanged, and
// afterwards every record in either direction is `17 03 03 len data`; the
// client's first one starts with an 8-byte HMAC-SHA1 of all the handshake
// records it read, which tells the server to switch to the data server.
// Records of the decoy's session that were still in flight at the switch
// (TLS 1.3 session tickets) are recognised by opening under its keys and
// dropped. Version 2 cannot tell a hijacked connection.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"
#include "proxycore/common/net/conn.h"

namespace quarl::tls {
class UConn;
}

namespace quarl::shadowtls {

// The package's default ALPN list and the WebSocket one.
inline const std::vector<std::string> kDefaultALPN = {"h2", "http/1.1"};
inline const std::vector<std::string> kWebsocketALPN = {"http/1.1"};

// Every member has an initializer, so designated initializers may leave any out.
struct ShadowTLSOption {
  std::string Password{};
  std::string Host{};
  std::string Fingerprint{};
  std::string Certificate{};
  std::string PrivateKey{};
  std::string ClientFingerprint{};
  bool SkipCertVerify = false;
  int64_t Version = 0;
  std::vector<std::string> ALPN = kDefaultALPN;
};

boost::asio::awaitable<Result<net::ConnPtr>> NewShadowTLS(ContextPtr ctx, net::ConnPtr conn,
                                                          ShadowTLSOption opt);

// The wire pieces, shared by the client, the test server and the tests.
namespace internal {

using Bytes = std::vector<uint8_t>;
using Tag = std::array<uint8_t, 4>;
// The version 2 handshake proof.
using Tag8 = std::array<uint8_t, 8>;

inline constexpr size_t kTagSize = 4;
// Data bytes per version 2 record (the record length stays at most 16384).
inline constexpr size_t kMaxV2Record = 16384;
// Data bytes per data-phase record (the record length stays at most 16384).
inline constexpr size_t kMaxDataPerRecord = 16384 - kTagSize;
inline constexpr uint8_t kHandshake = 0x16, kApplicationData = 0x17, kAlert = 0x15,
                         kChangeCipherSpec = 0x14;
// The random of a HelloRetryRequest (never a ServerRandom).
extern const std::array<uint8_t, 32> kHelloRetryRandom;
// A fatal bad_record_mac alert record.
inline constexpr std::array<uint8_t, 7> kBadRecordMACAlert = {0x15, 0x03, 0x03, 0x00,
                                                              0x02, 0x02, 0x14};

// A running HMAC-SHA1 keyed with the password: it absorbs input for ever;
// a tag is the first four bytes of the digest so far (the stream goes on).
class RunningMAC {
 public:
  RunningMAC(std::span<const uint8_t> key, std::span<const uint8_t> init);
  RunningMAC(const RunningMAC&) = delete;
  RunningMAC& operator=(const RunningMAC&) = delete;
  ~RunningMAC();
  void Update(std::span<const uint8_t> data);
  // The tag after absorbing `more` too, without absorbing it.
  Tag Peek(std::span<const uint8_t> more = {}) const;
  // The first eight bytes of the digest so far.
  Tag8 Peek8() const;

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

// The session-id tag: HMAC-SHA1(password, hello with session_id[28:32]
// zeroed)[:4]. `hello` is the handshake message (type byte first) with a
// 32-byte session id; none when it has no such id.
std::optional<Tag> ClientHelloTag(std::span<const uint8_t> password, std::span<const uint8_t> hello);
// Whether a whole ClientHello handshake message carries a valid tag.
bool CheckClientHello(std::span<const uint8_t> password, std::span<const uint8_t> hello);
// SHA-256(password || server_random).
Bytes MaskKey(std::span<const uint8_t> password, std::span<const uint8_t> server_random);
void XorMask(std::span<uint8_t> data, std::span<const uint8_t> key);
// The ServerHello random of a handshake record body (none when the body is
// not a ServerHello or is a HelloRetryRequest).
std::optional<Bytes> ServerRandomOf(std::span<const uint8_t> body);

struct Record {
  uint8_t type = 0;
  Bytes body;
  Bytes Encode() const;
};
// Reads one record from `c`, `buf` holding bytes read ahead (and keeping
// those of the next records).
boost::asio::awaitable<Result<Record>> ReadRecord(net::Conn& c, Bytes& buf);

// The client's view of the decoy handshake, one record per read. Version 3:
// records from the server pass through; ApplicationData records must carry
// the server's tag, which is checked, removed and the mask undone; any that
// do not mark the connection hijacked and reach the TLS client unchanged.
// Version 2: every record passes unchanged and is absorbed into the
// handshake MAC.
class HandshakeConn final : public net::WrapperConn {
 public:
  HandshakeConn(net::ConnPtr inner, Bytes password, int version = 3);
  ~HandshakeConn() override;
  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;

  bool Hijacked() const { return hijacked_; }
  int Authenticated() const { return authenticated_; }
  const Bytes& ServerRandom() const { return server_random_; }
  // Bytes read from the server beyond the records handed out.
  Bytes TakeReadAhead() { return std::move(in_); }
  std::unique_ptr<RunningMAC> TakeServerRandomMAC() { return std::move(h_sr_); }
  // Version 2: the MAC of the records handed out so far.
  Tag8 HandshakeTag() const { return h_hs_->Peek8(); }

 private:
  Bytes password_;
  int version_;
  std::unique_ptr<RunningMAC> h_hs_;
  Bytes in_, out_;
  size_t out_off_ = 0;
  Bytes server_random_, mask_;
  std::unique_ptr<RunningMAC> h_sr_;
  bool hijacked_ = false;
  int authenticated_ = 0;
};

// The data phase of version 3 on the client side.
class DataConn final : public net::WrapperConn {
 public:
  // `h_sr`: the handshake's running MAC, for records left over from it.
  DataConn(net::ConnPtr inner, Bytes password, Bytes server_random,
           std::unique_ptr<RunningMAC> h_sr, Bytes read_ahead);
  ~DataConn() override;
  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }

 private:
  std::unique_ptr<RunningMAC> h_c_, h_s_, h_sr_;
  Bytes in_, out_;
  size_t out_off_ = 0;
  bool seen_server_data_ = false;
  std::optional<Error> read_err_;
  std::atomic<bool> writing_{false};
};

// The data phase of version 2 on the client side. `session` is the decoy's
// TLS session, whose records still in flight are dropped before the first
// data record.
class V2Conn final : public net::WrapperConn {
 public:
  V2Conn(net::ConnPtr inner, Tag8 proof, std::shared_ptr<tls::UConn> session, Bytes read_ahead);
  ~V2Conn() override;
  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }

 private:
  std::optional<Tag8> proof_;  // until the first write
  std::shared_ptr<tls::UConn> session_;  // until the first data record
  Bytes in_, out_;
  size_t out_off_ = 0;
};

// Frames `data` as version 2 records, the first one led by `proof` when
// given.
Bytes FrameV2(std::span<const uint8_t> data, const Tag8* proof = nullptr);

// Frames `data` as data-phase records under `mac` (absorbing data and tags).
Bytes SealRecords(RunningMAC& mac, std::span<const uint8_t> data);
// Checks one data-phase record body under `mac`; on success absorbs the
// data and the tag and gives the data's offset (4).
bool OpenRecord(RunningMAC& mac, std::span<const uint8_t> body);

}  // namespace internal
}  // namespace quarl::shadowtls
