#include "proxycore/listener/tls13/tls13.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "proxycore/component/tls/crypto.h"
#include "proxycore/component/tls/handshake.h"

namespace quarl::listener::tls13 {

namespace asio = boost::asio;
namespace tc = quarl::tls::crypto;
namespace hs = quarl::tls::hs;
using quic::crypto::Level;

namespace {
constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;
}  // namespace

// One direction's record protection under a TLS 1.3 traffic secret.
struct ServerConn::RecordKey {
  const EVP_MD* md = nullptr;
  tc::Aead kind{};
  Bytes secret, iv;
  std::unique_ptr<tc::AeadCipher> aead;
  uint64_t seq = 0;

  RecordKey(quic::crypto::CipherSuite s, std::span<const uint8_t> sec)
      : md(quic::crypto::SuiteHash(s)), secret(sec.begin(), sec.end()) {
    switch (static_cast<uint16_t>(s)) {
      case 0x1302: kind = tc::Aead::kAES256GCM; break;
      case 0x1303: kind = tc::Aead::kChaCha20Poly1305; break;
      default: kind = tc::Aead::kAES128GCM; break;
    }
    Install();
  }
  ~RecordKey() {
    tc::Wipe(secret);
    tc::Wipe(iv);
  }
  void Install() {
    Bytes key = tc::ExpandLabel(md, secret, "key", {}, tc::AeadKeyLen(kind));
    tc::Wipe(iv);
    iv = tc::ExpandLabel(md, secret, "iv", {}, 12);
    aead = std::make_unique<tc::AeadCipher>(kind, key);
    tc::Wipe(key);
    seq = 0;
  }
  void Update() {
    Bytes next = tc::ExpandLabel(md, secret, "traffic upd", {},
                                 static_cast<size_t>(EVP_MD_get_size(md)));
    tc::Wipe(secret);
    secret = std::move(next);
    Install();
  }
  std::array<uint8_t, 12> Nonce() const {
    std::array<uint8_t, 12> n{};
    std::memcpy(n.data(), iv.data(), 12);
    for (int i = 0; i < 8; ++i) n[static_cast<size_t>(4 + i)] ^= static_cast<uint8_t>(seq >> (56 - 8 * i));
    return n;
  }
};

std::optional<std::vector<size_t>> SpreadOver(size_t total, std::span<const size_t> records) {
  constexpr size_t kOverhead = 1 + 16;
  std::vector<size_t> out;
  size_t left = total;
  for (size_t i = 0; i < records.size(); ++i) {
    size_t len = records[i];
    if (len <= kOverhead || len - kOverhead > kMaxPlaintext) return std::nullopt;
    // Room for at least one byte in each record still to come.
    size_t later = records.size() - i - 1;
    if (left < later + 1) return std::nullopt;
    size_t take = std::min(len - kOverhead, left - later);
    out.push_back(take);
    left -= take;
  }
  if (left != 0) return std::nullopt;
  return out;
}

ServerConn::ServerConn(net::ConnPtr inner, quic::tls::ServerConfig cfg, std::optional<FlightShape> shape)
    : WrapperConn(std::move(inner)), shape_(std::move(shape)) {
  cfg.Stream = true;
  cfg.Tickets = nullptr;
  cfg.EarlyData = false;
  quic::tls::Callbacks cb;
  cb.send = [this](Level level, quic::crypto::View bytes) {
    if (level != pending_level_) FlushPending();
    pending_level_ = level;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  };
  cb.keys = [this](Level level, quic::tls::Direction dir, quic::crypto::CipherSuite suite,
                   quic::crypto::View secret) {
    FlushPending();
    auto key = std::make_unique<RecordKey>(suite, secret);
    if (dir == quic::tls::Direction::kRead) {
      rd_ = std::move(key);
      rd_level_ = level;
    } else if (level == Level::kHandshake) {
      wr_hs_ = std::move(key);
    } else {
      wr_app_ = std::move(key);
    }
  };
  hs_ = quic::tls::Handshake::Server(std::move(cfg), {}, std::move(cb));
}

ServerConn::~ServerConn() = default;

void ServerConn::Seal(Level level, uint8_t type, std::span<const uint8_t> data) {
  RecordKey* k = level == Level::kInitial ? nullptr : level == Level::kHandshake ? wr_hs_.get() : wr_app_.get();
  do {
    auto chunk = data.first(std::min(data.size(), kMaxPlaintext));
    data = data.subspan(chunk.size());
    if (!k) {
      const uint8_t hdr[5] = {type, 0x03, 0x03, static_cast<uint8_t>(chunk.size() >> 8),
                              static_cast<uint8_t>(chunk.size())};
      out_.insert(out_.end(), hdr, hdr + 5);
      out_.insert(out_.end(), chunk.begin(), chunk.end());
      continue;
    }
    if (!SealOne(*k, type, chunk, 0)) return;
  } while (!data.empty());
}

bool ServerConn::SealOne(RecordKey& k, uint8_t type, std::span<const uint8_t> data, size_t pad) {
  size_t len = data.size() + 1 + pad + 16;
  const uint8_t hdr[5] = {hs::kApplicationData, 0x03, 0x03, static_cast<uint8_t>(len >> 8),
                          static_cast<uint8_t>(len)};
  // The content type (and any zero padding) follow the data inside the
  // record.
  Bytes padded;
  std::span<const uint8_t> trailer(&type, 1);
  if (pad > 0) {
    padded.assign(1 + pad, 0);
    padded[0] = type;
    trailer = padded;
  }
  size_t at = out_.size();
  out_.resize(at + 5 + len);
  std::memcpy(out_.data() + at, hdr, 5);
  if (!k.aead->SealTo(k.Nonce(), hdr, data, trailer, out_.data() + at + 5)) {
    out_.resize(at);
    write_err_ = Error("tls: encryption failed");
    return false;
  }
  ++k.seq;
  return true;
}

bool ServerConn::SealShaped(std::span<const uint8_t> data) {
  auto plan = SpreadOver(data.size(), shape_->Records);
  if (!plan) return false;
  for (size_t i = 0; i < plan->size(); ++i) {
    size_t n = (*plan)[i];
    SealOne(*wr_hs_, hs::kHandshake, data.first(n), shape_->Records[i] - 17 - n);
    data = data.subspan(n);
  }
  return true;
}

void ServerConn::FlushPending() {
  if (pending_.empty()) return;
  if (pending_level_ == Level::kHandshake && wr_hs_ && shape_ && !shape_->Records.empty()) {
    bool fit = SealShaped(pending_);
    if (!fit && shape_->Log) {
      size_t room = 0;
      for (size_t r : shape_->Records) room += r > 17 ? r - 17 : 0;
      shape_->Log(fmt::format("{} bytes of handshake messages do not fit in {} records of {} bytes",
                              pending_.size(), shape_->Records.size(), room));
    }
    shape_->Records.clear();
    if (!fit) Seal(pending_level_, hs::kHandshake, pending_);
  } else {
    Seal(pending_level_, hs::kHandshake, pending_);
  }
  pending_.clear();
  // The compatibility change_cipher_spec follows the first flight (a
  // ServerHello or a HelloRetryRequest) when the client sent a session id,
  // or as the shape says.
  if (!sent_first_flight_) {
    sent_first_flight_ = true;
    if ((shape_ ? shape_->ChangeCipherSpec : middlebox_ccs_) && !ccs_sent_) {
      ccs_sent_ = true;
      const uint8_t ccs[6] = {hs::kChangeCipherSpec, 0x03, 0x03, 0x00, 0x01, 0x01};
      out_.insert(out_.end(), ccs, ccs + 6);
    }
  }
}

asio::awaitable<Result<void>> ServerConn::WriteOut() {
  Bytes out;
  {
    std::lock_guard l(wmu_);
    FlushPending();
    out.swap(out_);
  }
  if (out.empty()) co_return Result<void>{};
  auto w = co_await inner_->Write(out);
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

asio::awaitable<Result<ServerConn::Record>> ServerConn::ReadRecord() {
  for (;;) {
    size_t held = in_.size() - in_off_;
    if (held >= 5) {
      size_t len = static_cast<size_t>(in_[in_off_ + 3]) << 8 | in_[in_off_ + 4];
      if (len > kMaxCiphertext) co_return Unexpected(Error("tls: oversized record received"));
      if (held >= 5 + len) break;
    }
    if (in_off_ > 0) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_off_));
      in_off_ = 0;
    }
    size_t at = in_.size();
    in_.resize(at + 5 + kMaxCiphertext);
    auto n = co_await inner_->Read(std::span(in_).subspan(at));
    in_.resize(at + (n ? *n : 0));
    if (!n) {
      if (n.error().Is(ErrEOF) && !in_.empty()) co_return Unexpected(ErrUnexpectedEOF);
      co_return Unexpected(n.error());
    }
  }
  const uint8_t* rec = in_.data() + in_off_;
  uint8_t hdr[5];
  std::memcpy(hdr, rec, 5);
  size_t len = static_cast<size_t>(hdr[3]) << 8 | hdr[4];
  std::span<const uint8_t> body(rec + 5, len);
  Record out;
  out.type = hdr[0];
  if (hdr[1] != 0x03) co_return Unexpected(Error("tls: received record with unsupported version"));
  if (!rd_ || hdr[0] != hs::kApplicationData) {
    if (len > kMaxPlaintext) co_return Unexpected(Error("tls: oversized record received"));
    out.data.assign(body.begin(), body.end());
  } else {
    if (len < 17) co_return Unexpected(Error("tls: bad record MAC"));
    out.data.resize(len - 16);
    if (!rd_->aead->OpenTo(rd_->Nonce(), hdr, body, out.data.data())) {
      co_return Unexpected(Error("tls: bad record MAC"));
    }
    ++rd_->seq;
    size_t plen = out.data.size();
    while (plen > 0 && out.data[plen - 1] == 0) --plen;
    if (plen == 0) co_return Unexpected(Error("tls: record without content type"));
    out.type = out.data[plen - 1];
    out.data.resize(plen - 1);
    if (out.data.size() > kMaxPlaintext) co_return Unexpected(Error("tls: oversized record received"));
  }
  in_off_ += 5 + len;
  co_return out;
}

