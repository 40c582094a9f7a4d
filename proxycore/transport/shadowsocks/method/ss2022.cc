#include "proxycore/transport/shadowsocks/method/ss2022.h"

#include <cstring>
#include <random>

#include <sodium.h>

#include "proxycore/common/crypto/blake3.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"

namespace quarl::shadowsocks {
namespace ss2022 {

std::optional<Spec> Lookup(std::string_view m) {
  if (m == "2022-blake3-aes-128-gcm") return Spec{16, true, false, 20};
  if (m == "2022-blake3-aes-256-gcm") return Spec{32, true, false, 20};
  if (m == "2022-blake3-aes-128-ccm") return Spec{16, true, true, 20};
  if (m == "2022-blake3-aes-256-ccm") return Spec{32, true, true, 20};
  if (m == "2022-blake3-chacha20-poly1305") return Spec{32, false, false, 20};
  if (m == "2022-blake3-chacha8-poly1305") return Spec{32, false, false, 8};
  return std::nullopt;
}

Result<std::vector<std::vector<uint8_t>>> ParseKeys(std::string_view password, const Spec& spec) {
  std::vector<std::vector<uint8_t>> keys;
  size_t start = 0;
  for (;;) {
    size_t end = password.find(':', start);
    std::string_view part =
        password.substr(start, end == std::string_view::npos ? end : end - start);
    std::vector<uint8_t> key(part.size());
    size_t n = 0;
    // The key text itself never goes into the message.
    if (part.empty() || sodium_base642bin(key.data(), key.size(), part.data(), part.size(), nullptr,
                                          &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
      return Unexpected(Errorf("decode psk: not standard base64 of {} bytes", spec.key_size));
    }
    if (n != spec.key_size) {
      return Unexpected(Errorf("bad psk length: need {} bytes, got {}", spec.key_size, n));
    }
    key.resize(n);
    keys.push_back(std::move(key));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (keys.size() > 1 && !spec.aes) {
    return Unexpected(Error("identity headers need an AES method: a key list is not allowed"));
  }
  return keys;
}

namespace {
std::vector<uint8_t> Material(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  std::vector<uint8_t> m(key.begin(), key.end());
  m.insert(m.end(), salt.begin(), salt.end());
  return m;
}
}  // namespace

std::vector<uint8_t> SessionSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  auto m = Material(key, salt);
  auto out = crypto::Blake3DeriveKey("shadowsocks 2022 session subkey", m, key.size());
  sodium_memzero(m.data(), m.size());
  return out;
}

std::vector<uint8_t> IdentitySubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  auto m = Material(key, salt);
  auto out = crypto::Blake3DeriveKey("shadowsocks 2022 identity subkey", m, key.size());
  sodium_memzero(m.data(), m.size());
  return out;
}

std::array<uint8_t, 16> PskHash(std::span<const uint8_t> key) {
  auto h = crypto::Blake3Hash(key, 16);
  std::array<uint8_t, 16> out{};
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

Result<crypto::AEADPtr> StreamAEAD(const Spec& spec, std::span<const uint8_t> key) {
  if (spec.aes) return spec.ccm ? crypto::NewAESCCM(key) : crypto::NewAESGCM(key);
  return spec.rounds == 8 ? crypto::NewChaCha8Poly1305(key) : crypto::NewChaCha20Poly1305(key);
}

Result<crypto::AEADPtr> PacketAEAD(const Spec& spec, std::span<const uint8_t> key) {
  return spec.rounds == 8 ? crypto::NewXChaCha8Poly1305(key) : crypto::NewXChaCha20Poly1305(key);
}

bool ReplayWindow::Check(uint64_t id) const {
  if (!any_ || id > highest_) return true;
  if (highest_ - id >= kSize) return false;
  return !seen_[id % kSize];
}

void ReplayWindow::Update(uint64_t id) {
  if (!any_) {
    any_ = true;
    highest_ = id;
  } else if (id > highest_) {
    if (id - highest_ >= kSize) {
      seen_.reset();
    } else {
      for (uint64_t i = highest_ + 1; i <= id; ++i) seen_[i % kSize] = false;
    }
    highest_ = id;
  }
  seen_[id % kSize] = true;
}

void Sealer::Seal(std::vector<uint8_t>& out, std::span<const uint8_t> in) {
  size_t at = out.size();
  out.resize(at + in.size() + kTag);
  aead->Seal(out.data() + at, nonce, in);
  shadowaead::Increment(nonce);
}

bool Sealer::Open(std::span<uint8_t> in_out) {
  bool ok = aead->Open(in_out.data(), nonce, in_out);
  shadowaead::Increment(nonce);
  return ok;
}

uint64_t Unix(const TimeFunc& now) {
  auto t = now ? now() : std::chrono::system_clock::now();
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

bool TimeOK(uint64_t ts, const TimeFunc& now) {
  int64_t diff = int64_t(Unix(now)) - int64_t(ts);
  return diff <= kMaxTimeDiff && diff >= -kMaxTimeDiff;
}

}  // namespace ss2022

namespace {

using namespace ss2022;

void PutU16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void PutU64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

size_t RandomPadding() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return 1 + rng() % kMaxPadding;
}

struct Keys {
  Spec spec;
  std::vector<std::vector<uint8_t>> keys;  // identity keys, then the user's key last
  const std::vector<uint8_t>& User() const { return keys.back(); }
};
using KeysPtr = std::shared_ptr<const Keys>;

class Conn2022 final : public internal::EarlyRequestConn {
 public:
  Conn2022(net::ConnPtr c, KeysPtr keys, std::vector<uint8_t> dest, TimeFunc now)
      : EarlyRequestConn(std::move(c)),
        keys_(std::move(keys)),
        dest_(std::move(dest)),
        now_(std::move(now)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (auto r = co_await EnsureRequest({}); !r) co_return Unexpected(r.error());
    if (buf.empty()) co_return 0;
    if (failed_) co_return Unexpected(*failed_);
    Result<size_t> n = Unexpected(ErrEOF);
    if (!reader_) {
      if (auto r = co_await ReadHeader(); !r) n = Unexpected(r.error());
    }
    if (reader_) n = co_await reader_->Read(*inner_, buf);
    if (n) co_return n;
    // Past the header the reader keeps what it holds: a clean end, or a
    // passed deadline, leaves the stream as it is.
    if (reader_ && (n.error().Is(ErrEOF) || n.error().Is(ErrDeadlineExceeded))) co_return n;
    // Nothing of a stream that failed its checks reaches the caller.
    failed_ = n.error();
    log::Debugln("[Shadowsocks] closing connection: {}", n.error().Message());
    (void)inner_->Close();
    co_return n;
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto sent = co_await EnsureRequest(b);
    if (!sent) co_return Unexpected(sent.error());
    if (*sent) co_return b.size();
    if (auto r = co_await WriteChunks(b); !r) co_return Unexpected(r.error());
    co_return b.size();
  }

 protected:
  asio::awaitable<Result<void>> SendRequest(std::span<const uint8_t> payload) override {
    const auto& spec = keys_->spec;
    request_salt_.resize(spec.key_size);
    crypto::RandomBytes(request_salt_);
    std::vector<uint8_t> out = request_salt_;
    for (size_t i = 0; i + 1 < keys_->keys.size(); ++i) {
      auto sub = IdentitySubkey(keys_->keys[i], request_salt_);
      auto block = crypto::AESBlock::New(sub);
      sodium_memzero(sub.data(), sub.size());
      if (!block) co_return Unexpected(block.error());
      auto hash = PskHash(keys_->keys[i + 1]);
      uint8_t eih[16];
      block->Encrypt(eih, hash.data());
      out.insert(out.end(), eih, eih + 16);
    }
    auto sub = SessionSubkey(keys_->User(), request_salt_);
    auto aead = StreamAEAD(spec, sub);
    sodium_memzero(sub.data(), sub.size());
    if (!aead) co_return Unexpected(aead.error());
    Sealer header{std::move(*aead), {}};

    // Address, padding length, padding, then as much payload as fits.
    std::vector<uint8_t> var = dest_;
    size_t pad = payload.empty() ? RandomPadding() : 0;
    PutU16(var, uint16_t(pad));
    size_t at = var.size();
    var.resize(at + pad);
    crypto::RandomBytes(std::span(var).subspan(at, pad));
    size_t first = std::min(payload.size(), kMaxChunk - var.size());
    var.insert(var.end(), payload.begin(), payload.begin() + first);

    std::vector<uint8_t> fixed = {kHeaderTypeClient};
    PutU64(fixed, Unix(now_));
    PutU16(fixed, uint16_t(var.size()));
    header.Seal(out, fixed);
    header.Seal(out, var);
    // The chunks go on under the same key and nonce count.
    writer_ = std::make_unique<shadowaead::Writer>(std::move(header.aead), kFraming);
    writer_->Resume(2);
    // Salt, identity headers and both header chunks leave in one write.
    if (auto w = co_await inner_->Write(out); !w) co_return Unexpected(w.error());
    if (first < payload.size()) co_return co_await WriteChunks(payload.subspan(first));
    co_return Result<void>{};
  }

 private:
  // Chunks of up to 65535 bytes; a length 0 is an empty chunk, not a marker.
  static constexpr shadowaead::Framing kFraming{kMaxChunk, false};

  asio::awaitable<Result<void>> WriteChunks(std::span<const uint8_t> b) {
    if (b.empty()) co_return Result<void>{};
    if (auto w = co_await writer_->Write(*inner_, b); !w) co_return Unexpected(w.error());
    co_return Result<void>{};
  }

  // Reads and checks the response header; the chunks after it, starting
  // with the payload the header announces, are the reader's.
  asio::awaitable<Result<void>> ReadHeader() {
    const auto& spec = keys_->spec;
    const size_t salt = spec.key_size;
    const size_t hdr = 1 + 8 + salt + 2;
    std::vector<uint8_t> head(salt + hdr + kTag);
    if (auto r = co_await shadowaead::ReadFull(*inner_, head); !r) co_return Unexpected(r.error());
    auto sub = SessionSubkey(keys_->User(), std::span(head).first(salt));
    auto aead = StreamAEAD(spec, sub);
    sodium_memzero(sub.data(), sub.size());
    if (!aead) co_return Unexpected(aead.error());
    Sealer opener{std::move(*aead), {}};
    auto body = std::span(head).subspan(salt);
    if (!opener.Open(body)) co_return Unexpected(crypto::ErrOpenFailed);
    if (body[0] != kHeaderTypeServer) co_return Unexpected(Error("bad header type"));
    if (!TimeOK(GetU64(body.data() + 1), now_)) co_return Unexpected(Error("bad timestamp"));
    if (!std::equal(request_salt_.begin(), request_salt_.end(), body.begin() + 9)) {
      co_return Unexpected(Error("bad request salt"));
    }
    size_t len = size_t(body[9 + salt]) << 8 | body[10 + salt];
    reader_ = std::make_unique<shadowaead::Reader>(std::move(opener.aead),
                                                   shadowaead::ReadMode::kStream, kFraming);
    reader_->Resume(1, len);
    co_return Result<void>{};
  }

  KeysPtr keys_;
  std::vector<uint8_t> dest_;
  TimeFunc now_;
  std::vector<uint8_t> request_salt_;
  std::unique_ptr<shadowaead::Writer> writer_;
  std::unique_ptr<shadowaead::Reader> reader_;
  std::optional<Error> failed_;
};

// One client session: a random session ID and a packet counter; replies
// from up to two server sessions (a restarted server opens a new one).
class PacketConn2022 final : public net::PacketConn {
 public:
  PacketConn2022(net::PacketConnPtr pc, KeysPtr keys, net::Socksaddr server, TimeFunc now)
      : inner_(net::NewEnhancePacketConn(std::move(pc))),
        keys_(std::move(keys)),
        server_(std::move(server)),
        now_(std::move(now)) {
    crypto::RandomBytes(session_id_);
    const auto& spec = keys_->spec;
    if (spec.aes) {
      header_out_ = std::make_unique<crypto::AESBlock>(*crypto::AESBlock::New(keys_->keys.front()));
      header_in_ = std::make_unique<crypto::AESBlock>(*crypto::AESBlock::New(keys_->User()));
      for (size_t i = 0; i + 1 < keys_->keys.size(); ++i) {
        identity_.push_back(*crypto::AESBlock::New(keys_->keys[i]));
      }
      auto sub = SessionSubkey(keys_->User(), session_id_);
      body_out_ = *StreamAEAD(spec, sub);
      sodium_memzero(sub.data(), sub.size());
    } else {
      body_out_ = *PacketAEAD(spec, keys_->User());
      body_in_ = *PacketAEAD(spec, keys_->User());
    }
  }

  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b,
                                          const net::Socksaddr& to) override {
    auto addr = EncodeAddr(to);
    if (!addr) co_return Unexpected(Error("invalid destination address"));
    std::vector<uint8_t> header(session_id_.begin(), session_id_.end());
    std::vector<uint8_t> body;
    body.push_back(kHeaderTypeClient);
    PutU64(body, Unix(now_));
    PutU16(body, 0);
    body.insert(body.end(), addr->begin(), addr->end());
    body.insert(body.end(), b.begin(), b.end());
    std::vector<uint8_t> pkt;
    // Cipher contexts are not shared between concurrent senders.
    std::unique_lock l(mu_);
    PutU64(header, packet_id_++);
    if (keys_->spec.aes) {
      pkt.resize(16);
      header_out_->Encrypt(pkt.data(), header.data());
      for (size_t i = 0; i < identity_.size(); ++i) {
        auto hash = PskHash(keys_->keys[i + 1]);
        for (int k = 0; k < 16; ++k) hash[k] ^= header[k];
        uint8_t eih[16];
        identity_[i].Encrypt(eih, hash.data());
        pkt.insert(pkt.end(), eih, eih + 16);
      }
      size_t at = pkt.size();
      pkt.resize(at + body.size() + kTag);
      body_out_->Seal(pkt.data() + at, std::span(header).subspan(4, 12), body);
    } else {
      std::vector<uint8_t> plain = header;
      plain.insert(plain.end(), body.begin(), body.end());
      pkt.resize(24 + plain.size() + kTag);
      crypto::RandomBytes(std::span(pkt).first(24));
      body_out_->Seal(pkt.data() + 24, std::span(pkt).first(24), plain);
    }
    l.unlock();
    auto w = co_await inner_->WriteTo(pkt, server_);
    if (!w) co_return Unexpected(w.error());
    co_return b.size();
  }

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    for (;;) {
      auto r = co_await inner_->WaitReadFrom();
      if (!r) co_return Unexpected(r.error());
      auto got = Decode(r->data, buf);
      if (r->put) r->put();
      if (!got) {
        log::Debugln("[Shadowsocks] dropped a UDP packet: {}", got.error().Message());
        continue;
      }
      co_return *got;
    }
  }

