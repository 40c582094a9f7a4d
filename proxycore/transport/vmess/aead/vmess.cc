#include "proxycore/transport/vmess/aead/vmess.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "proxycore/common/net/readfull.h"
#include "proxycore/common/crypto/aes_gcm_vaes.h"

namespace quarl::vmess {

namespace {

constexpr std::string_view kKDFSalt = "VMess AEAD KDF";
constexpr std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void Digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts,
            uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out, nullptr);
  EVP_MD_CTX_free(ctx);
}

Key16 MD5(std::span<const uint8_t> in) {
  Key16 out;
  Digest(EVP_md5(), {in}, out.data());
  return out;
}

uint32_t CRC32(std::span<const uint8_t> b) {
  uint32_t crc = 0xffffffff;
  for (uint8_t x : b) {
    crc ^= x;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Level `level` of the nested HMAC over `msg`.
std::array<uint8_t, 32> NestedHMAC(size_t level, std::span<const std::span<const uint8_t>> path,
                                   std::span<const uint8_t> msg) {
  std::array<uint8_t, 32> out;
  if (level == 0) {
    unsigned len = 32;
    HMAC(EVP_sha256(), kKDFSalt.data(), int(kKDFSalt.size()), msg.data(), msg.size(), out.data(),
         &len);
    return out;
  }
  std::array<uint8_t, 64> k{};
  auto key = path[level - 1];
  if (key.size() > 64) {
    auto h = NestedHMAC(level - 1, path, key);
    std::copy(h.begin(), h.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::vector<uint8_t> buf(64 + std::max<size_t>(msg.size(), 32));
  for (size_t i = 0; i < 64; ++i) buf[i] = k[i] ^ 0x36;
  std::copy(msg.begin(), msg.end(), buf.begin() + 64);
  auto inner = NestedHMAC(level - 1, path, std::span(buf.data(), 64 + msg.size()));
  for (size_t i = 0; i < 64; ++i) buf[i] = k[i] ^ 0x5c;
  std::copy(inner.begin(), inner.end(), buf.begin() + 64);
  return NestedHMAC(level - 1, path, std::span(buf.data(), 64 + 32));
}

Key16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path) {
  auto k = KDF(key, path);
  Key16 out;
  std::copy_n(k.begin(), 16, out.begin());
  return out;
}

std::array<uint8_t, 12> KDF12(std::span<const uint8_t> key,
                              std::initializer_list<std::span<const uint8_t>> path) {
  auto k = KDF(key, path);
  std::array<uint8_t, 12> out;
  std::copy_n(k.begin(), 12, out.begin());
  return out;
}

const Error ErrShortChunk = Error::Sentinel("vmess: chunk shorter than its tag");
const Error ErrChunkAuth = Error::Sentinel("vmess: chunk authentication failed");
const Error ErrResponseAuth = Error::Sentinel("vmess: response header authentication failed");
const Error ErrResponseMismatch = Error::Sentinel("vmess: response header does not match request");

}  // namespace

Result<Security> ParseSecurity(std::string_view name) {
  if (name == "auto") {
#if defined(__x86_64__) || defined(__aarch64__) || defined(__s390x__)
    return Security::kAES128GCM;
#else
    return Security::kChaCha20Poly1305;
#endif
  }
  if (name == "aes-128-gcm") return Security::kAES128GCM;
  if (name == "chacha20-poly1305") return Security::kChaCha20Poly1305;
  if (name == "none") return Security::kNone;
  if (name == "zero") return Security::kZero;
  if (name == "aes-128-cfb") return Security::kAES128CFB;
  return Unexpected(ErrUnsupportedSecurity);
}

Key16 CmdKey(const utils::UUID& id) {
  Key16 out;
  Digest(EVP_md5(), {id.bytes, Bytes(kCmdKeySalt)}, out.data());
  return out;
}

std::array<uint8_t, 32> KDF(std::span<const uint8_t> key,
                            std::initializer_list<std::span<const uint8_t>> path) {
  std::vector<std::span<const uint8_t>> p(path.begin(), path.end());
  return NestedHMAC(p.size(), p, key);
}

uint32_t FNV1a32(std::span<const uint8_t> b) {
  uint32_t h = 0x811c9dc5;
  for (uint8_t x : b) h = (h ^ x) * 0x01000193;
  return h;
}

Key16 SealAuthID(const Key16& cmd_key, int64_t unix_seconds, std::span<const uint8_t, 4> rand) {
  Key16 plain;
  for (int i = 0; i < 8; ++i) plain[i] = uint8_t(uint64_t(unix_seconds) >> (56 - 8 * i));
  std::copy(rand.begin(), rand.end(), plain.begin() + 8);
  uint32_t crc = CRC32(std::span(plain.data(), 12));
  for (int i = 0; i < 4; ++i) plain[12 + i] = uint8_t(crc >> (24 - 8 * i));
  auto block = crypto::AESBlock::New(KDF16(cmd_key, {Bytes("AES Auth ID Encryption")}));
  Key16 out;
  block->Encrypt(out.data(), plain.data());
  return out;
}

std::vector<uint8_t> SealHeader(const Key16& cmd_key, const Key16& auth_id,
                                std::span<const uint8_t, 8> nonce,
                                std::span<const uint8_t> command) {
  std::vector<uint8_t> out(16 + 18 + 8 + command.size() + 16);
  std::copy(auth_id.begin(), auth_id.end(), out.begin());
  uint8_t len[2] = {uint8_t(command.size() >> 8), uint8_t(command.size())};
  auto seal = [&](std::string_view key_label, std::string_view nonce_label,
                  std::span<const uint8_t> plain, uint8_t* dst) {
    auto key = KDF16(cmd_key, {Bytes(key_label), auth_id, nonce});
    auto iv = KDF12(cmd_key, {Bytes(nonce_label), auth_id, nonce});
    auto gcm = crypto::NewAESGCM(key);
    (*gcm)->Seal(dst, iv, plain, auth_id);
  };
  seal("VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length", len, out.data() + 16);
  std::copy(nonce.begin(), nonce.end(), out.begin() + 34);
  seal("VMess Header AEAD Key", "VMess Header AEAD Nonce", command, out.data() + 42);
  return out;
}

Result<std::vector<uint8_t>> EncodeCommand(const RequestHeader& h) {
  std::vector<uint8_t> out;
  out.reserve(80);
  out.push_back(1);
  out.insert(out.end(), h.body_iv.begin(), h.body_iv.end());
  out.insert(out.end(), h.body_key.begin(), h.body_key.end());
  out.push_back(h.response_auth);
  out.push_back(h.option);
  out.push_back(uint8_t(h.padding.size() << 4) | uint8_t(h.security));
  out.push_back(0);
  out.push_back(h.command);
  const auto& d = h.destination;
  if (h.command == kCommandMux) {
    // no port, no address
  } else if (d.IsIP()) {
    PutU16(out, d.port);
    if (d.addr.Is4() || d.addr.Is4In6()) {
      out.push_back(0x01);
      auto b = d.addr.Unmap().As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(0x03);
      auto b = d.addr.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else if (d.IsFqdn()) {
    if (d.fqdn.size() > 255) {
      return Unexpected(Errorf("vmess: domain name too long: {} bytes", d.fqdn.size()));
    }
    PutU16(out, d.port);
    out.push_back(0x02);
    out.push_back(uint8_t(d.fqdn.size()));
    out.insert(out.end(), d.fqdn.begin(), d.fqdn.end());
  } else {
    return Unexpected(Error("vmess: invalid destination address"));
  }
  out.insert(out.end(), h.padding.begin(), h.padding.end());
  uint32_t f = FNV1a32(out);
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(f >> (24 - 8 * i)));
  return out;
}

Key16 ResponseKey(const Key16& request_key) {
  std::array<uint8_t, 32> h;
  Digest(EVP_sha256(), {request_key}, h.data());
  Key16 out;
  std::copy_n(h.begin(), 16, out.begin());
  return out;
}

std::vector<uint8_t> SealResponseHeader(const Key16& request_key, const Key16& request_iv,
                                        std::span<const uint8_t> header) {
  auto key = ResponseKey(request_key);
  auto iv = ResponseKey(request_iv);
  std::vector<uint8_t> out(18 + header.size() + 16);
  uint8_t len[2] = {uint8_t(header.size() >> 8), uint8_t(header.size())};
  auto g = crypto::NewAESGCM(KDF16(key, {Bytes("AEAD Resp Header Len Key")}));
  (*g)->Seal(out.data(), KDF12(iv, {Bytes("AEAD Resp Header Len IV")}), len);
  g = crypto::NewAESGCM(KDF16(key, {Bytes("AEAD Resp Header Key")}));
  (*g)->Seal(out.data() + 18, KDF12(iv, {Bytes("AEAD Resp Header IV")}), header);
  return out;
}

CFBStream::CFBStream(const Key16& key, const Key16& iv, bool encrypt) {
  auto* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  ctx_ = c;
}

CFBStream::~CFBStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

void CFBStream::Apply(std::span<uint8_t> b) {
  // Updates of any length continue the stream where the last one stopped.
  for (size_t off = 0; off < b.size();) {
    int n = int(std::min<size_t>(b.size() - off, 1 << 30));
    int out = 0;
    EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), b.data() + off, &out, b.data() + off, n);
    off += size_t(n);
  }
}

std::vector<uint8_t> SealLegacyHeader(const utils::UUID& id, const Key16& cmd_key,
                                      int64_t unix_seconds, std::span<const uint8_t> command) {
  uint8_t t[8];
  for (int i = 0; i < 8; ++i) t[i] = uint8_t(uint64_t(unix_seconds) >> (56 - 8 * i));
  std::vector<uint8_t> out(16 + command.size());
  unsigned len = 16;
  HMAC(EVP_md5(), id.bytes.data(), int(id.bytes.size()), t, sizeof t, out.data(), &len);
  Key16 iv;
  std::span<const uint8_t> ts(t, 8);
  Digest(EVP_md5(), {ts, ts, ts, ts}, iv.data());
  std::copy(command.begin(), command.end(), out.begin() + 16);
  CFBStream(cmd_key, iv, true).Apply(std::span(out).subspan(16));
  return out;
}

Key16 LegacyResponseKey(const Key16& request_key) { return MD5(request_key); }

Key16 LegacyAuth(const utils::UUID& id, int64_t unix_seconds) {
  uint8_t t[8];
  for (int i = 0; i < 8; ++i) t[i] = uint8_t(uint64_t(unix_seconds) >> (56 - 8 * i));
  Key16 out;
  unsigned len = 16;
  HMAC(EVP_md5(), id.bytes.data(), int(id.bytes.size()), t, sizeof t, out.data(), &len);
  return out;
}

Key16 LegacyHeaderIV(int64_t unix_seconds) {
  uint8_t t[8];
  for (int i = 0; i < 8; ++i) t[i] = uint8_t(uint64_t(unix_seconds) >> (56 - 8 * i));
  Key16 iv;
  std::span<const uint8_t> ts(t, 8);
  Digest(EVP_md5(), {ts, ts, ts, ts}, iv.data());
  return iv;
}

std::vector<utils::UUID> AlterIDs(const utils::UUID& primary, int count) {
  static constexpr std::string_view kSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
  static constexpr std::string_view kRetry = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";
  auto bytes = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  std::vector<utils::UUID> out;
  utils::UUID prev = primary;
  for (int i = 0; i < count; ++i) {
    // MD5 of the previous id and the salt; should that give the previous id
    // back, the running hash takes the retry text too, until it does not.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, prev.bytes.data(), prev.bytes.size());
    EVP_DigestUpdate(ctx, bytes(kSalt).data(), kSalt.size());
    utils::UUID next;
    for (;;) {
      EVP_MD_CTX* copy = EVP_MD_CTX_new();
      EVP_MD_CTX_copy_ex(copy, ctx);
      unsigned len = 16;
      EVP_DigestFinal_ex(copy, next.bytes.data(), &len);
      EVP_MD_CTX_free(copy);
      if (next.bytes != prev.bytes) break;
      EVP_DigestUpdate(ctx, bytes(kRetry).data(), kRetry.size());
    }
    EVP_MD_CTX_free(ctx);
    out.push_back(next);
    prev = next;
  }
  return out;
}

// ---- body ----

BodyCodec::BodyCodec(Security sec, const Key16& key, const Key16& iv, uint8_t option)
    : sec_(sec),
      key_(key),
      iv_(iv),
      masking_(option & kOptChunkMasking),
      padding_(option & kOptGlobalPadding),
      shake_(iv) {
  if (sec == Security::kAES128GCM) {
    aead_ = crypto::NewFastAES128GCM(key);
    if (!aead_) aead_ = std::move(*crypto::NewAESGCM(key));
  } else if (sec == Security::kChaCha20Poly1305) {
    std::array<uint8_t, 32> k;
    auto a = MD5(key);
    auto b = MD5(a);
    std::copy(a.begin(), a.end(), k.begin());
    std::copy(b.begin(), b.end(), k.begin() + 16);
    aead_ = std::move(*crypto::NewChaCha20Poly1305(k));
  }
}

size_t BodyCodec::MaxPayload() const {
  return kMaxChunkWrite - Overhead() - (padding_ ? 63 : 0);
}

std::array<uint8_t, 12> BodyCodec::Nonce() {
  std::array<uint8_t, 12> n;
  std::copy_n(iv_.begin(), 12, n.begin());
  n[0] = uint8_t(count_ >> 8);
  n[1] = uint8_t(count_);
  ++count_;  // wraps after 65535, as the peers' counters do
  return n;
}

void BodyCodec::Decrypt(std::span<uint8_t> b) {
  if (!cfb_) cfb_ = std::make_unique<CFBStream>(key_, iv_, false);
  cfb_->Apply(b);
}

void BodyCodec::Encrypt(std::span<uint8_t> b) {
  if (!cfb_) cfb_ = std::make_unique<CFBStream>(key_, iv_, true);
  cfb_->Apply(b);
}

void BodyCodec::Seal(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + MaxWire(p.size()));
  out.resize(at + SealTo(p, out.data() + at));
}

