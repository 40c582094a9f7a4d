#include "proxycore/transport/snell/snell.h"

#include <sodium.h>

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/pool/pool.h"

namespace quarl::snell {

namespace {

constexpr size_t kSaltSize = 16;

class SnellCipher final : public shadowaead::Cipher {
 public:
  SnellCipher(std::span<const uint8_t> psk, int version)
      : psk_(psk.begin(), psk.end()), version_(version) {}
  ~SnellCipher() override { OPENSSL_cleanse(psk_.data(), psk_.size()); }
  size_t KeySize() const override { return version_ == 1 ? 32 : 16; }
  size_t SaltSize() const override { return kSaltSize; }
  Result<crypto::AEADPtr> Encrypter(std::span<const uint8_t> salt) const override {
    std::array<uint8_t, 32> key;
    if (salt.size() != crypto_pwhash_SALTBYTES || sodium_init() < 0 ||
        crypto_pwhash(key.data(), key.size(), reinterpret_cast<const char*>(psk_.data()),
                      psk_.size(), salt.data(), 3, 8192, crypto_pwhash_ALG_ARGON2ID13) != 0) {
      return Unexpected(Error("snell key derivation failed"));
    }
    auto a = version_ == 1 ? crypto::NewChaCha20Poly1305(key)
                           : crypto::NewAESGCM(std::span(key).first(16));
    OPENSSL_cleanse(key.data(), key.size());
    return a;
  }
  Result<crypto::AEADPtr> Decrypter(std::span<const uint8_t> salt) const override {
    return Encrypter(salt);
  }

