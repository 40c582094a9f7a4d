// The record layer: keyed AEADs with implicit nonces and key rotation, the
// header keystream, the encrypted and the header-masking connections, and
// the padding rules of the handshake messages.
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "proxycore/common/crypto/blake3.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/common/pool/pool.h"
#include "proxycore/transport/vless/encryption/encryption.h"

namespace quarl::vless::encryption {

namespace {

std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

bool HasAESGCMHardwareSupport() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  }();
  return has;
}

// ---- AEAD -------------------------------------------------------------------

AEAD AEAD::New(std::span<const uint8_t> context, std::span<const uint8_t> key, bool use_aes) {
  auto k = crypto::Blake3DeriveKey(AsText(context), key, 32);
  auto made = use_aes ? crypto::NewAESGCM(k) : crypto::NewChaCha20Poly1305(k);
  AEAD a;
  a.a_ = std::move(*made);  // 32-byte keys never fail
  return a;
}

void AEAD::Next() {
  for (size_t i = nonce.size(); i-- > 0;) {
    if (++nonce[i] != 0) break;
  }
}

void AEAD::Seal(uint8_t* out, std::span<const uint8_t> nonce_in, std::span<const uint8_t> in,
                std::span<const uint8_t> ad) {
  if (nonce_in.empty()) {
    Next();
    nonce_in = nonce;
  }
  a_->Seal(out, nonce_in, in, ad);
}

Result<void> AEAD::Open(uint8_t* out, std::span<const uint8_t> nonce_in,
                        std::span<const uint8_t> in, std::span<const uint8_t> ad) {
  if (nonce_in.empty()) {
    Next();
    nonce_in = nonce;
  }
  if (in.size() < kTagSize || !a_->Open(out, nonce_in, in, ad)) {
    return Unexpected(crypto::ErrOpenFailed);
  }
  return {};
}

// ---- CTR ----------------------------------------------------------------------

CTR CTR::New(std::span<const uint8_t> secret, std::span<const uint8_t> iv) {
  auto key = crypto::Blake3DeriveKey("VLESS", secret, 32);
  CTR c;
  auto* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
  c.ctx_ = ctx;
  return c;
}

CTR::CTR(CTR&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
CTR& CTR::operator=(CTR&& o) noexcept {
  if (this != &o) {
    if (ctx_) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}
CTR::~CTR() {
  if (ctx_) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

void CTR::XOR(std::span<uint8_t> b) {
  if (b.empty()) return;
  int n = 0;
  EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), b.data(), &n, b.data(),
                    static_cast<int>(b.size()));
}

// ---- Header -------------------------------------------------------------------

std::pair<size_t, std::optional<Error>> DecodeHeader(std::span<const uint8_t> h) {
  size_t l = 0;
  if (h.size() >= kHeaderSize && h[0] == 0x17 && h[1] == 0x03 && h[2] == 0x03) {
    l = size_t(h[3]) << 8 | h[4];
  }
  if (l < kMinRecord || l > kMaxRecord) {
    return {l, Error(fmt::format("{}: [{}]", ErrInvalidHeader.Message(),
                                 fmt::join(h.first(std::min(h.size(), kHeaderSize)), " ")),
                     ErrInvalidHeader)};
  }
  return {l, std::nullopt};
}

// ---- XorConn ------------------------------------------------------------------

namespace {

// Walks `p` past `skip` body bytes and masks every header byte with `ctr`;
// `header` keeps the plain bytes of a header split across calls. On the
// reading side the bytes arrive masked (`unmask_first`).
bool Walk(std::span<uint8_t> p, int64_t& skip, Bytes& header, CTR* ctr, bool unmask_first) {
  for (;;) {
    if (int64_t(p.size()) <= skip) {
      skip -= int64_t(p.size());
      return true;
    }
    p = p.subspan(size_t(skip));
    skip = 0;
    if (!ctr) return false;
    size_t need = kHeaderSize - header.size();
    if (p.size() < need) {
      if (unmask_first) ctr->XOR(p);
      header.insert(header.end(), p.begin(), p.end());
      if (!unmask_first) ctr->XOR(p);
      return true;
    }
    auto h = p.first(need);
    if (unmask_first) ctr->XOR(h);
    header.insert(header.end(), h.begin(), h.end());
    if (!unmask_first) ctr->XOR(h);
    skip = int64_t(DecodeHeader(header).first);
    header.clear();
    p = p.subspan(need);
  }
}

}  // namespace

XorConn::XorConn(net::ConnPtr conn, CTR ctr, std::optional<CTR> peer_ctr, int64_t out_skip,
                 int64_t in_skip)
    : WrapperConn(std::move(conn)),
      ctr_(std::move(ctr)),
      peer_ctr_(std::move(peer_ctr)),
      out_skip_(out_skip),
      in_skip_(in_skip) {}

asio::awaitable<Result<size_t>> XorConn::Read(std::span<uint8_t> buf) {
  auto n = co_await inner_->Read(buf);
  if (!n) co_return n;
  if (!Walk(buf.first(*n), in_skip_, in_header_, peer_ctr_ ? &*peer_ctr_ : nullptr, true)) {
    co_return Unexpected(Error("vless encryption: record header before the peer's keystream"));
  }
  co_return n;
}

asio::awaitable<Result<size_t>> XorConn::WriteMut(std::span<uint8_t> buf) {
  Walk(buf, out_skip_, out_header_, &ctr_, false);
  auto w = co_await inner_->Write(buf);
  if (!w) co_return Unexpected(w.error());
  co_return buf.size();
}

asio::awaitable<Result<size_t>> XorConn::Write(std::span<const uint8_t> buf) {
  Bytes copy(buf.begin(), buf.end());
  co_return co_await WriteMut(copy);
}

// ---- CommonConn ---------------------------------------------------------------

CommonConn::CommonConn(net::ConnPtr conn, bool use_aes)
    : WrapperConn(std::move(conn)), use_aes_(use_aes) {}

size_t CommonConn::DrainDecrypted(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), in_end_ - in_pos_);
  std::memcpy(buf.data(), raw_input_.data() + in_pos_, n);
  in_pos_ += n;
  return n;
}

