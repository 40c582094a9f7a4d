#include "proxycore/listener/shadowsocks/shadowsocks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/listener/config/config.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/shadowsocks/core/core.h"
#include "proxycore/transport/shadowsocks/method/method.h"
#include "proxycore/transport/shadowsocks/method/ss2022.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::listener::shadowsocks {

namespace asio = boost::asio;
namespace qss = ::quarl::shadowsocks;
namespace ss22 = ::quarl::shadowsocks::ss2022;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr std::string_view kAEADMethods[] = {
    "aes-128-gcm",       "aes-192-gcm",       "aes-256-gcm",
    "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305",
    "xchacha8-ietf-poly1305", "rabbit128-poly1305", "aes-128-ccm",
    "aes-192-ccm",       "aes-256-ccm",       "aes-128-gcm-siv",
    "aes-256-gcm-siv",   "aegis-128l",        "aegis-256",
    "aez-384",           "deoxys-ii-256-128", "lea-128-gcm",
    "lea-192-gcm",       "lea-256-gcm",       "ascon128",
    "ascon128a",
};

bool IsAEADMethod(std::string_view m) {
  return std::find(std::begin(kAEADMethods), std::end(kAEADMethods), m) != std::end(kAEADMethods);
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(',', start);
    out.push_back(s.substr(start, p == std::string::npos ? p : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

void PutU16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void PutU64(Bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

socks5::Addr ToSocks(const net::Socksaddr& a) {
  auto enc = qss::EncodeAddr(a);
  if (!enc) return {};
  return socks5::Addr(enc->begin(), enc->end());
}

// Bounds the request read of a fresh stream, so that connections that open
// and then say nothing cannot pile up.
struct HandshakeDeadline {
  explicit HandshakeDeadline(net::Conn& c) : c_(c) {
    (void)c_.SetReadDeadline(net::Clock::now() + inbound::HandshakeTimeout());
  }
  void Clear() { (void)c_.SetReadDeadline(net::Deadline{}); }
  net::Conn& c_;
};

// The reply path of one client's datagrams: `seal` turns a reply payload
// from `from` into the wire datagram sent back to the client.
class ReplyWriter final : public net::PacketConn {
 public:
  using Seal = std::function<std::optional<Bytes>(std::span<const uint8_t>, const net::Socksaddr&)>;
  ReplyWriter(net::PacketConnPtr sock, net::Socksaddr client, Seal seal)
      : sock_(std::move(sock)), client_(std::move(client)), seal_(std::move(seal)) {}

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t>) override {
    co_return Result<Packet>(Unexpected(Error("reply writer cannot read")));
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& from) override {
    auto wire = seal_(buf, from);
    if (!wire) co_return Result<size_t>(Unexpected(Error("address is invalid")));
    auto r = co_await sock_->WriteTo(*wire, client_);
    if (!r) co_return Result<size_t>(Unexpected(r.error()));
    co_return buf.size();
  }
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return sock_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return sock_->GetExecutor(); }

 private:
  net::PacketConnPtr sock_;
  net::Socksaddr client_;
  Seal seal_;
};

void Hand(const handler::ListenerHandlerPtr& h, std::span<const uint8_t> payload,
          const net::Socksaddr& from, const net::Socksaddr& target, net::PacketConnPtr writer) {
  handler::InboundMetadata md;
  md.Protocol = "shadowsocks";
  md.Source = from;
  md.Destination = target;
  h->NewPacket(nullptr, Bytes(payload.begin(), payload.end()), std::move(md), std::move(writer));
}

// ---- the registry's ciphers: "none", AEAD and stream ciphers ----

class CipherService final : public Service {
 public:
  explicit CipherService(core::CipherPtr c) : cipher_(std::move(c)) {}

  asio::awaitable<void> NewConnection(net::ConnPtr raw, handler::ListenerHandlerPtr h,
                                      inbound::Additions additions) override {
    auto conn = cipher_->StreamConn(raw);
    HandshakeDeadline dl(*raw);
    auto target = co_await socks5::ReadAddr(*conn);
    if (!target || !target->Socksaddr()) {
      (void)conn->Close();
      co_return;
    }
    dl.Clear();
    co_await h->HandleSocket(std::move(*target), std::move(conn), std::move(additions));
  }

  void NewPacket(std::span<uint8_t> data, const net::Socksaddr& from,
                 const net::PacketConnPtr& sock, const handler::ListenerHandlerPtr& h) override {
    auto plain = Open(data);
    if (!plain) return;
    auto a = qss::DecodeAddr(*plain);
    if (!a) return;
    auto cipher = cipher_;
    auto writer = std::make_shared<ReplyWriter>(
        sock, from,
        [cipher](std::span<const uint8_t> payload,
                 const net::Socksaddr& src) -> std::optional<Bytes> {
          auto addr = qss::EncodeAddr(src);
          if (!addr) return std::nullopt;
          addr->insert(addr->end(), payload.begin(), payload.end());
          return Seal(*cipher, *addr);
        });
    Hand(h, plain->subspan(a->second), from, a->first, std::move(writer));
  }

 private:
  std::optional<std::span<uint8_t>> Open(std::span<uint8_t> pkt) const {
    if (const auto* a = dynamic_cast<const core::AeadCipher*>(cipher_.get())) {
      auto r = qss_aead_unpack(pkt, *a);
      if (!r) return std::nullopt;
      return *r;
    }
    if (const auto* s = dynamic_cast<const core::StreamCipher*>(cipher_.get())) {
      auto r = shadowstream::UnpackInplace(pkt, *s->cipher);
      if (!r) return std::nullopt;
      return *r;
    }
    return pkt;
  }
  static Result<std::span<uint8_t>> qss_aead_unpack(std::span<uint8_t> pkt,
                                                    const core::AeadCipher& a) {
    // Opened in place over the ciphertext itself, never shifted onto the
    // salt: an overlap that is not exact corrupts the ciphers whose wide
    // code paths load and store several blocks at once (libsodium's
    // XChaCha20 from 512 bytes on).
    const size_t salt = a.cipher->SaltSize();
    if (pkt.size() < salt) return Unexpected(shadowaead::ErrShortPacket);
    return shadowaead::Unpack(pkt.subspan(salt), pkt, *a.cipher);
  }
  static std::optional<Bytes> Seal(const core::Cipher& c, const Bytes& plain) {
    Bytes out(plain.size() + 128);
    if (const auto* a = dynamic_cast<const core::AeadCipher*>(&c)) {
      auto r = shadowaead::Pack(out, plain, *a->cipher);
      if (!r) return std::nullopt;
      return Bytes(r->begin(), r->end());
    }
    if (const auto* s = dynamic_cast<const core::StreamCipher*>(&c)) {
      auto r = shadowstream::Pack(out, plain, *s->cipher);
      if (!r) return std::nullopt;
      return Bytes(r->begin(), r->end());
    }
    return plain;
  }

  core::CipherPtr cipher_;
};

// ---- Shadowsocks 2022 ----

// The stream after a checked request: chunks opened with the request
// stream's subkey; the response stream opens with its own salt and a header
// naming the request's salt, sent with the first payload.
class Server2022Conn final : public net::Conn {
 public:
  Server2022Conn(net::ConnPtr inner, ss22::Spec spec, Bytes key, ss22::Sealer reader,
                 Bytes request_salt, Bytes pending)
      : inner_(std::move(inner)),
        spec_(spec),
        key_(std::move(key)),
        reader_(std::move(reader)),
        request_salt_(std::move(request_salt)),
        pending_(std::move(pending)) {}

  // A read that ends early (the sniffer's read deadline) keeps the part of
  // a chunk it has: the next one goes on from there.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    while (pending_.size() == pos_) {
      if (!chunk_len_) {
        if (auto r = co_await net::io::ReadFullFrom(*inner_, len_buf_, len_got_); !r) {
          co_return Result<size_t>(Unexpected(r.error()));
        }
        len_got_ = 0;
        if (!reader_.Open(len_buf_)) {
          log::Debugln("[Shadowsocks] {} sent a bad length chunk", inner_->RemoteAddr().String());
          co_return Result<size_t>(Unexpected(Error("bad length chunk")));
        }
        chunk_len_ = size_t(len_buf_[0]) << 8 | len_buf_[1];
        body_.assign(*chunk_len_ + ss22::kTag, 0);
        body_got_ = 0;
      }
      if (auto r = co_await net::io::ReadFullFrom(*inner_, body_, body_got_); !r) {
        co_return Result<size_t>(Unexpected(r.error()));
      }
      if (!reader_.Open(body_)) {
        log::Debugln("[Shadowsocks] {} sent a bad payload chunk", inner_->RemoteAddr().String());
        co_return Result<size_t>(Unexpected(Error("bad payload chunk")));
      }
      body_.resize(*chunk_len_);
      chunk_len_.reset();
      pending_.swap(body_);
      pos_ = 0;
    }
    size_t n = std::min(b.size(), pending_.size() - pos_);
    std::memcpy(b.data(), pending_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    size_t done = 0;
    while (done < b.size()) {
      size_t n = std::min(b.size() - done, ss22::kMaxChunk);
      Bytes out;
      out.reserve(n + 128);
      if (!writer_.aead) {
        Bytes salt(spec_.key_size);
        crypto::RandomBytes(salt);
        auto sub = ss22::SessionSubkey(key_, salt);
        auto aead = ss22::StreamAEAD(spec_, sub);
        if (!aead) co_return Result<size_t>(Unexpected(aead.error()));
        writer_.aead = std::move(*aead);
        out = salt;
        Bytes hdr = {ss22::kHeaderTypeServer};
        PutU64(hdr, ss22::Unix(nullptr));
        hdr.insert(hdr.end(), request_salt_.begin(), request_salt_.end());
        PutU16(hdr, uint16_t(n));
        writer_.Seal(out, hdr);
      } else {
        Bytes len;
        PutU16(len, uint16_t(n));
        writer_.Seal(out, len);
      }
      writer_.Seal(out, b.subspan(done, n));
      if (auto w = co_await inner_->Write(out); !w) co_return Result<size_t>(Unexpected(w.error()));
      done += n;
    }
    co_return done;
  }
  Result<void> Close() override { return inner_->Close(); }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }

 private:
  net::ConnPtr inner_;
  ss22::Spec spec_;
  Bytes key_;
  ss22::Sealer reader_, writer_;
  Bytes request_salt_;
  Bytes pending_;
  size_t pos_ = 0;
  // The chunk being read: its sealed length, then its sealed payload.
  std::array<uint8_t, 2 + ss22::kTag> len_buf_{};
  size_t len_got_ = 0;
  std::optional<size_t> chunk_len_;
  Bytes body_;
  size_t body_got_ = 0;
};

