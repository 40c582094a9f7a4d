#include "proxycore/transport/ssr/protocol/protocol.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include <openssl/evp.h>

#include "proxycore/common/crypto/base64.h"
#include "proxycore/common/pool/pool.h"
#include "proxycore/log/log.h"
#include "proxycore/ntp/ntp.h"
#include "proxycore/transport/shadowsocks/core/core.h"
#include "proxycore/transport/ssr/protocol/internal.h"
#include "proxycore/transport/ssr/tools/tools.h"

namespace quarl::ssr::protocol {

uint32_t UnixNow() {
  return uint32_t(
      std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count());
}

asio::awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  for (;;) {
    if (decoded_pos_ < decoded_.size()) {
      size_t n = std::min(b.size(), decoded_.size() - decoded_pos_);
      std::copy_n(decoded_.begin() + long(decoded_pos_), n, b.begin());
      decoded_pos_ += n;
      if (decoded_pos_ == decoded_.size()) decoded_.clear(), decoded_pos_ = 0;
      co_return n;
    }
    pool::Buffer tmp = pool::Get(32768);
    auto n = co_await inner_->Read({tmp.data(), tmp.size()});
    if (!n) co_return Unexpected(n.error());
    under_.insert(under_.end(), tmp.data(), tmp.data() + *n);
    auto r = p_->Decode(decoded_, under_, under_pos_);
    if (under_pos_ >= under_.size()) {
      under_.clear();
      under_pos_ = 0;
    } else if (under_pos_ > 0) {
      under_.erase(under_.begin(), under_.begin() + long(under_pos_));
      under_pos_ = 0;
    }
    if (!r) co_return Unexpected(r.error());
  }
}

asio::awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  Bytes out;
  if (auto r = p_->Encode(out, b); !r) co_return Unexpected(r.error());
  if (!out.empty()) {
    auto w = co_await inner_->Write(out);
    if (!w) co_return Unexpected(w.error());
  }
  co_return b.size();
}

asio::awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> buf,
                                                    const net::Socksaddr& to) {
  Bytes out;
  {
    std::lock_guard l(mu_);
    if (auto r = p_->EncodePacket(out, buf); !r) co_return Unexpected(r.error());
  }
  auto w = co_await inner_->WriteTo(out, to);
  if (!w) co_return Unexpected(w.error());
  co_return buf.size();
}

asio::awaitable<Result<net::PacketConn::Packet>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto p = co_await inner_->ReadFrom(buf);
  if (!p) co_return Unexpected(p.error());
  Result<std::span<uint8_t>> d;
  {
    std::lock_guard l(mu_);
    d = p_->DecodePacket(buf.first(p->n));
  }
  if (!d) co_return Unexpected(d.error());
  std::memmove(buf.data(), d->data(), d->size());
  co_return Packet{d->size(), p->from};
}

asio::awaitable<Result<net::WaitReadResult>> PacketConn::WaitReadFrom() {
  auto r = co_await inner_->WaitReadFrom();
  if (!r) co_return Unexpected(r.error());
  // The lent buffer is this reader's until `put`: deciphering in place is
  // allowed.
  std::span<uint8_t> data(const_cast<uint8_t*>(r->data.data()), r->data.size());
  Result<std::span<uint8_t>> d;
  {
    std::lock_guard l(mu_);
    d = p_->DecodePacket(data);
  }
  if (!d) {
    if (r->put) r->put();
    co_return Unexpected(d.error());
  }
  r->data = *d;
  co_return std::move(*r);
}

size_t GetDataLength(std::span<const uint8_t> data) {
  size_t base = 30;
  if (data.size() >= 2) {
    switch (data[0] & 7) {
      case 1: base = 7; break;
      case 3: base = size_t(data[1]) + 4; break;
      case 4: base = 19; break;
      default: break;
    }
  }
  return std::min(base + size_t(tools::RandIntn(32)), data.size());
}