asio::awaitable<Result<size_t>> CommonConn::WriteOut(std::span<uint8_t> b) {
  if (xor_) co_return co_await xor_->WriteMut(b);
  co_return co_await inner_->Write(b);
}

asio::awaitable<Result<size_t>> CommonConn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  auto buf = pool::Get(kHeaderSize + kMaxChunk + kTagSize);
  for (size_t off = 0; off < b.size();) {
    size_t n = std::min(kMaxChunk, b.size() - off);
    uint8_t* rec = buf.data();
    size_t l = n + kTagSize;
    rec[0] = 0x17;
    rec[1] = 0x03;
    rec[2] = 0x03;
    rec[3] = uint8_t(l >> 8);
    rec[4] = uint8_t(l);
    bool rotate = aead_->AtMaxNonce();
    aead_->Seal(rec + kHeaderSize, {}, b.subspan(off, n), std::span(rec, kHeaderSize));
    std::span<uint8_t> record(rec, kHeaderSize + l);
    if (rotate) aead_ = AEAD::New(record, united_key_, use_aes_);
    off += n;
    Result<size_t> w;
    if (!pre_write_.empty()) {
      Bytes first = std::move(pre_write_);
      pre_write_.clear();
      first.insert(first.end(), record.begin(), record.end());
      w = co_await WriteOut(first);
    } else {
      w = co_await WriteOut(record);
    }
    if (!w) co_return Unexpected(w.error());
  }
  co_return b.size();
}