// Client session state of the 2022 datagrams: one per client session ID.
struct UdpSession {
  Bytes client_sid;
  Bytes server_sid;
  Bytes key;  // the user's key
  crypto::AEADPtr reply_aead;
  std::mutex mu;  // guards server_pid and reply_aead
  uint64_t server_pid = 0;
  ss22::ReplayWindow window;  // guarded by the service's lock
  net::Clock::time_point last;
};

class Service2022 final : public Service {
 public:
  Service2022(ss22::Spec spec, std::vector<Bytes> keys) : spec_(spec), keys_(std::move(keys)) {
    for (size_t i = 1; i < keys_.size(); ++i) users_[ss22::PskHash(keys_[i])] = i;
  }

  asio::awaitable<void> NewConnection(net::ConnPtr c, handler::ListenerHandlerPtr h,
                                      inbound::Additions additions) override {
    const size_t salt_len = spec_.key_size;
    const size_t eih = keys_.size() > 1 ? 1 : 0;
    HandshakeDeadline dl(*c);
    Bytes head(salt_len + 16 * eih + 11 + ss22::kTag);
    if (!co_await shadowaead::ReadFull(*c, head)) co_return co_await Reject(c);
    Bytes salt(head.begin(), head.begin() + salt_len);
    const Bytes* key = &keys_.back();
    if (eih) {
      auto block = crypto::AESBlock::New(ss22::IdentitySubkey(keys_[0], salt));
      if (!block) co_return co_await Reject(c);
      std::array<uint8_t, 16> id{};
      block->Decrypt(id.data(), head.data() + salt_len);
      auto it = users_.find(id);
      if (it == users_.end()) co_return co_await Reject(c);
      key = &keys_[it->second];
    }
    auto aead = ss22::StreamAEAD(spec_, ss22::SessionSubkey(*key, salt));
    if (!aead) co_return co_await Reject(c);
    ss22::Sealer reader{std::move(*aead), {}};
    auto fixed = std::span(head).subspan(salt_len + 16 * eih);
    if (!reader.Open(fixed) || fixed[0] != ss22::kHeaderTypeClient ||
        !ss22::TimeOK(GetU64(&fixed[1]), nullptr) || !SaltFresh(salt)) {
      co_return co_await Reject(c);
    }
    const size_t L = size_t(fixed[9]) << 8 | fixed[10];
    Bytes var(L + ss22::kTag);
    if (!co_await shadowaead::ReadFull(*c, var) || !reader.Open(var)) co_return co_await Reject(c);
    var.resize(L);
    auto a = qss::DecodeAddr(var);
    if (!a || a->second + 2 > L) co_return co_await Reject(c);
    const size_t pad = size_t(var[a->second]) << 8 | var[a->second + 1];
    const size_t start = a->second + 2 + pad;
    if (start > L || (pad == 0 && start == L)) co_return co_await Reject(c);
    dl.Clear();
    Bytes pending(var.begin() + long(start), var.end());
    auto conn = std::make_shared<Server2022Conn>(c, spec_, *key, std::move(reader), std::move(salt),
                                                 std::move(pending));
    co_await h->HandleSocket(ToSocks(a->first), std::move(conn), std::move(additions));
  }