asio::awaitable<Result<void>> ServerConn::Handshake(std::span<const uint8_t> already_read) {
  in_.assign(already_read.begin(), already_read.end());
  auto fail = [&](uint8_t alert, Error e) -> asio::awaitable<Result<void>> {
    {
      std::lock_guard l(wmu_);
      pending_.clear();
      const uint8_t body[2] = {2, alert};
      // Before the client's handshake keys the alert goes in the clear.
      Seal(wr_hs_ && rd_ ? (wr_app_ && rd_level_ == Level::kOneRtt ? Level::kOneRtt : Level::kHandshake)
                         : Level::kInitial,
           hs::kAlert, body);
    }
    (void)co_await WriteOut();
    co_return Unexpected(std::move(e));
  };
  while (!hs_->Complete()) {
    auto rec = co_await ReadRecord();
    if (!rec) {
      if (rec.error().Is(ErrEOF) || rec.error().Is(ErrUnexpectedEOF) ||
          rec.error().Message().find("MAC") == std::string::npos) {
        if (rec.error().Message().starts_with("tls:")) {
          co_return co_await fail(rec.error().Message().find("oversized") != std::string::npos
                                      ? hs::kRecordOverflow
                                      : hs::kDecodeError,
                                  rec.error());
        }
        co_return Unexpected(rec.error());
      }
      co_return co_await fail(hs::kBadRecordMAC, rec.error());
    }
    switch (rec->type) {
      case hs::kChangeCipherSpec:
        if (ccs_seen_ || rec->data.size() != 1 || rec->data[0] != 1 || !sent_first_flight_) {
          co_return co_await fail(hs::kUnexpectedMessage, Error("tls: unexpected change cipher spec"));
        }
        ccs_seen_ = true;
        continue;
      case hs::kAlert:
        if (rec->data.size() != 2) co_return co_await fail(hs::kDecodeError, Error("tls: malformed alert"));
        co_return Unexpected(rec->data[1] == hs::kCloseNotify ? ErrUnexpectedEOF
                                                              : hs::RemoteAlert(rec->data[1]));
      case hs::kHandshake: {
        if (rec->data.empty()) {
          co_return co_await fail(hs::kUnexpectedMessage, Error("tls: empty handshake record"));
        }
        // The client's session id (at byte 38 of its hello) asks for the
        // compatibility change_cipher_spec.
        if (!sent_first_flight_ && rd_level_ == Level::kInitial && rec->data.size() > 38 &&
            rec->data[0] == hs::kClientHello) {
          middlebox_ccs_ = rec->data[38] != 0;
        }
        quic::tls::Status s;
        {
          std::lock_guard l(wmu_);
          s = hs_->Provide(rd_level_, rec->data);
        }
        if (!s) {
          uint64_t code = s.error().code;
          uint8_t alert = code >= quic::tls::kCryptoErrorBase && code < quic::tls::kCryptoErrorBase + 256
                              ? static_cast<uint8_t>(code - quic::tls::kCryptoErrorBase)
                              : hs::kInternalError;
          co_return co_await fail(alert, Error(s.error().reason));
        }
        if (auto w = co_await WriteOut(); !w) co_return w;
        continue;
      }
      default:
        co_return co_await fail(hs::kUnexpectedMessage,
                                Errorf("tls: unexpected record type {} during the handshake", rec->type));
    }
  }
  co_return Result<void>{};
}