AuthData SharedAuth::Next() {
  std::lock_guard l(mu_);
  if (d_.connection_id == 0 || d_.connection_id > 0xFF000000u) {
    Bytes id;
    tools::PutRandom(id, 4);
    std::memcpy(d_.client_id, id.data(), 4);
    d_.connection_id = uint32_t(tools::FastRand64() >> 32) & 0xFFFFFF;
  }
  d_.connection_id++;
  return d_;
}

void PutAuthData(Bytes& b, const AuthData& a) {
  tools::PutLE32(b, UnixNow());
  b.insert(b.end(), a.client_id, a.client_id + 4);
  tools::PutLE32(b, a.connection_id);
}

Result<void> PutEncryptedData(Bytes& b, const AuthData& a, std::span<const uint8_t> user_key,
                              std::string_view salt, uint16_t v1, uint16_t v2) {
  Bytes block;
  PutAuthData(block, a);
  tools::PutLE16(block, v1);
  tools::PutLE16(block, v2);
  Bytes key = core::Kdf(crypto::Base64Encode(user_key) + std::string(salt), 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t iv[16] = {};
  uint8_t out[32];
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, out, &n, block.data(), 16) == 1 && n == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    Error e("aes-128-cbc unavailable");
    log::Warnln("New cipher error: {}", e.Message());
    return Unexpected(e);
  }
  b.insert(b.end(), out, out + 16);
  return {};
}

UserData InitUserData(std::string_view param, std::span<const uint8_t> key, std::string_view salt,
                      Bytes (*hash)(std::span<const uint8_t>)) {
  UserData u;
  size_t colon = param.find(':');
  if (colon != std::string_view::npos) {
    std::string_view id = param.substr(0, colon);
    std::string_view rest = param.substr(colon + 1);
    std::string_view pass = rest.substr(0, rest.find(':'));
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    if (id.empty() || ec != std::errc() || p != id.data() + id.size()) {
      log::Warnln("Wrong protocol-param for {}, only digits are expected before ':'", salt);
    } else {
      for (int i = 0; i < 4; ++i) u.user_id[i] = uint8_t(v >> (8 * i));
      u.user_key = hash ? hash(tools::AsBytes(pass)) : Bytes(pass.begin(), pass.end());
    }
  }
  if (u.user_key.empty()) {
    u.user_key.assign(key.begin(), key.end());
    Bytes id;
    tools::PutRandom(id, 4);
    std::memcpy(u.user_id, id.data(), 4);
  }
  return u;
}

namespace {

class Origin final : public Protocol, public std::enable_shared_from_this<Origin> {
 public:
  Result<void> Decode(Bytes& out, Bytes& in, size_t& pos) override {
    out.insert(out.end(), in.begin() + long(pos), in.end());
    pos = in.size();
    return {};
  }
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> pkt) override { return pkt; }
  Result<void> Encode(Bytes& out, std::span<const uint8_t> data) override {
    out.insert(out.end(), data.begin(), data.end());
    return {};
  }
  Result<void> EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    return Encode(out, data);
  }
  net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c, Bytes) const override { return c; }
};

}  // namespace

Result<ProtocolPtr> PickProtocol(std::string_view name, Base base) {
  struct Entry {
    std::string_view name;
    int overhead;
    ProtocolPtr (*make)(const Base&);
  };
  static const Entry kRegistry[] = {
      {"origin", 0, [](const Base&) -> ProtocolPtr { return std::make_shared<Origin>(); }},
      {"auth_sha1_v4", 7, NewAuthSHA1V4},
      {"auth_aes128_md5", 9, NewAuthAES128MD5},
      {"auth_aes128_sha1", 9, NewAuthAES128SHA1},
      {"auth_chain_a", 4, NewAuthChainA},
      {"auth_chain_b", 4, NewAuthChainB},
  };
  for (const auto& e : kRegistry) {
    if (e.name == name) {
      base.Overhead += e.overhead;
      return e.make(base);
    }
  }
  return Unexpected(Errorf("protocol {} not supported", name));
}

}  // namespace quarl::ssr::protocol