  void NewPacket(std::span<uint8_t> pkt, const net::Socksaddr& from,
                 const net::PacketConnPtr& sock, const handler::ListenerHandlerPtr& h) override {
    Bytes plain;
    Bytes csid;
    uint64_t cpid = 0;
    const Bytes* key = &keys_.back();
    if (spec_.aes) {
      const size_t eih = keys_.size() > 1 ? 1 : 0;
      if (pkt.size() < 16 + 16 * eih + ss22::kTag) return;
      auto hb = crypto::AESBlock::New(keys_[0]);
      if (!hb) return;
      uint8_t header[16];
      hb->Decrypt(header, pkt.data());
      if (eih) {
        std::array<uint8_t, 16> id{};
        hb->Decrypt(id.data(), pkt.data() + 16);
        for (int i = 0; i < 16; ++i) id[i] ^= header[i];
        auto it = users_.find(id);
        if (it == users_.end()) return;
        key = &keys_[it->second];
      }
      csid.assign(header, header + 8);
      cpid = GetU64(header + 8);
      auto aead = ss22::StreamAEAD(spec_, ss22::SessionSubkey(*key, csid));
      if (!aead) return;
      auto body = pkt.subspan(16 + 16 * eih);
      plain.resize(body.size() - ss22::kTag);
      if (!(*aead)->Open(plain.data(), std::span(header + 4, 12), body)) return;
    } else {
      if (pkt.size() < 24 + 16 + ss22::kTag) return;
      auto aead = ss22::PacketAEAD(spec_, *key);
      if (!aead) return;
      plain.resize(pkt.size() - 24 - ss22::kTag);
      if (!(*aead)->Open(plain.data(), pkt.first(24), pkt.subspan(24))) return;
      csid.assign(plain.begin(), plain.begin() + 8);
      cpid = GetU64(plain.data() + 8);
      plain.erase(plain.begin(), plain.begin() + 16);
    }
    if (plain.size() < 11 || plain[0] != ss22::kHeaderTypeClient) return;
    if (!ss22::TimeOK(GetU64(&plain[1]), nullptr)) return;
    const size_t off = 11 + (size_t(plain[9]) << 8 | plain[10]);
    if (off > plain.size()) return;
    auto a = qss::DecodeAddr(std::span(plain).subspan(off));
    if (!a) return;
    auto s = Session(csid, *key, cpid);
    if (!s) return;
    auto spec = spec_;
    auto writer = std::make_shared<ReplyWriter>(
        sock, from,
        [s, spec](std::span<const uint8_t> payload,
                  const net::Socksaddr& src) -> std::optional<Bytes> {
          auto addr = qss::EncodeAddr(src);
          if (!addr) return std::nullopt;
          Bytes body = {ss22::kHeaderTypeServer};
          PutU64(body, ss22::Unix(nullptr));
          body.insert(body.end(), s->client_sid.begin(), s->client_sid.end());
          PutU16(body, 0);
          body.insert(body.end(), addr->begin(), addr->end());
          body.insert(body.end(), payload.begin(), payload.end());
          Bytes header = s->server_sid;
          std::lock_guard lk(s->mu);
          PutU64(header, s->server_pid++);
          Bytes w;
          if (spec.aes) {
            w.resize(16 + body.size() + ss22::kTag);
            auto block = crypto::AESBlock::New(s->key);
            if (!block) return std::nullopt;
            block->Encrypt(w.data(), header.data());
            s->reply_aead->Seal(w.data() + 16, std::span(header).subspan(4, 12), body);
          } else {
            header.insert(header.end(), body.begin(), body.end());
            w.resize(24 + header.size() + ss22::kTag);
            crypto::RandomBytes(std::span(w).first(24));
            s->reply_aead->Seal(w.data() + 24, std::span(w).first(24), header);
          }
          return w;
        });
    Hand(h, std::span<const uint8_t>(plain).subspan(off + a->second), from, a->first,
         std::move(writer));
  }