Result<void> ServerConn::TakePostHandshake(const Bytes& data) {
  post_hs_.insert(post_hs_.end(), data.begin(), data.end());
  while (post_hs_.size() >= 4) {
    size_t len = static_cast<size_t>(post_hs_[1]) << 16 | static_cast<size_t>(post_hs_[2]) << 8 |
                 post_hs_[3];
    if (len > 1 << 16) return Unexpected(Error("tls: oversized handshake message"));
    if (post_hs_.size() < 4 + len) break;
    uint8_t type = post_hs_[0];
    if (type != hs::kKeyUpdate || len != 1 || post_hs_[4] > 1) {
      return Unexpected(Errorf("tls: unexpected post-handshake message {}", type));
    }
    if (post_hs_.size() != 5) {
      return Unexpected(Error("tls: handshake data not aligned with the key change"));
    }
    rd_->Update();
    if (post_hs_[4] == 1) update_due_ = true;
    post_hs_.clear();
  }
  return {};
}

asio::awaitable<Result<size_t>> ServerConn::Read(std::span<uint8_t> buf) {
  if (!hs_->Complete()) co_return Unexpected(Error("tls: handshake not done"));
  if (buf.empty()) co_return size_t{0};
  while (app_off_ >= app_.size()) {
    if (read_err_) co_return Unexpected(*read_err_);
    auto rec = co_await ReadRecord();
    if (!rec) {
      // A passed read deadline ends this read only: the records read so far
      // are kept and a later read goes on (the routing engine's early peek
      // cuts its read short so).
      if (rec.error().IsTimeout()) co_return Unexpected(rec.error());
      read_err_ = rec.error();
      continue;
    }
    switch (rec->type) {
      case hs::kApplicationData:
        app_ = std::move(rec->data);
        app_off_ = 0;
        break;
      case hs::kAlert:
        if (rec->data.size() != 2) {
          read_err_ = Error("tls: malformed alert");
        } else {
          read_err_ = rec->data[1] == hs::kCloseNotify ? ErrEOF : hs::RemoteAlert(rec->data[1]);
        }
        break;
      case hs::kHandshake:
        if (auto r = TakePostHandshake(rec->data); !r) read_err_ = r.error();
        if (update_due_) {
          // Our answer to the client's request goes out with the next write,
          // or now when no write is coming.
          update_due_ = false;
          {
            std::lock_guard l(wmu_);
            const uint8_t ku[5] = {hs::kKeyUpdate, 0, 0, 1, 0};
            Seal(Level::kOneRtt, hs::kHandshake, ku);
            wr_app_->Update();
          }
          if (auto w = co_await WriteOut(); !w) read_err_ = w.error();
        }
        break;
      default:
        read_err_ = Errorf("tls: unexpected record type {}", rec->type);
        break;
    }
  }
  size_t n = std::min(buf.size(), app_.size() - app_off_);
  std::memcpy(buf.data(), app_.data() + app_off_, n);
  app_off_ += n;
  co_return n;
}