  Result<void> Close() override { return inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return inner_.get(); }

 private:
  struct ServerSession {
    std::array<uint8_t, 8> id{};
    crypto::AEADPtr aead;  // AES forms only
    ReplayWindow window;
    uint64_t last_seen = 0;  // Unix seconds of its last accepted packet
  };
  // How long a server session is kept once it has been replaced.
  static constexpr uint64_t kOldSessionTimeout = 60;

  Result<Packet> Decode(std::span<const uint8_t> data, std::span<uint8_t> buf) {
    const auto& spec = keys_->spec;
    std::vector<uint8_t> plain;
    std::array<uint8_t, 16> header;
    if (spec.aes) {
      if (data.size() < 16 + kTag) return Unexpected(Error("short packet"));
      header_in_->Decrypt(header.data(), data.data());
      plain.resize(data.size() - 16 - kTag);
      std::array<uint8_t, 8> sid;
      std::copy_n(header.begin(), 8, sid.begin());
      std::lock_guard l(mu_);
      ServerSession* s = Find(sid);
      std::optional<ServerSession> fresh;
      if (!s) {
        fresh.emplace();
        fresh->id = sid;
        auto sub = SessionSubkey(keys_->User(), sid);
        auto a = StreamAEAD(spec, sub);
        sodium_memzero(sub.data(), sub.size());
        if (!a) return Unexpected(a.error());
        fresh->aead = std::move(*a);
      }
      auto* aead = s ? s->aead.get() : fresh->aead.get();
      if (!aead->Open(plain.data(), std::span(header).subspan(4, 12), data.subspan(16))) {
        return Unexpected(crypto::ErrOpenFailed);
      }
      return Finish(header, plain, s, std::move(fresh), buf);
    }
    if (data.size() < 24 + 16 + kTag) return Unexpected(Error("short packet"));
    plain.resize(data.size() - 24 - kTag);
    std::lock_guard l(mu_);
    if (!body_in_->Open(plain.data(), data.first(24), data.subspan(24))) {
      return Unexpected(crypto::ErrOpenFailed);
    }
    std::copy_n(plain.begin(), 16, header.begin());
    plain.erase(plain.begin(), plain.begin() + 16);
    std::array<uint8_t, 8> sid;
    std::copy_n(header.begin(), 8, sid.begin());
    ServerSession* s = Find(sid);
    std::optional<ServerSession> fresh;
    if (!s) {
      fresh.emplace();
      fresh->id = sid;
    }
    return Finish(header, plain, s, std::move(fresh), buf);
  }

