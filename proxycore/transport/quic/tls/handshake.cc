#include "proxycore/transport/quic/tls/handshake.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include "proxycore/component/ech/echparser/echparser.h"
#include "proxycore/component/tls/ech_client.h"
#include "proxycore/component/tls/handshake.h"
#include "proxycore/component/tls/wire.h"

namespace quarl::quic::tls {

namespace hs = quarl::tls::hs;
namespace tc = quarl::tls::crypto;
namespace tw = quarl::tls::wire;

namespace {

// Signature schemes the client offers: ECDSA P-256/P-384, RSA-PSS, Ed25519.
constexpr uint16_t kSchemes[] = {0x0403, 0x0804, 0x0807, 0x0503, 0x0805, 0x0806};

bool Contains(const std::vector<uint16_t>& v, uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

bool IsIPAddress(std::string_view host) {
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  uint8_t buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// A list of u16 values inside a length-prefixed vector.
bool ReadU16List(tw::Reader r, std::vector<uint16_t>& out, bool len8 = false) {
  tw::Reader list;
  if (len8 ? !r.Sub8(list) : !r.Sub16(list)) return false;
  if (!r.Empty() || list.Empty() || list.Left() % 2 != 0) return false;
  while (!list.Empty()) {
    uint16_t v = 0;
    list.U16(v);
    out.push_back(v);
  }
  return true;
}

// Extensions of a hello or EncryptedExtensions body; false on a malformed
// list, `dup` set for a repeated type.
bool ReadExtensions(tw::Reader& r, std::map<uint16_t, View>& out, bool& dup,
                    uint16_t* last = nullptr) {
  tw::Reader exts;
  if (!r.Sub16(exts) || !r.Empty()) return false;
  while (!exts.Empty()) {
    uint16_t type;
    tw::Reader body;
    if (!exts.U16(type) || !exts.Sub16(body)) return false;
    if (!out.emplace(type, body.Rest()).second) dup = true;
    if (last) *last = type;
  }
  return true;
}

uint64_t NowMillis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// What a server seals into a ticket.
struct TicketState {
  uint16_t suite = 0;
  Bytes psk;
  uint32_t age_add = 0;
  uint64_t issued_ms = 0;
  uint32_t lifetime_s = 0;
  uint32_t max_early_data = 0;
  std::string alpn;
  Bytes transport_parameters;  // the server's own

  ~TicketState() { tc::Wipe(psk); }

  Bytes Encode() const {
    tw::Builder b;
    b.U16(suite);
    {
      auto l = b.Len8();
      b.Bytes(psk);
    }
    b.U32(age_add);
    b.U64(issued_ms);
    b.U32(lifetime_s);
    b.U32(max_early_data);
    {
      auto l = b.Len8();
      b.Bytes({reinterpret_cast<const uint8_t*>(alpn.data()), alpn.size()});
    }
    {
      auto l = b.Len16();
      b.Bytes(transport_parameters);
    }
    return std::move(b.out());
  }

  static std::optional<TicketState> Decode(View in) {
    TicketState t;
    tw::Reader r(in), psk, alpn, tp;
    if (!r.U16(t.suite) || !r.Sub8(psk) || !r.U32(t.age_add) || !r.U64(t.issued_ms) ||
        !r.U32(t.lifetime_s) || !r.U32(t.max_early_data) || !r.Sub8(alpn) || !r.Sub16(tp) ||
        !r.Empty()) {
      return std::nullopt;
    }
    t.psk.assign(psk.Rest().begin(), psk.Rest().end());
    t.alpn.assign(alpn.Rest().begin(), alpn.Rest().end());
    t.transport_parameters.assign(tp.Rest().begin(), tp.Rest().end());
    return t;
  }
};

// How far a client's idea of a ticket's age may be from the server's for
// 0-RTT under it.
constexpr uint64_t kMaxAgeSkewMillis = 10000;

Bytes MessageHash(const EVP_MD* md, View first_hello) {
  Bytes out = tc::Hash(md, first_hello);
  const uint8_t header[4] = {hs::kMessageHash, 0, 0, static_cast<uint8_t>(out.size())};
  out.insert(out.begin(), header, header + 4);
  return out;
}

}  // namespace

// ---- common -------------------------------------------------------------------

Handshake::Handshake(Bytes transport_parameters, Callbacks cb)
    : tp_(std::move(transport_parameters)), cb_(std::move(cb)) {}

Handshake::~Handshake() = default;

size_t Handshake::HashLen() const { return static_cast<size_t>(EVP_MD_get_size(md())); }

Status Handshake::Fail(uint8_t alert, std::string reason) {
  return FailWith({kCryptoErrorBase + alert, std::move(reason)});
}

Status Handshake::FailWith(HandshakeError e) {
  failed_ = e;
  return std::unexpected(std::move(e));
}

Status Handshake::Provide(Level level, View bytes) {
  if (failed_) return std::unexpected(*failed_);
  if (bytes.empty()) return {};
  if (level != read_level_) {
    return Fail(hs::kUnexpectedMessage, "tls: handshake data at an unexpected encryption level");
  }
  in_.insert(in_.end(), bytes.begin(), bytes.end());
  size_t off = 0;
  Status s;
  while (in_.size() - off >= 4) {
    const size_t len = static_cast<size_t>(in_[off + 1]) << 16 |
                       static_cast<size_t>(in_[off + 2]) << 8 | in_[off + 3];
    if (len > kMaxMessage) {
      s = FailWith({kCryptoBufferExceeded, "tls: handshake message too large"});
      break;
    }
    if (in_.size() - off < 4 + len) break;
    const Level at = read_level_;
    s = OnMessage(at, View(in_).subspan(off, 4 + len));
    off += 4 + len;
    if (!s) {
      if (!failed_) failed_ = s.error();
      break;
    }
    if (read_level_ != at && off < in_.size()) {
      s = Fail(hs::kUnexpectedMessage, "tls: handshake data not aligned with the key change");
      break;
    }
  }
  if (!s) {
    tc::Wipe(in_);
    in_.clear();
    return s;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(off));
  return {};
}

Status Handshake::CheckCertificateVerify(View msg, EVP_PKEY* key, std::string_view context,
                                         std::string_view who) {
  tw::Reader r(hs::Body(msg)), sig;
  uint16_t scheme;
  if (!r.U16(scheme) || !r.Sub16(sig) || !r.Empty()) {
    return Fail(hs::kDecodeError, "tls: malformed certificate verify");
  }
  const std::string prefix = who == "client" ? "tls: client certificate" : "tls: certificate";
  if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
    return Fail(hs::kIllegalParameter, prefix + " used with invalid signature algorithm");
  }
  Bytes content = hs::SignedContent13(context, TranscriptHash());
  auto ok = tc::VerifySignature(scheme, key, content, sig.Rest(), true);
  if (!ok) {
    return Fail(hs::kDecryptError, "tls: invalid signature by the " + std::string(who) +
                                       " certificate: " + ok.error().Message());
  }
  AppendTranscript(msg);
  return {};
}

Status Handshake::CheckFinished(View msg, const crypto::Secret& secret, std::string_view who) {
  Bytes want = hs::FinishedMAC(md(), secret.b, TranscriptHash());
  View got = hs::Body(msg);
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return Fail(hs::kDecryptError, "tls: invalid " + std::string(who) + " finished hash");
  }
  AppendTranscript(msg);
  return {};
}

void Handshake::Send(Level level, View msg, bool add_to_transcript) {
  if (add_to_transcript) AppendTranscript(msg);
  if (cb_.send) cb_.send(level, msg);
}

Bytes Handshake::TranscriptHash() const { return tc::Hash(md(), transcript_); }

Bytes Handshake::EarlyDerived(View psk, std::string_view label, View transcript) const {
  crypto::Secret early(hs::EarlySecret(md(), psk));
  return tc::ExpandLabel(md(), early.b, label, tc::Hash(md(), transcript), HashLen());
}

void Handshake::InstallHandshakeKeys(View shared, bool server, View psk) {
  hs_secret_ = crypto::Secret(hs::HandshakeSecret(md(), shared, psk));
  Bytes th = TranscriptHash();
  c_hs_ = crypto::Secret(tc::ExpandLabel(md(), hs_secret_.b, "c hs traffic", th, HashLen()));
  s_hs_ = crypto::Secret(tc::ExpandLabel(md(), hs_secret_.b, "s hs traffic", th, HashLen()));
  if (!cb_.keys) return;
  cb_.keys(Level::kHandshake, server ? Direction::kWrite : Direction::kRead, suite_, s_hs_.b);
  cb_.keys(Level::kHandshake, server ? Direction::kRead : Direction::kWrite, suite_, c_hs_.b);
}

// After the server's Finished: the master secret, the exporter secret and
// the application secrets (kept for the roles to hand out in their order).
void Handshake::InstallApplicationKeys(bool server) {
  master_ = crypto::Secret(hs::MasterSecret(md(), hs_secret_.b));
  Bytes th = TranscriptHash();
  c_ap_ = crypto::Secret(tc::ExpandLabel(md(), master_.b, "c ap traffic", th, HashLen()));
  s_ap_ = crypto::Secret(tc::ExpandLabel(md(), master_.b, "s ap traffic", th, HashLen()));
  exporter_ = crypto::Secret(tc::ExpandLabel(md(), master_.b, "exp master", th, HashLen()));
  // The server may send at once (0.5-RTT); the client writes 1-RTT only
  // after its Finished, and the server reads it only after checking it.
  if (cb_.keys && !server) cb_.keys(Level::kOneRtt, Direction::kRead, suite_, s_ap_.b);
  if (cb_.keys && server) cb_.keys(Level::kOneRtt, Direction::kWrite, suite_, s_ap_.b);
}

void Handshake::Finish(bool server) {
  res_master_ =
      crypto::Secret(tc::ExpandLabel(md(), master_.b, "res master", TranscriptHash(), HashLen()));
  if (cb_.keys) {
    cb_.keys(Level::kOneRtt, server ? Direction::kRead : Direction::kWrite, suite_, c_ap_.b);
  }
  c_ap_ = crypto::Secret();
  s_ap_ = crypto::Secret();
  master_ = crypto::Secret();
  hs_secret_ = crypto::Secret();
  c_hs_ = crypto::Secret();
  s_hs_ = crypto::Secret();
  complete_ = true;
  read_level_ = Level::kOneRtt;
  OnComplete();
  if (cb_.done) cb_.done();
}

Result<Bytes> Handshake::ExportKeyingMaterial(std::string_view label, View context,
                                              size_t length) const {
  if (!complete_ || exporter_.b.empty()) {
    return Unexpected(Error("tls: exporter used before the handshake completed"));
  }
  if (length > 255 * HashLen()) return Unexpected(Error("tls: exporter length too large"));
  crypto::Secret secret(tc::ExpandLabel(md(), exporter_.b, label, tc::Hash(md(), {}), HashLen()));
  return tc::ExpandLabel(md(), secret.b, "exporter", tc::Hash(md(), context), length);
}

// ---- client -------------------------------------------------------------------

namespace {

class ClientHandshake final : public Handshake {
 public:
  ClientHandshake(ClientConfig cfg, Bytes tp, Callbacks cb)
      : Handshake(std::move(tp), std::move(cb)), cfg_(std::move(cfg)) {}