 private:
  // A failed request: stop sending, then drain until the client gives up
  // or the handshake time runs out, so the byte count where it failed stays
  // hidden from a prober.
  static asio::awaitable<void> Reject(net::ConnPtr c) {
    (void)c->CloseWrite();
    Bytes sink(4096);
    while (co_await c->Read(sink)) {
    }
    (void)c->Close();
  }

  // Seen within 60 s: a replay. Otherwise remembered. The pool is exact.
  bool SaltFresh(const Bytes& salt) {
    std::lock_guard l(mu_);
    const auto now = net::Clock::now();
    if (now - last_sweep_ > std::chrono::seconds(1)) {
      last_sweep_ = now;
      std::erase_if(salts_, [&](const auto& e) { return now - e.second > std::chrono::seconds(60); });
    }
    return salts_.emplace(salt, now).second;
  }

  // The client session's state, made on its first valid datagram; nothing
  // when the packet ID was seen or is too old.
  std::shared_ptr<UdpSession> Session(const Bytes& csid, const Bytes& key, uint64_t cpid) {
    std::lock_guard l(mu_);
    const auto now = net::Clock::now();
    if (now - last_session_sweep_ > std::chrono::seconds(30)) {
      last_session_sweep_ = now;
      std::erase_if(sessions_,
                    [&](const auto& e) { return now - e.second->last > std::chrono::seconds(300); });
    }
    auto& s = sessions_[csid];
    if (!s || s->key != key) {
      auto n = std::make_shared<UdpSession>();
      n->client_sid = csid;
      n->key = key;
      do {
        n->server_sid.assign(8, 0);
        crypto::RandomBytes(n->server_sid);
      } while (n->server_sid == csid);
      auto aead = spec_.aes ? ss22::StreamAEAD(spec_, ss22::SessionSubkey(key, n->server_sid))
                            : ss22::PacketAEAD(spec_, key);
      if (!aead) return nullptr;
      n->reply_aead = std::move(*aead);
      s = n;
    }
    if (!s->window.Check(cpid)) return nullptr;
    s->window.Update(cpid);
    s->last = now;
    return s;
  }