  // Checks the main header, then the replay window; installs a new server
  // session only for a packet that passed. Called under mu_.
  Result<Packet> Finish(const std::array<uint8_t, 16>& header, std::span<const uint8_t> body,
                        ServerSession* s, std::optional<ServerSession> fresh,
                        std::span<uint8_t> buf) {
    if (body.size() < 1 + 8 + 8 + 2) return Unexpected(Error("short packet"));
    if (body[0] != kHeaderTypeServer) return Unexpected(Error("bad header type"));
    if (!TimeOK(GetU64(body.data() + 1), now_)) return Unexpected(Error("bad timestamp"));
    if (!std::equal(session_id_.begin(), session_id_.end(), body.begin() + 9)) {
      return Unexpected(Error("bad client session id"));
    }
    size_t pad = size_t(body[17]) << 8 | body[18];
    if (19 + pad > body.size()) return Unexpected(Error("bad padding length"));
    auto a = DecodeAddr(body.subspan(19 + pad));
    if (!a) return Unexpected(Error("bad source address"));
    uint64_t pid = GetU64(header.data() + 8);
    ReplayWindow& w = s ? s->window : fresh->window;
    if (!w.Check(pid)) return Unexpected(Error("replayed packet"));
    uint64_t now = Unix(now_);
    // A new server session (the server restarted) joins the current one; a
    // third is refused while the older of the two is still in use.
    if (fresh && current_ && old_ && now - old_->last_seen < kOldSessionTimeout) {
      return Unexpected(Error("too many server sessions"));
    }
    w.Update(pid);
    if (fresh) {
      old_ = std::move(current_);
      current_ = std::move(fresh);
      s = &*current_;
    }
    s->last_seen = now;
    auto payload = body.subspan(19 + pad + a->second);
    size_t n = std::min(payload.size(), buf.size());
    std::memcpy(buf.data(), payload.data(), n);
    return Packet{n, a->first};
  }