asio::awaitable<Result<size_t>> ServerConn::Write(std::span<const uint8_t> buf) {
  if (!hs_->Complete()) co_return Unexpected(Error("tls: handshake not done"));
  if (write_err_) co_return Unexpected(*write_err_);
  size_t done = 0;
  while (done < buf.size()) {
    auto chunk = buf.subspan(done, std::min(buf.size() - done, 4 * kMaxPlaintext));
    {
      std::lock_guard l(wmu_);
      Seal(Level::kOneRtt, hs::kApplicationData, chunk);
    }
    if (auto w = co_await WriteOut(); !w) {
      write_err_ = w.error();
      co_return Unexpected(w.error());
    }
    done += chunk.size();
  }
  co_return done;
}

Result<void> ServerConn::CloseWrite() {
  if (closed_write_ || !hs_->Complete()) return inner_->CloseWrite();
  closed_write_ = true;
  Bytes out;
  {
    std::lock_guard l(wmu_);
    const uint8_t body[2] = {1, hs::kCloseNotify};
    Seal(Level::kOneRtt, hs::kAlert, body);
    out.swap(out_);
  }
  // The alert goes out ahead of the half-close.
  auto inner = inner_;
  asio::co_spawn(inner->GetExecutor(),
                 [inner, out = std::move(out)]() -> asio::awaitable<void> {
                   (void)co_await inner->Write(out);
                   (void)inner->CloseWrite();
                 },
                 asio::detached);
  return {};
}

asio::awaitable<Result<std::shared_ptr<ServerConn>>> Server(net::ConnPtr inner,
                                                            quic::tls::ServerConfig cfg,
                                                            std::span<const uint8_t> already_read,
                                                            std::optional<FlightShape> shape) {
  auto c = std::make_shared<ServerConn>(std::move(inner), std::move(cfg), std::move(shape));
  if (auto r = co_await c->Handshake(already_read); !r) co_return Unexpected(r.error());
  co_return c;
}

}  // namespace quarl::listener::tls13
