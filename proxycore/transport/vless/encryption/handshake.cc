// The key exchange: the relays block over the chain of static server keys,
// the full (1-RTT) and resumed (0-RTT) handshakes of both ends, the ticket
// store of the server and the setting texts.
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "proxycore/common/convert/url.h"
#include "proxycore/common/crypto/blake3.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/component/tls/mlkem.h"
#include "proxycore/transport/vless/encryption/encryption.h"

namespace quarl::vless::encryption {

namespace mlkem = tls::mlkem;

constexpr size_t kX25519Size = 32;

namespace internal {

namespace {
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
}  // namespace

Bytes X25519Public(std::span<const uint8_t> priv) {
  PKey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Bytes pub(kX25519Size);
  size_t n = pub.size();
  EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &n);
  return pub;
}

Result<Bytes> X25519Shared(std::span<const uint8_t> priv, std::span<const uint8_t> peer) {
  const Error kBad = Error("crypto/ecdh: bad X25519 remote public key");
  PKey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  PKey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!mine || !theirs) return Unexpected(kBad);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(mine.get(), nullptr), EVP_PKEY_CTX_free);
  Bytes out(kX25519Size);
  size_t n = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0 || n != out.size()) {
    return Unexpected(kBad);  // includes an all-zero result
  }
  return out;
}

}  // namespace internal

using internal::X25519Public;
using internal::X25519Shared;