  ServerSession* Find(const std::array<uint8_t, 8>& id) {
    if (current_ && current_->id == id) return &*current_;
    if (old_ && old_->id == id) return &*old_;
    return nullptr;
  }

  net::EnhancePacketConnPtr inner_;
  KeysPtr keys_;
  net::Socksaddr server_;
  TimeFunc now_;
  std::array<uint8_t, 8> session_id_{};
  std::mutex mu_;
  uint64_t packet_id_ = 0;
  std::unique_ptr<crypto::AESBlock> header_out_, header_in_;
  std::vector<crypto::AESBlock> identity_;
  crypto::AEADPtr body_out_, body_in_;
  std::optional<ServerSession> current_, old_;
};

class Method2022 final : public Method {
 public:
  Method2022(KeysPtr keys, TimeFunc now) : keys_(std::move(keys)), now_(std::move(now)) {}
  asio::awaitable<Result<net::ConnPtr>> DialConn(net::ConnPtr c,
                                                 const net::Socksaddr& dest) override {
    auto addr = EncodeAddr(dest);
    if (!addr) co_return Unexpected(Error("invalid destination address"));
    auto conn = std::make_shared<Conn2022>(std::move(c), keys_, std::move(*addr), now_);
    if (auto r = co_await conn->EnsureRequest({}); !r) co_return Unexpected(r.error());
    co_return conn;
  }
  net::ConnPtr DialEarlyConn(net::ConnPtr c, const net::Socksaddr& dest) override {
    return std::make_shared<Conn2022>(std::move(c), keys_,
                                      EncodeAddr(dest).value_or(std::vector<uint8_t>{}), now_);
  }
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, net::Socksaddr server) override {
    return std::make_shared<PacketConn2022>(std::move(pc), keys_, std::move(server), now_);
  }

 private:
  KeysPtr keys_;
  TimeFunc now_;
};

}  // namespace

bool Is2022Method(std::string_view method) { return ss2022::Lookup(method).has_value(); }

Result<MethodPtr> New2022Method(std::string_view method, std::string_view password, TimeFunc now) {
  auto spec = ss2022::Lookup(method);
  if (!spec) return Unexpected(Errorf("unknown method: {}", method));
  auto keys = ss2022::ParseKeys(password, *spec);
  if (!keys) return Unexpected(keys.error());
  auto k = std::make_shared<Keys>(Keys{*spec, std::move(*keys)});
  return std::make_shared<Method2022>(std::move(k), std::move(now));
}

}  // namespace quarl::shadowsocks