size_t BodyCodec::SealTo(std::span<const uint8_t> p, uint8_t* dst) {
  size_t pad = padding_ ? shake_.NextU16() % 64 : 0;
  uint16_t mask = masking_ ? shake_.NextU16() : 0;
  size_t sealed = p.size() + Overhead();
  const uint16_t len = uint16_t(sealed + pad) ^ mask;
  dst[0] = uint8_t(len >> 8);
  dst[1] = uint8_t(len);
  uint8_t* body = dst + 2;
  if (sec_ == Security::kAES128CFB) {
    uint32_t f = FNV1a32(p);
    for (int i = 0; i < 4; ++i) body[i] = uint8_t(f >> (24 - 8 * i));
    if (!p.empty()) std::memmove(body + 4, p.data(), p.size());
    if (!cfb_) cfb_ = std::make_unique<CFBStream>(key_, iv_, true);
    cfb_->Apply(std::span(dst, sealed + 2));
    ++count_;
    return 2 + sealed;
  }
  if (aead_) {
    auto nonce = Nonce();
    aead_->Seal(body, nonce, p);
  } else {
    if (!p.empty()) std::memmove(body, p.data(), p.size());
    ++count_;
  }
  if (pad > 0) crypto::RandomBytes(std::span(body + sealed, pad));
  return 2 + sealed + pad;
}