  Status Start() override {
    if (failed_) return std::unexpected(*failed_);
    if (started_) return {};
    started_ = true;
    if (!cfg_.TLS) return Fail(hs::kInternalError, "tls: no TLS configuration");
    if (cfg_.ALPN.empty()) return Fail(hs::kInternalError, "tls: no ALPN protocol configured");
    for (const auto& p : cfg_.ALPN) {
      if (p.empty() || p.size() > 255)
        return Fail(hs::kInternalError, "tls: invalid ALPN protocol");
    }
    if (cfg_.Groups.empty() || cfg_.Suites.empty()) {
      return Fail(hs::kInternalError, "tls: no key-share group or cipher suite configured");
    }
    for (uint16_t s : cfg_.Suites) {
      if (!crypto::SuiteFromId(s)) return Fail(hs::kInternalError, "tls: unsupported cipher suite");
    }
    server_name_ = cfg_.TLS->ServerName;
    random_.resize(32);
    tc::Random(random_);
    auto share = tc::NewKeyShare(cfg_.Groups[0]);
    if (!share) return Fail(hs::kInternalError, share.error().Message());
    share_ = std::move(*share);
    if (!cfg_.EncryptedClientHelloConfigList.empty()) {
      auto offer = quarl::tls::NewECHOffer(cfg_.EncryptedClientHelloConfigList);
      if (!offer) return Fail(hs::kInternalError, offer.error().Message());
      ech_ = std::make_unique<quarl::tls::ECHOffer>(std::move(*offer));
      outer_random_.resize(32);
      tc::Random(outer_random_);
      if (auto s = SealHellos(true); !s) return s;
      // Which of the two hellos the transcript holds is known with the
      // server's answer.
      Send(Level::kInitial, outer_msg_, false);
      return {};
    }
    TakeSession();
    Bytes ch = BuildHello();
    Send(Level::kInitial, ch);
    if (early_offered_) {
      // 0-RTT under the ticket's suite, from the first hello.
      Bytes c_e = EarlyDerived(session_->psk.b, "c e traffic", transcript_);
      if (cb_.keys) {
        cb_.keys(Level::kZeroRtt, Direction::kWrite, *crypto::SuiteFromId(session_->suite), c_e);
      }
      tc::Wipe(c_e);
    }
    return {};
  }

 protected:
  Status OnMessage(Level level, View msg) override {
    const uint8_t type = msg[0];
    switch (state_) {
      case State::kServerHello:
        if (type != hs::kServerHello) break;
        return OnServerHello(msg);
      case State::kEncryptedExtensions:
        if (type != hs::kEncryptedExtensions) break;
        return OnEncryptedExtensions(msg);
      case State::kCertificateOrRequest:
        if (type == hs::kCertificateRequest) return OnCertificateRequest(msg);
        [[fallthrough]];
      case State::kCertificate:
        if (type != hs::kCertificate) break;
        return OnCertificate(msg);
      case State::kCertificateVerify:
        if (type != hs::kCertificateVerify) break;
        return OnCertificateVerify(msg);
      case State::kFinished:
        if (type != hs::kFinished) break;
        return OnFinished(msg);
      case State::kDone:
        // A KeyUpdate is forbidden in QUIC.
        if (type == hs::kNewSessionTicket && level == Level::kOneRtt) return OnTicket(msg);
        break;
    }
    return Fail(hs::kUnexpectedMessage,
                "tls: unexpected handshake message " + std::to_string(type));
  }

 private:
  enum class State {
    kServerHello,
    kEncryptedExtensions,
    kCertificateOrRequest,
    kCertificate,
    kCertificateVerify,
    kFinished,
    kDone
  };

  // The session to offer: one for this name whose suite, hash and ALPN we
  // can use; 0-RTT too when allowed.
  void TakeSession() {
    if (!cfg_.Sessions || server_name_.empty()) return;
    auto sess = cfg_.Sessions->Take(server_name_);
    if (!sess || !Contains(cfg_.Suites, sess->suite) ||
        std::find(cfg_.ALPN.begin(), cfg_.ALPN.end(), sess->alpn) == cfg_.ALPN.end()) {
      return;
    }
    session_ = std::move(sess);
    early_offered_ = cfg_.EarlyData && session_->max_early_data > 0;
    // md() follows suite_ until the server hello: the ticket's suite.
    suite_ = *crypto::SuiteFromId(session_->suite);
  }

  // Appends the pre_shared_key extension (the last one) with a zero binder
  // and answers where the binder goes.
  size_t AppendPSK(tw::Builder& b) {
    b.U16(hs::kExtPreSharedKey);
    auto l = b.Len16();
    {
      auto ids = b.Len16();
      {
        auto t = b.Len16();
        b.Bytes(session_->ticket);
      }
      auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - session_->received);
      b.U32(static_cast<uint32_t>(age.count()) + session_->age_add);
    }
    auto binders = b.Len16();
    auto one = b.Len8();
    size_t at = b.size();
    b.Zeros(HashLen());
    return at;
  }