  ss22::Spec spec_;
  std::vector<Bytes> keys_;  // [identity key, user keys...] or the one key
  std::map<std::array<uint8_t, 16>, size_t> users_;
  std::mutex mu_;
  std::map<Bytes, net::Clock::time_point> salts_;
  net::Clock::time_point last_sweep_{};
  std::map<Bytes, std::shared_ptr<UdpSession>> sessions_;
  net::Clock::time_point last_session_sweep_{};
};

}  // namespace

Result<ServicePtr> NewService(const std::string& method, const std::string& password) {
  if (method == "none") return std::make_shared<CipherService>(std::make_shared<core::DummyCipher>());
  if (auto spec = ss22::Lookup(method)) {
    auto keys = ss22::ParseKeys(password, *spec);
    if (!keys) return Unexpected(keys.error());
    return std::make_shared<Service2022>(*spec, std::move(*keys));
  }
  Result<core::CipherPtr> c = Unexpected(core::ErrCipherNotSupported);
  if (IsAEADMethod(method) && core::IsMethodAEAD(method)) {
    c = core::PickMethodAEAD(method, password);
  } else {
    // The registry knows the AEAD names the methods share with it and the
    // classic stream ciphers, in any letter case.
    c = core::PickCipher(method, {}, password);
  }
  if (!c) return Unexpected(c.error());
  return std::make_shared<CipherService>(*c);
}