Result<BodyCodec::Frame> BodyCodec::Length(std::span<const uint8_t, 2> field) {
  size_t pad = padding_ ? shake_.NextU16() % 64 : 0;
  uint16_t mask = masking_ ? shake_.NextU16() : 0;
  size_t len = uint16_t((field[0] << 8 | field[1]) ^ mask);
  if (len < pad + Overhead()) return Unexpected(ErrShortChunk);
  return Frame{len, pad};
}

Result<std::span<uint8_t>> BodyCodec::Open(std::span<uint8_t> chunk, const Frame& f) {
  auto sealed = chunk.first(f.size - f.padding);
  if (sec_ == Security::kAES128CFB) {
    ++count_;
    auto data = sealed.subspan(4);
    uint32_t want = uint32_t(sealed[0]) << 24 | uint32_t(sealed[1]) << 16 |
                    uint32_t(sealed[2]) << 8 | sealed[3];
    if (FNV1a32(data) != want) return Unexpected(ErrChunkAuth);
    return data;
  }
  if (!aead_) {
    ++count_;
    return sealed;
  }
  auto nonce = Nonce();
  if (!aead_->Open(sealed.data(), nonce, sealed)) return Unexpected(ErrChunkAuth);
  return sealed.first(sealed.size() - 16);
}

