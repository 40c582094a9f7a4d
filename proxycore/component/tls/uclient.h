// The fingerprinting TLS client: its own TLS 1.3 / 1.2 handshake, key
// schedule and record layer over any stream connection, sending the
// ClientHello of a browser (hello.h). Dials without a fingerprint, DNS over
// TLS and the listeners use the OpenSSL engine of tls.h instead.
//
//   auto [id, found] = tls::GetFingerprint(opt.client_fingerprint);
//   auto u = tls::UClient(conn, tls::UConfig(cfg, {"h2", "http/1.1"}), id);
//   if (websocket) tls::BuildWebsocketHandshakeState(**u);
//   if (auto r = co_await (*u)->Handshake(ctx); !r) ...
//   // *u is now the net::Conn of the application data
//
// Trust, pins and the clock come from the `ca` configuration. TLS 1.2
// servers get the same hello and an ECDHE exchange with an AEAD suite.
// The hello offers the configuration's ALPN list (`NextProtos`), or the
// fingerprint's own when the list is empty; `BuildWebsocketHandshakeState`
// narrows it to "http/1.1". One reader and one writer may run at once.
//
// With an ECHConfigList in the configuration the hello built here becomes
// the inner hello: it travels sealed inside an outer hello for the list's
// public name. A server that declines it is checked for the public name and
// the handshake then fails with "tls: server rejected ECH" (after an
// ech_required alert). After a HelloRetryRequest that accepted it the second
// inner hello is sealed into the second outer one under the same context.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/outer.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/tls/crypto.h"
#include "proxycore/component/tls/hello.h"

namespace quarl::tls {

// The fingerprinting client's configuration.
struct UTLSConfig {
  ca::TLSConfigPtr TLS;                 // server name, trust, pins, clock, client certificate
  std::vector<std::string> NextProtos;  // ALPN offered; empty: the fingerprint's own list
  // An ECHConfigList: when set, the real server name and hello travel only
  // encrypted inside an outer hello for the configuration's public name.
  std::vector<uint8_t> EncryptedClientHelloConfigList;
  // Also accept an Ed25519 CertificateVerify when the hello does not offer it.
  bool AcceptEd25519 = false;
};
struct ECHOffer;
UTLSConfig UConfig(ca::TLSConfigPtr cfg, std::vector<std::string> next_protos = {});

// Largest handshake message accepted from a server.
inline constexpr size_t kMaxHandshakeMessage = 1 << 18;

class UConn final : public net::WrapperConn, public net::OuterLayer {
 public:
  UConn(net::ConnPtr inner, UTLSConfig cfg, ClientHelloID id);
  ~UConn() override;

  // Builds the hello (once); later calls keep it.
  Result<void> BuildHandshakeState();
  Hello* GetHello() { return hello_.get(); }

  // Runs the handshake until it finishes or `ctx` ends (the carrier is then
  // closed, and the context's error answered). On failure an alert has been
  // sent where one applies; the carrier is left to the caller.
  boost::asio::awaitable<Result<void>> Handshake(ContextPtr ctx);

  uint16_t Version() const { return version_; }
  uint16_t CipherSuite() const { return suite_id_; }
  // The key-share group of the server hello (0 before it or without one).
  uint16_t KeyShareGroup() const;
  // The underlying stream connection.
  const net::ConnPtr& NetConn() const { return inner_; }
  const std::string& NegotiatedProtocol() const { return alpn_; }
  // Whether the server accepted the encrypted hello, and the retry
  // configurations (an ECHConfigList) of a server that rejected it.
  bool ECHAccepted() const { return ech_accepted_; }
  const crypto::Bytes& ECHRetryConfigs() const { return ech_retry_configs_; }

  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;

  // For a caller that reads the carrier itself after the handshake: whether
  // `record` (header included) is the session's next record from the
  // server. When it opens under the read keys it counts as read and its
  // content is dropped.
  bool TakeSessionRecord(std::span<const uint8_t> record);

  // OuterLayer: for the reading task, once reads of this connection stopped.
  net::ConnPtr RawConn() const override { return inner_; }
  size_t DrainDecrypted(std::span<uint8_t> buf) override;
  size_t DrainUndecrypted(std::span<uint8_t> buf) override;
  uint16_t OuterVersion() const override { return version_; }
  bool OuterHandshakeComplete() const override { return handshake_done_; }