  // Hello extensions both hello builders write.
  static void PutServerName(tw::Builder& b, std::string_view name) {
    if (name.empty() || IsIPAddress(name)) return;
    b.U16(hs::kExtServerName);
    auto l = b.Len16();
    auto list = b.Len16();
    b.U8(0);
    auto n = b.Len16();
    b.Bytes({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
  }
  void PutGroupsSchemesALPN(tw::Builder& b) const {
    {
      b.U16(hs::kExtSupportedGroups);
      auto l = b.Len16();
      auto list = b.Len16();
      for (uint16_t g : cfg_.Groups) b.U16(g);
    }
    {
      b.U16(hs::kExtSignatureAlgorithms);
      auto l = b.Len16();
      auto list = b.Len16();
      for (uint16_t s : kSchemes) b.U16(s);
    }
    b.U16(hs::kExtALPN);
    auto l = b.Len16();
    auto list = b.Len16();
    for (const auto& p : cfg_.ALPN) {
      auto n = b.Len8();
      b.Bytes({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
    }
  }
  void PutKeyShareAndParameters(tw::Builder& b) const {
    {
      b.U16(hs::kExtKeyShare);
      auto l = b.Len16();
      auto list = b.Len16();
      b.U16(share_.group);
      auto k = b.Len16();
      b.Bytes(share_.pub);
    }
    b.U16(hs::kExtQUICTransportParameters);
    auto l = b.Len16();
    b.Bytes(tp_);
  }

  // The extensions an ECH inner hello takes from the outer one, adjacent
  // and in this order in both hellos.
  static constexpr uint16_t kECHShared[] = {hs::kExtSupportedGroups, hs::kExtSignatureAlgorithms,
                                            hs::kExtALPN, hs::kExtKeyShare,
                                            hs::kExtQUICTransportParameters};

  // The hello for `name` with `random`; with `ech` (encrypted_client_hello
  // data) one half of an ECH pair: the name and the versions first, then
  // what both halves share (kECHShared), ECH last, no ticket.
  Bytes BuildHello(std::string_view name, View random, const Bytes& ech) {
    tw::Builder b;
    b.U8(hs::kClientHello);
    {
      auto body = b.Len24();
      b.U16(0x0303);
      b.Bytes(random);
      b.U8(0);
      {
        auto l = b.Len16();
        for (uint16_t s : cfg_.Suites) b.U16(s);
      }
      b.U8(1);
      b.U8(0);
      auto exts = b.Len16();
      PutServerName(b, name);
      {
        b.U16(hs::kExtSupportedVersions);
        auto l = b.Len16();
        auto list = b.Len8();
        b.U16(0x0304);
      }
      if (!cookie_.empty()) {
        b.U16(hs::kExtCookie);
        auto l = b.Len16();
        auto c = b.Len16();
        b.Bytes(cookie_);
      }
      PutGroupsSchemesALPN(b);
      PutKeyShareAndParameters(b);
      {
        b.U16(kExtECH);
        auto l = b.Len16();
        b.Bytes(ech);
      }
    }
    return std::move(b.out());
  }

  // The inner hello (kept in inner_msg_) and the outer hello that carries
  // it sealed (outer_msg_); `first`: the first pair, else the pair after a
  // HelloRetryRequest that took ECH (same HPKE context, no enc).
  Status SealHellos(bool first) {
    inner_msg_ = BuildHello(server_name_, random_, Bytes{1});
    const size_t sni = server_name_.empty() || IsIPAddress(server_name_) ? 0 : server_name_.size();
    Bytes encoded = quarl::tls::internal::EncodeInner(inner_msg_, sni, ech_->config.MaxNameLength,
                                                      kECHShared);
    auto outer = quarl::tls::SealOuter(*ech_, std::move(encoded), first, [&](Bytes ext) {
      if (first) outer_ech_ = ext;
      return BuildHello(ech_->public_name, outer_random_, ext);
    });
    if (!outer) return Fail(hs::kInternalError, outer.error().Message());
    outer_msg_ = std::move(*outer);
    return {};
  }

  Bytes BuildHello() {
    tw::Builder b;
    size_t binder_at = 0;
    b.U8(hs::kClientHello);
    {
      auto body = b.Len24();
      b.U16(0x0303);
      b.Bytes(random_);
      b.U8(0);  // no session id: QUIC has no middlebox compatibility mode
      {
        auto l = b.Len16();
        for (uint16_t s : cfg_.Suites) b.U16(s);
      }
      b.U8(1);
      b.U8(0);
      auto exts = b.Len16();
      if (cfg_.SendServerName) PutServerName(b, server_name_);
      PutGroupsSchemesALPN(b);
      {
        b.U16(hs::kExtSupportedVersions);
        auto l = b.Len16();
        auto list = b.Len8();
        b.U16(0x0304);
      }
      if (!cookie_.empty()) {
        b.U16(hs::kExtCookie);
        auto l = b.Len16();
        auto c = b.Len16();
        b.Bytes(cookie_);
      }
      PutKeyShareAndParameters(b);
      if (session_) {
        {
          b.U16(hs::kExtPSKModes);
          auto l = b.Len16();
          auto list = b.Len8();
          b.U8(1);  // psk_dhe_ke
        }
        if (early_offered_ && !hrr_) {
          b.U16(hs::kExtEarlyData);
          b.U16(0);
        }
        binder_at = AppendPSK(b);
      }
    }
    Bytes ch = std::move(b.out());
    if (session_) {
      // The binder covers the hello up to the binders (after what came
      // before it in the transcript).
      const size_t binders_len = 2 + 1 + HashLen();
      Bytes partial = transcript_;
      partial.insert(partial.end(), ch.begin(),
                     ch.end() - static_cast<std::ptrdiff_t>(binders_len));
      crypto::Secret binder_key(EarlyDerived(session_->psk.b, "res binder", {}));
      Bytes binder = hs::FinishedMAC(md(), binder_key.b, tc::Hash(md(), partial));
      std::copy(binder.begin(), binder.end(), ch.begin() + static_cast<std::ptrdiff_t>(binder_at));
    }
    return ch;
  }

  Status OnTicket(View msg) {
    tw::Reader r(hs::Body(msg)), nonce, ticket;
    uint32_t lifetime = 0, age_add = 0;
    tw::Reader ext_r;
    std::map<uint16_t, View> exts;
    bool dup = false;
    if (!r.U32(lifetime) || !r.U32(age_add) || !r.Sub8(nonce) || !r.Sub16(ticket) ||
        ticket.Empty() || !ReadExtensions(r, exts, dup) || dup) {
      return Fail(hs::kDecodeError, "tls: malformed new session ticket");
    }
    if (!cfg_.Sessions || lifetime == 0 || server_name_.empty()) return {};
    auto sess = std::make_shared<Session>();
    sess->suite = static_cast<uint16_t>(suite_);
    sess->ticket.assign(ticket.Rest().begin(), ticket.Rest().end());
    sess->psk =
        crypto::Secret(tc::ExpandLabel(md(), res_master_.b, "resumption", nonce.Rest(), HashLen()));
    sess->age_add = age_add;
    sess->lifetime_s = std::min<uint32_t>(lifetime, 7 * 86400);
    if (auto e = exts.find(hs::kExtEarlyData); e != exts.end()) {
      tw::Reader er(e->second);
      if (!er.U32(sess->max_early_data) || !er.Empty()) {
        return Fail(hs::kDecodeError, "tls: malformed new session ticket");
      }
    }
    sess->received = std::chrono::steady_clock::now();
    sess->alpn = alpn_;
    sess->transport_parameters = server_tp_;
    cfg_.Sessions->Put(server_name_, std::move(sess));
    return {};
  }

  Status OnServerHello(View msg) {
    auto sh = hs::ParseServerHello(msg);
    if (!sh) return Fail(hs::kDecodeError, sh.error().Message());
    // QUIC runs on TLS 1.3 only.
    auto sv = sh->exts.find(hs::kExtSupportedVersions);
    if (sv == sh->exts.end()) {
      return Fail(hs::kProtocolVersion, "tls: server did not select TLS 1.3");
    }
    if (sv->second.size() != 2 || (sv->second[0] << 8 | sv->second[1]) != 0x0304) {
      return Fail(hs::kIllegalParameter, "tls: server selected an unsupported protocol version");
    }
    if (!Contains(cfg_.Suites, sh->suite) || !crypto::SuiteFromId(sh->suite)) {
      return Fail(hs::kIllegalParameter, "tls: server chose an unconfigured cipher suite");
    }
    if (!sh->session_id.empty()) {
      return Fail(hs::kIllegalParameter, "tls: server echoed the wrong session id");
    }
    if (sh->compression != 0) {
      return Fail(hs::kIllegalParameter, "tls: server selected unsupported compression format");
    }
    if (sh->retry) return OnHelloRetryRequest(msg, *sh);
    if (ech_ && !ech_decided_) {
      // Taken when the random ends with the confirmation over the inner
      // hello(s) and this hello; the transcript then follows the inner
      // hello, else the outer one. After a retry request that took ECH this
      // hello must confirm it too.
      const EVP_MD* h = crypto::SuiteHash(*crypto::SuiteFromId(sh->suite));
      Bytes t = hrr_ ? transcript_ : inner_msg_;
      const size_t at = t.size() + 4 + 2 + 24;
      t.insert(t.end(), msg.begin(), msg.end());
      std::fill_n(t.begin() + static_cast<std::ptrdiff_t>(at), 8, 0);
      Bytes conf = quarl::tls::ECHConfirmation(h, random_, tc::Hash(h, t), "ech accept confirmation");
      ech_accepted_ = CRYPTO_memcmp(conf.data(), sh->random.data() + 24, 8) == 0;
      if (hrr_ && !ech_accepted_) {
        return Fail(hs::kIllegalParameter, "tls: server hello does not confirm the accepted ECH");
      }
      if (!hrr_) transcript_ = ech_accepted_ ? inner_msg_ : outer_msg_;
      ech_decided_ = true;
    }
    if (hrr_ && static_cast<uint16_t>(suite_) != sh->suite) {
      return Fail(hs::kIllegalParameter,
                  "tls: server changed cipher suite after a HelloRetryRequest");
    }
    for (const auto& [type, body] : sh->exts) {
      if (type != hs::kExtSupportedVersions && type != hs::kExtKeyShare &&
          !(type == hs::kExtPreSharedKey && session_)) {
        return Fail(hs::kUnsupportedExtension,
                    "tls: server sent unexpected extension " + std::to_string(type));
      }
    }
    if (auto psk = sh->exts.find(hs::kExtPreSharedKey); psk != sh->exts.end()) {
      if (psk->second.size() != 2 || psk->second[0] != 0 || psk->second[1] != 0 ||
          crypto::SuiteHash(*crypto::SuiteFromId(sh->suite)) !=
              crypto::SuiteHash(*crypto::SuiteFromId(session_->suite))) {
        return Fail(hs::kIllegalParameter, "tls: server selected an invalid PSK");
      }
      resumed_ = true;
    }
    auto ks = sh->exts.find(hs::kExtKeyShare);
    if (ks == sh->exts.end())
      return Fail(hs::kMissingExtension, "tls: server did not send a key share");
    tw::Reader kr(ks->second), key;
    uint16_t group;
    if (!kr.U16(group) || !kr.Sub16(key) || !kr.Empty()) {
      return Fail(hs::kDecodeError, "tls: malformed server hello");
    }
    if (group != share_.group)
      return Fail(hs::kIllegalParameter, "tls: server selected unsupported group");
    auto shared = tc::SharedSecret(share_, key.Rest());
    if (!shared) return Fail(hs::kIllegalParameter, shared.error().Message());
    suite_ = *crypto::SuiteFromId(sh->suite);
    group_ = group;
    AppendTranscript(msg);
    InstallHandshakeKeys(*shared, false, resumed_ ? View(session_->psk.b) : View());
    tc::Wipe(*shared);
    share_ = tc::KeyShare();
    read_level_ = Level::kHandshake;
    state_ = State::kEncryptedExtensions;
    return {};
  }

  Status OnHelloRetryRequest(View msg, const hs::ServerHello& sh) {
    if (hrr_)
      return Fail(hs::kUnexpectedMessage, "tls: server sent two HelloRetryRequest messages");
    for (const auto& [type, body] : sh.exts) {
      if (type != hs::kExtSupportedVersions && type != hs::kExtKeyShare && type != hs::kExtCookie &&
          !(type == kExtECH && ech_)) {
        return Fail(hs::kUnsupportedExtension,
                    "tls: server sent unexpected extension " + std::to_string(type));
      }
    }
    // With ECH: taken when the retry request carries the confirmation over
    // the first inner hello (as a message hash) and itself with the value
    // zero; else the handshake goes on with the outer hello alone.
    bool ech_hrr = false;
    if (ech_) {
      const EVP_MD* h = crypto::SuiteHash(*crypto::SuiteFromId(sh.suite));
      if (auto e = sh.exts.find(kExtECH); e != sh.exts.end()) {
        if (e->second.size() != 8) return Fail(hs::kDecodeError, "tls: malformed ECH confirmation");
        Bytes t = MessageHash(h, inner_msg_);
        const size_t at = t.size() + static_cast<size_t>(e->second.data() - msg.data());
        t.insert(t.end(), msg.begin(), msg.end());
        std::fill_n(t.begin() + static_cast<std::ptrdiff_t>(at), 8, 0);
        Bytes conf =
            quarl::tls::ECHConfirmation(h, random_, tc::Hash(h, t), "hrr ech accept confirmation");
        ech_hrr = CRYPTO_memcmp(conf.data(), e->second.data(), 8) == 0;
      }
      transcript_ = ech_hrr ? inner_msg_ : outer_msg_;
      ech_decided_ = !ech_hrr;  // rejected: no confirmation to look for later
    }
    uint16_t group = 0;
    if (auto ks = sh.exts.find(hs::kExtKeyShare); ks != sh.exts.end()) {
      if (ks->second.size() != 2) return Fail(hs::kDecodeError, "tls: malformed HelloRetryRequest");
      group = static_cast<uint16_t>(ks->second[0] << 8 | ks->second[1]);
      if (!Contains(cfg_.Groups, group) || group == share_.group) {
        return Fail(hs::kIllegalParameter, "tls: server selected an invalid group");
      }
    }
    Bytes cookie;
    if (auto c = sh.exts.find(hs::kExtCookie); c != sh.exts.end()) {
      tw::Reader r(c->second), body;
      if (!r.Sub16(body) || !r.Empty() || body.Empty()) {
        return Fail(hs::kDecodeError, "tls: malformed HelloRetryRequest");
      }
      cookie.assign(body.Rest().begin(), body.Rest().end());
    }
    if (group == 0 && cookie.empty()) {
      return Fail(hs::kIllegalParameter, "tls: server sent an unnecessary HelloRetryRequest");
    }
    hrr_ = true;
    suite_ = *crypto::SuiteFromId(sh.suite);
    // The ticket goes on only under the same hash; the second hello offers
    // no 0-RTT.
    if (session_ && crypto::SuiteHash(*crypto::SuiteFromId(session_->suite)) != md()) {
      session_.reset();
    }
    if (group != 0) {
      auto share = tc::NewKeyShare(group);
      if (!share) return Fail(hs::kInternalError, share.error().Message());
      share_ = std::move(*share);
    }
    cookie_ = std::move(cookie);
    transcript_ = MessageHash(md(), transcript_);
    AppendTranscript(msg);
    if (ech_ && ech_hrr) {
      // The second inner hello, sealed into the second outer one.
      if (auto r = SealHellos(false); !r) return r;
      AppendTranscript(inner_msg_);
      Send(Level::kInitial, outer_msg_, false);
      return {};
    }
    if (ech_) {
      // Rejected: the outer hello again, its ECH extension unchanged.
      Send(Level::kInitial, BuildHello(ech_->public_name, outer_random_, outer_ech_));
      return {};
    }
    Bytes ch2 = BuildHello();
    Send(Level::kInitial, ch2);
    return {};
  }

  Status OnEncryptedExtensions(View msg) {
    tw::Reader r(hs::Body(msg));
    std::map<uint16_t, View> exts;
    bool dup = false;
    if (!ReadExtensions(r, exts, dup))
      return Fail(hs::kDecodeError, "tls: malformed encrypted extensions");
    if (dup) return Fail(hs::kIllegalParameter, "tls: server repeated an extension");
    for (const auto& [type, body] : exts) {
      if (type != hs::kExtALPN && type != hs::kExtQUICTransportParameters &&
          type != hs::kExtServerName && type != hs::kExtSupportedGroups &&
          !(type == hs::kExtEarlyData && early_offered_ && resumed_ && !hrr_) &&
          !(type == kExtECH && ech_ && !ech_accepted_)) {
        return Fail(hs::kUnsupportedExtension,
                    "tls: server sent unexpected extension " + std::to_string(type));
      }
    }
    if (auto e = exts.find(kExtECH); e != exts.end()) {
      // Retry configurations, from a server that did not take ours.
      if (!ech::echparser::ParseECHConfigList(e->second)) {
        return Fail(hs::kDecodeError, "tls: malformed ECH retry configurations");
      }
      ech_retry_configs_.assign(e->second.begin(), e->second.end());
    }
    auto a = exts.find(hs::kExtALPN);
    if (a == exts.end()) {
      return Fail(hs::kNoApplicationProtocol, "tls: server did not select an ALPN protocol");
    }
    auto p = hs::ParseALPN(a->second, cfg_.ALPN);
    if (!p) return Fail(hs::kNoApplicationProtocol, p.error().Message());
    alpn_ = *p;
    auto tp = exts.find(hs::kExtQUICTransportParameters);
    if (tp == exts.end()) {
      return Fail(hs::kMissingExtension, "tls: server sent no QUIC transport parameters");
    }
    if (cb_.peer_transport_parameters) {
      if (auto s = cb_.peer_transport_parameters(tp->second); !s) return FailWith(s.error());
    }
    if (exts.count(hs::kExtEarlyData)) {
      // 0-RTT was sent for the ticket's ALPN.
      if (alpn_ != session_->alpn) {
        return Fail(hs::kIllegalParameter, "tls: server changed ALPN when taking early data");
      }
      early_accepted_ = true;
    }
    server_tp_.assign(tp->second.begin(), tp->second.end());
    AppendTranscript(msg);
    // A resumed handshake has no certificate.
    state_ = resumed_ ? State::kFinished : State::kCertificateOrRequest;
    return {};
  }

  Status OnCertificateRequest(View msg) {
    tw::Reader r(hs::Body(msg)), ctx;
    std::map<uint16_t, View> exts;
    bool dup = false;
    if (!r.Sub8(ctx) || !ReadExtensions(r, exts, dup) || dup) {
      return Fail(hs::kDecodeError, "tls: malformed certificate request");
    }
    auto sa = exts.find(hs::kExtSignatureAlgorithms);
    if (sa == exts.end() || !ReadU16List(tw::Reader(sa->second), req_schemes_)) {
      return Fail(hs::kMissingExtension, "tls: certificate request without signature algorithms");
    }
    req_ctx_.assign(ctx.Rest().begin(), ctx.Rest().end());
    cert_requested_ = true;
    AppendTranscript(msg);
    state_ = State::kCertificate;
    return {};
  }

  Status OnCertificate(View msg) {
    auto raw = hs::ParseCertificates(hs::Body(msg), true);
    if (!raw) return Fail(hs::kDecodeError, raw.error().Message());
    // A server that did not take the sealed hello must prove the public
    // name, checked in full.
    ca::TLSConfig pub;
    if (ech_ && !ech_accepted_) {
      pub = *cfg_.TLS;
      pub.ServerName = ech_->public_name;
      pub.InsecureSkipVerify = false;
    }
    auto leaf = ca::VerifyServerCertificates(ech_ && !ech_accepted_ ? pub : *cfg_.TLS, *raw);
    if (!leaf) return Fail(hs::kBadCertificate, leaf.error().Message());
    if (!X509_get0_pubkey(leaf->get())) {
      return Fail(hs::kUnsupportedCertificate,
                  "tls: server's certificate has an unsupported public key");
    }
    leaf_ = std::move(*leaf);
    AppendTranscript(msg);
    state_ = State::kCertificateVerify;
    return {};
  }

  Status OnCertificateVerify(View msg) {
    auto ok = CheckCertificateVerify(msg, X509_get0_pubkey(leaf_.get()), hs::kServerCV, "server");
    if (!ok) return ok;
    state_ = State::kFinished;
    return {};
  }

  Status OnFinished(View msg) {
    if (auto ok = CheckFinished(msg, s_hs_, "server"); !ok) return ok;
    // A server that did not take the sealed hello proved itself for the
    // public name only: the connection must not be used.
    if (ech_ && !ech_accepted_) return Fail(hs::kECHRequired, "tls: server rejected ECH");
    InstallApplicationKeys(false);
    if (cert_requested_) {
      ca::CertificatePtr cert = hs::GetClientCert(*cfg_.TLS);
      std::optional<uint16_t> scheme;
      if (cert) {
        scheme = tc::PickScheme(cert->key.get(), req_schemes_, true);
        if (!scheme) {
          return Fail(hs::kHandshakeFailure,
                      "tls: client certificate key does not support any "
                      "of the server's signature algorithms");
        }
      }
      Send(Level::kHandshake, hs::CertificateMessage13(req_ctx_, cert ? &cert->chain : nullptr));
      if (cert) {
        auto cv =
            hs::CertificateVerifyMessage(*scheme, cert->key.get(), hs::kClientCV, TranscriptHash());
        if (!cv) return Fail(hs::kInternalError, cv.error().Message());
        Send(Level::kHandshake, *cv);
      }
    }
    Send(Level::kHandshake,
         hs::Message(hs::kFinished, hs::FinishedMAC(md(), c_hs_.b, TranscriptHash())));
    state_ = State::kDone;
    Finish(false);
    return {};
  }

  static constexpr uint16_t kExtECH = 0xfe0d;

  ClientConfig cfg_;
  Bytes server_tp_;
  bool started_ = false;
  // ECH: the offer, the outer hello's random, the last pair of hellos (the
  // inner one as the server rebuilds it), the first outer ECH extension,
  // and whether the server's answer settled acceptance.
  std::unique_ptr<quarl::tls::ECHOffer> ech_;
  Bytes outer_random_, inner_msg_, outer_msg_, outer_ech_;
  bool ech_decided_ = false;
  State state_ = State::kServerHello;
  Bytes random_, cookie_;
  tc::KeyShare share_;
  ca::X509Ptr leaf_;
  bool cert_requested_ = false;
  Bytes req_ctx_;
  std::vector<uint16_t> req_schemes_;
};

// ---- server -------------------------------------------------------------------

struct ClientHello {
  View random, session_id;
  std::vector<uint16_t> suites;
  View compression;
  std::map<uint16_t, View> exts;
  bool dup = false;
  uint16_t last_ext = 0;
};

std::optional<ClientHello> ParseClientHello(View msg) {
  ClientHello ch;
  tw::Reader r(hs::Body(msg)), sid, suites, comp;
  uint16_t version;
  if (!r.U16(version) || !r.Bytes(32, ch.random) || !r.Sub8(sid) || sid.Left() > 32 ||
      !r.Sub16(suites) || suites.Left() % 2 != 0 || suites.Empty() || !r.Sub8(comp) ||
      comp.Empty()) {
    return std::nullopt;
  }
  ch.session_id = sid.Rest();
  ch.compression = comp.Rest();
  while (!suites.Empty()) {
    uint16_t s = 0;
    suites.U16(s);
    ch.suites.push_back(s);
  }
  if (!ReadExtensions(r, ch.exts, ch.dup, &ch.last_ext)) return std::nullopt;
  return ch;
}

class ServerHandshake final : public Handshake {
 public:
  ServerHandshake(ServerConfig cfg, Bytes tp, Callbacks cb)
      : Handshake(std::move(tp), std::move(cb)), cfg_(std::move(cfg)) {}

  Status Start() override {
    if (failed_) return std::unexpected(*failed_);
    if (!cfg_.Certificate || cfg_.Certificate->chain.empty() || !cfg_.Certificate->key) {
      return Fail(hs::kInternalError, "tls: server has no certificate");
    }
    if (cfg_.ALPN.empty() && !cfg_.Stream) {
      return Fail(hs::kInternalError, "tls: no ALPN protocol configured");
    }
    return {};
  }

 protected:
  Status OnMessage(Level, View msg) override {
    const uint8_t type = msg[0];
    if (state_ == State::kClientHello && type == hs::kClientHello) return OnClientHello(msg);
    if (state_ == State::kClientCertificate && type == hs::kCertificate) {
      return OnClientCertificate(msg);
    }
    if (state_ == State::kClientCertificateVerify && type == hs::kCertificateVerify) {
      return OnClientCertificateVerify(msg);
    }
    if (state_ == State::kFinished && type == hs::kFinished) return OnFinished(msg);
    return Fail(hs::kUnexpectedMessage,
                "tls: unexpected handshake message " + std::to_string(type));
  }

 private:
  enum class State { kClientHello, kClientCertificate, kClientCertificateVerify, kFinished, kDone };
  static constexpr uint8_t kCertificateRequired = 116;

  bool AskCertificate() const {
    return !resumed_ && cfg_.ClientAuth != ca::ClientAuthType::kNoClientCert;
  }

  Status OnClientCertificate(View msg) {
    const View body = hs::Body(msg);
    // The request's (empty) context, then the list: empty when the client
    // has no certificate to give.
    if (body.empty() || body[0] != 0) return Fail(hs::kIllegalParameter, "tls: wrong certificate request context");
    const bool none = body.size() == 4 && body[1] == 0 && body[2] == 0 && body[3] == 0;
    auto raw = none ? Result<std::vector<Bytes>>() : hs::ParseCertificates(body, true);
    if (!raw) return Fail(hs::kDecodeError, raw.error().Message());
    const auto policy = cfg_.ClientAuth;
    if (raw->empty()) {
      if (policy == ca::ClientAuthType::kRequireAnyClientCert ||
          policy == ca::ClientAuthType::kRequireAndVerifyClientCert) {
        return Fail(kCertificateRequired, "tls: client didn't provide a certificate");
      }
      AppendTranscript(msg);
      state_ = State::kFinished;
      return {};
    }
    const uint8_t* der = (*raw)[0].data();
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>((*raw)[0].size()))) {
      client_leaf_ = ca::X509Ptr(x, X509_free);
    }
    if (!client_leaf_ || !X509_get0_pubkey(client_leaf_.get())) {
      return Fail(hs::kBadCertificate, "tls: failed to parse client certificate");
    }
    if (policy == ca::ClientAuthType::kVerifyClientCertIfGiven ||
        policy == ca::ClientAuthType::kRequireAndVerifyClientCert) {
      if (!cfg_.VerifyClientChain) {
        return Fail(hs::kInternalError, "tls: no roots to verify client certificates");
      }
      if (auto ok = cfg_.VerifyClientChain(*raw); !ok) {
        return Fail(hs::kBadCertificate,
                    "tls: failed to verify client certificate: " + ok.error().Message());
      }
    }
    AppendTranscript(msg);
    state_ = State::kClientCertificateVerify;
    return {};
  }

  Status OnClientCertificateVerify(View msg) {
    auto ok = CheckCertificateVerify(msg, X509_get0_pubkey(client_leaf_.get()), hs::kClientCV,
                                     "client");
    if (!ok) return ok;
    state_ = State::kFinished;
    return {};
  }

  static constexpr uint16_t kExtEncryptedClientHello = 0xfe0d;
  bool ech_retry_ = false;  // an ECH offer we could not open: send retry configs
  // Opens the second outer hello after a retry request that took ECH.
  std::function<ECHReopened(View)> ech_reopen_;

  Status OnClientHello(View msg) {
    if (auto s = Start(); !s) return s;
    // An outer hello that one of our ECH keys opens gives way to its inner
    // hello. After a retry request that took ECH the second outer hello must
    // open under the first one's HPKE context; one that was not taken the
    // first time is not taken now.
    Bytes inner;
    if (cfg_.OpenECH && !hrr_) {
      if (auto opened = cfg_.OpenECH(msg)) {
        if (opened->alert != 0) return Fail(opened->alert, opened->reason);
        inner = std::move(opened->inner);
        ech_reopen_ = std::move(opened->Reopen);
        msg = inner;
        ech_accepted_ = true;
      }
    } else if (hrr_ && ech_accepted_) {
      if (!ech_reopen_) return Fail(hs::kInternalError, "tls: no way to open the second ECH hello");
      auto again = ech_reopen_(msg);
      ech_reopen_ = nullptr;
      if (again.alert != 0) return Fail(again.alert, again.reason);
      inner = std::move(again.inner);
      msg = inner;
    }
    auto ch = ParseClientHello(msg);
    if (!ch) return Fail(hs::kDecodeError, "tls: malformed client hello");
    if (ch->dup) return Fail(hs::kIllegalParameter, "tls: client hello repeats an extension");
    ech_retry_ = !ech_accepted_ && cfg_.OpenECH && cfg_.ECHRetryConfigs &&
                 ch->exts.count(kExtEncryptedClientHello) != 0;
    if (!ch->session_id.empty() && !cfg_.Stream) {
      return FailWith({kProtocolViolation, "tls: client hello carries a session id"});
    }
    // The version: TLS 1.3 or nothing.
    std::vector<uint16_t> versions;
    auto sv = ch->exts.find(hs::kExtSupportedVersions);
    if (sv == ch->exts.end() || !ReadU16List(tw::Reader(sv->second), versions, true) ||
        !Contains(versions, 0x0304)) {
      return Fail(hs::kProtocolVersion, "tls: client does not offer TLS 1.3");
    }
    if (ch->compression.size() != 1 || ch->compression[0] != 0) {
      return Fail(hs::kIllegalParameter, "tls: client offers compression");
    }
    // The suite: ours first.
    std::optional<CipherSuite> suite;
    for (uint16_t s : cfg_.Suites) {
      if (Contains(ch->suites, s) && crypto::SuiteFromId(s)) {
        suite = crypto::SuiteFromId(s);
        break;
      }
    }
    if (!suite) return Fail(hs::kHandshakeFailure, "tls: no cipher suite in common");
    if (hrr_ && *suite != suite_) {
      return Fail(hs::kIllegalParameter,
                  "tls: client changed its suites after a HelloRetryRequest");
    }
    // The signature scheme for our key.
    std::vector<uint16_t> schemes;
    auto sa = ch->exts.find(hs::kExtSignatureAlgorithms);
    if (sa == ch->exts.end())
      return Fail(hs::kMissingExtension, "tls: client sent no signature algorithms");
    if (!ReadU16List(tw::Reader(sa->second), schemes))
      return Fail(hs::kDecodeError, "tls: malformed signature algorithms");
    auto scheme = tc::PickScheme(cfg_.Certificate->key.get(), schemes, true);
    if (!scheme && cfg_.SignUnoffered) {
      scheme = tc::PickScheme(cfg_.Certificate->key.get(), kSchemes, true);
    }
    if (!scheme) return Fail(hs::kHandshakeFailure, "tls: no signature algorithm in common");
    // ALPN.
    std::vector<std::string> offered;
    auto a = ch->exts.find(hs::kExtALPN);
    if (a != ch->exts.end()) {
      tw::Reader r(a->second), list;
      if (!r.Sub16(list) || !r.Empty() || list.Empty())
        return Fail(hs::kDecodeError, "tls: malformed ALPN extension");
      while (!list.Empty()) {
        tw::Reader name;
        if (!list.Sub8(name) || name.Empty())
          return Fail(hs::kDecodeError, "tls: malformed ALPN extension");
        offered.emplace_back(name.Rest().begin(), name.Rest().end());
      }
    }
    std::string alpn;
    for (const auto& p : cfg_.ALPN) {
      if (std::find(offered.begin(), offered.end(), p) != offered.end()) {
        alpn = p;
        break;
      }
    }
    if (alpn.empty() && (!cfg_.Stream || (!offered.empty() && !cfg_.ALPN.empty()))) {
      return Fail(hs::kNoApplicationProtocol, "tls: no application protocol in common");
    }
    // SNI.
    std::string sni;
    if (auto n = ch->exts.find(hs::kExtServerName); n != ch->exts.end()) {
      tw::Reader r(n->second), list;
      if (!r.Sub16(list) || !r.Empty() || list.Empty())
        return Fail(hs::kDecodeError, "tls: malformed server name");
      while (!list.Empty()) {
        uint8_t kind;
        tw::Reader name;
        if (!list.U8(kind) || !list.Sub16(name) || name.Empty()) {
          return Fail(hs::kDecodeError, "tls: malformed server name");
        }
        if (kind == 0 && sni.empty()) sni.assign(name.Rest().begin(), name.Rest().end());
      }
    }
    // The key share: one of ours the client sent, else a retry for one of
    // ours it supports.
    auto ks = ch->exts.find(hs::kExtKeyShare);
    if (ks == ch->exts.end()) return Fail(hs::kMissingExtension, "tls: client sent no key share");
    std::map<uint16_t, View> shares;
    {
      tw::Reader r(ks->second), list;
      if (!r.Sub16(list) || !r.Empty()) return Fail(hs::kDecodeError, "tls: malformed key share");
      while (!list.Empty()) {
        uint16_t g;
        tw::Reader key;
        if (!list.U16(g) || !list.Sub16(key) || key.Empty()) {
          return Fail(hs::kDecodeError, "tls: malformed key share");
        }
        if (!shares.emplace(g, key.Rest()).second) {
          return Fail(hs::kIllegalParameter, "tls: client sent two key shares of one group");
        }
      }
    }
    std::vector<uint16_t> groups;
    auto sg = ch->exts.find(hs::kExtSupportedGroups);
    if (sg == ch->exts.end() || !ReadU16List(tw::Reader(sg->second), groups)) {
      return Fail(hs::kMissingExtension, "tls: client sent no supported groups");
    }
    uint16_t group = 0;
    // A hybrid share would need the encapsulating side, which this engine
    // has only as a client.
    for (uint16_t g : cfg_.Groups) {
      if (shares.count(g) && Contains(groups, g) && !tc::IsHybrid(g)) {
        group = g;
        break;
      }
    }
    if (hrr_ && group != group_) {
      return Fail(hs::kIllegalParameter, "tls: client did not send the requested key share");
    }
    auto tp = ch->exts.find(hs::kExtQUICTransportParameters);
    if (tp == ch->exts.end() && !cfg_.Stream)
      return Fail(hs::kMissingExtension, "tls: client sent no QUIC transport parameters");
    if (group == 0) {
      for (uint16_t g : cfg_.Groups) {
        if (Contains(groups, g) && tc::GroupSupported(g) && !tc::IsHybrid(g)) {
          group = g;
          break;
        }
      }
      if (group == 0) return Fail(hs::kHandshakeFailure, "tls: no key-share group in common");
      return SendHelloRetryRequest(msg, ch->random, *suite, group,
                                   cfg_.Stream ? ch->session_id : View{});
    }
    suite_ = *suite;
    group_ = group;
    alpn_ = alpn;
    server_name_ = sni;
    if (auto r = TryTicket(*ch, msg); !r) return r;
    if (cb_.peer_transport_parameters && tp != ch->exts.end()) {
      if (auto s = cb_.peer_transport_parameters(tp->second); !s) return FailWith(s.error());
    }

    auto share = tc::NewKeyShare(group);
    if (!share) return Fail(hs::kInternalError, share.error().Message());
    auto shared = tc::SharedSecret(*share, shares[group]);
    if (!shared) return Fail(hs::kIllegalParameter, "tls: invalid client key share");
    AppendTranscript(msg);
    if (early_accepted_) {
      Bytes c_e = EarlyDerived(psk_.b, "c e traffic", transcript_);
      if (cb_.keys) cb_.keys(Level::kZeroRtt, Direction::kRead, suite_, c_e);
      tc::Wipe(c_e);
    }

    // ServerHello.
    Bytes random(32);
    tc::Random(random);
    if (ech_accepted_) std::fill(random.begin() + 24, random.end(), 0);
    Bytes sh = ServerHelloMessage(random, ch->session_id, [&](tw::Builder& b) {
      {
        b.U16(hs::kExtKeyShare);
        auto l = b.Len16();
        b.U16(group);
        auto k = b.Len16();
        b.Bytes(share->pub);
      }
      if (resumed_) {
        b.U16(hs::kExtPreSharedKey);
        b.U16(2);
        b.U16(psk_index_);
      }
    });
    if (ech_accepted_) {
      // The last 8 bytes of the random confirm the inner hello: a secret of
      // its random over the transcript with those bytes zero.
      Bytes t = transcript_;
      t.insert(t.end(), sh.begin(), sh.end());
      Bytes c = quarl::tls::ECHConfirmation(md(), ch->random, tc::Hash(md(), t),
                                            "ech accept confirmation");
      std::copy(c.begin(), c.end(), sh.begin() + 4 + 2 + 24);
    }
    Send(Level::kInitial, sh);
    InstallHandshakeKeys(*shared, true, psk_.b);
    tc::Wipe(*shared);

    // EncryptedExtensions, Certificate, CertificateVerify, Finished.
    {
      tw::Builder b;
      {
        auto exts = b.Len16();
        if (!alpn_.empty()) {
          b.U16(hs::kExtALPN);
          auto l = b.Len16();
          auto list = b.Len16();
          auto n = b.Len8();
          b.Bytes({reinterpret_cast<const uint8_t*>(alpn_.data()), alpn_.size()});
        }
        if (!cfg_.Stream) {
          b.U16(hs::kExtQUICTransportParameters);
          auto l = b.Len16();
          b.Bytes(tp_);
        }
        if (early_accepted_) {
          b.U16(hs::kExtEarlyData);
          b.U16(0);
        }
        if (ech_retry_) {
          Bytes list = cfg_.ECHRetryConfigs();
          if (!list.empty()) {
            b.U16(kExtEncryptedClientHello);
            auto l = b.Len16();
            b.Bytes(list);
          }
        }
      }
      Send(Level::kHandshake, hs::Message(hs::kEncryptedExtensions, b.out()));
    }
    if (AskCertificate()) {
      // An empty context (this is the handshake's own request) and the
      // schemes we verify.
      tw::Builder b;
      b.U8(0);
      {
        auto exts = b.Len16();
        b.U16(hs::kExtSignatureAlgorithms);
        auto l = b.Len16();
        auto list = b.Len16();
        for (uint16_t sch : kSchemes) b.U16(sch);
      }
      Send(Level::kHandshake, hs::Message(hs::kCertificateRequest, b.out()));
    }
    if (!resumed_) {
      Send(Level::kHandshake, hs::CertificateMessage13({}, &cfg_.Certificate->chain));
      auto cv = hs::CertificateVerifyMessage(*scheme, cfg_.Certificate->key.get(), hs::kServerCV,
                                             TranscriptHash());
      if (!cv) return Fail(hs::kInternalError, cv.error().Message());
      Send(Level::kHandshake, *cv);
    }
    Send(Level::kHandshake,
         hs::Message(hs::kFinished, hs::FinishedMAC(md(), s_hs_.b, TranscriptHash())));
    InstallApplicationKeys(true);
    read_level_ = Level::kHandshake;
    state_ = AskCertificate() ? State::kClientCertificate : State::kFinished;
    return {};
  }

  template <typename F>
  Bytes ServerHelloMessage(View random, View session_id, F&& more_exts) {
    tw::Builder b;
    b.U8(hs::kServerHello);
    {
      auto body = b.Len24();
      b.U16(0x0303);
      b.Bytes(random);
      {
        auto l = b.Len8();
        b.Bytes(session_id);
      }
      b.U16(static_cast<uint16_t>(suite_));
      b.U8(0);
      tw::Builder e;
      e.U16(hs::kExtSupportedVersions);
      {
        auto l = e.Len16();
        e.U16(0x0304);
      }
      more_exts(e);
      auto exts = b.Len16();
      b.Bytes(OrderExtensions(e.out()));
    }
    return std::move(b.out());
  }

  // The extension block in the configured order (the ones it does not name
  // keep theirs, after it).
  Bytes OrderExtensions(const Bytes& block) const {
    if (cfg_.ServerHelloExtensions.empty()) return block;
    std::vector<std::pair<uint16_t, View>> all;
    for (tw::Reader r(block); !r.Empty();) {
      uint16_t type = 0;
      tw::Reader body;
      View start = r.Rest();
      r.U16(type);
      r.Sub16(body);
      all.emplace_back(type, start.first(start.size() - r.Left()));
    }
    auto rank = [&](uint16_t t) {
      const auto& o = cfg_.ServerHelloExtensions;
      return static_cast<size_t>(std::find(o.begin(), o.end(), t) - o.begin());
    };
    std::stable_sort(all.begin(), all.end(),
                     [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    Bytes out;
    for (const auto& [t, bytes] : all) out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  }

  // `ch1` is the inner hello when ECH was taken: the retry request then
  // confirms that in its encrypted_client_hello extension, a secret of the
  // inner random over the first hello's message hash and the request with
  // those 8 bytes zero.
  Status SendHelloRetryRequest(View ch1, View ch1_random, CipherSuite suite, uint16_t group,
                               View session_id) {
    hrr_ = true;
    suite_ = suite;
    group_ = group;
    transcript_ = MessageHash(md(), ch1);
    static constexpr uint8_t kNoConfirmation[8] = {};
    Bytes hrr = ServerHelloMessage(hs::kHRRRandom, session_id, [&](tw::Builder& b) {
      {
        b.U16(hs::kExtKeyShare);
        auto l = b.Len16();
        b.U16(group);
      }
      if (ech_accepted_) {
        b.U16(kExtEncryptedClientHello);
        auto l = b.Len16();
        b.Bytes(kNoConfirmation);
      }
    });
    if (ech_accepted_) {
      // The confirmation is the last extension's body unless the configured
      // order moved it: find it by its type.
      auto at = FindExtensionBody(hrr, kExtEncryptedClientHello);
      if (!at || *at + 8 > hrr.size()) {
        return Fail(hs::kInternalError, "tls: lost the ECH confirmation");
      }
      Bytes t = transcript_;
      t.insert(t.end(), hrr.begin(), hrr.end());
      Bytes c = quarl::tls::ECHConfirmation(md(), ch1_random, tc::Hash(md(), t),
                                            "hrr ech accept confirmation");
      std::copy_n(c.begin(), 8, hrr.begin() + static_cast<std::ptrdiff_t>(*at));
    }
    Send(Level::kInitial, hrr);
    return {};
  }

  // The offset in a ServerHello message of the body of its extension
  // `type`.
  static std::optional<size_t> FindExtensionBody(View sh, uint16_t type) {
    tw::Reader r(hs::Body(sh));
    uint16_t version;
    View random;
    tw::Reader sid, exts;
    uint16_t suite;
    uint8_t comp;
    if (!r.U16(version) || !r.Bytes(32, random) || !r.Sub8(sid) || !r.U16(suite) || !r.U8(comp) ||
        !r.Sub16(exts)) {
      return std::nullopt;
    }
    while (!exts.Empty()) {
      uint16_t t;
      tw::Reader body;
      if (!exts.U16(t) || !exts.Sub16(body)) return std::nullopt;
      if (t == type) return static_cast<size_t>(body.Rest().data() - sh.data());
    }
    return std::nullopt;
  }

  Status OnFinished(View msg) {
    if (auto ok = CheckFinished(msg, c_hs_, "client"); !ok) return ok;
    state_ = State::kDone;
    Finish(true);
    return {};
  }

  // A ticket among the hello's identities: its PSK when its binder proves
  // it (a wrong binder fails the handshake), 0-RTT when everything 0-RTT
  // relied on still holds and the ticket's 0-RTT was not taken before.
  Status TryTicket(const ClientHello& ch, View msg) {
    auto p = ch.exts.find(hs::kExtPreSharedKey);
    if (p == ch.exts.end()) return {};
    if (ch.last_ext != hs::kExtPreSharedKey) {
      return Fail(hs::kIllegalParameter, "tls: pre_shared_key is not the last extension");
    }
    auto m = ch.exts.find(hs::kExtPSKModes);
    if (m == ch.exts.end())
      return Fail(hs::kMissingExtension, "tls: PSK without key exchange modes");
    tw::Reader mr(m->second), modes;
    if (!mr.Sub8(modes) || !mr.Empty() || modes.Empty()) {
      return Fail(hs::kDecodeError, "tls: malformed PSK key exchange modes");
    }
    View mv = modes.Rest();
    if (std::find(mv.begin(), mv.end(), 1) == mv.end()) return {};  // no psk_dhe_ke
    tw::Reader r(p->second), ids, binders;
    if (!r.Sub16(ids) || ids.Empty())
      return Fail(hs::kDecodeError, "tls: malformed pre_shared_key");
    const size_t binders_len = r.Left();
    if (!r.Sub16(binders) || !r.Empty() || binders.Empty()) {
      return Fail(hs::kDecodeError, "tls: malformed pre_shared_key");
    }
    std::vector<std::pair<View, uint32_t>> identities;
    while (!ids.Empty()) {
      tw::Reader id;
      uint32_t age = 0;
      if (!ids.Sub16(id) || id.Empty() || !ids.U32(age)) {
        return Fail(hs::kDecodeError, "tls: malformed pre_shared_key");
      }
      identities.emplace_back(id.Rest(), age);
    }
    std::vector<View> proofs;
    while (!binders.Empty()) {
      tw::Reader b;
      if (!binders.Sub8(b) || b.Left() < 32)
        return Fail(hs::kDecodeError, "tls: malformed pre_shared_key");
      proofs.push_back(b.Rest());
    }
    if (proofs.size() != identities.size()) {
      return Fail(hs::kIllegalParameter, "tls: PSK identities and binders differ in number");
    }
    if (!cfg_.Tickets) return {};
    const uint64_t now = NowMillis();
    for (size_t i = 0; i < identities.size(); ++i) {
      auto sealed = cfg_.Tickets->Open(identities[i].first);
      if (!sealed) continue;
      auto t = TicketState::Decode(*sealed);
      tc::Wipe(*sealed);
      if (!t) continue;
      auto ts = crypto::SuiteFromId(t->suite);
      if (!ts || !Contains(ch.suites, t->suite) || !Contains(cfg_.Suites, t->suite) ||
          (hrr_ && *ts != suite_) || now < t->issued_ms ||
          now - t->issued_ms > uint64_t{t->lifetime_s} * 1000) {
        continue;
      }
      const CipherSuite chosen = suite_;
      suite_ = *ts;
      Bytes partial = transcript_;
      partial.insert(partial.end(), msg.begin(),
                     msg.end() - static_cast<std::ptrdiff_t>(binders_len));
      crypto::Secret key(EarlyDerived(t->psk, "res binder", {}));
      Bytes want = hs::FinishedMAC(md(), key.b, tc::Hash(md(), partial));
      if (proofs[i].size() != want.size() ||
          CRYPTO_memcmp(proofs[i].data(), want.data(), want.size()) != 0) {
        suite_ = chosen;
        return Fail(hs::kDecryptError, "tls: invalid PSK binder");
      }
      resumed_ = true;
      psk_index_ = static_cast<uint16_t>(i);
      psk_ = crypto::Secret(std::move(t->psk));
      const uint64_t claimed = static_cast<uint32_t>(identities[i].second - t->age_add);
      const uint64_t actual = now - t->issued_ms;
      const uint64_t skew = claimed > actual ? claimed - actual : actual - claimed;
      early_accepted_ = cfg_.EarlyData && i == 0 && !hrr_ && ch.exts.count(hs::kExtEarlyData) &&
                        t->max_early_data > 0 && t->alpn == alpn_ &&
                        t->transport_parameters == EarlyContext() && skew <= kMaxAgeSkewMillis &&
                        cfg_.Tickets->FirstEarlyUse(identities[i].first);
      return {};
    }
    return {};
  }

  // What 0-RTT under a ticket depends on: the configured context, else the
  // transport parameters whole.
  const Bytes& EarlyContext() const { return cfg_.EarlyDataContext.empty() ? tp_ : cfg_.EarlyDataContext; }

  void OnComplete() override {
    if (!cfg_.Tickets) return;
    TicketState t;
    Bytes nonce(8);
    tc::Random(nonce);
    uint8_t age_add[4];
    tc::Random(age_add);
    t.suite = static_cast<uint16_t>(suite_);
    t.psk = tc::ExpandLabel(md(), res_master_.b, "resumption", nonce, HashLen());
    t.age_add = static_cast<uint32_t>(age_add[0]) << 24 | static_cast<uint32_t>(age_add[1]) << 16 |
                static_cast<uint32_t>(age_add[2]) << 8 | age_add[3];
    t.issued_ms = NowMillis();
    t.lifetime_s = cfg_.TicketLifetime;
    t.max_early_data = cfg_.EarlyData ? 0xffffffff : 0;
    t.alpn = alpn_;
    t.transport_parameters = EarlyContext();
    Bytes state = t.Encode();
    Bytes ticket = cfg_.Tickets->Seal(state);
    tc::Wipe(state);
    tw::Builder b;
    b.U32(t.lifetime_s);
    b.U32(t.age_add);
    {
      auto l = b.Len8();
      b.Bytes(nonce);
    }
    {
      auto l = b.Len16();
      b.Bytes(ticket);
    }
    {
      auto exts = b.Len16();
      if (cfg_.EarlyData) {
        // QUIC's value: 0-RTT is limited by the transport parameters.
        b.U16(hs::kExtEarlyData);
        b.U16(4);
        b.U32(0xffffffff);
      }
    }
    Send(Level::kOneRtt, hs::Message(hs::kNewSessionTicket, b.out()), false);
  }

  ServerConfig cfg_;
  State state_ = State::kClientHello;
  ca::X509Ptr client_leaf_;
  uint16_t psk_index_ = 0;
  crypto::Secret psk_;
};

}  // namespace

std::unique_ptr<Handshake> Handshake::Client(ClientConfig cfg, Bytes transport_parameters,
                                             Callbacks cb) {
  return std::make_unique<ClientHandshake>(std::move(cfg), std::move(transport_parameters),
                                           std::move(cb));
}

std::unique_ptr<Handshake> Handshake::Server(ServerConfig cfg, Bytes transport_parameters,
                                             Callbacks cb) {
  return std::make_unique<ServerHandshake>(std::move(cfg), std::move(transport_parameters),
                                           std::move(cb));
}

void SessionCache::Put(const std::string& name, std::shared_ptr<Session> s) {
  std::lock_guard lock(mu_);
  auto [it, added] = by_name_.try_emplace(name);
  if (added) {
    order_.push_back(name);
    if (order_.size() > names_) {
      by_name_.erase(order_.front());
      order_.pop_front();
    }
  }
  auto& q = by_name_[name];
  q.push_front(std::move(s));
  while (q.size() > per_name_) q.pop_back();
}

std::shared_ptr<Session> SessionCache::Take(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  while (!it->second.empty()) {
    auto s = std::move(it->second.front());
    it->second.pop_front();
    if (now - s->received < std::chrono::seconds(s->lifetime_s)) return s;
  }
  return nullptr;
}

TicketKeys::TicketKeys() : key_(32) { tc::Random(key_); }

Bytes TicketKeys::Seal(View state) {
  Bytes out(12);
  tc::Random(out);
  std::lock_guard lock(mu_);
  tc::AeadCipher aead(tc::Aead::kAES256GCM, key_);
  Bytes nonce = out;
  if (!aead.Seal(nonce, {}, state, out)) return {};
  return out;
}

std::optional<Bytes> TicketKeys::Open(View ticket) {
  if (ticket.size() < 12 + 16) return std::nullopt;
  Bytes out;
  std::lock_guard lock(mu_);
  tc::AeadCipher aead(tc::Aead::kAES256GCM, key_);
  if (!aead.Open(ticket.first(12), {}, ticket.subspan(12), out)) return std::nullopt;
  return out;
}

bool TicketKeys::FirstEarlyUse(View ticket) {
  Bytes id = tc::Hash(EVP_sha256(), ticket);
  std::lock_guard lock(mu_);
  if (!used_.insert(id).second) return false;
  used_order_.push_back(std::move(id));
  if (used_order_.size() > kRemembered) {
    used_.erase(used_order_.front());
    used_order_.pop_front();
  }
  return true;
}

Result<ServerConfig> ServerConfigFromPEM(std::string_view cert_pem, std::string_view key_pem,
                                         std::vector<std::string> alpn) {
  auto cert = ca::X509KeyPair(cert_pem, key_pem);
  if (!cert) return Unexpected(cert.error());
  ServerConfig cfg;
  cfg.Certificate = std::move(*cert);
  cfg.ALPN = std::move(alpn);
  return cfg;
}

}  // namespace quarl::quic::tls