Result<size_t> BodyCodec::OpenTo(std::span<uint8_t> chunk, const Frame& f, uint8_t* dst) {
  if (aead_) {
    auto sealed = chunk.first(f.size - f.padding);
    auto nonce = Nonce();
    if (!aead_->Open(dst, nonce, sealed)) return Unexpected(ErrChunkAuth);
    return sealed.size() - 16;
  }
  auto p = Open(chunk, f);
  if (!p) return Unexpected(p.error());
  if (!p->empty()) std::memcpy(dst, p->data(), p->size());
  return p->size();
}

// ---- client ----

Result<std::shared_ptr<Client>> Client::New(std::string_view user_id, std::string_view security,
                                            int alter_id, ClientOptions options) {
  // The key of an empty id is public knowledge.
  if (user_id.empty()) return Unexpected(Error("vmess: empty uuid"));
  auto sec = ParseSecurity(security);
  if (!sec) return Unexpected(sec.error());
  auto id = utils::UUIDMap(user_id);
  bool padding = options.GlobalPadding &&
                 (*sec == Security::kAES128GCM || *sec == Security::kChaCha20Poly1305);
  return std::shared_ptr<Client>(
      new Client(id, *sec, padding, alter_id > 0, std::move(options)));
}

Client::Client(utils::UUID id, Security sec, bool padding, bool legacy, ClientOptions o)
    : id_(id),
      cmd_key_(CmdKey(id)),
      security_(sec),
      legacy_(legacy),
      option_(sec == Security::kZero
                  ? 0
                  : uint8_t(kOptChunkStream | kOptChunkMasking | (padding ? kOptGlobalPadding : 0))),
      options_(std::move(o)) {
  if (!options_.Now) options_.Now = [] { return std::chrono::system_clock::now(); };
}

