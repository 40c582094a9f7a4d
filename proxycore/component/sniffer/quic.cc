#include "proxycore/component/sniffer/quic.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarl::sniffer {

namespace asio = boost::asio;

namespace {

constexpr uint32_t kVersion1 = 0x00000001;
constexpr uint32_t kVersionDraft29 = 0xff00001d;

constexpr std::array<uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                             0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                             0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2,
                                                  0x4c, 0x9e, 0x97, 0x86, 0xf1, 0x9c, 0x61,
                                                  0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

// A forward-only reader over outside bytes; every read is bounds-checked.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  size_t Pos() const { return pos_; }
  size_t Left() const { return d_.size() - pos_; }
  bool Byte(uint8_t& out) {
    if (Left() < 1) return false;
    out = d_[pos_++];
    return true;
  }
  bool Skip(uint64_t n) {
    if (n > Left()) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  bool Bytes(uint64_t n, std::span<const uint8_t>& out) {
    if (n > Left()) return false;
    out = d_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  bool U32(uint32_t& out) {
    if (Left() < 4) return false;
    out = uint32_t{d_[pos_]} << 24 | uint32_t{d_[pos_ + 1]} << 16 | uint32_t{d_[pos_ + 2]} << 8 |
          d_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  // The QUIC variable-length integer.
  bool Varint(uint64_t& out) {
    if (Left() < 1) return false;
    size_t len = size_t{1} << (d_[pos_] >> 6);
    if (Left() < len) return false;
    uint64_t v = d_[pos_] & 0x3f;
    for (size_t i = 1; i < len; ++i) v = v << 8 | d_[pos_ + i];
    pos_ += len;
    out = v;
    return true;
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

bool HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data,
                std::array<uint8_t, 32>& out) {
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
              out.data(), &len) != nullptr &&
         len == out.size();
}

// HKDF-Expand-Label of TLS 1.3 with an empty context, for outputs of at most
// one hash length.
template <size_t N>
bool ExpandLabel(const std::array<uint8_t, 32>& secret, std::string_view label,
                 std::array<uint8_t, N>& out) {
  static_assert(N <= 32);
  std::vector<uint8_t> info;
  std::string full = "tls13 " + std::string(label);
  info.push_back(0);
  info.push_back(static_cast<uint8_t>(N));
  info.push_back(static_cast<uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);  // context
  info.push_back(1);  // first (and only) block counter
  std::array<uint8_t, 32> block;
  if (!HmacSha256(secret, info, block)) return false;
  std::memcpy(out.data(), block.data(), N);
  return true;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

bool HeaderMask(const std::array<uint8_t, 16>& hp, std::span<const uint8_t> sample,
                std::array<uint8_t, 16>& mask) {
  CipherCtx c;
  int n = 0;
  return c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(c.ctx, 0) == 1 &&
         EVP_EncryptUpdate(c.ctx, mask.data(), &n, sample.data(), 16) == 1 && n == 16;
}

const Error ErrQuicDecrypt = Error::Sentinel("cipher: message authentication failed");

// AES-128-GCM open of `ct` (tag last) into `out` (at least ct.size() - 16).
Result<size_t> Open(const QuicInitialKeys& keys, const std::array<uint8_t, 12>& nonce,
                    std::span<const uint8_t> aad, std::span<const uint8_t> ct, uint8_t* out) {
  if (ct.size() < 16) return Unexpected(ErrQuicDecrypt);
  size_t body = ct.size() - 16;
  CipherCtx c;
  int n = 0, fin = 0;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, keys.key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, out, &n, ct.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<uint8_t*>(ct.data() + body)) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out + n, &fin) != 1) {
    return Unexpected(ErrQuicDecrypt);
  }
  return static_cast<size_t>(n + fin);
}

}  // namespace

std::optional<QuicInitialKeys> DeriveQuicInitialKeys(uint32_t version,
                                                     std::span<const uint8_t> dcid) {
  std::span<const uint8_t> salt;
  if (version == kVersion1) {
    salt = kSaltV1;
  } else if (version == kVersionDraft29) {
    salt = kSaltDraft29;
  } else {
    return std::nullopt;
  }
  std::array<uint8_t, 32> initial, client;
  QuicInitialKeys k;
  if (!HmacSha256(salt, dcid, initial) || !ExpandLabel(initial, "client in", client) ||
      !ExpandLabel(client, "quic key", k.key) || !ExpandLabel(client, "quic iv", k.iv) ||
      !ExpandLabel(client, "quic hp", k.hp)) {
    return std::nullopt;
  }
  return k;
}