 private:
  std::vector<uint8_t> psk_;
  int version_;
};

asio::awaitable<Result<void>> ReadFull(net::Conn& c, std::span<uint8_t> b) {
  return shadowaead::ReadFull(c, b);
}

}  // namespace

shadowaead::CipherPtr NewCipher(std::span<const uint8_t> psk, int version) {
  return std::make_shared<SnellCipher>(psk, version);
}

// ---- Snell ----

Snell::Snell(net::ConnPtr stream) : WrapperConn(std::move(stream)) {}

void Snell::BeginRequest() {
  reply_ = false;
  end_ = false;
  marker_ = 0;
  marker_done_ = std::make_shared<net::Event>();
}

asio::awaitable<Result<size_t>> Snell::Read(std::span<uint8_t> buf) {
  if (!reply_.load()) {
    uint8_t head[2];
    if (auto r = co_await ReadFull(*inner_, std::span(head, 1)); !r) {
      if (!r.error().Is(shadowaead::ErrZeroChunk)) broken_ = true;
      co_return Unexpected(r.error());
    }
    reply_ = true;
    if (head[0] == kReplyError) {
      // The server ends the connection after a report.
      broken_ = true;
      if (auto r = co_await ReadFull(*inner_, head); !r) co_return Unexpected(r.error());
      std::vector<uint8_t> msg(head[1]);
      if (auto r = co_await ReadFull(*inner_, msg); !r) co_return Unexpected(r.error());
      co_return Unexpected(Errorf("server reported code: {}, message: {}", int(head[0]),
                                  std::string_view(reinterpret_cast<const char*>(msg.data()),
                                                   msg.size())));
    }
    if (head[0] != kReplyTunnel) {
      broken_ = true;
      co_return Unexpected(ErrCommandNotSupport);
    }
  }
  auto n = co_await inner_->Read(buf);
  if (!n) {
    if (n.error().Is(shadowaead::ErrZeroChunk)) {
      end_ = true;
      co_return Unexpected(ErrEOF);
    }
    broken_ = true;
  }
  co_return n;
}

asio::awaitable<Result<size_t>> Snell::Write(std::span<const uint8_t> buf) {
  // The stream would send an empty write as the end marker; that is
  // CloseWrite's, once per request.
  if (buf.empty()) co_return 0;
  auto n = co_await inner_->Write(buf);
  if (!n) broken_ = true;
  co_return n;
}

asio::awaitable<Result<void>> Snell::HalfClose() {
  auto done = marker_done_;
  int expected = 0;
  if (marker_.compare_exchange_strong(expected, 1)) {
    auto w = co_await inner_->Write({});
    if (!w) broken_ = true;
    marker_ = w ? 2 : 3;
    done->Fire();
    if (!w) co_return Unexpected(w.error());
    co_return Result<void>{};
  }
  co_await net::WaitAny(done.get());
  if (marker_.load() != 2) co_return Unexpected(Error("end of upload not sent"));
  co_return Result<void>{};
}

Result<void> Snell::CloseWrite() {
  asio::co_spawn(
      GetExecutor(),
      [self = shared_from_this()]() -> asio::awaitable<void> { (void)co_await self->HalfClose(); },
      asio::detached);
  return {};
}

// ---- headers ----

asio::awaitable<Result<void>> WriteHeader(net::Conn& c, std::string_view host, uint16_t port,
                                          int version) {
  if (host.size() > 255) co_return Unexpected(Error("host name too long"));
  pool::BytesBufferPtr b = pool::GetBuffer();
  b->WriteByte(kVersion);
  b->WriteByte(version == 2 ? kCommandConnectV2 : kCommandConnect);
  b->WriteByte(0);
  b->WriteByte(static_cast<uint8_t>(host.size()));
  b->Write(host);
  b->WriteByte(static_cast<uint8_t>(port >> 8));
  b->WriteByte(static_cast<uint8_t>(port));
  auto w = co_await c.Write(b->Bytes());
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> WriteUDPHeader(net::Conn& c, int version) {
  if (version < 3) co_return Unexpected(ErrUnsupportedUDPVersion);
  const uint8_t head[] = {kVersion, kCommandUDP, 0};
  auto w = co_await c.Write(head);
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HalfClose(net::Conn& c) {
  if (auto* s = dynamic_cast<Snell*>(&c)) co_return co_await s->HalfClose();
  auto w = co_await c.Write({});
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

// ---- UDP ----

asio::awaitable<Result<size_t>> WritePacket(net::Conn& c, const net::Socksaddr& to,
                                            std::span<const uint8_t> payload) {
  pool::BytesBufferPtr b = pool::GetBuffer();
  b->WriteByte(1);
  if (to.IsIP()) {
    auto ip = to.addr.Unmap();
    b->WriteByte(0);
    if (ip.Is4()) {
      b->WriteByte(4);
      auto a = ip.As4();
      b->Write(std::span<const uint8_t>(a));
    } else {
      b->WriteByte(6);
      auto a = ip.As16();
      b->Write(std::span<const uint8_t>(a));
    }
  } else if (to.IsFqdn()) {
    if (to.fqdn.size() > 255) co_return Unexpected(Error("domain name too long"));
    b->WriteByte(static_cast<uint8_t>(to.fqdn.size()));
    b->Write(to.fqdn);
  } else {
    co_return Unexpected(Error("address is invalid"));
  }
  b->WriteByte(static_cast<uint8_t>(to.port >> 8));
  b->WriteByte(static_cast<uint8_t>(to.port));
  // The server takes one chunk as one packet, so every packet, head
  // included, must fit one chunk: a longer payload leaves as several packets
  // to the same address, in order, each filling a chunk but the last.
  const std::vector<uint8_t> head(b->Bytes().begin(), b->Bytes().end());
  const size_t room = kMaxPacketSize - head.size();
  size_t sent = 0;
  do {
    auto piece = payload.subspan(sent, std::min(room, payload.size() - sent));
    b->Reset();
    b->Write(head);
    b->Write(piece);
    auto w = co_await c.Write(b->Bytes());
    if (!w) co_return Unexpected(w.error());
    sent += piece.size();
  } while (sent < payload.size());
  co_return sent;
}

Result<ReadResult> ParsePacket(std::span<const uint8_t> pkt, std::span<uint8_t> buf) {
  if (pkt.empty()) return Unexpected(ErrInsufficientUDPLength);
  size_t head;
  ReadResult out;
  if (pkt[0] == 4) {
    head = 7;
    if (pkt.size() < head) return Unexpected(ErrInsufficientUDPLength);
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), pkt.data() + 1, 4);
    out.from.addr = netip::Addr::From4(a);
  } else if (pkt[0] == 6) {
    head = 19;
    if (pkt.size() < head) return Unexpected(ErrInsufficientUDPLength);
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), pkt.data() + 1, 16);
    out.from.addr = netip::Addr::From16(a);
  } else {
    return Unexpected(ErrIPVersionInvalid);
  }
  out.from.port = static_cast<uint16_t>(pkt[head - 2] << 8 | pkt[head - 1]);
  out.n = std::min(buf.size(), pkt.size() - head);
  std::memcpy(buf.data(), pkt.data() + head, out.n);
  return out;
}

asio::awaitable<Result<ReadResult>> ReadPacket(net::Conn& c, std::span<uint8_t> buf) {
  pool::Buffer b = pool::Get(kPacketBufferSize);
  auto n = co_await c.Read(b.span());
  Result<ReadResult> out = n ? ParsePacket(b.span().first(*n), buf)
                             : Result<ReadResult>(Unexpected(n.error()));
  (void)pool::Put(std::move(b));
  co_return out;
}

asio::awaitable<void> AsyncMutex::Lock() {
  net::EventPtr ev;
  {
    std::lock_guard lk(mu_);
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    ev = std::make_shared<net::Event>();
    waiters_.push_back(ev);
  }
  // Unlock hands the lock over by firing.
  co_await net::WaitAny(ev.get());
}

void AsyncMutex::Unlock() {
  net::EventPtr next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->Fire();
}

asio::awaitable<Result<net::PacketConn::Packet>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  co_await r_mu_.Lock();
  auto r = co_await ReadPacket(*s_, buf);
  r_mu_.Unlock();
  if (!r) co_return Unexpected(r.error());
  co_return Packet{r->n, std::move(r->from)};
}

asio::awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> buf,
                                                    const net::Socksaddr& to) {
  co_await w_mu_.Lock();
  auto r = co_await WritePacket(*s_, to, buf);
  w_mu_.Unlock();
  co_return r;
}

std::shared_ptr<PacketConn> NewPacketConn(SnellPtr s) {
  return std::make_shared<PacketConn>(std::move(s));
}

}  // namespace quarl::snell