void Client::Random(std::span<uint8_t> out) const {
  if (hooks_.random) {
    hooks_.random(out);
  } else {
    crypto::RandomBytes(out);
  }
}

Result<std::shared_ptr<Conn>> Client::NewConn(net::ConnPtr c, uint8_t command,
                                              const net::Socksaddr& dst) {
  RequestHeader h;
  Random(h.body_iv);
  Random(h.body_key);
  uint8_t extra[2];
  Random(extra);
  h.response_auth = extra[0];
  h.padding.resize(extra[1] & 0x0f);
  Random(h.padding);
  h.option = option_;
  h.security = security_;
  h.command = command;
  h.destination = dst;
  auto cmd = EncodeCommand(h);
  if (!cmd) return Unexpected(cmd.error());
  return std::make_shared<Conn>(std::move(c), shared_from_this(), std::move(h),
                                std::move(*cmd));
}

asio::awaitable<Result<net::ConnPtr>> Client::DialConn(ContextPtr ctx, net::ConnPtr c,
                                                       const net::Socksaddr& dst) {
  auto conn = NewConn(std::move(c), kCommandTCP, dst);
  if (!conn) co_return Unexpected(conn.error());
  if (auto r = co_await (*conn)->WriteRequest(ctx); !r) co_return Unexpected(r.error());
  co_return net::ConnPtr(*conn);
}

Result<net::ConnPtr> Client::DialEarlyConn(net::ConnPtr c, const net::Socksaddr& dst) {
  auto conn = NewConn(std::move(c), kCommandTCP, dst);
  if (!conn) return Unexpected(conn.error());
  return net::ConnPtr(*conn);
}

asio::awaitable<Result<net::PacketConnPtr>> Client::DialPacketConn(ContextPtr ctx,
                                                                   net::ConnPtr c,
                                                                   const net::Socksaddr& dst) {
  auto conn = NewConn(std::move(c), kCommandUDP, dst);
  if (!conn) co_return Unexpected(conn.error());
  if (auto r = co_await (*conn)->WriteRequest(ctx); !r) co_return Unexpected(r.error());
  co_return std::make_shared<PacketConn>(*conn, dst);
}

Result<net::PacketConnPtr> Client::DialEarlyPacketConn(net::ConnPtr c,
                                                       const net::Socksaddr& dst) {
  auto conn = NewConn(std::move(c), kCommandUDP, dst);
  if (!conn) return Unexpected(conn.error());
  return std::make_shared<PacketConn>(*conn, dst);
}

asio::awaitable<Result<net::ConnPtr>> Client::DialMuxConn(ContextPtr ctx, net::ConnPtr c) {
  auto conn = NewConn(std::move(c), kCommandMux, {});
  if (!conn) co_return Unexpected(conn.error());
  if (auto r = co_await (*conn)->WriteRequest(ctx); !r) co_return Unexpected(r.error());
  co_return net::ConnPtr(*conn);
}

Result<net::ConnPtr> Client::DialEarlyMuxConn(net::ConnPtr c) {
  auto conn = NewConn(std::move(c), kCommandMux, {});
  if (!conn) return Unexpected(conn.error());
  return net::ConnPtr(*conn);
}

// ---- stream ----

Conn::Conn(net::ConnPtr inner, std::shared_ptr<const Client> client, RequestHeader h,
           std::vector<uint8_t> command)
    : WrapperConn(std::move(inner)),
      client_(std::move(client)),
      req_(std::move(h)),
      command_(std::move(command)),
      resp_key_(client_->legacy_ ? LegacyResponseKey(req_.body_key) : ResponseKey(req_.body_key)),
      resp_iv_(client_->legacy_ ? LegacyResponseKey(req_.body_iv) : ResponseKey(req_.body_iv)),
      writer_(req_.security, req_.body_key, req_.body_iv, req_.option),
      reader_(req_.security, resp_key_, resp_iv_, req_.option) {}