namespace {

// Methods served by the protocol services; the others are the classic
// stream ciphers, which take no ShadowTLS front and no KCP.
bool IsServiceMethod(const std::string& m) {
  return m == "none" || ss22::Lookup(m) || IsAEADMethod(m);
}

// A handshake server's connections go through the routing engine, as the
// core's own (inner) connections.
shadowtls::HandshakeDialFunc InnerDial(constant::TunnelPtr tunnel, std::string proxy) {
  return [tunnel = std::move(tunnel),
          proxy = std::move(proxy)](const std::string& address) -> asio::awaitable<Result<net::ConnPtr>> {
    auto dest = net::Socksaddr::Parse(address);
    if (!dest) co_return Unexpected(Errorf("invalid handshake dest {}", address));
    co_return handler::Dialer(tunnel, proxy).DialContext(nullptr, "tcp", *dest);
  };
}

Result<shadowtls::ServerPtr> NewShadowTLS(const ShadowTLS& o, const constant::TunnelPtr& tunnel) {
  shadowtls::ServerOptions so;
  so.Version = o.Version;
  so.Password = o.Password;
  for (const auto& u : o.Users) so.Users.push_back({u.Name, u.Password});
  auto check = [](const std::string& dest) -> Result<void> {
    if (!net::Socksaddr::Parse(dest)) return Unexpected(Errorf("invalid handshake dest {}", dest));
    return {};
  };
  if (!o.Handshake.Dest.empty()) {
    if (auto r = check(o.Handshake.Dest); !r) return Unexpected(r.error());
    so.Handshake = shadowtls::HandshakeServer{o.Handshake.Dest, InnerDial(tunnel, o.Handshake.Proxy)};
  }
  if (o.Version > 1) {
    for (const auto& [name, h] : o.HandshakeForServerName) {
      if (auto r = check(h.Dest); !r) return Unexpected(r.error());
      so.HandshakeForServerName[name] = {h.Dest, InnerDial(tunnel, h.Proxy)};
    }
  }
  so.StrictMode = o.StrictMode;
  so.Wildcard = o.WildcardSNI == "all"      ? shadowtls::WildcardSNI::kAll
                : o.WildcardSNI == "authed" ? shadowtls::WildcardSNI::kAuthed
                                            : shadowtls::WildcardSNI::kOff;
  so.WildcardDial = InnerDial(tunnel, o.Handshake.Proxy);
  so.HandshakeTimeout = inbound::HandshakeTimeout();
  auto s = shadowtls::Server::New(std::move(so));
  if (!s) return Unexpected(s.error());
  return shadowtls::ServerPtr(*s);
}

kcptun::Config KcpConfig(const KcpTun& k) {
  return kcptun::Config{k.Key,       k.Crypt,        k.Mode,       k.Conn,        k.AutoExpire,
                        k.ScavengeTTL, k.MTU,        k.RateLimit,  k.SndWnd,      k.RcvWnd,
                        k.DataShard, k.ParityShard,  k.DSCP,       k.NoComp,      k.AckNodelay,
                        k.NoDelay,   k.Interval,     k.Resend,     k.NoCongestion, k.SockBuf,
                        k.SmuxVer,   k.SmuxBuf,      k.FrameSize,  k.StreamBuf,   k.KeepAlive};
}

}  // namespace

Listener::~Listener() { (void)Close(); }

Result<void> Listener::Close() {
  closed_->store(true);
  Result<void> out;
  for (auto& l : listeners_) {
    if (auto r = l->Close(); !r) out = r;
  }
  for (auto& u : udp_) {
    if (auto r = u->Close(); !r) out = r;
  }
  return out;
}

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& l : listeners_) out.push_back(l->Addr().String());
  for (const auto& u : udp_) out.push_back(u->LocalAddr().String());
  return out;
}

asio::awaitable<void> Listener::HandleConn(net::ConnPtr conn) {
  if (!shadowtls_) {
    co_await service_->NewConnection(std::move(conn), handler_);
    co_return;
  }
  auto service = service_;
  auto h = handler_;
  // Named: a temporary handler in a co_await call is destroyed twice by GCC 12.
  shadowtls::InnerHandler next = [service, h](net::ConnPtr inner,
                                              std::string user) -> asio::awaitable<void> {
    inbound::Additions extra;
    if (!user.empty()) extra.push_back(inbound::WithInUser(std::move(user)));
    co_await service->NewConnection(std::move(inner), h, std::move(extra));
  };
  co_await shadowtls_->Serve(std::move(conn), next);
}