Result<std::string> QuicSniffer::SniffData(std::span<const uint8_t>) const {
  return Unexpected(ErrUnsupportedSniffer);
}

constant::PacketSenderPtr QuicSniffer::WrapperSender(constant::PacketSenderPtr sender,
                                                     constant::sniffer::ReplaceDomain replace) {
  return std::make_shared<QuicPacketSender>(std::move(sender), std::move(replace));
}

// Wakes a DoSniff in progress. The channel is thread-safe, so Close may run
// on any thread while DoSniff waits on its own.
struct QuicPacketSender::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : ch(ex, 0) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

QuicPacketSender::QuicPacketSender(constant::PacketSenderPtr inner,
                                   constant::sniffer::ReplaceDomain replace,
                                   std::chrono::milliseconds wait)
    : inner_(std::move(inner)), replace_(std::move(replace)), wait_(wait) {}

QuicPacketSender::~QuicPacketSender() = default;

void QuicPacketSender::Send(constant::PacketAdapterPtr packet) {
  bool closed;
  {
    std::shared_lock lock(mu_);
    closed = closed_;
  }
  if (!closed && !ReadQuicData(packet->Data())) CloseSniffing();
  inner_->Send(std::move(packet));
}

Result<void> QuicPacketSender::ReadQuicData(std::span<const uint8_t> packet) {
  Reader r(packet);
  uint8_t first = 0;
  if (!r.Byte(first)) return Unexpected(ErrNotQuic);
  if ((first & 0x80) == 0 || (first & 0x40) == 0) return Unexpected(ErrNotQuicInitial);
  uint32_t version = 0;
  if (!r.U32(version)) return Unexpected(ErrNotQuic);
  if (version != kVersion1 && version != kVersionDraft29) return Unexpected(ErrNotQuic);
  uint8_t dcid_len = 0;
  std::span<const uint8_t> dcid;
  if (!r.Byte(dcid_len) || dcid_len == 0 || !r.Bytes(dcid_len, dcid)) {
    return Unexpected(ErrNotQuic);
  }
  // 0-RTT, Handshake and Retry packets carry nothing to sniff.
  if ((first & 0x30) != 0) return {};
  uint8_t scid_len = 0;
  if (!r.Byte(scid_len) || !r.Skip(scid_len)) return Unexpected(ErrNotQuic);
  uint64_t token_len = 0;
  if (!r.Varint(token_len) || token_len > packet.size() || !r.Skip(token_len)) {
    return Unexpected(ErrNotQuic);
  }
  uint64_t length = 0;
  if (!r.Varint(length)) return Unexpected(ErrNotQuic);
  const size_t p = r.Pos();

  auto keys = DeriveQuicInitialKeys(version, dcid);
  if (!keys) return Unexpected(ErrNotQuic);
  if (packet.size() < p + 20) return Unexpected(ErrNotQuic);
  std::array<uint8_t, 16> mask;
  if (!HeaderMask(keys->hp, packet.subspan(p + 4, 16), mask)) return Unexpected(ErrNotQuic);
  const uint8_t unprotected = first ^ (mask[0] & 0x0f);
  const size_t k = (unprotected & 0x03) + 1;
  if (length > packet.size() - p || length < k) return Unexpected(ErrNotQuic);

  pool::Buffer header = pool::Get(p + k);
  std::memcpy(header.data(), packet.data(), p + k);
  header[0] = unprotected;
  for (size_t i = 0; i < k; ++i) header[p + i] ^= mask[i + 1];
  // The packet number is not expanded: only its sent bytes enter the nonce.
  std::array<uint8_t, 12> nonce = keys->iv;
  for (size_t i = 0; i < k; ++i) nonce[12 - k + i] ^= header[p + i];

  std::span<const uint8_t> ct = packet.subspan(p + k, static_cast<size_t>(length) - k);
  pool::Buffer plain = pool::Get(std::max<size_t>(ct.size(), 1));
  auto n = Open(*keys, nonce, header.span(), ct, plain.data());
  if (!n) return Unexpected(n.error());

  Reader f(std::span<const uint8_t>(plain.data(), *n));
  while (f.Left() > 0) {
    if (Closed()) return {};
    uint8_t type = 0;
    // PADDING is a run of zero bytes.
    while (f.Byte(type) && type == 0) {
    }
    if (type == 0 || type == 1) continue;
    switch (type) {
      case 2:
      case 3: {
        uint64_t v = 0, count = 0;
        if (!f.Varint(v) || !f.Varint(v) || !f.Varint(count) || !f.Varint(v)) {
          return Unexpected(ErrUnexpectedEOF);
        }
        for (uint64_t i = 0; i < count; ++i) {
          if (!f.Varint(v) || !f.Varint(v)) return Unexpected(ErrUnexpectedEOF);
        }
        if (type == 3 && (!f.Varint(v) || !f.Varint(v) || !f.Varint(v))) {
          return Unexpected(ErrUnexpectedEOF);
        }
        break;
      }
      case 6: {
        uint64_t offset = 0, len = 0;
        std::span<const uint8_t> data;
        if (!f.Varint(offset) || !f.Varint(len) || !f.Bytes(len, data)) {
          return Unexpected(ErrUnexpectedEOF);
        }
        if (auto a = AddCrypto(offset, data); !a) return a;
        break;
      }
      case 0x1c: {
        uint64_t v = 0, reason = 0;
        if (!f.Varint(v) || !f.Varint(v) || !f.Varint(reason) || !f.Skip(reason)) {
          return Unexpected(ErrUnexpectedEOF);
        }
        break;
      }
      default:
        return Unexpected(ErrNotQuicInitial);
    }
  }
  return TryAssemble();
}