// Sealed when it goes out, so that the time in it is fresh.
std::vector<uint8_t> Conn::Header() {
  uint8_t r[12];
  client_->Random(r);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    client_->options_.Now().time_since_epoch())
                    .count();
  if (client_->legacy_) {
    header_sent_ = true;
    // Up to 30 s either way, as the legacy header's clients send it.
    return SealLegacyHeader(client_->id_, client_->cmd_key_, now + int(r[0] % 61) - 30, command_);
  }
  auto auth_id = SealAuthID(client_->cmd_key_, now, std::span<const uint8_t, 4>(r, 4));
  header_sent_ = true;
  return SealHeader(client_->cmd_key_, auth_id, std::span<const uint8_t, 8>(r + 4, 8), command_);
}

asio::awaitable<Result<void>> Conn::WriteRequest(ContextPtr ctx) {
  if (header_sent_) co_return Result<void>{};
  auto h = Header();
  // Closing the carrier is what cuts the write short.
  auto reg = ctx->OnDone([inner = inner_] { (void)inner->Close(); });
  auto w = co_await inner_->Write(h);
  bool stopped = reg.Stop();
  if (!stopped && ctx->Err()) co_return Unexpected(*ctx->Err());
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

namespace {
// The most payload sealed into one carrier write: a relay hands over up to
// 256 KiB at a time, which then leaves in one piece.
constexpr size_t kWriteBatch = 512 * 1024;
// Sealing storage grown past this by a bulk write goes after a small one.
constexpr size_t kKeptSealed = 64 * 1024;
}  // namespace

asio::awaitable<Result<size_t>> Conn::WriteBody(std::span<const uint8_t> buf, bool single) {
  std::vector<uint8_t> head;
  if (!header_sent_) head = Header();
  if (req_.security == Security::kZero) {
    if (head.empty()) co_return co_await inner_->Write(buf);
    head.insert(head.end(), buf.begin(), buf.end());
    auto w = co_await inner_->Write(head);
    if (!w) co_return Unexpected(w.error());
    co_return buf.size();
  }
  if (buf.empty()) {
    // An empty chunk would end the direction: nothing but the header goes.
    if (!head.empty()) {
      if (auto w = co_await inner_->Write(head); !w) co_return Unexpected(w.error());
    }
    co_return 0;
  }
  if (single && buf.size() > writer_.MaxPayload()) {
    co_return Unexpected(Errorf("vmess: datagram of {} bytes exceeds the chunk limit of {}",
                                buf.size(), writer_.MaxPayload()));
  }
  // Several chunks per write of the carrier, sealed straight into one
  // buffer; each chunk whole in one write.
  const size_t max = writer_.MaxPayload();
  size_t off = 0;
  do {
    const size_t take = std::min(kWriteBatch, buf.size() - off);
    const size_t chunks = (take + max - 1) / max;
    uint8_t* out = sealed_.Reserve(head.size() + take + chunks * writer_.MaxWire(0));
    size_t wire = head.size();
    if (!head.empty()) std::memcpy(out, head.data(), head.size());
    head.clear();
    for (const size_t end = off + take; off < end;) {
      size_t n = std::min(max, end - off);
      wire += writer_.SealTo(buf.subspan(off, n), out + wire);
      off += n;
    }
    auto w = co_await inner_->Write(std::span<const uint8_t>(out, wire));
    if (!w) co_return Unexpected(w.error());
  } while (off < buf.size());
  if (buf.size() < max) sealed_.Trim(kKeptSealed);
  co_return buf.size();
}

asio::awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> buf) {
  co_return co_await WriteBody(buf, false);
}

asio::awaitable<Result<size_t>> Conn::WriteChunk(std::span<const uint8_t> p) {
  // An empty chunk would end the direction: an empty datagram cannot travel.
  if (p.empty()) co_return 0;
  co_return co_await WriteBody(p, true);
}