asio::awaitable<Result<size_t>> CommonConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  if (!peer_aead_) {
    std::array<uint8_t, 16> random;
    if (auto r = co_await net::io::ReadFull(*inner_, random); !r) co_return Unexpected(r.error());
    peer_aead_ = AEAD::New(random, united_key_, use_aes_);
    if (xor_) xor_->SetPeerCTR(CTR::New(united_key_, random));
  }
  if (peer_padding_) {
    auto& p = *peer_padding_;
    if (auto r = co_await net::io::ReadFull(*inner_, p); !r) co_return Unexpected(r.error());
    if (auto o = peer_aead_->Open(p.data(), {}, p); !o) co_return Unexpected(o.error());
    peer_padding_.reset();
  }
  if (in_pos_ < in_end_) {
    size_t n = std::min(b.size(), in_end_ - in_pos_);
    std::memcpy(b.data(), raw_input_.data() + in_pos_, n);
    in_pos_ += n;
    co_return n;
  }
  std::array<uint8_t, kHeaderSize> hdr;
  if (auto r = co_await net::io::ReadFull(*inner_, hdr); !r) co_return Unexpected(r.error());
  auto [l, err] = DecodeHeader(hdr);
  if (err) {
    if (client_ && err->Is(ErrInvalidHeader)) {
      client_->ExpireTicket(united_key_);
      client_.reset();
      co_return Unexpected(ErrNewHandshakeNeeded);
    }
    co_return Unexpected(*err);
  }
  client_.reset();
  if (raw_input_.size() < l) raw_input_.resize(l);
  std::span<uint8_t> rec(raw_input_.data(), l);
  if (auto r = co_await net::io::ReadFull(*inner_, rec); !r) co_return Unexpected(r.error());
  size_t n = l - kTagSize;
  bool fits = b.size() >= n;
  std::optional<AEAD> next;
  if (peer_aead_->AtMaxNonce()) {
    Bytes ctx(hdr.begin(), hdr.end());
    ctx.insert(ctx.end(), rec.begin(), rec.end());
    next = AEAD::New(ctx, united_key_, use_aes_);
  }
  auto o = peer_aead_->Open(fits ? b.data() : rec.data(), {}, rec, hdr);
  if (next) peer_aead_ = std::move(next);
  if (!o) co_return Unexpected(o.error());
  if (fits) co_return n;
  std::memcpy(b.data(), rec.data(), b.size());
  in_pos_ = b.size();
  in_end_ = n;
  co_return b.size();
}

// ---- Padding ------------------------------------------------------------------

int64_t RandBetween(int64_t a, int64_t b) {
  if (a == b) return a;
  int64_t lo = std::min(a, b), hi = std::max(a, b);
  uint64_t width = uint64_t(hi) - uint64_t(lo);
  return int64_t(uint64_t(lo) + std::uniform_int_distribution<uint64_t>(0, width - 1)(Rng()));
}

namespace {

Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || p != digits.data() + digits.size() ||
      ec == std::errc::invalid_argument) {
    return Unexpected(Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", s));
  }
  if (ec == std::errc::result_out_of_range) {
    return Unexpected(Errorf("strconv.Atoi: parsing \"{}\": value out of range", s));
  }
  return s[0] == '-' ? -v : v;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

Result<void> ParsePadding(std::string_view s, std::vector<PaddingRule>& lens,
                          std::vector<PaddingRule>& gaps) {
  if (s.empty()) return {};
  constexpr int64_t kMaxTotal = 65553;
  int64_t total = 0;
  auto parts = Split(s, '.');
  for (size_t i = 0; i < parts.size(); ++i) {
    auto fields = Split(parts[i], '-');
    if (fields.size() < 3 || fields[0].empty() || fields[1].empty() || fields[2].empty()) {
      return Unexpected(Error("invalid padding lenth/gap parameter: " + std::string(parts[i])));
    }
    PaddingRule r{};
    int64_t* out[3] = {&r.probability, &r.min, &r.max};
    for (int f = 0; f < 3; ++f) {
      auto v = Atoi(fields[size_t(f)]);
      if (!v) return Unexpected(v.error());
      *out[f] = *v;
    }
    if (i == 0 && (r.probability < 100 || r.min < 35 || r.max < 35)) {
      return Unexpected(Error("first padding length must not be smaller than 35"));
    }
    if (i % 2 == 0) {
      lens.push_back(r);
      int64_t m = std::max(r.min, r.max);
      if (m > kMaxTotal || (total += m) > kMaxTotal) {
        return Unexpected(Error("total padding length must not be larger than 65553"));
      }
    } else {
      gaps.push_back(r);
    }
  }
  return {};
}

DrawnPadding CreatPadding(const std::vector<PaddingRule>& lens_in,
                          const std::vector<PaddingRule>& gaps_in) {
  static const std::vector<PaddingRule> kLens = {{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<PaddingRule> kGaps = {{75, 0, 111}};
  const auto& lens = lens_in.empty() ? kLens : lens_in;
  const auto& gaps = lens_in.empty() ? kGaps : gaps_in;
  DrawnPadding d;
  auto draw = [](const PaddingRule& r) -> int64_t {
    int64_t roll = int64_t(std::uniform_int_distribution<int>(0, 99)(Rng()));
    return r.probability >= roll ? RandBetween(r.min, r.max) : 0;
  };
  for (const auto& r : lens) {
    int64_t l = draw(r);
    d.lens.push_back(l);
    d.total += l;
  }
  for (const auto& r : gaps) d.gaps.emplace_back(draw(r));
  return d;
}

}  // namespace quarl::vless::encryption