Result<void> QuicPacketSender::AddCrypto(uint64_t offset, std::span<const uint8_t> data) {
  // Offsets are at most 2^62 and lengths bounded by the packet: no overflow.
  const uint64_t end = offset + data.size();
  if (end > kQuicCryptoBufferSize) return Unexpected(ErrShortBuffer);
  std::unique_lock lock(mu_);
  if (closed_) return {};
  // An empty frame adds nothing and must not stretch the buffer.
  if (data.empty()) return {};
  if (buffer_.capacity() == 0) buffer_ = pool::Get(kQuicCryptoBufferSize);
  if (used_ < end) used_ = static_cast<size_t>(end);
  std::memcpy(buffer_.data() + offset, data.data(), data.size());
  ranges_.emplace_back(offset, end);
  std::sort(ranges_.begin(), ranges_.end());
  size_t last = 0;
  for (size_t i = 1; i < ranges_.size(); ++i) {
    if (ranges_[i].first <= ranges_[last].second) {
      ranges_[last].second = std::max(ranges_[last].second, ranges_[i].second);
    } else {
      ranges_[++last] = ranges_[i];
    }
  }
  ranges_.resize(last + 1);
  return {};
}

Result<void> QuicPacketSender::TryAssemble() {
  std::string host;
  {
    std::shared_lock lock(mu_);
    if (closed_ || ranges_.size() != 1 || ranges_[0].first != 0 || ranges_[0].second != used_) {
      return {};
    }
    if (used_ <= 4 || used_ != 4 + (size_t{buffer_[2]} << 8 | buffer_[3])) return {};
    auto name = ReadClientHello(std::span<const uint8_t>(buffer_.data(), used_));
    if (!name) return Unexpected(name.error());
    host = std::move(*name);
  }
  {
    std::unique_lock lock(mu_);
    result_ = std::move(host);
  }
  CloseSniffing();
  return {};
}

void QuicPacketSender::CloseSniffing() {
  std::shared_ptr<Waiter> waiter;
  pool::Buffer buffer;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    waiter = std::move(waiter_);
    buffer = std::move(buffer_);
    used_ = 0;
    ranges_.clear();
  }
  if (waiter) waiter->ch.close();
}

void QuicPacketSender::Close() {
  inner_->Close();
  CloseSniffing();
}

bool QuicPacketSender::Closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

std::optional<std::string> QuicPacketSender::SniffedHost() const {
  std::shared_lock lock(mu_);
  return result_;
}

asio::awaitable<Result<void>> QuicPacketSender::DoSniff(constant::MetadataPtr metadata) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::unique_lock lock(mu_);
    if (!closed_) {
      waiter_ = std::make_shared<Waiter>(ex);
      waiter = waiter_;
    }
  }
  bool timed_out = false;
  if (waiter) {
    asio::steady_timer timer(ex, wait_);
    auto which = co_await (waiter->ch.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    timed_out = which.index() == 1;
  }
  // A name found in the same instant as the time-out is still used.
  if (timed_out) CloseSniffing();
  if (auto host = SniffedHost(); host && replace_) replace_(metadata, *host);
  co_return co_await inner_->DoSniff(std::move(metadata));
}

}  // namespace quarl::sniffer