asio::awaitable<Result<bool>> Conn::Fill(size_t n) {
  // Room for the largest chunk (a 2-byte length naming 65535 bytes) and a
  // large read behind it; four times that while reads fill it (a bulk
  // transfer: a quarter of the reads and wake-ups per byte), back once a
  // read brings less than one written chunk.
  constexpr size_t kBuffer = 128 * 1024;
  constexpr size_t kBulkBuffer = 4 * kBuffer;
  if (in_.size() < kBuffer) in_.resize(kBuffer);
  while (in_end_ - in_start_ < n) {
    if (in_start_ == in_end_) {
      in_start_ = in_end_ = 0;
      // Nothing held: the buffer may change size here.
      if (last_filled_ && in_.size() < kBulkBuffer) {
        in_ = std::vector<uint8_t>(kBulkBuffer);
      } else if (last_read_ < kMaxChunkWrite && in_.size() > kBuffer) {
        in_ = std::vector<uint8_t>(kBuffer);
      }
    } else if (in_.size() - in_start_ < n || in_.size() - in_end_ < 16384) {
      std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
      in_end_ -= in_start_;
      in_start_ = 0;
    }
    const size_t room = in_.size() - in_end_;
    auto r = co_await inner_->Read(std::span(in_.data() + in_end_, room));
    if (!r) {
      if (r.error().Is(ErrEOF)) co_return false;
      co_return Unexpected(r.error());
    }
    last_read_ = *r;
    last_filled_ = *r == room;
    if (cfb_in_) reader_.Decrypt(std::span(in_.data() + in_end_, *r));
    in_end_ += *r;
  }
  co_return true;
}