// Every stream of every KCP session on `pc` is served like an accepted
// connection, while the server lives.
asio::awaitable<void> Listener::ServeKcp(std::weak_ptr<Listener> weak,
                                        std::shared_ptr<kcptun::Server> kcp,
                                        net::PacketConnPtr pc) {
  auto r = co_await kcp->Serve(pc, [weak](net::ConnPtr stream) {
    auto self = weak.lock();
    if (!self) {
      (void)stream->Close();
      return;
    }
    auto ex = stream->GetExecutor();
    Spawn(ex, ServeAccepted(std::move(self), std::move(stream)));
  });
  if (auto self = weak.lock(); self && !self->closed_->load() && !r) {
    log::Warnln("[ShadowSocks] kcp on {} ended: {}", pc->LocalAddr().String(), r.error().Message());
  }
}

// The server stays alive while one of its streams is served.
asio::awaitable<void> Listener::ServeAccepted(ListenerPtr self, net::ConnPtr c) {
  co_await self->HandleConn(std::move(c));
}

asio::awaitable<void> Listener::ReadLoop(std::shared_ptr<std::atomic<bool>> closed, ServicePtr service,
                                        handler::ListenerHandlerPtr h, net::EnhancePacketConnPtr pc) {
  Bytes buf(65536);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) {
      if (closed->load()) co_return;
      continue;
    }
    service->NewPacket(std::span(buf).first(r->n), r->from, pc, h);
  }
}

Result<ListenerPtr> New(const ShadowsocksServer& config, constant::TunnelPtr tunnel,
                        inbound::Additions additions, asio::any_io_executor ex) {
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-SHADOWSOCKS"), inbound::WithSpecialRules("")};
  }
  auto h = handler::NewListenerHandler({.Tunnel = std::move(tunnel),
                                        .Type = constant::Type::kShadowsocks,
                                        .Additions = std::move(additions),
                                        .MuxOption = config.MuxOption});
  if (!h) return Unexpected(h.error());
  auto service = NewService(config.Cipher, config.Password);
  if (!service) return Unexpected(service.error());
  ListenerPtr l(new Listener());
  l->config_ = config;
  l->service_ = *service;
  l->handler_ = *h;
  bool udp = config.Udp;
  if (IsServiceMethod(config.Cipher)) {
    if (config.ShadowTLS.Enable) {
      auto s = NewShadowTLS(config.ShadowTLS, h.value()->Config().Tunnel);
      if (!s) return Unexpected(s.error());
      l->shadowtls_ = *s;
    }
    if (config.KcpTun.Enable) {
      l->kcp_ = std::make_shared<kcptun::Server>(KcpConfig(config.KcpTun));
      udp = true;
    }
  }
  // The loops hold the server weakly: a connection accepted after it is
  // gone is closed.
  AcceptedHandler serve = [weak = std::weak_ptr<Listener>(l)](net::ConnPtr c) {
    auto self = weak.lock();
    if (!self) return false;
    auto ex = c->GetExecutor();
    Spawn(ex, Listener::ServeAccepted(std::move(self), std::move(c)));
    return true;
  };
  for (const auto& addr : SplitComma(config.Listen)) {
    if (udp) {
      auto pc = inbound::ListenPacketContext(ex, "udp", addr);
      if (!pc) {
        (void)l->Close();
        return Unexpected(pc.error());
      }
      l->udp_.push_back(*pc);
      if (l->kcp_) {
        Spawn(ex, Listener::ServeKcp(l, l->kcp_, *pc));
        continue;
      }
      Spawn(ex, Listener::ReadLoop(l->closed_, l->service_, l->handler_, *pc));
    }
    auto tcp = inbound::ListenContext(ex, "tcp", addr, /*plain=*/false, /*spread=*/true,
                                      /*keep_alive=*/true);
    if (!tcp) {
      (void)l->Close();
      return Unexpected(tcp.error());
    }
    l->listeners_.push_back(*tcp);
    StartAcceptLoops(*tcp, l->closed_, serve);
  }
  return l;
}

}  // namespace quarl::listener::shadowsocks