  struct Suite;
  struct Protection;

 private:
  struct Record {
    uint8_t type = 0;
    crypto::Bytes data;
    size_t in_caller = 0;  // application data opened into the caller's buffer, before `data`
  };
  boost::asio::awaitable<Result<void>> RunHandshake();
  boost::asio::awaitable<Result<void>> Handshake13(crypto::Bytes& transcript);
  boost::asio::awaitable<Result<void>> Handshake12(crypto::Bytes& transcript);
  // Next record (decrypted, with CCS skipped during the handshake), or an
  // error with the alert to send. Application data is opened into `direct`
  // as far as it goes (`Record::in_caller` bytes of it).
  boost::asio::awaitable<Result<Record>> ReadRecord(std::span<uint8_t> direct = {});
  // Next handshake message (header included).
  boost::asio::awaitable<Result<crypto::Bytes>> ReadHandshake();
  boost::asio::awaitable<Result<void>> WriteRecords(uint8_t type, std::span<const uint8_t> data);
  boost::asio::awaitable<void> SendAlert(uint8_t desc);
  Result<void> Fail(uint8_t alert, Error err);
  Result<void> SealRecords(uint8_t type, std::span<const uint8_t> data, crypto::Bytes& out);
  // The bytes SealRecords adds for `data`, and the same sealing into `out`
  // with that much room.
  size_t SealedSize(size_t data) const;
  Result<void> SealRecordsTo(uint8_t type, std::span<const uint8_t> data, uint8_t* out);
  Result<void> HandlePostHandshake(const crypto::Bytes& msg);
  // After the handshake: a record's effect on the reader (data, messages,
  // alerts).
  void TakeRecord(Record& rec);
  // Whether `in_` holds a whole record, so reading it waits for nothing.
  bool WholeRecordBuffered() const;

  UTLSConfig cfg_;
  ClientHelloID id_;
  std::unique_ptr<Hello> hello_;
  // Encrypted Client Hello: the offer and the outer hello until the server
  // hello decides which of the two hellos the handshake continues with.
  std::unique_ptr<ECHOffer> ech_;
  std::unique_ptr<Hello> ech_outer_;
  bool ech_accepted_ = false;
  crypto::Bytes ech_retry_configs_;
  ca::TLSConfigPtr ech_public_cfg_;  // the checks for the public name after a rejection

  uint16_t version_ = 0;
  uint16_t suite_id_ = 0;
  const Suite* suite_ = nullptr;
  std::string alpn_;
  bool handshake_done_ = false;
  crypto::Bytes server_random_;
  std::map<uint16_t, crypto::Bytes> sh_exts_;  // ServerHello extensions

  // Read side (the reading task only).
  crypto::Bytes in_;   // raw bytes from the carrier: [in_start_, in_end_)
  size_t in_start_ = 0, in_end_ = 0;
  crypto::Bytes spare_;  // storage of consumed application data, for the next record
  crypto::Bytes hs_;   // handshake bytes not yet a whole message
  crypto::Bytes app_;  // decrypted application data not yet read
  size_t app_off_ = 0;
  std::unique_ptr<Protection> rd_;
  std::optional<Error> read_err_;
  // Bytes read since the caller last wrote: past a bulk threshold the
  // carrier is read in gathered pieces (see ReadRecord).
  size_t streak_ = 0;
  std::atomic<bool> wrote_{false};
  bool saw_ccs_ = false;
  bool ccs_sent_ = false;
  uint8_t pending_alert_ = 0;  // alert to send for the failure being reported

  // Write side: sealing under `wmu_`; one carrier write at a time.
  std::mutex wmu_;
  std::unique_ptr<Protection> wr_;
  std::atomic<bool> key_update_due_{false};
  std::optional<Error> write_err_;
  // Storage for sealed application data, kept between writes (taken under
  // `wmu_`, so a second writer meanwhile seals into its own): it grows once,
  // is never cleared, and nothing zero-fills it per write.
  crypto::Bytes wbuf_;
};

Result<std::shared_ptr<UConn>> UClient(net::ConnPtr inner, UTLSConfig cfg, ClientHelloID id);
// Builds the hello of `u` and offers only "http/1.1" over ALPN in it.
Result<void> BuildWebsocketHandshakeState(UConn& u);

}  // namespace quarl::tls