asio::awaitable<Result<void>> Conn::ReadLegacyResponse() {
  // V ‖ option ‖ command ‖ command length ‖ command, under the response
  // CFB stream, which an "aes-128-cfb" body goes on with.
  auto ok = co_await Fill(4);
  if (!ok) co_return Unexpected(ok.error());
  if (!*ok) co_return Unexpected(ErrUnexpectedEOF);
  reader_.Decrypt(std::span(in_.data() + in_start_, 4));
  if (in_[in_start_] != req_.response_auth) co_return Unexpected(ErrResponseMismatch);
  size_t n = in_[in_start_ + 3];
  ok = co_await Fill(4 + n);
  if (!ok) co_return Unexpected(ok.error());
  if (!*ok) co_return Unexpected(ErrUnexpectedEOF);
  reader_.Decrypt(std::span(in_.data() + in_start_ + 4, n));
  in_start_ += 4 + n;
  response_read_ = true;
  if (req_.security == Security::kAES128CFB) {
    cfb_in_ = true;
    reader_.Decrypt(std::span(in_.data() + in_start_, in_end_ - in_start_));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Conn::ReadResponse() {
  if (client_->legacy_) co_return co_await ReadLegacyResponse();
  auto ok = co_await Fill(18);
  if (!ok) co_return Unexpected(ok.error());
  if (!*ok) co_return Unexpected(ErrUnexpectedEOF);
  auto len_gcm = crypto::NewAESGCM(KDF16(resp_key_, {Bytes("AEAD Resp Header Len Key")}));
  auto len_iv = KDF12(resp_iv_, {Bytes("AEAD Resp Header Len IV")});
  uint8_t len[2];
  if (!(*len_gcm)->Open(len, len_iv, std::span(in_.data() + in_start_, 18))) {
    co_return Unexpected(ErrResponseAuth);
  }
  size_t n = size_t(len[0]) << 8 | len[1];
  ok = co_await Fill(18 + n + 16);
  if (!ok) co_return Unexpected(ok.error());
  if (!*ok) co_return Unexpected(ErrUnexpectedEOF);
  auto sealed = std::span(in_.data() + in_start_ + 18, n + 16);
  auto gcm = crypto::NewAESGCM(KDF16(resp_key_, {Bytes("AEAD Resp Header Key")}));
  auto iv = KDF12(resp_iv_, {Bytes("AEAD Resp Header IV")});
  if (!(*gcm)->Open(sealed.data(), iv, sealed)) co_return Unexpected(ErrResponseAuth);
  // V ‖ option ‖ command ‖ command length ‖ command: only V matters.
  if (n < 4 || sealed[0] != req_.response_auth || size_t(sealed[3]) + 4 > n) {
    co_return Unexpected(ErrResponseMismatch);
  }
  in_start_ += 18 + n + 16;
  response_read_ = true;
  if (req_.security == Security::kAES128CFB) {
    cfb_in_ = true;
    reader_.Decrypt(std::span(in_.data() + in_start_, in_end_ - in_start_));
  }
  co_return Result<void>{};
}

Result<std::optional<std::span<uint8_t>>> Conn::TakeChunk(std::span<uint8_t> dst) {
  size_t have = in_end_ - in_start_;
  if (!next_frame_) {
    if (have < 2) return std::optional<std::span<uint8_t>>();
    auto f = reader_.Length(std::span<const uint8_t, 2>(in_.data() + in_start_, 2));
    if (!f) return Unexpected(f.error());
    next_frame_ = *f;
  }
  if (have < 2 + next_frame_->size) return std::optional<std::span<uint8_t>>();
  const auto f = *next_frame_;
  auto chunk = std::span(in_.data() + in_start_ + 2, f.size);
  in_start_ += 2 + f.size;
  next_frame_.reset();
  if (!dst.empty() && reader_.PlainSize(f) <= dst.size()) {
    auto n = reader_.OpenTo(chunk, f, dst.data());
    if (!n) return Unexpected(n.error());
    return std::optional<std::span<uint8_t>>(dst.first(*n));
  }
  auto plain = reader_.Open(chunk, f);
  if (!plain) return Unexpected(plain.error());
  return std::optional<std::span<uint8_t>>(*plain);
}

asio::awaitable<Result<std::span<const uint8_t>>> Conn::ReadChunk() {
  co_return co_await ReadChunkInto({});
}

asio::awaitable<Result<std::span<const uint8_t>>> Conn::ReadChunkInto(std::span<uint8_t> dst) {
  if (!response_read_) {
    if (auto r = co_await ReadResponse(); !r) co_return Unexpected(r.error());
  }
  if (read_error_) co_return Unexpected(*read_error_);
  for (;;) {
    if (read_eof_) co_return Unexpected(ErrEOF);
    auto c = TakeChunk(dst);
    if (!c) co_return Unexpected(c.error());
    if (*c) {
      if ((*c)->empty()) {
        read_eof_ = true;
        co_return Unexpected(ErrEOF);
      }
      co_return std::span<const uint8_t>(**c);
    }
    size_t need = next_frame_ ? 2 + next_frame_->size : 2;
    auto ok = co_await Fill(need);
    if (!ok) co_return Unexpected(ok.error());
    if (!*ok) {
      // The end of the stream between chunks ends the direction.
      if (in_end_ == in_start_ && !next_frame_) {
        read_eof_ = true;
        co_return Unexpected(ErrEOF);
      }
      co_return Unexpected(ErrUnexpectedEOF);
    }
  }
}

asio::awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return 0;
  if (req_.security == Security::kZero) {
    if (!response_read_) {
      if (auto r = co_await ReadResponse(); !r) co_return Unexpected(r.error());
    }
    if (in_end_ > in_start_) {
      size_t n = std::min(buf.size(), in_end_ - in_start_);
      std::memcpy(buf.data(), in_.data() + in_start_, n);
      in_start_ += n;
      co_return n;
    }
    co_return co_await inner_->Read(buf);
  }
  // Chunks that fit in `buf` are opened straight into it; one that does not
  // is opened in place and handed out over the following reads.
  size_t n = 0;
  if (pending_.empty()) {
    auto c = co_await ReadChunkInto(buf);
    if (!c) co_return Unexpected(c.error());
    if (c->data() == buf.data()) {
      n = c->size();
    } else {
      pending_ = *c;
    }
  }
  for (;;) {
    size_t k = std::min(buf.size() - n, pending_.size());
    if (k > 0) std::memcpy(buf.data() + n, pending_.data(), k);
    pending_ = pending_.subspan(k);
    n += k;
    if (n == buf.size() || !pending_.empty() || read_eof_) break;
    // More chunks already here fill the rest without waiting; errors and
    // the end wait for the next read.
    auto rest = buf.subspan(n);
    auto c = TakeChunk(rest);
    if (!c) {
      read_error_ = c.error();
      break;
    }
    if (!*c) break;
    if ((*c)->empty()) {
      read_eof_ = true;
      break;
    }
    if ((*c)->data() == rest.data()) {
      n += (*c)->size();
    } else {
      pending_ = **c;
    }
  }
  co_return n;
}

// ---- datagrams ----

namespace {

bool SameDestination(const net::Socksaddr& a, const net::Socksaddr& b) {
  if (a.port != b.port) return false;
  if (a.IsIP() && b.IsIP()) return a.addr.Unmap() == b.addr.Unmap();
  return a.String() == b.String();
}

}  // namespace

asio::awaitable<Result<net::PacketConn::Packet>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto c = co_await conn_->ReadChunk();
  if (!c) co_return Unexpected(c.error());
  size_t n = std::min(buf.size(), c->size());
  if (n > 0) std::memcpy(buf.data(), c->data(), n);
  co_return Packet{n, dst_};
}

asio::awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> buf,
                                                    const net::Socksaddr& to) {
  // The stream names one destination: anything else would reach it instead.
  if (!SameDestination(to, dst_)) co_return Unexpected(ErrMismatchedAddress);
  auto w = co_await conn_->WriteChunk(buf);
  if (!w) co_return Unexpected(w.error());
  co_return buf.size();
}

}  // namespace quarl::vmess