namespace {

constexpr size_t kClientKexSize = mlkem::kEncapsulationKeySize + kX25519Size;  // 1216
constexpr size_t kServerKexSize = mlkem::kCiphertextSize + kX25519Size;        // 1120
constexpr size_t kSealedLen = 2 + kTagSize;                                     // 18

const Error ErrUninitialized = Error("uninitialized");

Bytes Random(size_t n) {
  Bytes b(n);
  crypto::RandomBytes(b);
  return b;
}

Bytes Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ---- X25519 ----

// ---- Relays block ----

size_t PartSize(const NfsKey& k) { return k.mlkem ? mlkem::kCiphertextSize : kX25519Size; }

int64_t RelaysLengthOf(const std::vector<NfsKey>& keys) {
  int64_t n = 0;
  for (const auto& k : keys) n += int64_t(PartSize(k)) + 32;
  return n - 32;
}

// Fills `out` (RelaysLength bytes) and gives nfsKey.
Result<Bytes> BuildRelays(const std::vector<NfsKey>& keys, uint32_t mode,
                          std::span<const uint8_t> iv, std::span<uint8_t> out) {
  size_t pos = 0;
  std::optional<CTR> prev;
  Bytes share;
  for (size_t j = 0; j < keys.size(); ++j) {
    const auto& k = keys[j];
    auto part = out.subspan(pos, PartSize(k));
    if (!k.mlkem) {
      auto eph = Random(kX25519Size);
      auto pub = X25519Public(eph);
      std::copy(pub.begin(), pub.end(), part.begin());
      auto s = X25519Shared(eph, k.pub);
      if (!s) return Unexpected(s.error());
      share = std::move(*s);
    } else {
      std::array<uint8_t, 32> m;
      crypto::RandomBytes(m);
      auto e = mlkem::Encaps(k.pub, m);
      if (!e) return Unexpected(e.error());
      std::copy(e->second.begin(), e->second.end(), part.begin());
      share.assign(e->first.begin(), e->first.end());
    }
    if (mode != kNative) CTR::New(k.pub, iv).XOR(part);
    if (prev) prev->XOR(part.first(32));
    pos += part.size();
    if (j + 1 < keys.size()) {
      auto h = out.subspan(pos, 32);
      std::copy(keys[j + 1].hash32.begin(), keys[j + 1].hash32.end(), h.begin());
      prev = CTR::New(share, iv);
      prev->XOR(h);
      pos += 32;
    }
  }
  return share;
}

// Undoes the client's steps with the server's keys; gives nfsKey.
Result<Bytes> OpenRelays(const std::vector<NfsKey>& keys, uint32_t mode,
                         std::span<const uint8_t> iv, std::span<uint8_t> relays) {
  size_t pos = 0;
  std::optional<CTR> prev;
  Bytes share;
  for (size_t j = 0; j < keys.size(); ++j) {
    const auto& k = keys[j];
    auto part = relays.subspan(pos, PartSize(k));
    if (prev) prev->XOR(part.first(32));
    if (mode != kNative) CTR::New(k.pub, iv).XOR(part);
    if (!k.mlkem) {
      if (part[31] > 127) {
        return Unexpected(
            Error("the highest bit of the last byte of the peer-sent X25519 public key is not 0"));
      }
      auto s = X25519Shared(k.priv, part);
      if (!s) return Unexpected(s.error());
      share = std::move(*s);
    } else {
      auto d = mlkem::Decaps(k.priv, part);
      if (!d) return Unexpected(d.error());
      share.assign(d->begin(), d->end());
    }
    pos += part.size();
    if (j + 1 < keys.size()) {
      auto h = relays.subspan(pos, 32);
      prev = CTR::New(share, iv);
      prev->XOR(h);
      if (!std::equal(h.begin(), h.end(), keys[j + 1].hash32.begin())) {
        return Unexpected(Errorf("unexpected hash32: [{}]", fmt::join(h, " ")));
      }
      pos += 32;
    }
  }
  return share;
}

// ---- Writing in pieces ----

asio::awaitable<Result<void>> Pause(const ContextPtr& ctx, std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return Result<void>{};
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto w = co_await Race(ctx, t.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

// `msg` is the fixed part (`fixed` bytes) followed by the padding; the first
// piece takes the fixed part and the first padding length, the others one
// length each, with the drawn pause after each piece.
asio::awaitable<Result<void>> SendPieces(const ContextPtr& ctx, net::Conn& c,
                                         std::span<const uint8_t> msg, size_t fixed,
                                         const DrawnPadding& p) {
  size_t off = 0;
  for (size_t i = 0; i < p.lens.size(); ++i) {
    size_t len = size_t(p.lens[i]) + (i == 0 ? fixed : 0);
    if (len > 0) {
      auto w = co_await c.Write(msg.subspan(off, len));
      if (!w) co_return Unexpected(w.error());
      off += len;
    }
    if (i < p.gaps.size()) {
      auto r = co_await Pause(ctx, p.gaps[i]);
      if (!r) co_return r;
    }
  }
  co_return Result<void>{};
}

// The sealed length (18 bytes) and P - 34 zero bytes sealed (P - 18 bytes).
void SealPadding(AEAD& a, int64_t total, Bytes& out) {
  size_t plain = size_t(total) - kSealedLen - kTagSize;
  std::array<uint8_t, 2> len = {uint8_t((total - 18) >> 8), uint8_t(total - 18)};
  size_t at = out.size();
  out.resize(at + kSealedLen + plain + kTagSize);
  a.Seal(out.data() + at, {}, len);
  std::fill(out.begin() + std::ptrdiff_t(at + kSealedLen), out.end(), 0);
  a.Seal(out.data() + at + kSealedLen, {},
         std::span<const uint8_t>(out.data() + at + kSealedLen, plain));
}

void SealLength(AEAD& a, size_t n, Bytes& out) {
  std::array<uint8_t, 2> len = {uint8_t(n >> 8), uint8_t(n)};
  size_t at = out.size();
  out.resize(at + kSealedLen);
  a.Seal(out.data() + at, {}, len);
}

template <typename Body>
asio::awaitable<Result<net::ConnPtr>> WithContext(ContextPtr ctx, net::ConnPtr conn,
                                                  Body body) {
  if (auto e = ctx->Err()) co_return Unexpected(*e);
  auto reg = ctx->OnDone([conn] { (void)conn->Close(); });
  auto r = co_await std::move(body);
  bool stopped = reg.Stop();
  if (!stopped && ctx->Err()) co_return Unexpected(*ctx->Err());
  co_return r;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<NfsKey> PublicKey(const Bytes& b) {
  NfsKey k;
  k.pub = b;
  if (b.size() == mlkem::kEncapsulationKeySize) {
    k.mlkem = true;
    std::array<uint8_t, 32> m{};
    if (auto e = mlkem::Encaps(b, m); !e) return Unexpected(e.error());
  } else if (b.size() != kX25519Size) {
    return Unexpected(Errorf("invalid public key length {}", b.size()));
  }
  k.hash32 = crypto::Blake3Hash(k.pub, 32);
  return k;
}

Result<NfsKey> PrivateKey(const Bytes& b) {
  NfsKey k;
  if (b.size() == 64) {
    k.mlkem = true;
    auto kp = mlkem::KeyGen(std::span<const uint8_t, 64>(b.data(), 64));
    k.pub = std::move(kp.ek);
    k.priv = std::move(kp.dk);
  } else if (b.size() == kX25519Size) {
    k.priv = b;
    k.pub = X25519Public(b);
  } else {
    return Unexpected(Errorf("invalid private key length {}", b.size()));
  }
  k.hash32 = crypto::Blake3Hash(k.pub, 32);
  return k;
}

}  // namespace

// ---- Client -----------------------------------------------------------------

Result<void> ClientInstance::Init(const std::vector<Bytes>& keys, uint32_t xor_mode,
                                  uint32_t seconds, std::string_view padding) {
  if (!keys_.empty()) return Unexpected(Error("already initialized"));
  if (keys.empty()) return Unexpected(Error("empty nfsPKeysBytes"));
  std::vector<NfsKey> parsed;
  for (const auto& b : keys) {
    auto k = PublicKey(b);
    if (!k) return Unexpected(k.error());
    parsed.push_back(std::move(*k));
  }
  std::vector<PaddingRule> lens, gaps;
  if (auto p = ParsePadding(padding, lens, gaps); !p) return p;
  relays_length_ = RelaysLengthOf(parsed);
  keys_ = std::move(parsed);
  xor_mode_ = xor_mode;
  seconds_ = seconds;
  padding_lens_ = std::move(lens);
  padding_gaps_ = std::move(gaps);
  return {};
}

void ClientInstance::ExpireTicket(std::span<const uint8_t> united_key) {
  std::unique_lock lk(mu_);
  if (!pfs_key_.empty() && united_key.size() >= pfs_key_.size() &&
      std::equal(pfs_key_.begin(), pfs_key_.end(), united_key.begin())) {
    expire_ = std::chrono::steady_clock::now();
  }
}

bool ClientInstance::HasTicket() const {
  std::shared_lock lk(mu_);
  return std::chrono::steady_clock::now() < expire_;
}

asio::awaitable<Result<net::ConnPtr>> ClientInstance::Handshake(ContextPtr ctx,
                                                                net::ConnPtr conn) {
  if (keys_.empty()) co_return Unexpected(ErrUninitialized);
  auto body = DoHandshake(ctx, conn);
  co_return co_await WithContext(std::move(ctx), std::move(conn), std::move(body));
}

asio::awaitable<Result<net::ConnPtr>> ClientInstance::DoHandshake(ContextPtr ctx,
                                                                  net::ConnPtr conn) {
  bool use_aes = HasAESGCMHardwareSupport();
  auto pad = CreatPadding(padding_lens_, padding_gaps_);
  auto iv = Random(16);
  Bytes hello = iv;
  hello.resize(16 + size_t(relays_length_));
  auto nfs_key = BuildRelays(keys_, xor_mode_, iv, std::span(hello).subspan(16));
  if (!nfs_key) co_return Unexpected(nfs_key.error());
  auto nfs_aead = AEAD::New(iv, *nfs_key, use_aes);

  if (seconds_ != 0) {
    std::shared_lock lk(mu_);
    if (std::chrono::steady_clock::now() < expire_) {
      Bytes united = Concat(pfs_key_, *nfs_key);
      SealLength(nfs_aead, 32, hello);
      size_t at = hello.size();
      hello.resize(at + 32);
      nfs_aead.Seal(hello.data() + at, {}, ticket_);
      lk.unlock();
      net::ConnPtr below = conn;
      XorConn* x = nullptr;
      if (xor_mode_ == kRandom) {
        auto xc = std::make_shared<XorConn>(conn, CTR::New(united, iv), std::nullopt,
                                            int64_t(hello.size()), 16);
        x = xc.get();
        below = xc;
      }
      auto c = std::make_shared<CommonConn>(below, use_aes);
      c->xor_ = x;
      c->client_ = shared_from_this();
      c->aead_ = AEAD::New(std::span(hello).subspan(at), united, use_aes);
      c->united_key_ = std::move(united);
      c->pre_write_ = std::move(hello);
      co_return net::ConnPtr(c);
    }
  }

  // Full handshake.
  std::array<uint8_t, 64> seed;
  crypto::RandomBytes(seed);
  auto kp = mlkem::KeyGen(seed);
  auto x_priv = Random(kX25519Size);
  Bytes kex = Concat(kp.ek, X25519Public(x_priv));
  SealLength(nfs_aead, kClientKexSize + kTagSize, hello);
  size_t at = hello.size();
  hello.resize(at + kClientKexSize + kTagSize);
  nfs_aead.Seal(hello.data() + at, {}, kex);
  size_t fixed = hello.size();
  SealPadding(nfs_aead, pad.total, hello);
  if (auto s = co_await SendPieces(ctx, *conn, hello, fixed, pad); !s) {
    co_return Unexpected(s.error());
  }

  Bytes reply(kServerKexSize + kTagSize);
  if (auto r = co_await net::io::ReadFull(*conn, reply); !r) co_return Unexpected(r.error());
  if (auto o = nfs_aead.Open(reply.data(), kMaxNonce, reply); !o) {
    co_return Unexpected(o.error());
  }
  reply.resize(kServerKexSize);
  auto ss = mlkem::Decaps(kp.dk, std::span(reply).first(mlkem::kCiphertextSize));
  if (!ss) co_return Unexpected(ss.error());
  auto xs = X25519Shared(x_priv, std::span(reply).subspan(mlkem::kCiphertextSize));
  if (!xs) co_return Unexpected(xs.error());
  Bytes pfs_key = Concat(*ss, *xs);
  Bytes united = Concat(pfs_key, *nfs_key);
  auto aead = AEAD::New(kex, united, use_aes);
  auto peer_aead = AEAD::New(reply, united, use_aes);

  std::array<uint8_t, 32> ticket;
  if (auto r = co_await net::io::ReadFull(*conn, ticket); !r) co_return Unexpected(r.error());
  if (auto o = peer_aead.Open(ticket.data(), {}, ticket); !o) co_return Unexpected(o.error());
  if (seconds_ != 0 && (ticket[0] != 0 || ticket[1] != 0)) {
    std::unique_lock lk(mu_);
    expire_ = std::chrono::steady_clock::now() +
              std::chrono::seconds(uint32_t(ticket[0]) << 8 | ticket[1]);
    pfs_key_ = pfs_key;
    ticket_.assign(ticket.begin(), ticket.begin() + 16);
  }
  std::array<uint8_t, kSealedLen> len;
  if (auto r = co_await net::io::ReadFull(*conn, len); !r) co_return Unexpected(r.error());
  if (auto o = peer_aead.Open(len.data(), {}, len); !o) co_return Unexpected(o.error());
  size_t n = size_t(len[0]) << 8 | len[1];

  net::ConnPtr below = conn;
  XorConn* x = nullptr;
  if (xor_mode_ == kRandom) {
    auto xc = std::make_shared<XorConn>(conn, CTR::New(united, iv),
                                        CTR::New(united, std::span(ticket).first(16)), 0,
                                        int64_t(n));
    x = xc.get();
    below = xc;
  }
  auto c = std::make_shared<CommonConn>(below, use_aes);
  c->xor_ = x;
  c->united_key_ = std::move(united);
  c->aead_ = std::move(aead);
  c->peer_aead_ = std::move(peer_aead);
  c->peer_padding_ = Bytes(n);
  co_return net::ConnPtr(c);
}

// ---- Server -----------------------------------------------------------------

ServerInstance::~ServerInstance() {
  Close();
  if (cleaner_.joinable()) cleaner_.join();
}

void ServerInstance::Close() {
  {
    std::unique_lock lk(mu_);
    closed_ = true;
  }
  {
    std::lock_guard lk(cleaner_mu_);
    stop_cleaner_ = true;
  }
  cleaner_cv_.notify_all();
}

Result<void> ServerInstance::Init(const std::vector<Bytes>& keys, uint32_t xor_mode,
                                  int64_t seconds_from, int64_t seconds_to,
                                  std::string_view padding) {
  if (!keys_.empty()) return Unexpected(Error("already initialized"));
  if (keys.empty()) return Unexpected(Error("empty nfsSKeysBytes"));
  std::vector<NfsKey> parsed;
  for (const auto& b : keys) {
    auto k = PrivateKey(b);
    if (!k) return Unexpected(k.error());
    parsed.push_back(std::move(*k));
  }
  std::vector<PaddingRule> lens, gaps;
  if (auto p = ParsePadding(padding, lens, gaps); !p) return p;
  relays_length_ = RelaysLengthOf(parsed);
  keys_ = std::move(parsed);
  xor_mode_ = xor_mode;
  seconds_from_ = seconds_from;
  seconds_to_ = seconds_to;
  padding_lens_ = std::move(lens);
  padding_gaps_ = std::move(gaps);
  if (seconds_from > 0 || seconds_to > 0) {
    tickets_on_ = true;
    tickets_.reserve(1024);
    cleaner_ = std::thread([this] {
      std::unique_lock lk(cleaner_mu_);
      for (;;) {
        if (cleaner_cv_.wait_for(lk, std::chrono::seconds(60), [this] { return stop_cleaner_; })) {
          return;
        }
        lk.unlock();
        bool go = Clean(UnixNow());
        lk.lock();
        if (!go) return;
      }
    });
  }
  return {};
}

bool ServerInstance::Clean(int64_t unix_now) {
  std::unique_lock lk(mu_);
  if (closed_) return false;
  int64_t m = unix_now / 60;
  std::optional<Bytes> last;
  if (auto it = lasts_.find(m); it != lasts_.end()) last = it->second;
  lasts_.erase(m);
  lasts_.erase(m - 1);
  if (last) {
    auto it = std::find(tickets_.begin(), tickets_.end(), *last);
    if (it != tickets_.end()) {
      for (auto t = tickets_.begin(); t != it + 1; ++t) sessions_.erase(*t);
      tickets_.erase(tickets_.begin(), it + 1);
    }
  }
  return true;
}

size_t ServerInstance::SessionCount() const {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

asio::awaitable<Result<net::ConnPtr>> ServerInstance::Handshake(ContextPtr ctx,
                                                                net::ConnPtr conn,
                                                                Bytes* fallback) {
  if (keys_.empty()) co_return Unexpected(ErrUninitialized);
  auto body = DoHandshake(ctx, conn, fallback);
  co_return co_await WithContext(std::move(ctx), std::move(conn), std::move(body));
}

asio::awaitable<Result<net::ConnPtr>> ServerInstance::DoHandshake(ContextPtr ctx,
                                                                  net::ConnPtr conn,
                                                                  Bytes* fallback) {
  bool use_aes = true;
  Bytes head(16 + size_t(relays_length_));
  if (auto r = co_await net::io::ReadFull(*conn, head); !r) co_return Unexpected(r.error());
  if (fallback) fallback->insert(fallback->end(), head.begin(), head.end());
  std::span<const uint8_t> iv(head.data(), 16);
  Bytes relays(head.begin() + 16, head.end());
  auto nfs_key = OpenRelays(keys_, xor_mode_, iv, relays);
  if (!nfs_key) co_return Unexpected(nfs_key.error());
  auto nfs_aead = AEAD::New(iv, *nfs_key, use_aes);

  std::array<uint8_t, kSealedLen> sealed_len;
  if (auto r = co_await net::io::ReadFull(*conn, sealed_len); !r) {
    co_return Unexpected(r.error());
  }
  if (fallback) fallback->insert(fallback->end(), sealed_len.begin(), sealed_len.end());
  std::array<uint8_t, 2> len_plain;
  if (!nfs_aead.Open(len_plain.data(), {}, sealed_len)) {
    use_aes = false;
    nfs_aead = AEAD::New(iv, *nfs_key, use_aes);
    if (auto o = nfs_aead.Open(len_plain.data(), {}, sealed_len); !o) {
      co_return Unexpected(o.error());
    }
  }
  if (fallback) fallback->clear();
  size_t length = size_t(len_plain[0]) << 8 | len_plain[1];

  if (length == 32) {
    if (seconds_from_ == 0 && seconds_to_ == 0) {
      co_return Unexpected(Error("0-RTT is not allowed"));
    }
    std::array<uint8_t, 32> sealed_ticket;
    if (auto r = co_await net::io::ReadFull(*conn, sealed_ticket); !r) {
      co_return Unexpected(r.error());
    }
    std::array<uint8_t, 16> ticket;
    if (auto o = nfs_aead.Open(ticket.data(), {}, sealed_ticket); !o) {
      co_return Unexpected(o.error());
    }
    std::shared_ptr<Session> s;
    {
      std::shared_lock lk(mu_);
      if (auto it = sessions_.find(Bytes(ticket.begin(), ticket.end())); it != sessions_.end()) {
        s = it->second;
      }
    }
    if (!s) {
      Bytes noise;
      do {
        noise = Random(size_t(RandBetween(1279, 2279)));
      } while (!DecodeHeader(noise).second);
      (void)co_await conn->Write(noise);
      co_return Unexpected(Error("expired ticket"));
    }
    {
      std::lock_guard lk(s->mu);
      if (!s->nfs_keys.insert(*nfs_key).second) co_return Unexpected(Error("replay detected"));
    }
    Bytes united = Concat(s->pfs_key, *nfs_key);
    auto pre_write = Random(16);
    net::ConnPtr below = conn;
    XorConn* x = nullptr;
    if (xor_mode_ == kRandom) {
      auto xc = std::make_shared<XorConn>(conn, CTR::New(united, pre_write),
                                          CTR::New(united, iv), 16, 0);
      x = xc.get();
      below = xc;
    }
    auto c = std::make_shared<CommonConn>(below, use_aes);
    c->xor_ = x;
    c->aead_ = AEAD::New(pre_write, united, use_aes);
    c->peer_aead_ = AEAD::New(sealed_ticket, united, use_aes);
    c->united_key_ = std::move(united);
    c->pre_write_ = std::move(pre_write);
    co_return net::ConnPtr(c);
  }
  if (length < kClientKexSize + kTagSize) co_return Unexpected(Error("too short length"));

  Bytes kex(length);
  if (auto r = co_await net::io::ReadFull(*conn, kex); !r) co_return Unexpected(r.error());
  if (auto o = nfs_aead.Open(kex.data(), {}, kex); !o) co_return Unexpected(o.error());
  kex.resize(kClientKexSize);
  std::array<uint8_t, 32> m;
  crypto::RandomBytes(m);
  auto enc = mlkem::Encaps(std::span(kex).first(mlkem::kEncapsulationKeySize), m);
  if (!enc) co_return Unexpected(enc.error());
  auto x_priv = Random(kX25519Size);
  auto xs = X25519Shared(x_priv, std::span(kex).subspan(mlkem::kEncapsulationKeySize));
  if (!xs) co_return Unexpected(xs.error());
  Bytes pfs_key = Concat(enc->first, *xs);
  Bytes server_kex = Concat(enc->second, X25519Public(x_priv));
  Bytes united = Concat(pfs_key, *nfs_key);
  auto aead = AEAD::New(server_kex, united, use_aes);
  auto peer_aead = AEAD::New(kex, united, use_aes);

  auto ticket = Random(16);
  int64_t lifetime = seconds_to_ != 0 ? RandBetween(seconds_from_, seconds_to_)
                                      : int64_t(__int128(seconds_from_) * RandBetween(50, 100) / 100);
  ticket[0] = uint8_t(lifetime >> 8);
  ticket[1] = uint8_t(lifetime);
  if (lifetime > 0 && tickets_on_) {
    int64_t longest = std::max(seconds_from_, seconds_to_);
    int64_t now = UnixNow();
    int64_t minute = (longest > INT64_MAX - now ? INT64_MAX : now + longest) / 60 + 2;
    auto s = std::make_shared<Session>();
    s->pfs_key = pfs_key;
    std::unique_lock lk(mu_);
    lasts_[minute] = ticket;
    tickets_.push_back(ticket);
    sessions_[ticket] = std::move(s);
  }

  auto pad = CreatPadding(padding_lens_, padding_gaps_);
  Bytes reply(kServerKexSize + kTagSize);
  nfs_aead.Seal(reply.data(), kMaxNonce, server_kex);
  size_t at = reply.size();
  reply.resize(at + 32);
  aead.Seal(reply.data() + at, {}, ticket);
  size_t fixed = reply.size();
  SealPadding(aead, pad.total, reply);
  if (auto s = co_await SendPieces(ctx, *conn, reply, fixed, pad); !s) {
    co_return Unexpected(s.error());
  }

  std::array<uint8_t, kSealedLen> plen;
  if (auto r = co_await net::io::ReadFull(*conn, plen); !r) co_return Unexpected(r.error());
  if (auto o = nfs_aead.Open(plen.data(), {}, plen); !o) co_return Unexpected(o.error());
  Bytes padding(size_t(plen[0]) << 8 | plen[1]);
  if (auto r = co_await net::io::ReadFull(*conn, padding); !r) co_return Unexpected(r.error());
  if (auto o = nfs_aead.Open(padding.data(), {}, padding); !o) co_return Unexpected(o.error());

  net::ConnPtr below = conn;
  XorConn* x = nullptr;
  if (xor_mode_ == kRandom) {
    auto xc = std::make_shared<XorConn>(conn, CTR::New(united, ticket), CTR::New(united, iv), 0,
                                        0);
    x = xc.get();
    below = xc;
  }
  auto c = std::make_shared<CommonConn>(below, use_aes);
  c->xor_ = x;
  c->united_key_ = std::move(united);
  c->aead_ = std::move(aead);
  c->peer_aead_ = std::move(peer_aead);
  co_return net::ConnPtr(c);
}

// ---- Setting texts ------------------------------------------------------------

namespace {

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find('.');
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

std::optional<uint32_t> ParseMode(std::string_view s) {
  if (s == "native") return kNative;
  if (s == "xorpub") return kXorPub;
  if (s == "random") return kRandom;
  return std::nullopt;
}

std::optional<Bytes> DecodeKey(std::string_view s) {
  auto d = convert::internal::Base64Decode(s, /*url_alphabet=*/true, /*padded=*/false);
  if (!d.ok) return std::nullopt;
  return Bytes(d.out.begin(), d.out.end());
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  if (d.empty() || ec != std::errc() || p != d.data() + d.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string RedactKeys(std::string_view text) {
  std::string out;
  auto parts = SplitDots(text);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += parts[i].size() >= 20 ? std::string_view("[redacted]") : parts[i];
  }
  return out;
}

Result<ClientPtr> NewClient(std::string_view text) {
  if (text.empty() || text == "none") return ClientPtr{};
  auto bad = [&] { return Unexpected(Errorf("invaild vless encryption value: {}", text)); };
  auto parts = SplitDots(text);
  if (parts.size() <= 3 || parts[0] != "mlkem768x25519plus") return bad();
  auto mode = ParseMode(parts[1]);
  if (!mode) return bad();
  uint32_t seconds = 0;
  if (parts[2] == "0rtt") {
    seconds = 1;
  } else if (parts[2] != "1rtt") {
    return bad();
  }
  std::vector<Bytes> keys;
  std::string padding;
  for (size_t i = 3; i < parts.size(); ++i) {
    if (parts[i].size() >= 20) {
      auto k = DecodeKey(parts[i]);
      if (!k || (k->size() != 32 && k->size() != mlkem::kEncapsulationKeySize)) return bad();
      keys.push_back(std::move(*k));
    } else {
      if (!padding.empty()) padding += '.';
      padding += parts[i];
    }
  }
  auto c = std::make_shared<ClientInstance>();
  if (auto r = c->Init(keys, *mode, seconds, padding); !r) {
    return Unexpected(Wrapf(r.error(), "failed to use encryption: {}", r.error().Message()));
  }
  return c;
}

Result<ServerPtr> NewServer(std::string_view text) {
  if (text.empty() || text == "none") return ServerPtr{};
  auto bad = [&] {
    return Unexpected(Errorf("invaild vless decryption value: {}", RedactKeys(text)));
  };
  auto parts = SplitDots(text);
  if (parts.size() <= 3 || parts[0] != "mlkem768x25519plus") return bad();
  auto mode = ParseMode(parts[1]);
  if (!mode) return bad();
  std::string_view life = parts[2];
  if (life.ends_with('s')) life.remove_suffix(1);
  std::optional<int64_t> from, to = 0;
  if (auto dash = life.find('-'); dash != std::string_view::npos) {
    from = ParseInt(life.substr(0, dash));
    to = ParseInt(life.substr(dash + 1));
  } else {
    from = ParseInt(life);
  }
  if (!from || !to) return bad();
  std::vector<Bytes> keys;
  std::string padding;
  for (size_t i = 3; i < parts.size(); ++i) {
    if (parts[i].size() >= 20) {
      auto k = DecodeKey(parts[i]);
      if (!k || (k->size() != 32 && k->size() != 64)) return bad();
      keys.push_back(std::move(*k));
    } else {
      if (!padding.empty()) padding += '.';
      padding += parts[i];
    }
  }
  auto s = std::make_shared<ServerInstance>();
  if (auto r = s->Init(keys, *mode, *from, *to, padding); !r) {
    return Unexpected(Wrapf(r.error(), "failed to use decryption: {}", r.error().Message()));
  }
  return s;
}

}  // namespace quarl::vless::encryption
