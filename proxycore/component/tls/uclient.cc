#include "proxycore/component/tls/uclient.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>

#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/component/tls/ech_client.h"
#include "proxycore/component/tls/handshake.h"
#include "proxycore/component/tls/wire.h"

namespace quarl::tls {

namespace asio = boost::asio;
using crypto::Bytes;

using namespace hs;

namespace {

constexpr size_t kMaxPlaintext = 16384;
constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

// A download: a reader that drains the socket at every segment keeps the
// sender's queue empty, so each of its writes (a record of a few KiB)
// leaves as a segment of its own and wakes this reader once more. Once
// kBulkStreak bytes of application data came in with nothing written
// meanwhile, an empty socket is waited on until kGatherFill bytes are
// queued, for at most kGatherBound; a read that reaches the bound (a pause,
// or the tail) ends the streak, and so does the caller's next write (a
// request and its answer never get there). Half the read buffer: a wait
// for nearly all of it often outlasts what the sender may put in flight, and
// then sleeps until the bound (four times the context switches, a tenth
// less rate against nginx).
constexpr size_t kBulkStreak = 256 * 1024;
constexpr size_t kGatherFill = 32 * 1024;
constexpr auto kGatherBound = std::chrono::microseconds(500);

}  // namespace

struct UConn::Suite {
  uint16_t id;
  crypto::Aead aead;
  const EVP_MD* (*md)();
  bool tls13;
  bool ecdsa;  // TLS 1.2: ECDHE_ECDSA (else ECDHE_RSA)
};

namespace {

constexpr UConn::Suite kSuites[] = {
    {0x1301, crypto::Aead::kAES128GCM, EVP_sha256, true, false},
    {0x1302, crypto::Aead::kAES256GCM, EVP_sha384, true, false},
    {0x1303, crypto::Aead::kChaCha20Poly1305, EVP_sha256, true, false},
    {0xc02b, crypto::Aead::kAES128GCM, EVP_sha256, false, true},
    {0xc02c, crypto::Aead::kAES256GCM, EVP_sha384, false, true},
    {0xc02f, crypto::Aead::kAES128GCM, EVP_sha256, false, false},
    {0xc030, crypto::Aead::kAES256GCM, EVP_sha384, false, false},
    {0xcca9, crypto::Aead::kChaCha20Poly1305, EVP_sha256, false, true},
    {0xcca8, crypto::Aead::kChaCha20Poly1305, EVP_sha256, false, false},
};

const UConn::Suite* FindSuite(uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

}  // namespace

struct UConn::Protection {
  std::unique_ptr<crypto::AeadCipher> aead;
  Bytes iv;      // 12 bytes, or the 4-byte salt of TLS 1.2 GCM
  Bytes secret;  // TLS 1.3 traffic secret (for key updates)
  uint64_t seq = 0;
  bool tls13 = true;
  bool explicit_nonce = false;
  const EVP_MD* md = nullptr;
  crypto::Aead kind{};

  ~Protection() {
    crypto::Wipe(iv);
    crypto::Wipe(secret);
  }

  static std::unique_ptr<Protection> TLS13(const Suite& s, const Bytes& secret) {
    auto p = std::make_unique<Protection>();
    p->md = s.md();
    p->kind = s.aead;
    p->secret = secret;
    Bytes key = crypto::ExpandLabel(p->md, secret, "key", {}, crypto::AeadKeyLen(s.aead));
    p->iv = crypto::ExpandLabel(p->md, secret, "iv", {}, 12);
    p->aead = std::make_unique<crypto::AeadCipher>(s.aead, key);
    crypto::Wipe(key);
    return p;
  }

  static std::unique_ptr<Protection> TLS12(const Suite& s, std::span<const uint8_t> key,
                                           std::span<const uint8_t> iv) {
    auto p = std::make_unique<Protection>();
    p->tls13 = false;
    p->kind = s.aead;
    p->explicit_nonce = s.aead != crypto::Aead::kChaCha20Poly1305;
    p->iv.assign(iv.begin(), iv.end());
    p->aead = std::make_unique<crypto::AeadCipher>(s.aead, key);
    return p;
  }

  void Update() {
    Bytes next = crypto::ExpandLabel(md, secret, "traffic upd", {},
                                     static_cast<size_t>(EVP_MD_get_size(md)));
    crypto::Wipe(secret);
    secret = std::move(next);
    Bytes key = crypto::ExpandLabel(md, secret, "key", {}, crypto::AeadKeyLen(kind));
    crypto::Wipe(iv);
    iv = crypto::ExpandLabel(md, secret, "iv", {}, 12);
    aead = std::make_unique<crypto::AeadCipher>(kind, key);
    crypto::Wipe(key);
    seq = 0;
  }

