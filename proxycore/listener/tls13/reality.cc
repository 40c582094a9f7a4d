#include "proxycore/listener/tls13/reality.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/common/convert/url.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/tls/crypto.h"
#include "proxycore/component/tls/wire.h"
#include "proxycore/listener/inner/inner.h"
#include "proxycore/listener/tls13/tls13.h"
#include "proxycore/log/log.h"
#include "proxycore/ntp/ntp.h"

namespace quarl::listener::reality {

namespace asio = boost::asio;
namespace tc = quarl::tls::crypto;
namespace tw = quarl::tls::wire;
using Bytes = std::vector<uint8_t>;
using ShortID = std::array<uint8_t, 8>;
using SessionID = std::array<uint8_t, 32>;

namespace {

constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtSupportedVersions = 43;
constexpr uint16_t kExtKeyShare = 51;
constexpr uint16_t kGroupX25519 = 0x001d;
constexpr uint16_t kGroupX25519MLKEM768 = 0x11ec;    // ML-KEM-768 key, then X25519
constexpr uint16_t kGroupX25519Kyber768 = 0x6399;    // X25519, then Kyber-768
constexpr size_t kMLKEM768EncapsulationKey = 1184;
// A hello longer than this is nobody's we serve: relayed as it came.
constexpr size_t kMaxFirstFlight = 1 << 16;
const char kRelayed[] = "REALITY: processed invalid connection";

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

std::optional<std::array<uint8_t, 32>> X25519Of(uint16_t group, std::span<const uint8_t> key) {
  std::array<uint8_t, 32> out{};
  if (group == kGroupX25519 && key.size() == 32) {
    std::copy(key.begin(), key.end(), out.begin());
  } else if (group == kGroupX25519MLKEM768 && key.size() == kMLKEM768EncapsulationKey + 32) {
    std::copy(key.end() - 32, key.end(), out.begin());
  } else if (group == kGroupX25519Kyber768 && key.size() > 32) {
    std::copy(key.begin(), key.begin() + 32, out.begin());
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace

Result<std::optional<ClientHello>> ParseClientHello(std::span<const uint8_t> records) {
  // The hello may span records; gather its handshake bytes.
  Bytes hs;
  size_t off = 0;
  std::optional<size_t> need;
  while (!need || hs.size() < *need) {
    if (records.size() - off < 5) return std::optional<ClientHello>();
    const uint8_t* h = records.data() + off;
    if (h[0] != 22 || h[1] != 3) return Unexpected(Error("not a TLS handshake record"));
    size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
    if (len == 0 || len > 16384) return Unexpected(Error("bad TLS record length"));
    if (records.size() - off - 5 < len) return std::optional<ClientHello>();
    hs.insert(hs.end(), h + 5, h + 5 + len);
    off += 5 + len;
    if (!need && hs.size() >= 4) {
      if (hs[0] != 1) return Unexpected(Error("first handshake message is not a client hello"));
      need = 4 + (static_cast<size_t>(hs[1]) << 16 | static_cast<size_t>(hs[2]) << 8 | hs[3]);
      if (*need > kMaxFirstFlight) return Unexpected(Error("client hello too long"));
    }
  }
  ClientHello ch;
  ch.owned.assign(hs.begin(), hs.begin() + static_cast<std::ptrdiff_t>(*need));
  std::span<const uint8_t> msg = ch.owned;
  ch.message = msg;
  tw::Reader r(msg.subspan(4));
  uint16_t version;
  tw::Reader sid, suites, comp, exts;
  if (!r.U16(version) || !r.Bytes(32, ch.random) || !r.Sub8(sid) || sid.Left() > 32 ||
      !r.Sub16(suites) || !r.Sub8(comp)) {
    return Unexpected(Error("malformed client hello"));
  }
  ch.session_id = sid.Rest();
  ch.session_id_offset = 4 + 2 + 32 + 1;
  if (!r.Empty()) {
    if (!r.Sub16(exts) || !r.Empty()) return Unexpected(Error("malformed client hello extensions"));
  }
  std::set<uint16_t> seen;
  while (!exts.Empty()) {
    uint16_t type;
    tw::Reader body;
    if (!exts.U16(type) || !exts.Sub16(body)) return Unexpected(Error("malformed client hello extension"));
    if (!seen.insert(type).second) return Unexpected(Error("client hello repeats an extension"));
    if (type == kExtServerName) {
      tw::Reader list;
      if (!body.Sub16(list)) return Unexpected(Error("malformed server name"));
      while (!list.Empty()) {
        uint8_t kind;
        tw::Reader name;
        if (!list.U8(kind) || !list.Sub16(name)) return Unexpected(Error("malformed server name"));
        if (kind == 0 && ch.server_name.empty()) {
          ch.server_name.assign(name.Rest().begin(), name.Rest().end());
        }
      }
    } else if (type == kExtKeyShare) {
      tw::Reader list;
      if (!body.Sub16(list)) return Unexpected(Error("malformed key share"));
      while (!list.Empty()) {
        uint16_t group;
        tw::Reader key;
        if (!list.U16(group) || !list.Sub16(key)) return Unexpected(Error("malformed key share"));
        // The plain X25519 share first, else a hybrid's X25519 half.
        auto x = X25519Of(group, key.Rest());
        if (x && (!ch.x25519 || group == kGroupX25519)) ch.x25519 = x;
      }
    }
  }
  return std::optional<ClientHello>(std::move(ch));
}

Result<DestFlight> ParseDestFlight(std::span<const uint8_t> bytes) {
  constexpr uint8_t kCCS = 20, kAlert = 21, kHandshake = 22, kAppData = 23;
  static constexpr uint8_t kHRRRandom[32] = {
      0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
      0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  DestFlight f;
  Bytes hs;  // the ServerHello's bytes, over one or more records
  size_t off = 0;
  while (!f.finished) {
    if (bytes.size() - off < 5) {
      f.partial = off < bytes.size();
      break;
    }
    const uint8_t* h = bytes.data() + off;
    size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
    if (h[1] != 3) return Unexpected(Error("not a TLS record"));
    if (len == 0 || len > tls13::kMaxPlaintext + 256) return Unexpected(Error("bad TLS record length"));
    if (bytes.size() - off - 5 < len) {
      f.partial = true;
      break;
    }
    std::span<const uint8_t> body(h + 5, len);
    off += 5 + len;
    switch (h[0]) {
      case kHandshake:
        if (f.hello) return Unexpected(Error("more handshake records in the clear after the server hello"));
        hs.insert(hs.end(), body.begin(), body.end());
        break;
      case kCCS:
        if (!f.hello || f.ccs || !f.records.empty() || len != 1 || body[0] != 1) {
          return Unexpected(Error("unexpected change cipher spec"));
        }
        f.ccs = true;
        continue;
      case kAppData:
        if (!f.hello) return Unexpected(Error("encrypted record before the server hello"));
        if (len < 16 + 2) return Unexpected(Error("encrypted record too short"));
        f.records.push_back(len);
        // Finished: a 4-byte header and the suite hash, its content type,
        // the tag.
        f.finished = f.records.size() >= 4 && len == 4 + (f.suite == 0x1302 ? 48u : 32u) + 1 + 16;
        continue;
      case kAlert:
        if (len == 2) return Unexpected(Errorf("dest sent alert {}", body[1]));
        return Unexpected(Error("dest sent a malformed alert"));
      default:
        return Unexpected(Errorf("unexpected record type {}", h[0]));
    }
    // A whole ServerHello, alone in its records?
    if (hs.size() < 4) continue;
    if (hs[0] != 2) return Unexpected(Error("first handshake message is not a server hello"));
    size_t need = 4 + (static_cast<size_t>(hs[1]) << 16 | static_cast<size_t>(hs[2]) << 8 | hs[3]);
    if (need > 1 << 16) return Unexpected(Error("server hello too long"));
    if (hs.size() < need) continue;
    tw::Reader r(std::span<const uint8_t>(hs).subspan(4, need - 4));
    uint16_t version = 0, suite = 0;
    uint8_t comp = 0;
    std::span<const uint8_t> random;
    tw::Reader sid, exts;
    if (!r.U16(version) || !r.Bytes(32, random) || !r.Sub8(sid) || sid.Left() > 32 || !r.U16(suite) ||
        !r.U8(comp) || (!r.Empty() && (!r.Sub16(exts) || !r.Empty()))) {
      return Unexpected(Error("malformed server hello"));
    }
    if (std::equal(random.begin(), random.end(), kHRRRandom)) {
      return Unexpected(Error("dest asked for another key share (HelloRetryRequest)"));
    }
    std::set<uint16_t> seen;
    uint16_t chosen = 0;
    while (!exts.Empty()) {
      uint16_t type = 0;
      tw::Reader body;
      if (!exts.U16(type) || !exts.Sub16(body)) return Unexpected(Error("malformed server hello extension"));
      if (!seen.insert(type).second) return Unexpected(Error("server hello repeats an extension"));
      f.extensions.push_back(type);
      if (type == kExtSupportedVersions) {
        if (!body.U16(chosen) || !body.Empty()) return Unexpected(Error("malformed supported versions"));
      } else if (type == kExtKeyShare) {
        tw::Reader key;
        if (!body.U16(f.group) || !body.Sub16(key) || key.Empty() || !body.Empty()) {
          return Unexpected(Error("malformed key share"));
        }
      }
    }
    if (chosen != 0x0304) {
      return Unexpected(Errorf("dest speaks TLS {:#06x}, not TLS 1.3", chosen ? chosen : version));
    }
    // (A TLS 1.2 server's hello shares its record with what follows: told
    // by the version above.)
    if (hs.size() > need) return Unexpected(Error("server hello shares a record with more messages"));
    if (comp != 0) return Unexpected(Error("dest chose compression"));
    if (!seen.count(kExtKeyShare)) return Unexpected(Error("dest sent no key share"));
    f.suite = suite;
    f.hello = true;
  }
  return f;
}

struct Builder::Impl {
  DialFunc dial;
  std::unique_ptr<EVP_PKEY, PKeyFree> priv;
  std::set<std::string> names;
  std::set<ShortID> short_ids;
  std::chrono::nanoseconds max_diff{0};
  // The temporary certificate: one Ed25519 key per server, its DER signed
  // per connection (the last 64 bytes are the signature).
  ca::PKeyPtr cert_key;
  std::array<uint8_t, 32> cert_pub{};
  Bytes cert_der;

  // Session ids of hellos already taken, oldest first.
  std::mutex mu;
  std::set<SessionID> seen;
  std::deque<std::pair<std::chrono::steady_clock::time_point, SessionID>> seen_order;
  static constexpr size_t kMaxSeen = 1 << 17;

  // False when the session id was taken before.
  bool FirstUse(const SessionID& id) {
    std::lock_guard l(mu);
    auto now = std::chrono::steady_clock::now();
    // A replay beyond the clock window fails the time check anyway; with no
    // window the most recent kMaxSeen are remembered.
    auto keep = max_diff.count() > 0 ? 2 * max_diff + std::chrono::minutes(1)
                                     : std::chrono::nanoseconds::max();
    while (!seen_order.empty() &&
           (seen_order.size() >= kMaxSeen || now - seen_order.front().first > keep)) {
      seen.erase(seen_order.front().second);
      seen_order.pop_front();
    }
    if (!seen.insert(id).second) return false;
    seen_order.emplace_back(now, id);
    return true;
  }
};

Builder::~Builder() = default;

Result<std::shared_ptr<Builder>> Builder::New(const Config& cfg, DialFunc dial) {
  std::shared_ptr<Builder> b(new Builder());
  b->cfg_ = cfg;
  b->impl_ = std::make_unique<Impl>();
  Impl& im = *b->impl_;
  im.dial = std::move(dial);
  b->Now = [] { return ntp::Now(); };
  for (const auto& n : cfg.ServerNames) im.names.insert(n);

  auto key = convert::internal::Base64Decode(cfg.PrivateKey, /*url_alphabet=*/true, /*padded=*/false);
  if (!key.ok) {
    return Unexpected(Wrap(Errorf("illegal base64 data at input byte {}", key.out.size() * 4 / 3),
                           "decode private key"));
  }
  if (key.out.size() != 32) return Unexpected(Error("invalid private key"));
  im.priv.reset(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const uint8_t*>(key.out.data()), 32));
  OPENSSL_cleanse(key.out.data(), key.out.size());
  if (!im.priv) return Unexpected(Error("invalid private key"));

  im.max_diff = std::chrono::microseconds(cfg.MaxTimeDifference);

  for (size_t i = 0; i < cfg.ShortID.size(); ++i) {
    const std::string& s = cfg.ShortID[i];
    if (s.size() / 2 > 8) return Unexpected(Errorf("invalid short_id[{}]: {}", i, s));
    ShortID id{};
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    std::optional<Error> bad;
    for (size_t j = 0; j < s.size(); j += 2) {
      int hi = hex(s[j]);
      if (hi < 0) {
        bad = Errorf("encoding/hex: invalid byte: U+{:04X} {:?}", static_cast<unsigned char>(s[j]),
                     s[j]);
        break;
      }
      if (j + 1 >= s.size()) {
        bad = Error("encoding/hex: odd length hex string");
        break;
      }
      int lo = hex(s[j + 1]);
      if (lo < 0) {
        bad = Errorf("encoding/hex: invalid byte: U+{:04X} {:?}",
                     static_cast<unsigned char>(s[j + 1]), s[j + 1]);
        break;
      }
      id[j / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (bad) return Unexpected(Wrapf(*bad, "decode short_id[{}] '{}': {}", i, s, bad->Message()));
    im.short_ids.insert(id);
  }

  // The temporary certificate's template.
  EVP_PKEY* ek = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!ek) return Unexpected(Error("REALITY: generating the certificate key failed"));
  im.cert_key = ca::PKeyPtr(ek, EVP_PKEY_free);
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(ek, im.cert_pub.data(), &n);
  std::unique_ptr<X509, X509Deleter> x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 60L * 60 * 24 * 365 * 10);
  X509_set_pubkey(x.get(), ek);
  if (X509_sign(x.get(), ek, nullptr) <= 0) {
    return Unexpected(Error("REALITY: signing the certificate failed"));
  }
  int len = i2d_X509(x.get(), nullptr);
  if (len <= 64) return Unexpected(Error("REALITY: encoding the certificate failed"));
  im.cert_der.resize(static_cast<size_t>(len));
  uint8_t* p = im.cert_der.data();
  i2d_X509(x.get(), &p);
  return b;
}

Result<BuilderPtr> Build(constant::TunnelPtr tunnel, const Config& cfg) {
  std::string proxy = cfg.Proxy;
  return Builder::New(cfg, [tunnel, proxy](std::string address) -> asio::awaitable<Result<net::ConnPtr>> {
    co_return inner::HandleTcp(tunnel, address, proxy);
  });
}

bool IsRelayed(const Error& e) { return e.Message() == kRelayed; }

namespace {

struct Proof {
  Bytes auth_key;
  ~Proof() { tc::Wipe(auth_key); }
};

// The auth key of a hello that proves itself, else why not (for the debug
// log).
Result<void> Authenticate(Builder& b, const ClientHello& ch, Proof& proof) {
  auto& im = b.impl();
  if (!im.names.count(ch.server_name)) return Unexpected(Errorf("server name mismatch: {}", ch.server_name));
  if (ch.session_id.size() != 32) return Unexpected(Error("no 32-byte session id"));
  if (!ch.x25519) return Unexpected(Error("no X25519 key share"));
  std::unique_ptr<EVP_PKEY, PKeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, ch.x25519->data(), 32));
  if (!peer) return Unexpected(Error("bad X25519 key share"));
  Bytes shared(32);
  size_t n = shared.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(im.priv.get(), nullptr);
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
            EVP_PKEY_derive(ctx, shared.data(), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Unexpected(Error("X25519 failed"));
  static constexpr uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  Bytes prk = tc::HKDFExtract(EVP_sha256(), ch.random.first(20), shared);
  proof.auth_key = tc::HKDFExpand(EVP_sha256(), prk, kInfo, 32);
  tc::Wipe(prk);
  tc::Wipe(shared);

  Bytes aad(ch.message.begin(), ch.message.end());
  std::fill_n(aad.begin() + static_cast<std::ptrdiff_t>(ch.session_id_offset), 32, 0);
  tc::AeadCipher gcm(tc::Aead::kAES256GCM, proof.auth_key);
  Bytes token;
  if (!gcm.ok() || !gcm.Open(ch.random.subspan(20), aad, ch.session_id, token) || token.size() != 16) {
    return Unexpected(Error("session id does not open"));
  }
  ShortID sid{};
  std::copy(token.begin() + 8, token.end(), sid.begin());
  if (!im.short_ids.count(sid)) return Unexpected(Error("short id mismatch"));
  uint32_t t = static_cast<uint32_t>(token[4]) << 24 | static_cast<uint32_t>(token[5]) << 16 |
               static_cast<uint32_t>(token[6]) << 8 | token[7];
  if (im.max_diff.count() > 0) {
    auto client = std::chrono::system_clock::time_point(std::chrono::seconds(t));
    auto d = b.Now() - client;
    if (d < d.zero()) d = -d;
    if (d > im.max_diff) return Unexpected(Errorf("time difference too large: {}s", std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  }
  SessionID id;
  std::copy(ch.session_id.begin(), ch.session_id.end(), id.begin());
  if (!im.FirstUse(id)) return Unexpected(Error("replayed client hello"));
  return {};
}

// Rate limit of one relay direction.
class Limiter {
 public:
  explicit Limiter(const LimitFallback& l)
      : free_(l.AfterBytes), rate_(l.BytesPerSec), size_(std::max(l.BurstBytesPerSec, l.BytesPerSec)),
        tokens_(static_cast<double>(size_)), last_(std::chrono::steady_clock::now()) {}
  bool Unlimited() const { return rate_ == 0; }
  // Largest read worth doing now.
  size_t Chunk(size_t want) const {
    if (rate_ == 0 || free_ > 0) return free_ > 0 ? std::min<uint64_t>(want, free_) : want;
    return std::max<size_t>(1, std::min<uint64_t>(want, size_));
  }
  // Waits until `n` bytes may pass.
  asio::awaitable<void> Take(asio::any_io_executor ex, size_t n) {
    if (rate_ == 0) co_return;
    if (free_ >= n) {
      free_ -= n;
      co_return;
    }
    n -= static_cast<size_t>(free_);
    free_ = 0;
    Refill();
    if (tokens_ < static_cast<double>(n)) {
      auto wait = std::chrono::duration<double>((static_cast<double>(n) - tokens_) / static_cast<double>(rate_));
      asio::steady_timer t(ex);
      t.expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      Refill();
    }
    tokens_ -= static_cast<double>(n);
  }

 private:
  void Refill() {
    auto now = std::chrono::steady_clock::now();
    tokens_ = std::min(static_cast<double>(size_),
                       tokens_ + std::chrono::duration<double>(now - last_).count() * static_cast<double>(rate_));
    last_ = now;
  }
  uint64_t free_, rate_, size_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

asio::awaitable<void> LimitedCopy(net::ConnPtr dst, net::ConnPtr src, LimitFallback l) {
  Limiter lim(l);
  Bytes buf(32 * 1024);
  for (;;) {
    auto n = co_await src->Read(std::span(buf).first(lim.Chunk(buf.size())));
    if (!n) {
      if (n.error().Is(ErrEOF)) {
        (void)net::CloseWrite(dst.get());
      } else {
        (void)dst->Close();
      }
      co_return;
    }
    co_await lim.Take(src->GetExecutor(), *n);
    if (!co_await dst->Write(std::span(buf).first(*n))) {
      (void)src->Close();
      co_return;
    }
  }
}

asio::awaitable<void> RelayToDest(net::ConnPtr conn, net::ConnPtr dest, const Config& cfg) {
  if (cfg.LimitFallbackUpload.BytesPerSec == 0 && cfg.LimitFallbackDownload.BytesPerSec == 0) {
    co_await net::Relay(conn, dest);
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  co_await (LimitedCopy(dest, conn, cfg.LimitFallbackUpload) &&
            LimitedCopy(conn, dest, cfg.LimitFallbackDownload));
  (void)conn->Close();
  (void)dest->Close();
}

// How long dest may pause inside its first flight before what came is
// taken as all of it (when its last record does not show the end).
constexpr auto kFlightPause = std::chrono::milliseconds(300);
constexpr size_t kMaxDestFlight = 1 << 18;

struct DestAnswer {
  std::optional<Error> unreached;  // no answer at all: dest was not reached
  std::optional<Error> unusable;   // an answer we cannot mirror
  DestFlight flight;
};

// Sends the client's hello to dest and reads its first flight, within the
// handshake time; dest is closed either way.
asio::awaitable<DestAnswer> ReadDestFlight(net::ConnPtr dest, const Bytes& hello) {
  struct Closer {
    net::ConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{dest};
  DestAnswer out;
  auto deadline = net::Clock::now() + inbound::HandshakeTimeout();
  (void)dest->SetDeadline(deadline);
  if (auto w = co_await dest->Write(hello); !w) {
    out.unreached = w.error();
    co_return out;
  }
  Bytes in;
  for (;;) {
    auto f = ParseDestFlight(in);
    if (!f) {
      out.unusable = f.error();
      co_return out;
    }
    out.flight = std::move(*f);
    if (out.flight.finished) co_return out;
    if (in.size() > kMaxDestFlight) {
      out.unusable = Error("first flight too long");
      co_return out;
    }
    // Once whole records of the encrypted part came, a pause ends it.
    bool may_end = out.flight.hello && !out.flight.records.empty() && !out.flight.partial;
    (void)dest->SetReadDeadline(may_end ? std::min(deadline, net::Clock::now() + kFlightPause) : deadline);
    size_t at = in.size();
    in.resize(at + 16 * 1024);
    auto n = co_await dest->Read(std::span(in).subspan(at));
    in.resize(at + (n ? *n : 0));
    if (!n) {
      if (may_end && n.error().IsTimeout() && net::Clock::now() < deadline) co_return out;
      if (in.empty()) {
        out.unreached = n.error();
      } else {
        out.unusable = Wrapf(n.error(), "first flight cut short: {}", n.error().Message());
      }
      co_return out;
    }
  }
}

// The parts of dest's ServerHello we can take, for the session's own.
void MirrorHello(const DestFlight& f, quic::tls::ServerConfig& cfg, std::string& unmatched) {
  static constexpr uint16_t kSuites[] = {0x1301, 0x1302, 0x1303};
  if (std::find(std::begin(kSuites), std::end(kSuites), f.suite) != std::end(kSuites)) {
    cfg.Suites = {f.suite};
  } else {
    unmatched += fmt::format(" suite {:#06x};", f.suite);
  }
  if (f.group == 0x001d || f.group == 0x0017) {
    // dest's first; it took a share the client sent, so ours will too.
    cfg.Groups = {f.group};
    for (uint16_t g : quic::tls::kDefaultGroups) {
      if (g != f.group) cfg.Groups.push_back(g);
    }
  } else {
    unmatched += fmt::format(" group {:#06x};", f.group);
  }
  for (uint16_t e : f.extensions) {
    if (e != kExtKeyShare && e != kExtSupportedVersions) unmatched += fmt::format(" extension {};", e);
  }
  cfg.ServerHelloExtensions = f.extensions;
}

}  // namespace

asio::awaitable<Result<net::ConnPtr>> Handshake(net::ConnPtr conn, const BuilderPtr& b) {
  const Config& cfg = b->Options();
  auto& im = b->impl();
  auto dest = co_await im.dial(cfg.Dest);
  if (!dest) {
    (void)conn->Close();
    co_return Unexpected(Wrapf(dest.error(), "REALITY: failed to dial dest: {}", dest.error().Message()));
  }
  Bytes in;
  std::optional<ClientHello> hello;
  std::string why;
  for (;;) {
    auto p = ParseClientHello(in);
    if (!p) {
      why = p.error().Message();
      break;
    }
    if (*p) {
      hello = std::move(*p);
      break;
    }
    if (in.size() >= 5 + kMaxFirstFlight) {
      why = "client hello too long";
      break;
    }
    size_t at = in.size();
    in.resize(at + 16 * 1024);
    auto n = co_await conn->Read(std::span(in).subspan(at));
    in.resize(at + (n ? *n : 0));
    if (!n) {
      why = n.error().Message();
      break;
    }
  }
  Proof proof;
  if (hello) {
    if (auto a = Authenticate(*b, *hello, proof); !a) {
      why = a.error().Message();
      hello.reset();
    }
  }
  if (!hello) {
    log::Debugln("REALITY remoteAddr: {} relayed to {}: {}", conn->RemoteAddr().String(), cfg.Dest, why);
    // The relay is not a handshake: it lasts as long as the two ends talk.
    (void)conn->SetDeadline(net::Deadline{});
    if (!in.empty() && !co_await (*dest)->Write(in)) {
      (void)conn->Close();
      (void)(*dest)->Close();
      co_return Unexpected(Error(kRelayed));
    }
    co_await RelayToDest(conn, *dest, cfg);
    co_return Unexpected(Error(kRelayed));
  }
  // The dialler may hand back a connection whose dial is still under way
  // (the routing engine's inner pipe): only an answer from dest to the hello
  // shows it was reached, as the mirrored handshake needs it anyway.
  auto answer = co_await ReadDestFlight(*dest, in);
  if (answer.unreached) {
    (void)conn->Close();
    co_return Unexpected(
        Wrapf(*answer.unreached, "REALITY: failed to dial dest: {}", answer.unreached->Message()));
  }
  if (answer.unusable) {
    log::Debugln("REALITY remoteAddr: {} closed: dest's answer cannot be mirrored: {}",
                 conn->RemoteAddr().String(), answer.unusable->Message());
    (void)conn->Close();
    co_return Unexpected(Wrapf(*answer.unusable, "REALITY: dest's answer cannot be mirrored: {}",
                               answer.unusable->Message()));
  }

  Bytes der = im.cert_der;
  Bytes mac = tc::HMAC(EVP_sha512(), proof.auth_key, im.cert_pub);
  std::copy(mac.begin(), mac.begin() + 64, der.end() - 64);
  const uint8_t* p = der.data();
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!leaf) {
    (void)conn->Close();
    co_return Unexpected(Error("REALITY: decoding the certificate failed"));
  }
  auto cert = std::make_shared<ca::Certificate>();
  cert->chain.emplace_back(leaf, ca::X509Free{});
  cert->key = im.cert_key;
  quic::tls::ServerConfig scfg;
  scfg.Certificate = cert;
  scfg.SignUnoffered = true;
  scfg.ALPN = b->ALPN;
  std::string remote = conn->RemoteAddr().String();
  std::string unmatched;
  MirrorHello(answer.flight, scfg, unmatched);
  if (!unmatched.empty()) {
    log::Debugln("REALITY remoteAddr: {} server hello differs from dest's in:{}", remote, unmatched);
  }
  tls13::FlightShape shape;
  shape.ChangeCipherSpec = answer.flight.ccs;
  shape.Records = answer.flight.records;
  shape.Log = [remote](const std::string& why) {
    log::Debugln("REALITY remoteAddr: {} handshake records not padded to dest's: {}", remote, why);
  };
  log::Debugln("REALITY remoteAddr: {} authenticated for {}", remote, hello->server_name);
  auto s = co_await tls13::Server(conn, std::move(scfg), in, std::move(shape));
  if (!s) {
    (void)conn->Close();
    co_return Unexpected(s.error());
  }
  co_return net::ConnPtr(*s);
}

net::ListenerPtr NewListener(const BuilderPtr& b, net::ListenerPtr inner) {
  return net::NewHandleContextListener(
      Context::Background(), std::move(inner),
      [b](ContextPtr, net::ConnPtr c) -> asio::awaitable<Result<net::ConnPtr>> {
        (void)c->SetDeadline(net::Clock::now() + inbound::HandshakeTimeout());
        auto r = co_await Handshake(c, b);
        if (r) (void)c->SetDeadline(net::Deadline{});
        co_return r;
      },
      [](std::exception_ptr e) {
        std::string what = "unknown";
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          what = x.what();
        } catch (...) {
        }
        log::Errorln("reality server panic: {}\n{}", what, "");
      });
}

}  // namespace quarl::listener::reality