  std::array<uint8_t, 12> Nonce() const {
    std::array<uint8_t, 12> n{};
    if (explicit_nonce) {
      std::memcpy(n.data(), iv.data(), 4);
      for (int i = 0; i < 8; ++i)
        n[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(seq >> (56 - 8 * i));
      return n;
    }
    std::memcpy(n.data(), iv.data(), 12);
    for (int i = 0; i < 8; ++i)
      n[static_cast<size_t>(4 + i)] ^= static_cast<uint8_t>(seq >> (56 - 8 * i));
    return n;
  }
};

UTLSConfig UConfig(ca::TLSConfigPtr cfg, std::vector<std::string> next_protos) {
  UTLSConfig u;
  u.TLS = std::move(cfg);
  u.NextProtos = std::move(next_protos);
  return u;
}

UConn::UConn(net::ConnPtr inner, UTLSConfig cfg, ClientHelloID id)
    : WrapperConn(std::move(inner)), cfg_(std::move(cfg)), id_(std::move(id)) {}

UConn::~UConn() = default;

uint16_t UConn::KeyShareGroup() const {
  auto ks = sh_exts_.find(0x0033);
  if (ks == sh_exts_.end() || ks->second.size() < 2) return 0;
  return static_cast<uint16_t>(ks->second[0] << 8 | ks->second[1]);
}

Result<std::shared_ptr<UConn>> UClient(net::ConnPtr inner, UTLSConfig cfg, ClientHelloID id) {
  if (!cfg.TLS) return Unexpected(Error("tls: missing configuration"));
  if (id.Empty()) return Unexpected(Error("tls: empty hello identifier"));
  return std::make_shared<UConn>(std::move(inner), std::move(cfg), std::move(id));
}

Result<void> BuildWebsocketHandshakeState(UConn& u) {
  if (auto r = u.BuildHandshakeState(); !r) return r;
  u.GetHello()->ForceHTTP11();
  return u.BuildHandshakeState();
}

Result<void> UConn::BuildHandshakeState() {
  if (hello_) return {};
  auto h = Hello::New(id_, cfg_.TLS->ServerName);
  if (!h) return Unexpected(h.error());
  hello_ = std::move(*h);
  // The caller's ALPN list replaces the fingerprint's own; without one the
  // fingerprint's stays.
  if (!cfg_.NextProtos.empty()) hello_->SetALPN(cfg_.NextProtos);
  return {};
}

Result<void> UConn::Fail(uint8_t alert, Error err) {
  pending_alert_ = alert;
  return Unexpected(std::move(err));
}

// ---- record layer -------------------------------------------------------

namespace {
// The additional data of a TLS 1.2 record: sequence number, type, version
// and plaintext length.
std::span<const uint8_t> TLS12AAD(uint8_t (&out)[13], uint64_t seq, uint8_t type, size_t plen) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  out[8] = type;
  out[9] = 0x03;
  out[10] = 0x03;
  out[11] = static_cast<uint8_t>(plen >> 8);
  out[12] = static_cast<uint8_t>(plen);
  return out;
}
}  // namespace

bool UConn::TakeSessionRecord(std::span<const uint8_t> record) {
  if (!rd_ || record.size() < 5) return false;
  uint8_t type = record[0];
  auto sealed = record.subspan(5);
  auto nonce = rd_->Nonce();
  uint8_t aad12[13];
  std::span<const uint8_t> aad = record.first(5);
  if (rd_->tls13) {
    if (type != kApplicationData) return false;
  } else {
    if (rd_->explicit_nonce) {
      if (sealed.size() < 8) return false;
      std::memcpy(nonce.data() + 4, sealed.data(), 8);
      sealed = sealed.subspan(8);
    }
    if (sealed.size() >= 16) aad = TLS12AAD(aad12, rd_->seq, type, sealed.size() - 16);
  }
  if (sealed.size() < 16) return false;
  Bytes plain;
  if (!rd_->aead->Open(nonce, aad, sealed, plain)) return false;
  crypto::Wipe(plain);
  ++rd_->seq;
  return true;
}

size_t UConn::SealedSize(size_t data) const {
  size_t records = data / kMaxPlaintext + (data % kMaxPlaintext != 0 || data == 0);
  size_t per = 5;
  if (wr_) per += wr_->tls13 ? 1 + 16 : 16 + (wr_->explicit_nonce ? 8 : 0);
  return data + records * per;
}

Result<void> UConn::SealRecords(uint8_t type, std::span<const uint8_t> data, Bytes& out) {
  size_t at = out.size();
  out.resize(at + SealedSize(data.size()));
  auto r = SealRecordsTo(type, data, out.data() + at);
  if (!r) out.resize(at);
  return r;
}

Result<void> UConn::SealRecordsTo(uint8_t type, std::span<const uint8_t> data, uint8_t* out) {
  do {
    auto chunk = data.first(std::min(data.size(), kMaxPlaintext));
    data = data.subspan(chunk.size());
    if (!wr_) {
      uint8_t hdr[5] = {type, 0x03, static_cast<uint8_t>(version_ == 0 ? 0x01 : 0x03),
                        static_cast<uint8_t>(chunk.size() >> 8), static_cast<uint8_t>(chunk.size())};
      std::memcpy(out, hdr, 5);
      if (!chunk.empty()) std::memcpy(out + 5, chunk.data(), chunk.size());
      out += 5 + chunk.size();
      continue;
    }
    auto nonce = wr_->Nonce();
    if (wr_->tls13) {
      // TLSInnerPlaintext: the data, then its content type.
      size_t len = chunk.size() + 1 + 16;
      uint8_t hdr[5] = {kApplicationData, 0x03, 0x03, static_cast<uint8_t>(len >> 8),
                        static_cast<uint8_t>(len)};
      std::memcpy(out, hdr, 5);
      if (!wr_->aead->SealTo(nonce, hdr, chunk, {&type, 1}, out + 5)) {
        return Unexpected(Error("tls: encryption failed"));
      }
      out += 5 + len;
    } else {
      uint8_t aad_buf[13];
      auto aad = TLS12AAD(aad_buf, wr_->seq, type, chunk.size());
      size_t len = chunk.size() + 16 + (wr_->explicit_nonce ? 8 : 0);
      uint8_t hdr[5] = {type, 0x03, 0x03, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
      std::memcpy(out, hdr, 5);
      out += 5;
      if (wr_->explicit_nonce) {
        std::memcpy(out, nonce.data() + 4, nonce.size() - 4);
        out += nonce.size() - 4;
      }
      if (!wr_->aead->SealTo(nonce, aad, chunk, {}, out)) {
        return Unexpected(Error("tls: encryption failed"));
      }
      out += chunk.size() + 16;
    }
    ++wr_->seq;
  } while (!data.empty());
  return {};
}

asio::awaitable<Result<void>> UConn::WriteRecords(uint8_t type, std::span<const uint8_t> data) {
  Bytes out;
  {
    std::lock_guard lock(wmu_);
    if (auto r = SealRecords(type, data, out); !r) co_return r;
  }
  auto w = co_await inner_->Write(out);
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

asio::awaitable<void> UConn::SendAlert(uint8_t desc) {
  uint8_t body[2] = {static_cast<uint8_t>(desc == kCloseNotify ? 1 : 2), desc};
  (void)co_await WriteRecords(kAlert, body);
}

asio::awaitable<Result<UConn::Record>> UConn::ReadRecord(std::span<uint8_t> direct) {
  for (;;) {
    // Whole records are taken from `in_`, which reads from the carrier as
    // much as fits behind what it holds.
    for (;;) {
      size_t held = in_end_ - in_start_;
      if (held >= 5) {
        size_t len = static_cast<size_t>(in_[in_start_ + 3]) << 8 | in_[in_start_ + 4];
        if (len > kMaxCiphertext) {
          pending_alert_ = kRecordOverflow;
          co_return Unexpected(Error("tls: oversized record received"));
        }
        if (held >= 5 + len) break;
      }
      if (in_.empty()) in_.resize(4 * (5 + kMaxCiphertext));  // room for several records per read
      if (in_start_ > 0) {
        std::memmove(in_.data(), in_.data() + in_start_, held);
        in_start_ = 0;
        in_end_ = held;
      }
      std::span<uint8_t> into = std::span(in_).subspan(in_end_);
      if (wrote_.exchange(false, std::memory_order_relaxed)) streak_ = 0;
      auto* tcp = handshake_done_ && streak_ >= kBulkStreak
                      ? dynamic_cast<net::TCPConn*>(inner_.get())
                      : nullptr;
      bool bounded = false;
      // Not one ?: with a co_await in each arm: GCC 12 miscompiles that.
      Result<size_t> n = size_t{0};
      if (tcp) {
        n = co_await tcp->ReadGathered(into, kGatherFill, kGatherBound, &bounded);
      } else {
        n = co_await inner_->Read(into);
      }
      if (n && handshake_done_) streak_ = bounded ? 0 : streak_ + *n;
      if (!n) {
        if (n.error().Is(ErrEOF) && held > 0) co_return Unexpected(ErrUnexpectedEOF);
        co_return Unexpected(n.error());
      }
      in_end_ += *n;
    }
    const uint8_t* rec = in_.data() + in_start_;
    uint8_t type = rec[0];
    size_t len = static_cast<size_t>(rec[3]) << 8 | rec[4];
    if (rec[1] != 0x03) {
      pending_alert_ = kProtocolVersion;
      co_return Unexpected(Error("tls: received record with unsupported version"));
    }
    uint8_t hdr[5];
    std::memcpy(hdr, rec, 5);
    std::span<const uint8_t> sealed(rec + 5, len);
    in_start_ += 5 + len;
    if (in_start_ == in_end_) in_start_ = in_end_ = 0;
    // `sealed` stays valid until the next read from the carrier.

    // A middlebox-compatibility change_cipher_spec is skipped, once, during
    // the handshake.
    if (type == kChangeCipherSpec) {
      if (handshake_done_ || (saw_ccs_ && version_ != 0x0303) || len != 1 || sealed[0] != 1) {
        pending_alert_ = kUnexpectedMessage;
        co_return Unexpected(Error("tls: unexpected change cipher spec"));
      }
      saw_ccs_ = true;
      if (version_ == 0x0303) co_return Record{type, Bytes(sealed.begin(), sealed.end())};
      continue;
    }
    if (!rd_ || (rd_->tls13 && type == kAlert && !handshake_done_)) {
      // Plaintext (an early alert of a server that failed before its keys).
      if (len > kMaxPlaintext) {
        pending_alert_ = kRecordOverflow;
        co_return Unexpected(Error("tls: oversized record received"));
      }
      if (type != kHandshake && type != kAlert && (type != kApplicationData || !rd_)) {
        pending_alert_ = kUnexpectedMessage;
        co_return Unexpected(Errorf("tls: unexpected record type {}", type));
      }
      co_return Record{type, Bytes(sealed.begin(), sealed.end())};
    }
    auto nonce = rd_->Nonce();
    uint8_t aad12[13];
    std::span<const uint8_t> aad = hdr;
    if (rd_->tls13) {
      if (type != kApplicationData) {
        pending_alert_ = kUnexpectedMessage;
        co_return Unexpected(Errorf("tls: unexpected record type {}", type));
      }
    } else {
      if (rd_->explicit_nonce) {
        if (sealed.size() < 8) {
          pending_alert_ = kBadRecordMAC;
          co_return Unexpected(Error("tls: bad record MAC"));
        }
        std::memcpy(nonce.data() + 4, sealed.data(), 8);
        sealed = sealed.subspan(8);
      }
      if (sealed.size() >= 16) aad = TLS12AAD(aad12, rd_->seq, type, sealed.size() - 16);
    }
    if (sealed.size() < 16) {
      pending_alert_ = kBadRecordMAC;
      co_return Unexpected(Error("tls: bad record MAC"));
    }
    // Opened straight into the caller's buffer as far as it has room; the
    // rest goes to the storage of earlier application data.
    size_t plen = sealed.size() - 16;
    size_t head = std::min(direct.size(), plen);
    Bytes plain;
    if (head < plen) {
      plain = std::move(spare_);
      spare_.clear();
      plain.resize(plen - head);
    }
    if (!rd_->aead->OpenTo(nonce, aad, sealed, direct.first(head), plain.data())) {
      pending_alert_ = kBadRecordMAC;
      co_return Unexpected(Error("tls: bad record MAC"));
    }
    auto at = [&](size_t i) -> uint8_t { return i < head ? direct[i] : plain[i - head]; };
    if (rd_->tls13) {
      // TLSInnerPlaintext: the content, its type, then zero padding.
      while (plen > 0 && at(plen - 1) == 0) --plen;
      if (plen == 0) {
        pending_alert_ = kUnexpectedMessage;
        co_return Unexpected(Error("tls: record without content type"));
      }
      type = at(--plen);
    }
    ++rd_->seq;
    if (plen > kMaxPlaintext) {
      pending_alert_ = kRecordOverflow;
      co_return Unexpected(Error("tls: oversized record received"));
    }
    if (type != kHandshake && type != kAlert && type != kApplicationData) {
      pending_alert_ = kUnexpectedMessage;
      co_return Unexpected(Errorf("tls: unexpected record type {}", type));
    }
    size_t placed = std::min(plen, head);
    plain.resize(plen - placed);
    // Only application data stays in the caller's buffer.
    if (type == kApplicationData) co_return Record{type, std::move(plain), placed};
    plain.insert(plain.begin(), direct.begin(), direct.begin() + static_cast<long>(placed));
    co_return Record{type, std::move(plain)};
  }
}

asio::awaitable<Result<Bytes>> UConn::ReadHandshake() {
  for (;;) {
    if (hs_.size() >= 4) {
      size_t len = static_cast<size_t>(hs_[1]) << 16 | static_cast<size_t>(hs_[2]) << 8 | hs_[3];
      if (len > kMaxHandshakeMessage) {
        pending_alert_ = kIllegalParameter;
        co_return Unexpected(
            Errorf("tls: handshake message of length {} bytes exceeds maximum of {} bytes", len,
                   kMaxHandshakeMessage));
      }
      if (hs_.size() >= 4 + len) {
        Bytes msg(hs_.begin(), hs_.begin() + 4 + static_cast<long>(len));
        hs_.erase(hs_.begin(), hs_.begin() + 4 + static_cast<long>(len));
        co_return msg;
      }
    }
    auto rec = co_await ReadRecord();
    if (!rec) co_return Unexpected(rec.error());
    if (rec->type == kAlert) {
      if (rec->data.size() != 2) {
        pending_alert_ = kDecodeError;
        co_return Unexpected(Error("tls: malformed alert"));
      }
      co_return Unexpected(rec->data[1] == kCloseNotify ? ErrUnexpectedEOF
                                                        : RemoteAlert(rec->data[1]));
    }
    if (rec->type != kHandshake || (rec->data.empty())) {
      pending_alert_ = kUnexpectedMessage;
      co_return Unexpected(Error("tls: unexpected record during the handshake"));
    }
    hs_.insert(hs_.end(), rec->data.begin(), rec->data.end());
  }
}

// ---- handshake ------------------------------------------------------------

asio::awaitable<Result<void>> UConn::Handshake(ContextPtr ctx) {
  if (handshake_done_) co_return Result<void>{};
  if (auto r = BuildHandshakeState(); !r) co_return r;
  auto inner = inner_;
  auto reg = ctx->OnDone([inner] { (void)inner->Close(); });
  pending_alert_ = 0;
  auto hs = co_await RunHandshake();
  if (!hs && pending_alert_ != 0) co_await SendAlert(pending_alert_);
  pending_alert_ = 0;
  bool stopped = reg.Stop();
  if (!stopped && ctx->Err()) co_return Unexpected(*ctx->Err());
  if (!hs) co_return hs;
  handshake_done_ = true;
  co_return Result<void>{};
}


asio::awaitable<Result<void>> UConn::RunHandshake() {
  if (!cfg_.EncryptedClientHelloConfigList.empty() && !ech_) {
    auto offer = NewECHOffer(cfg_.EncryptedClientHelloConfigList);
    if (!offer) co_return Unexpected(offer.error());
    ech_ = std::make_unique<ECHOffer>(std::move(*offer));
    auto outer = SealECH(*ech_, *hello_, id_);
    if (!outer) co_return Unexpected(outer.error());
    ech_outer_ = std::move(*outer);
    auto pub = std::make_shared<ca::TLSConfig>(*cfg_.TLS);
    pub->ServerName = ech_->public_name;
    pub->InsecureSkipVerify = false;
    ech_public_cfg_ = std::move(pub);
  }
  // With ECH the outer hello goes on the wire; the inner one stays in hello_.
  Bytes transcript = ech_ ? ech_outer_->Message() : hello_->Message();
  if (auto w = co_await WriteRecords(kHandshake, transcript); !w) co_return w;

  auto msg = co_await ReadHandshake();
  if (!msg) co_return Unexpected(msg.error());
  if ((*msg)[0] != kServerHello) {
    co_return Fail(kUnexpectedMessage, Errorf("tls: unexpected handshake message {}", (*msg)[0]));
  }
  auto sh = ParseServerHello(*msg);
  if (!sh) co_return Fail(kDecodeError, sh.error());

  bool ech_hrr = false;  // ECH accepted by a HelloRetryRequest
  if (sh->retry && ech_) {
    // Accepted when the retry request carries the confirmation over the
    // first inner hello (as a message hash) and itself with the value zero.
    auto e = sh->exts.find(0xfe0d);
    const Suite* s = FindSuite(sh->suite);
    if (e != sh->exts.end()) {
      if (e->second.size() != 8) {
        co_return Fail(kDecodeError, Error("tls: malformed ECH confirmation"));
      }
      if (s && s->tls13) {
        const EVP_MD* md = s->md();
        Bytes ch1 = crypto::Hash(md, hello_->Message());
        Bytes t = {kMessageHash, 0, 0, static_cast<uint8_t>(ch1.size())};
        t.insert(t.end(), ch1.begin(), ch1.end());
        size_t at = t.size() + static_cast<size_t>(e->second.data() - msg->data());
        t.insert(t.end(), msg->begin(), msg->end());
        std::fill_n(t.begin() + static_cast<std::ptrdiff_t>(at), 8, 0);
        Bytes conf = ECHConfirmation(md, hello_->Random(), crypto::Hash(md, t),
                                     "hrr ech accept confirmation");
        ech_hrr = CRYPTO_memcmp(conf.data(), e->second.data(), 8) == 0;
      }
    }
    if (ech_hrr) {
      transcript = hello_->Message();
    } else {
      std::swap(hello_, ech_outer_);  // go on with the outer hello
      ech_outer_.reset();
    }
  }
  if (sh->retry) {
    // HelloRetryRequest: TLS 1.3 only, and it must change the hello.
    auto sv = sh->exts.find(0x002b);
    const Suite* s = FindSuite(sh->suite);
    if (!hello_->OffersTLS13() || sv == sh->exts.end() || sv->second.size() != 2 ||
        (sv->second[0] << 8 | sv->second[1]) != 0x0304) {
      co_return Fail(kIllegalParameter, Error("tls: server sent an invalid HelloRetryRequest"));
    }
    auto& offered = hello_->CipherSuites();
    if (std::find(offered.begin(), offered.end(), sh->suite) == offered.end() || !s || !s->tls13) {
      co_return Fail(kIllegalParameter,
                     Errorf("tls: server selected unsupported cipher suite 0x{:04x}", sh->suite));
    }
    if (!std::equal(sh->session_id.begin(), sh->session_id.end(), hello_->SessionID().begin(),
                    hello_->SessionID().end())) {
      co_return Fail(kIllegalParameter, Error("tls: server echoed the wrong session id"));
    }
    for (const auto& [type, body] : sh->exts) {
      if (type != 0x002b && type != 0x0033 && type != 0x002c && !(ech_ && type == 0xfe0d)) {
        co_return Fail(kUnsupportedExtension,
                       Errorf("tls: server sent unexpected extension {}", type));
      }
    }
    uint16_t group = 0;
    Bytes cookie;
    if (auto ks = sh->exts.find(0x0033); ks != sh->exts.end()) {
      if (ks->second.size() != 2)
        co_return Fail(kDecodeError, Error("tls: malformed HelloRetryRequest"));
      group = static_cast<uint16_t>(ks->second[0] << 8 | ks->second[1]);
      auto& groups = hello_->Groups();
      bool offered_group =
          std::find(groups.begin(), groups.end(), group) != groups.end() && !IsGreaseValue(group);
      bool has_share = false;
      for (const auto& k : hello_->KeyShares()) has_share |= k.group == group;
      if (!offered_group || has_share) {
        co_return Fail(kIllegalParameter, Error("tls: server selected an invalid group"));
      }
      if (!crypto::GroupSupported(group)) {
        co_return Fail(kHandshakeFailure,
                       Errorf("tls: server selected unsupported group 0x{:04x}", group));
      }
    }
    if (auto c = sh->exts.find(0x002c); c != sh->exts.end()) {
      wire::Reader r(c->second), body;
      if (!r.Sub16(body) || !r.Empty() || body.Empty()) {
        co_return Fail(kDecodeError, Error("tls: malformed HelloRetryRequest"));
      }
      cookie.assign(body.Rest().begin(), body.Rest().end());
    }
    if (group == 0 && cookie.empty()) {
      co_return Fail(kIllegalParameter, Error("tls: server sent an unnecessary HelloRetryRequest"));
    }
    const EVP_MD* md = s->md();
    Bytes ch1 = crypto::Hash(md, transcript);
    transcript = {kMessageHash, 0, 0, static_cast<uint8_t>(ch1.size())};
    transcript.insert(transcript.end(), ch1.begin(), ch1.end());
    transcript.insert(transcript.end(), msg->begin(), msg->end());
    if (group == 0) group = hello_->KeyShares().empty() ? 0 : hello_->KeyShares()[0].group;
    if (auto r = hello_->Retry(group, cookie); !r) co_return Fail(kInternalError, r.error());
    const Bytes& ch2 = hello_->Message();
    transcript.insert(transcript.end(), ch2.begin(), ch2.end());
    Bytes wire_ch2 = ch2;
    if (ech_hrr) {
      // The second outer hello carries the second inner one.
      if (auto r = ech_outer_->Retry(group, cookie); !r) co_return Fail(kInternalError, r.error());
      if (auto r = ResealECH(*ech_, *hello_, *ech_outer_); !r) {
        co_return Fail(kInternalError, r.error());
      }
      wire_ch2 = ech_outer_->Message();
    }
    version_ = 0x0304;  // later records carry 0303
    uint8_t ccs = 1;
    if (auto w = co_await WriteRecords(kChangeCipherSpec, {&ccs, 1}); !w) co_return w;
    ccs_sent_ = true;
    if (auto w = co_await WriteRecords(kHandshake, wire_ch2); !w) co_return w;

    msg = co_await ReadHandshake();
    if (!msg) co_return Unexpected(msg.error());
    if ((*msg)[0] != kServerHello) {
      co_return Fail(kUnexpectedMessage, Errorf("tls: unexpected handshake message {}", (*msg)[0]));
    }
    uint16_t hrr_suite = sh->suite;
    sh = ParseServerHello(*msg);
    if (!sh) co_return Fail(kDecodeError, sh.error());
    if (sh->retry)
      co_return Fail(kUnexpectedMessage, Error("tls: server sent two HelloRetryRequest messages"));
    if (sh->suite != hrr_suite) {
      co_return Fail(kIllegalParameter,
                     Error("tls: server changed cipher suite after a HelloRetryRequest"));
    }
  }
  if (ech_ && ech_outer_) {
    // Accepted when TLS 1.3 is chosen and the server random ends with the
    // confirmation over the inner hello(s) and this server hello. After a
    // retry request that accepted, this server hello must confirm too.
    const Suite* s = FindSuite(sh->suite);
    auto sv = sh->exts.find(0x002b);
    if (s && s->tls13 && sv != sh->exts.end() && sv->second.size() == 2 &&
        (sv->second[0] << 8 | sv->second[1]) == 0x0304) {
      const EVP_MD* md = s->md();
      Bytes t = ech_hrr ? transcript : hello_->Message();
      size_t at = t.size() + 4 + 2 + 24;
      t.insert(t.end(), msg->begin(), msg->end());
      std::fill_n(t.begin() + static_cast<std::ptrdiff_t>(at), 8, 0);
      Bytes conf =
          ECHConfirmation(md, hello_->Random(), crypto::Hash(md, t), "ech accept confirmation");
      ech_accepted_ = CRYPTO_memcmp(conf.data(), sh->random.data() + 24, 8) == 0;
    }
    if (ech_hrr && !ech_accepted_) {
      co_return Fail(kIllegalParameter,
                     Error("tls: server hello does not confirm the accepted ECH"));
    }
    if (ech_accepted_) {
      if (!ech_hrr) transcript = hello_->Message();
    } else {
      std::swap(hello_, ech_outer_);  // go on with the outer hello
    }
    ech_outer_.reset();
  }
  transcript.insert(transcript.end(), msg->begin(), msg->end());

  // The version.
  uint16_t version = sh->legacy_version;
  if (auto sv = sh->exts.find(0x002b); sv != sh->exts.end()) {
    if (sv->second.size() != 2) co_return Fail(kDecodeError, Error("tls: malformed server hello"));
    version = static_cast<uint16_t>(sv->second[0] << 8 | sv->second[1]);
    if (version != 0x0304) {
      co_return Fail(kIllegalParameter,
                     Errorf("tls: server selected unsupported protocol version {:x}", version));
    }
  }
  // Every hello offers TLS 1.2.
  if (version != 0x0304 && version != 0x0303) {
    co_return Fail(kProtocolVersion,
                   Errorf("tls: server selected unsupported protocol version {:x}", version));
  }
  if (version == 0x0304 && !hello_->OffersTLS13()) {
    co_return Fail(kIllegalParameter,
                   Errorf("tls: server selected unsupported protocol version {:x}", version));
  }
  if (version == 0x0303 && hello_->OffersTLS13() &&
      (std::memcmp(sh->random.data() + 24, kDowngrade12, 8) == 0 ||
       std::memcmp(sh->random.data() + 24, kDowngrade11, 8) == 0)) {
    co_return Fail(kIllegalParameter, Error("tls: downgrade attempt detected, possibly due to a "
                                            "MitM attack or a broken middlebox"));
  }
  // The suite.
  auto& offered = hello_->CipherSuites();
  if (std::find(offered.begin(), offered.end(), sh->suite) == offered.end() ||
      IsGreaseValue(sh->suite)) {
    co_return Fail(kIllegalParameter, Error("tls: server chose an unconfigured cipher suite"));
  }
  suite_ = FindSuite(sh->suite);
  if (!suite_ || suite_->tls13 != (version == 0x0304)) {
    co_return Fail(kHandshakeFailure,
                   Errorf("tls: server selected unsupported cipher suite 0x{:04x}", sh->suite));
  }
  suite_id_ = sh->suite;
  if (sh->compression != 0) {
    co_return Fail(kIllegalParameter, Error("tls: server selected unsupported compression format"));
  }
  // Every extension must answer one we sent.
  auto sent = hello_->ExtensionTypes();
  for (const auto& [type, body] : sh->exts) {
    if (std::find(sent.begin(), sent.end(), type) == sent.end() || IsGreaseValue(type)) {
      co_return Fail(kUnsupportedExtension,
                     Errorf("tls: server sent unexpected extension {}", type));
    }
    // A TLS 1.3 ServerHello carries only the version and the key share; the
    // rest belongs in the encrypted extensions.
    if (version == 0x0304 && type != 0x002b && type != 0x0033) {
      co_return Fail(kIllegalParameter,
                     Errorf("tls: server sent extension {} in its ServerHello", type));
    }
  }
  if (version == 0x0304 && !std::equal(sh->session_id.begin(), sh->session_id.end(),
                                       hello_->SessionID().begin(), hello_->SessionID().end())) {
    co_return Fail(kIllegalParameter, Error("tls: server echoed the wrong session id"));
  }
  version_ = version;
  server_random_.assign(sh->random.begin(), sh->random.end());
  for (const auto& [type, body] : sh->exts) sh_exts_[type].assign(body.begin(), body.end());
  Result<void> done;
  if (version == 0x0304) {
    done = co_await Handshake13(transcript);
  } else {
    done = co_await Handshake12(transcript);
  }
  if (!done) co_return done;
  // A server that did not take the encrypted hello proved itself for the
  // public name only: the connection must not be used.
  if (ech_ && !ech_accepted_) co_return Fail(kECHRequired, Error("tls: server rejected ECH"));
  co_return Result<void>{};
}


asio::awaitable<Result<void>> UConn::Handshake13(Bytes& transcript) {
  const EVP_MD* md = suite_->md();
  const size_t hl = static_cast<size_t>(EVP_MD_get_size(md));
  auto ks = sh_exts_.find(0x0033);
  if (ks == sh_exts_.end()) {
    co_return Fail(kMissingExtension, Error("tls: server did not send a key share"));
  }
  wire::Reader kr(ks->second), key;
  uint16_t group;
  if (!kr.U16(group) || !kr.Sub16(key) || !kr.Empty()) {
    co_return Fail(kDecodeError, Error("tls: malformed server hello"));
  }
  const crypto::KeyShare* mine = nullptr;
  for (const auto& k : hello_->KeyShares()) {
    if (k.group == group) mine = &k;
  }
  if (!mine) co_return Fail(kIllegalParameter, Error("tls: server selected unsupported group"));
  auto shared = crypto::SharedSecret(*mine, key.Rest());
  if (!shared) co_return Fail(kIllegalParameter, shared.error());

  Bytes hs_secret = HandshakeSecret(md, *shared);
  crypto::Wipe(*shared);
  Bytes th = crypto::Hash(md, transcript);
  Bytes c_hs = crypto::ExpandLabel(md, hs_secret, "c hs traffic", th, hl);
  Bytes s_hs = crypto::ExpandLabel(md, hs_secret, "s hs traffic", th, hl);
  Bytes master, c_ap, s_ap;
  struct Wiper {
    std::vector<Bytes*> v;
    ~Wiper() {
      for (auto* b : v) crypto::Wipe(*b);
    }
  } wiper{{&hs_secret, &c_hs, &s_hs, &master, &c_ap, &s_ap}};
  if (!hs_.empty()) {
    co_return Fail(kUnexpectedMessage,
                   Error("tls: handshake data not aligned with the key change"));
  }
  rd_ = Protection::TLS13(*suite_, s_hs);
  uint16_t alps_type = 0;

  // EncryptedExtensions.
  auto msg = co_await ReadHandshake();
  if (!msg) co_return Unexpected(msg.error());
  if ((*msg)[0] != kEncryptedExtensions) {
    co_return Fail(kUnexpectedMessage, Errorf("tls: unexpected handshake message {}", (*msg)[0]));
  }
  {
    wire::Reader r(Body(*msg)), exts;
    if (!r.Sub16(exts) || !r.Empty())
      co_return Fail(kDecodeError, Error("tls: malformed encrypted extensions"));
    auto sent = hello_->ExtensionTypes();
    std::vector<uint16_t> seen;
    alps_type = 0;
    while (!exts.Empty()) {
      uint16_t type;
      wire::Reader body;
      if (!exts.U16(type) || !exts.Sub16(body)) {
        co_return Fail(kDecodeError, Error("tls: malformed encrypted extensions"));
      }
      if (std::find(seen.begin(), seen.end(), type) != seen.end() ||
          std::find(sent.begin(), sent.end(), type) == sent.end() || IsGreaseValue(type)) {
        co_return Fail(kUnsupportedExtension,
                       Errorf("tls: server sent unexpected extension {}", type));
      }
      seen.push_back(type);
      if (type == 0xfe0d) {
        // Retry configurations, only from a server that rejected ECH. A
        // server with ECH keys sends them to a GREASE offer too: checked,
        // then ignored.
        if (ech_accepted_) {
          co_return Fail(kUnsupportedExtension,
                         Errorf("tls: server sent unexpected extension {}", type));
        }
        wire::Reader copy = body;
        if (!ech::echparser::ParseECHConfigList(copy.Rest())) {
          co_return Fail(kDecodeError, Error("tls: malformed ECH retry configurations"));
        }
        if (ech_) ech_retry_configs_.assign(body.Rest().begin(), body.Rest().end());
      }
      if (type == 0x0010) {
        auto p = ParseALPN(body.Rest(), hello_->ALPN());
        if (!p) co_return Fail(kUnsupportedExtension, p.error());
        alpn_ = *p;
      }
      // Application settings (ALPS) from the server ask for ours.
      if (type == 0x4469 || type == 0x44cd) alps_type = type;
    }
  }
  transcript.insert(transcript.end(), msg->begin(), msg->end());

  // CertificateRequest, Certificate, CertificateVerify.
  msg = co_await ReadHandshake();
  if (!msg) co_return Unexpected(msg.error());
  bool cert_requested = false;
  Bytes req_ctx;
  std::vector<uint16_t> req_schemes;
  if ((*msg)[0] == kCertificateRequest) {
    cert_requested = true;
    wire::Reader r(Body(*msg)), ctx, exts;
    if (!r.Sub8(ctx) || !r.Sub16(exts) || !r.Empty()) {
      co_return Fail(kDecodeError, Error("tls: malformed certificate request"));
    }
    req_ctx.assign(ctx.Rest().begin(), ctx.Rest().end());
    while (!exts.Empty()) {
      uint16_t type;
      wire::Reader body;
      if (!exts.U16(type) || !exts.Sub16(body)) {
        co_return Fail(kDecodeError, Error("tls: malformed certificate request"));
      }
      if (type == 0x000d) {
        wire::Reader list;
        if (!body.Sub16(list) || !body.Empty() || list.Left() % 2 != 0) {
          co_return Fail(kDecodeError, Error("tls: malformed certificate request"));
        }
        while (!list.Empty()) {
          uint16_t v;
          list.U16(v);
          req_schemes.push_back(v);
        }
      }
    }
    if (req_schemes.empty()) {
      co_return Fail(kMissingExtension,
                     Error("tls: certificate request without signature algorithms"));
    }
    transcript.insert(transcript.end(), msg->begin(), msg->end());
    msg = co_await ReadHandshake();
    if (!msg) co_return Unexpected(msg.error());
  }
  Bytes inflated;  // the Certificate body of a CompressedCertificate
  if ((*msg)[0] == kCompressedCertificate) {
    wire::Reader r(Body(*msg)), data;
    uint16_t alg;
    uint32_t len;
    if (!r.U16(alg) || !r.U24(len) || !r.Sub24(data) || !r.Empty() || data.Empty()) {
      co_return Fail(kDecodeError, Error("tls: malformed compressed certificate"));
    }
    auto& offered = hello_->CertCompression();
    if (std::find(offered.begin(), offered.end(), alg) == offered.end()) {
      co_return Fail(kIllegalParameter, Errorf("tls: unoffered certificate compression {}", alg));
    }
    if (len > kMaxHandshakeMessage) {
      co_return Fail(kBadCertificate, Error("tls: compressed certificate too large"));
    }
    auto body = crypto::Decompress(alg, data.Rest(), len);
    if (!body) co_return Fail(kBadCertificate, body.error());
    inflated = std::move(*body);
  } else if ((*msg)[0] != kCertificate) {
    co_return Fail(kUnexpectedMessage, Errorf("tls: unexpected handshake message {}", (*msg)[0]));
  }
  Bytes dc;
  auto raw = ParseCertificates((*msg)[0] == kCertificate ? Body(*msg) : inflated, true, &dc);
  if (!raw) co_return Fail(kDecodeError, raw.error());
  transcript.insert(transcript.end(), msg->begin(), msg->end());
  auto leaf = ca::VerifyServerCertificates(ech_public_cfg_ && !ech_accepted_ ? *ech_public_cfg_ : *cfg_.TLS, *raw);
  if (!leaf) co_return Fail(kBadCertificate, leaf.error());
  if (!X509_get0_pubkey(leaf->get())) {
    co_return Fail(kUnsupportedCertificate,
                   Error("tls: server's certificate has an unsupported public key"));
  }
  // A delegated credential, when offered and sent, signs in the leaf's place.
  std::optional<crypto::DelegatedKey> delegated;
  if (!dc.empty()) {
    if (hello_->DelegatedSchemes().empty()) {
      co_return Fail(kUnsupportedExtension,
                     Error("tls: server sent an unoffered delegated credential"));
    }
    auto now = cfg_.TLS->Time ? cfg_.TLS->Time() : std::chrono::system_clock::now();
    auto d = crypto::VerifyDelegatedCredential(leaf->get(), dc, hello_->DelegatedSchemes(), now);
    if (!d) co_return Fail(kIllegalParameter, d.error());
    delegated = std::move(*d);
  }

  msg = co_await ReadHandshake();
  if (!msg) co_return Unexpected(msg.error());
  if ((*msg)[0] != kCertificateVerify) {
    co_return Fail(kUnexpectedMessage, Errorf("tls: unexpected handshake message {}", (*msg)[0]));
  }
  {
    wire::Reader r(Body(*msg)), sig;
    uint16_t scheme;
    if (!r.U16(scheme) || !r.Sub16(sig) || !r.Empty()) {
      co_return Fail(kDecodeError, Error("tls: malformed certificate verify"));
    }
    auto& offered = hello_->SignatureSchemes();
    bool allowed = std::find(offered.begin(), offered.end(), scheme) != offered.end() ||
                   (cfg_.AcceptEd25519 && scheme == 0x0807);
    if (delegated ? scheme != delegated->scheme : !allowed) {
      co_return Fail(kIllegalParameter,
                     Error("tls: certificate used with invalid signature algorithm"));
    }
    Bytes content = SignedContent13(kServerCV, crypto::Hash(md, transcript));
    EVP_PKEY* signer = delegated ? delegated->key.get() : X509_get0_pubkey(leaf->get());
    auto ok = crypto::VerifySignature(scheme, signer, content, sig.Rest(), true);
    if (!ok) {
      co_return Fail(kDecryptError,
                     Wrap(ok.error(), "tls: invalid signature by the server certificate"));
    }
  }
  transcript.insert(transcript.end(), msg->begin(), msg->end());

  // Finished.
  msg = co_await ReadHandshake();
  if (!msg) co_return Unexpected(msg.error());
  if ((*msg)[0] != kFinished) {
    co_return Fail(kUnexpectedMessage, Errorf("tls: unexpected handshake message {}", (*msg)[0]));
  }
  {
    Bytes want = FinishedMAC(md, s_hs, crypto::Hash(md, transcript));
    auto got = Body(*msg);
    if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
      co_return Fail(kDecryptError, Error("tls: invalid server finished hash"));
    }
  }
  transcript.insert(transcript.end(), msg->begin(), msg->end());
  if (!hs_.empty()) {
    co_return Fail(kUnexpectedMessage,
                   Error("tls: handshake data not aligned with the key change"));
  }
  master = MasterSecret(md, hs_secret);
  th = crypto::Hash(md, transcript);
  c_ap = crypto::ExpandLabel(md, master, "c ap traffic", th, hl);
  s_ap = crypto::ExpandLabel(md, master, "s ap traffic", th, hl);

  // The client's flight: compatibility CCS (unless sent with the second
  // hello), then Certificate, CertificateVerify and Finished.
  if (version_ == 0x0304 && !ccs_sent_) {
    uint8_t ccs = 1;
    if (auto w = co_await WriteRecords(kChangeCipherSpec, {&ccs, 1}); !w) co_return w;
    ccs_sent_ = true;
  }
  {
    std::lock_guard lock(wmu_);
    wr_ = Protection::TLS13(*suite_, c_hs);
  }
  Bytes flight;
  if (alps_type != 0) {
    // Our application settings: none (an empty settings value).
    Bytes ee = Message(kEncryptedExtensions, Bytes{0, 4, static_cast<uint8_t>(alps_type >> 8),
                                              static_cast<uint8_t>(alps_type), 0, 0});
    transcript.insert(transcript.end(), ee.begin(), ee.end());
    flight.insert(flight.end(), ee.begin(), ee.end());
  }
  if (cert_requested) {
    ca::CertificatePtr cert = GetClientCert(*cfg_.TLS);
    std::optional<uint16_t> scheme;
    if (cert) {
      scheme = crypto::PickScheme(cert->key.get(), req_schemes, true);
      if (!scheme) {
        co_return Fail(kHandshakeFailure, Error("tls: client certificate key does not support any "
                                                "of the server's signature algorithms"));
      }
    }
    Bytes m = CertificateMessage13(req_ctx, cert ? &cert->chain : nullptr);
    transcript.insert(transcript.end(), m.begin(), m.end());
    flight.insert(flight.end(), m.begin(), m.end());
    if (cert) {
      auto cv = CertificateVerifyMessage(*scheme, cert->key.get(), kClientCV,
                                         crypto::Hash(md, transcript));
      if (!cv) co_return Fail(kInternalError, cv.error());
      transcript.insert(transcript.end(), cv->begin(), cv->end());
      flight.insert(flight.end(), cv->begin(), cv->end());
    }
  }
  {
    Bytes fin = Message(kFinished, FinishedMAC(md, c_hs, crypto::Hash(md, transcript)));
    flight.insert(flight.end(), fin.begin(), fin.end());
  }
  if (auto w = co_await WriteRecords(kHandshake, flight); !w) co_return w;
  rd_ = Protection::TLS13(*suite_, s_ap);
  {
    std::lock_guard lock(wmu_);
    wr_ = Protection::TLS13(*suite_, c_ap);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> UConn::Handshake12(Bytes& transcript) {
  const EVP_MD* md = suite_->md();
  if (auto a = sh_exts_.find(0x0010); a != sh_exts_.end()) {
    auto p = ParseALPN(a->second, hello_->ALPN());
    if (!p) co_return Fail(kUnsupportedExtension, p.error());
    alpn_ = *p;
  }
  bool ems = false;
  if (auto e = sh_exts_.find(0x0017); e != sh_exts_.end()) {
    if (!e->second.empty()) co_return Fail(kDecodeError, Error("tls: malformed server hello"));
    ems = true;
  }
  if (auto r = sh_exts_.find(0xff01); r != sh_exts_.end() && r->second != Bytes{0}) {
    co_return Fail(kHandshakeFailure,
                   Error("tls: initial handshake had non-empty renegotiation extension"));
  }
  bool status = sh_exts_.count(0x0005) != 0;
  bool ticket = sh_exts_.count(0x0023) != 0;

  // Certificate (and its OCSP staple).
  auto msg = co_await ReadHandshake();
  if (!msg) co_return Unexpected(msg.error());
  if ((*msg)[0] != kCertificate) {
    co_return Fail(kUnexpectedMessage, Errorf("tls: unexpected handshake message {}", (*msg)[0]));
  }
  auto raw = ParseCertificates(Body(*msg), false);
  if (!raw) co_return Fail(kDecodeError, raw.error());
  transcript.insert(transcript.end(), msg->begin(), msg->end());
  auto leaf = ca::VerifyServerCertificates(ech_public_cfg_ && !ech_accepted_ ? *ech_public_cfg_ : *cfg_.TLS, *raw);
  if (!leaf) co_return Fail(kBadCertificate, leaf.error());
  EVP_PKEY* pub = X509_get0_pubkey(leaf->get());
  if (!pub) {
    co_return Fail(kUnsupportedCertificate,
                   Error("tls: server's certificate has an unsupported public key"));
  }
  int key_type = EVP_PKEY_get_base_id(pub);
  if (suite_->ecdsa ? key_type != EVP_PKEY_EC
                    : (key_type != EVP_PKEY_RSA && key_type != EVP_PKEY_RSA_PSS)) {
    co_return Fail(kHandshakeFailure,
                   Error("tls: server's certificate does not match the cipher suite"));
  }
  msg = co_await ReadHandshake();
  if (!msg) co_return Unexpected(msg.error());
  if ((*msg)[0] == kCertificateStatus && status) {
    transcript.insert(transcript.end(), msg->begin(), msg->end());
    msg = co_await ReadHandshake();
    if (!msg) co_return Unexpected(msg.error());
  }

  // ServerKeyExchange: a named curve, its point, and a signature.
  if ((*msg)[0] != kServerKeyExchange) {
    co_return Fail(kUnexpectedMessage, Errorf("tls: unexpected handshake message {}", (*msg)[0]));
  }
  uint16_t group = 0;
  Bytes point;
  {
    wire::Reader r(Body(*msg)), pt, sig;
    uint8_t curve_type;
    uint16_t scheme;
    if (!r.U8(curve_type) || curve_type != 3 || !r.U16(group) || !r.Sub8(pt) || pt.Empty()) {
      co_return Fail(kDecodeError, Error("tls: malformed server key exchange"));
    }
    size_t params_len = Body(*msg).size() - r.Left();
    if (!r.U16(scheme) || !r.Sub16(sig) || !r.Empty()) {
      co_return Fail(kDecodeError, Error("tls: malformed server key exchange"));
    }
    auto& groups = hello_->Groups();
    if (IsGreaseValue(group) || std::find(groups.begin(), groups.end(), group) == groups.end() ||
        !crypto::GroupSupported(group) || crypto::IsHybrid(group)) {
      co_return Fail(kIllegalParameter, Error("tls: server selected unsupported curve"));
    }
    auto& offered = hello_->SignatureSchemes();
    if (std::find(offered.begin(), offered.end(), scheme) == offered.end()) {
      co_return Fail(kIllegalParameter,
                     Error("tls: certificate used with invalid signature algorithm"));
    }
    Bytes signed_data(hello_->Random().begin(), hello_->Random().end());
    signed_data.insert(signed_data.end(), server_random_.begin(), server_random_.end());
    auto params = Body(*msg).first(params_len);
    signed_data.insert(signed_data.end(), params.begin(), params.end());
    auto ok = crypto::VerifySignature(scheme, pub, signed_data, sig.Rest(), false);
    if (!ok) {
      co_return Fail(kDecryptError,
                     Wrap(ok.error(), "tls: invalid signature by the server certificate"));
    }
    point.assign(pt.Rest().begin(), pt.Rest().end());
  }
  transcript.insert(transcript.end(), msg->begin(), msg->end());

  // CertificateRequest, ServerHelloDone.
  msg = co_await ReadHandshake();
  if (!msg) co_return Unexpected(msg.error());
  bool cert_requested = false;
  std::vector<uint16_t> req_schemes;
  if ((*msg)[0] == kCertificateRequest) {
    cert_requested = true;
    wire::Reader r(Body(*msg)), types, algs, cas;
    if (!r.Sub8(types) || !r.Sub16(algs) || algs.Left() % 2 != 0 || !r.Sub16(cas) || !r.Empty()) {
      co_return Fail(kDecodeError, Error("tls: malformed certificate request"));
    }
    while (!algs.Empty()) {
      uint16_t v;
      algs.U16(v);
      req_schemes.push_back(v);
    }
    transcript.insert(transcript.end(), msg->begin(), msg->end());
    msg = co_await ReadHandshake();
    if (!msg) co_return Unexpected(msg.error());
  }
  if ((*msg)[0] != kServerHelloDone || msg->size() != 4) {
    co_return Fail(kUnexpectedMessage, Errorf("tls: unexpected handshake message {}", (*msg)[0]));
  }
  transcript.insert(transcript.end(), msg->begin(), msg->end());
  if (!hs_.empty())
    co_return Fail(kUnexpectedMessage, Error("tls: unexpected data after the server's flight"));

  // The client's flight.
  auto ks = crypto::NewKeyShare(group);
  if (!ks) co_return Fail(kInternalError, ks.error());
  auto pms = crypto::SharedSecret(*ks, point);
  if (!pms) co_return Fail(kIllegalParameter, pms.error());
  Bytes flight;
  ca::CertificatePtr cert;
  std::optional<uint16_t> cert_scheme;
  if (cert_requested) {
    cert = GetClientCert(*cfg_.TLS);
    if (cert) {
      cert_scheme = crypto::PickScheme(cert->key.get(), req_schemes, false);
      if (!cert_scheme) {
        co_return Fail(kHandshakeFailure, Error("tls: client certificate key does not support any "
                                                "of the server's signature algorithms"));
      }
    }
    wire::Builder b;
    {
      auto l = b.Len24();
      if (cert) {
        for (const auto& x : cert->chain) {
          auto l2 = b.Len24();
          b.Bytes(DER(x.get()));
        }
      }
    }
    Bytes m = Message(kCertificate, b.out());
    transcript.insert(transcript.end(), m.begin(), m.end());
    flight.insert(flight.end(), m.begin(), m.end());
  }
  {
    wire::Builder b;
    {
      auto l = b.Len8();
      b.Bytes(ks->pub);
    }
    Bytes m = Message(kClientKeyExchange, b.out());
    transcript.insert(transcript.end(), m.begin(), m.end());
    flight.insert(flight.end(), m.begin(), m.end());
  }
  Bytes master;
  if (ems) {
    master = crypto::PRF12(md, *pms, "extended master secret", crypto::Hash(md, transcript), 48);
  } else {
    Bytes seed(hello_->Random().begin(), hello_->Random().end());
    seed.insert(seed.end(), server_random_.begin(), server_random_.end());
    master = crypto::PRF12(md, *pms, "master secret", seed, 48);
  }
  crypto::Wipe(*pms);
  if (cert) {
    auto sig = crypto::Sign(*cert_scheme, cert->key.get(), transcript);
    if (!sig) co_return Fail(kInternalError, sig.error());
    wire::Builder v;
    v.U16(*cert_scheme);
    {
      auto l = v.Len16();
      v.Bytes(*sig);
    }
    Bytes m = Message(kCertificateVerify, v.out());
    transcript.insert(transcript.end(), m.begin(), m.end());
    flight.insert(flight.end(), m.begin(), m.end());
  }
  if (auto w = co_await WriteRecords(kHandshake, flight); !w) co_return w;
  uint8_t ccs = 1;
  if (auto w = co_await WriteRecords(kChangeCipherSpec, {&ccs, 1}); !w) co_return w;

  size_t key_len = crypto::AeadKeyLen(suite_->aead);
  size_t iv_len = suite_->aead == crypto::Aead::kChaCha20Poly1305 ? 12 : 4;
  Bytes kseed(server_random_.begin(), server_random_.end());
  kseed.insert(kseed.end(), hello_->Random().begin(), hello_->Random().end());
  Bytes block = crypto::PRF12(md, master, "key expansion", kseed, 2 * key_len + 2 * iv_len);
  std::span<const uint8_t> kb(block);
  {
    std::lock_guard lock(wmu_);
    wr_ = Protection::TLS12(*suite_, kb.subspan(0, key_len), kb.subspan(2 * key_len, iv_len));
  }
  auto server_protection = Protection::TLS12(*suite_, kb.subspan(key_len, key_len),
                                             kb.subspan(2 * key_len + iv_len, iv_len));
  crypto::Wipe(block);
  {
    Bytes fin = Message(
        kFinished, crypto::PRF12(md, master, "client finished", crypto::Hash(md, transcript), 12));
    transcript.insert(transcript.end(), fin.begin(), fin.end());
    if (auto w = co_await WriteRecords(kHandshake, fin); !w) {
      crypto::Wipe(master);
      co_return w;
    }
  }

  // The server's NewSessionTicket (not kept), ChangeCipherSpec, Finished.
  for (;;) {
    if (hs_.size() >= 4) {
      auto m = co_await ReadHandshake();
      if (!m) co_return Unexpected(m.error());
      // One ticket at most, and only when the server said it would send one.
      if ((*m)[0] != kNewSessionTicket || !ticket) {
        crypto::Wipe(master);
        co_return Fail(kUnexpectedMessage, Errorf("tls: unexpected handshake message {}", (*m)[0]));
      }
      ticket = false;
      transcript.insert(transcript.end(), m->begin(), m->end());
      continue;
    }
    auto rec = co_await ReadRecord();
    if (!rec) {
      crypto::Wipe(master);
      co_return Unexpected(rec.error());
    }
    if (rec->type == kChangeCipherSpec && hs_.empty()) break;
    if (rec->type == kAlert && rec->data.size() == 2) {
      crypto::Wipe(master);
      co_return Unexpected(RemoteAlert(rec->data[1]));
    }
    if (rec->type != kHandshake || rec->data.empty()) {
      crypto::Wipe(master);
      co_return Fail(kUnexpectedMessage, Error("tls: unexpected record during the handshake"));
    }
    hs_.insert(hs_.end(), rec->data.begin(), rec->data.end());
    if (hs_.size() >= 4) {
      size_t len = static_cast<size_t>(hs_[1]) << 16 | static_cast<size_t>(hs_[2]) << 8 | hs_[3];
      if (len > kMaxHandshakeMessage) {
        crypto::Wipe(master);
        co_return Fail(kIllegalParameter, Error("tls: oversized handshake message"));
      }
      if (hs_.size() < 4 + len) continue;
    }
  }
  rd_ = std::move(server_protection);
  msg = co_await ReadHandshake();
  if (!msg) {
    crypto::Wipe(master);
    co_return Unexpected(msg.error());
  }
  Bytes want = Message(
      kFinished, crypto::PRF12(md, master, "server finished", crypto::Hash(md, transcript), 12));
  crypto::Wipe(master);
  if ((*msg)[0] != kFinished) {
    co_return Fail(kUnexpectedMessage, Errorf("tls: unexpected handshake message {}", (*msg)[0]));
  }
  if (msg->size() != want.size() || CRYPTO_memcmp(msg->data(), want.data(), want.size()) != 0) {
    co_return Fail(kDecryptError, Error("tls: server's Finished message is incorrect"));
  }
  if (!hs_.empty())
    co_return Fail(kUnexpectedMessage, Error("tls: unexpected data after the server's Finished"));
  co_return Result<void>{};
}

// ---- application data ---------------------------------------------------------

Result<void> UConn::HandlePostHandshake(const Bytes& msg) {
  switch (msg[0]) {
    case kNewSessionTicket:
      if (version_ == 0x0304) return {};  // no session cache is kept
      break;
    case kKeyUpdate: {
      if (version_ != 0x0304 || msg.size() != 5 || msg[4] > 1) break;
      if (!hs_.empty())
        return Unexpected(Error("tls: handshake data not aligned with the key change"));
      rd_->Update();
      if (msg[4] == 1) key_update_due_ = true;
      return {};
    }
    case 0:  // HelloRequest: renegotiation is never done
      if (version_ == 0x0303 && msg.size() == 4) return {};
      break;
    default:
      break;
  }
  return Unexpected(Errorf("tls: received unexpected handshake message of type {}", msg[0]));
}

asio::awaitable<Result<size_t>> UConn::Read(std::span<uint8_t> buf) {
  if (!handshake_done_) co_return Unexpected(Error("tls: handshake not done"));
  if (buf.empty()) co_return size_t{0};
  size_t n = DrainDecrypted(buf);
  // Records are opened into the rest of the buffer while it has room. Once
  // something is read, only whole records already received follow: a peer
  // that writes small records costs one pass, not one per record, and
  // nothing past the last whole record is taken.
  while (n < buf.size()) {
    if (n > 0 && (read_err_ || !WholeRecordBuffered())) break;
    if (read_err_) co_return Unexpected(*read_err_);
    auto rec = co_await ReadRecord(buf.subspan(n));
    if (!rec) {
      read_err_ = rec.error();
      continue;
    }
    n += rec->in_caller;
    if (rec->type == kApplicationData && rec->data.empty()) {
      // All of it is in the caller's buffer; the storage serves the next one.
      if (rec->data.capacity() > spare_.capacity()) spare_ = std::move(rec->data);
      continue;
    }
    TakeRecord(*rec);
    n += DrainDecrypted(buf.subspan(n));
  }
  co_return n;
}

bool UConn::WholeRecordBuffered() const {
  size_t held = in_end_ - in_start_;
  return held >= 5 &&
         held >= 5 + (static_cast<size_t>(in_[in_start_ + 3]) << 8 | in_[in_start_ + 4]);
}

void UConn::TakeRecord(Record& rec) {
  switch (rec.type) {
    case kApplicationData:
      spare_ = std::move(app_);
      app_ = std::move(rec.data);
      app_off_ = 0;
      break;
    case kHandshake:
      hs_.insert(hs_.end(), rec.data.begin(), rec.data.end());
      while (hs_.size() >= 4) {
        size_t len = static_cast<size_t>(hs_[1]) << 16 | static_cast<size_t>(hs_[2]) << 8 | hs_[3];
        if (len > kMaxHandshakeMessage) {
          read_err_ = Error("tls: oversized handshake message");
          break;
        }
        if (hs_.size() < 4 + len) break;
        Bytes msg(hs_.begin(), hs_.begin() + 4 + static_cast<long>(len));
        hs_.erase(hs_.begin(), hs_.begin() + 4 + static_cast<long>(len));
        if (auto r = HandlePostHandshake(msg); !r) {
          read_err_ = r.error();
          break;
        }
      }
      break;
    case kAlert:
      if (rec.data.size() != 2) {
        read_err_ = Error("tls: malformed alert");
      } else if (rec.data[1] == kCloseNotify) {
        read_err_ = ErrEOF;
      } else {
        read_err_ = RemoteAlert(rec.data[1]);
      }
      break;
    default:
      read_err_ = Error("tls: unexpected record");
      break;
  }
}

asio::awaitable<Result<size_t>> UConn::Write(std::span<const uint8_t> buf) {
  if (!handshake_done_) co_return Unexpected(Error("tls: handshake not done"));
  wrote_.store(true, std::memory_order_relaxed);
  if (write_err_) co_return Unexpected(*write_err_);
  Bytes out;
  size_t done = 0;
  while (done < buf.size()) {
    auto chunk = buf.subspan(done, std::min(buf.size() - done, 4 * kMaxPlaintext));
    size_t len = 0;
    {
      std::lock_guard lock(wmu_);
      if (out.empty()) out = std::move(wbuf_);
      uint8_t ku[5] = {kKeyUpdate, 0, 0, 1, 0};
      bool update = key_update_due_.exchange(false) && wr_->tls13;
      size_t need = (update ? SealedSize(sizeof ku) : 0) + SealedSize(chunk.size());
      if (out.size() < need) out.resize(need);
      if (update) {
        if (auto r = SealRecordsTo(kHandshake, ku, out.data()); !r) co_return Unexpected(r.error());
        len = SealedSize(sizeof ku);
        wr_->Update();
      }
      if (auto r = SealRecordsTo(kApplicationData, chunk, out.data() + len); !r) {
        co_return Unexpected(r.error());
      }
      len += SealedSize(chunk.size());
    }
    auto w = co_await inner_->Write(std::span<const uint8_t>(out.data(), len));
    if (!w) {
      write_err_ = w.error();
      co_return Unexpected(w.error());
    }
    done += chunk.size();
  }
  std::lock_guard lock(wmu_);
  if (out.size() > wbuf_.size()) wbuf_ = std::move(out);
  co_return done;
}

size_t UConn::DrainDecrypted(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), app_.size() - std::min(app_off_, app_.size()));
  if (n == 0) return 0;
  std::memcpy(buf.data(), app_.data() + app_off_, n);
  app_off_ += n;
  return n;
}

size_t UConn::DrainUndecrypted(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), in_end_ - in_start_);
  if (n == 0) return 0;
  std::memcpy(buf.data(), in_.data() + in_start_, n);
  in_start_ += n;
  if (in_start_ == in_end_) in_start_ = in_end_ = 0;
  return n;
}

}  // namespace quarl::tls
