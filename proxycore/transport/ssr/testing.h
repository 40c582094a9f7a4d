// A ShadowsocksR server for tests, written from the wire formats on its own
// (it shares only digests, RC4, the xorshift generator and the stream
// ciphers with the client): every obfuscation's and every protocol's server
// side over TCP, and the protocols' datagram forms over UDP on the same
// port. A stream's first bytes are the SOCKS address it is relayed to; a
// datagram is a SOCKS address and the payload. Plus TCP and UDP echoes.
//
//   ssr::testing::Server srv(io, {.cipher = "aes-128-cfb", .password = "pw",
//                                 .protocol = "auth_chain_a", .obfs = "tls1.2_ticket_auth"});
//   ... dial 127.0.0.1:srv.port() ...
//   EXPECT_EQ(srv.errors(), 0);
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>

#include "proxycore/common/crypto/base64.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/core/core.h"
#include "proxycore/transport/shadowsocks/shadowstream/shadowstream.h"
#include "proxycore/transport/socks5/socks5.h"
#include "proxycore/transport/ssr/tools/tools.h"

namespace quarl::ssr::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using tools::Bytes;

using net::testing::DialLoopback;
using net::testing::TCPEcho;
using net::testing::UDPEcho;

struct Config {
  std::string cipher = "dummy";
  std::string password = "password";
  std::string protocol = "origin";
  std::string obfs = "plain";
  std::string protocol_param;
  std::string obfs_param;
  bool udp = true;  // serve datagrams on the same port
};

inline const Error ErrBadClient = Error::Sentinel("ssr test server: bad client bytes");

// ---- obfuscation, server side ----

// Reads more bytes into `buf`; false at the end of the stream.
inline asio::awaitable<bool> ReadMore(net::Conn& c, Bytes& buf, size_t limit = 1 << 20) {
  if (buf.size() > limit) co_return false;
  uint8_t tmp[16384];
  auto n = co_await c.Read(tmp);
  if (!n) co_return false;
  buf.insert(buf.end(), tmp, tmp + *n);
  co_return true;
}

class ServerObfsConn final : public net::WrapperConn {
 public:
  ServerObfsConn(net::ConnPtr c, std::string obfs, Bytes key)
      : WrapperConn(std::move(c)), obfs_(std::move(obfs)), key_(std::move(key)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    for (;;) {
      if (pos_ < pending_.size()) {
        size_t n = std::min(b.size(), pending_.size() - pos_);
        std::copy_n(pending_.begin() + long(pos_), n, b.begin());
        pos_ += n;
        if (pos_ == pending_.size()) pending_.clear(), pos_ = 0;
        co_return n;
      }
      if (!co_await Step()) co_return Unexpected(ErrBadClient);
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    Bytes out;
    if (obfs_ == "http_simple" || obfs_ == "http_post") {
      if (!answered_) {
        std::string h = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n\r\n";
        out.assign(h.begin(), h.end());
        answered_ = true;
      }
      out.insert(out.end(), b.begin(), b.end());
    } else if (tls()) {
      for (size_t i = 0; i < b.size(); i += 4000) {
        size_t n = std::min<size_t>(4000, b.size() - i);
        out.insert(out.end(), {0x17, 0x03, 0x03});
        tools::PutBE16(out, uint16_t(n));
        out.insert(out.end(), b.begin() + long(i), b.begin() + long(i + n));
      }
    } else {
      out.assign(b.begin(), b.end());
    }
    auto w = co_await inner_->Write(out);
    if (!w) co_return Unexpected(w.error());
    co_return b.size();
  }

  Bytes client_id;  // of tls1.2_ticket_auth

 private:
  bool tls() const { return obfs_ == "tls1.2_ticket_auth" || obfs_ == "tls1.2_ticket_fastauth"; }
  Bytes Hmac(std::span<const uint8_t> d) const {
    Bytes m = tools::HmacSHA1(tools::Concat(key_, client_id), d);
    m.resize(10);
    return m;
  }

  // Moves client data into `pending_`; false on a bad or ended stream.
  asio::awaitable<bool> Step() {
    if (obfs_ == "plain" || state_ == 9) {
      if (!co_await ReadMore(*inner_, raw_)) co_return false;
      if (!tls() || state_ != 9) {
        pending_.swap(raw_);
        raw_.clear();
        co_return true;
      }
    }
    if (obfs_ == "http_simple" || obfs_ == "http_post") {
      for (;;) {
        std::string_view s(reinterpret_cast<const char*>(raw_.data()), raw_.size());
        size_t end = s.find("\r\n\r\n");
        if (end != s.npos) {
          // The URL carries the first bytes as %xx.
          size_t sp = s.find(' ');
          size_t sp2 = s.find(' ', sp + 1);
          if (sp == s.npos || sp2 == s.npos || s.substr(sp + 1, 1) != "/") co_return false;
          std::string_view url = s.substr(sp + 2, sp2 - sp - 2);
          for (size_t i = 0; i < url.size(); i += 3) {
            if (url[i] != '%' || i + 3 > url.size()) co_return false;
            pending_.push_back(uint8_t(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16)));
          }
          head_ = std::string(s.substr(0, end + 4));
          pending_.insert(pending_.end(), raw_.begin() + long(end + 4), raw_.end());
          raw_.clear();
          state_ = 9;
          co_return true;
        }
        if (!co_await ReadMore(*inner_, raw_, 65536)) co_return false;
      }
    }
    if (obfs_ == "random_head") {
      // The head ends where its CRC holds; the client sends nothing more
      // before the answer.
      for (;;) {
        if (raw_.size() >= 8 && raw_.size() <= 103 &&
            tools::LE32(raw_.data() + raw_.size() - 4) ==
                ~tools::Crc32({raw_.data(), raw_.size() - 4})) {
          raw_.clear();
          Bytes answer;
          tools::PutRandom(answer, 20);
          if (!co_await inner_->Write(answer)) co_return false;
          state_ = 9;
          co_return true;
        }
        if (!co_await ReadMore(*inner_, raw_, 200)) co_return false;
      }
    }
    if (tls()) {
      if (state_ == 0) {
        while (raw_.size() < 5 || raw_.size() < 5 + size_t(tools::BE16(raw_.data() + 3))) {
          if (!co_await ReadMore(*inner_, raw_, 4096)) co_return false;
        }
        // 5 record + 4 handshake header + 2 version + 32 random + 1 + 32 id
        if (raw_.size() < 76 || raw_[0] != 0x16 || raw_[5] != 0x01 || raw_[43] != 0x20) {
          co_return false;
        }
        client_id.assign(raw_.begin() + 44, raw_.begin() + 76);
        Bytes mac = Hmac({raw_.data() + 11, 22});
        if (!std::equal(mac.begin(), mac.end(), raw_.begin() + 33)) co_return false;
        raw_.erase(raw_.begin(), raw_.begin() + 5 + tools::BE16(raw_.data() + 3));
        // ServerHello with the same session id, ChangeCipherSpec, Finished.
        Bytes hello = {0x02, 0x00, 0x00, 0x00, 0x03, 0x03};
        size_t rnd = hello.size();
        tools::PutRandom(hello, 22);
        Bytes m = Hmac({hello.data() + rnd, 22});
        hello.insert(hello.end(), m.begin(), m.end());
        hello.push_back(0x20);
        hello.insert(hello.end(), client_id.begin(), client_id.end());
        hello.insert(hello.end(), {0xc0, 0x2f, 0x00, 0x00, 0x05, 0xff, 0x01, 0x00, 0x01, 0x00});
        hello[3] = uint8_t(hello.size() - 4);
        Bytes ans = {0x16, 0x03, 0x03};
        tools::PutBE16(ans, uint16_t(hello.size()));
        ans.insert(ans.end(), hello.begin(), hello.end());
        ans.insert(ans.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
        tools::PutRandom(ans, 22);
        m = Hmac(ans);
        ans.insert(ans.end(), m.begin(), m.end());
        if (!co_await inner_->Write(ans)) co_return false;
        state_ = 1;
      }
      if (state_ == 1) {
        while (raw_.size() < 43) {
          if (!co_await ReadMore(*inner_, raw_, 1 << 20)) co_return false;
        }
        static const uint8_t kHead[] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01,
                                        0x16, 0x03, 0x03, 0x00, 0x20};
        if (!std::equal(std::begin(kHead), std::end(kHead), raw_.begin())) co_return false;
        Bytes m = Hmac({raw_.data(), 33});
        if (!std::equal(m.begin(), m.end(), raw_.begin() + 33)) co_return false;
        raw_.erase(raw_.begin(), raw_.begin() + 43);
        state_ = 9;
      }
      for (;;) {
        size_t pos = 0;
        while (raw_.size() - pos >= 5) {
          const uint8_t* p = raw_.data() + pos;
          if (p[0] != 0x17 || p[1] != 0x03 || p[2] != 0x03) co_return false;
          size_t len = tools::BE16(p + 3);
          if (raw_.size() - pos < 5 + len) break;
          pending_.insert(pending_.end(), p + 5, p + 5 + len);
          pos += 5 + len;
        }
        raw_.erase(raw_.begin(), raw_.begin() + long(pos));
        if (!pending_.empty()) co_return true;
        if (!co_await ReadMore(*inner_, raw_, 1 << 20)) co_return false;
      }
    }
    co_return false;
  }

  std::string obfs_;
  Bytes key_;
  int state_ = 0;
  bool answered_ = false;
  Bytes raw_, pending_;
  size_t pos_ = 0;

 public:
  std::string head_;  // the HTTP head the client sent
};

// ---- protocols, server side ----

inline Bytes ServerKdfKey(const Bytes& user_key, std::string_view salt) {
  return core::Kdf(crypto::Base64Encode(user_key) + std::string(salt), 16);
}

// AES-128-CBC decryption of the 16-byte identity block.
inline Bytes DecryptBlock(const Bytes& key, const uint8_t* in) {
  uint8_t iv[16] = {};
  Bytes out(32);
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &n, in, 16);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

class ServerProtocol {
 public:
  ServerProtocol(const Config& cfg, Bytes key) : cfg_(cfg), key_(std::move(key)) {
    const std::string& p = cfg.protocol;
    aes_ = p == "auth_aes128_md5" || p == "auth_aes128_sha1";
    chain_ = p == "auth_chain_a" || p == "auth_chain_b";
    md5_ = p != "auth_aes128_sha1";
    user_key_ = key_;
    size_t colon = cfg.protocol_param.find(':');
    if ((aes_ || chain_) && colon != std::string::npos) {
      std::string pass = cfg.protocol_param.substr(colon + 1);
      pass = pass.substr(0, pass.find(':'));
      // auth_aes128 hashes even an empty password; auth_chain keeps the
      // proxy key then.
      if (aes_) {
        user_key_ = md5_ ? tools::MD5Sum(tools::AsBytes(pass)) : tools::SHA1Sum(tools::AsBytes(pass));
      } else if (!pass.empty()) {
        user_key_.assign(pass.begin(), pass.end());
      }
    }
  }
  // The client's IV, for the authentication frame's HMAC.
  Bytes iv;
  // What the client's identity block carried (auth_aes128: L and r;
  // auth_chain: the overhead and 0).
  uint16_t block_v1 = 0, block_v2 = 0;
  uint32_t connection_id = 0;

  Bytes Hmac(std::span<const uint8_t> k, std::span<const uint8_t> d) const {
    return md5_ ? tools::HmacMD5(k, d) : tools::HmacSHA1(k, d);
  }
  Bytes FrameKey(uint32_t id) const {
    Bytes k = user_key_;
    tools::PutLE32(k, id);
    return k;
  }

  // Client frames at the front of `in` into `out`; false on bad bytes.
  bool Decode(Bytes& out, Bytes& in) {
    const std::string& p = cfg_.protocol;
    if (p == "origin") {
      out.insert(out.end(), in.begin(), in.end());
      in.clear();
      return true;
    }
    size_t pos = 0;
    bool ok = true;
    for (;;) {
      size_t avail = in.size() - pos;
      const uint8_t* f = in.data() + pos;
      size_t used = 0;
      if (p == "auth_sha1_v4") {
        if (avail < 4) break;
        size_t len = tools::BE16(f);
        if (len < 9 || len > 8191) { ok = false; break; }
        if (avail < len) break;
        if (!got_head_) {
          Bytes crc_in(f, f + 2);
          crc_in.insert(crc_in.end(), {'a', 'u', 't', 'h', '_', 's', 'h', 'a', '1', '_', 'v', '4'});
          crc_in.insert(crc_in.end(), key_.begin(), key_.end());
          Bytes mac = tools::HmacSHA1(tools::Concat(iv, key_), {f, len - 10});
          if (tools::LE32(f + 2) != tools::Crc32(crc_in) ||
              !std::equal(mac.begin(), mac.begin() + 10, f + len - 10)) { ok = false; break; }
          size_t start = f[6] == 0xFF ? 6 + tools::BE16(f + 7) : 6 + f[6];
          if (start + 12 > len - 10) { ok = false; break; }
          connection_id = tools::LE32(f + start + 8);
          out.insert(out.end(), f + start + 12, f + len - 10);
          got_head_ = true;
        } else {
          if (tools::LE16(f + 2) != uint16_t(tools::Crc32({f, 2})) ||
              tools::LE32(f + len - 4) != tools::Adler32({f, len - 4})) { ok = false; break; }
          size_t start = f[4] == 0xFF ? 4 + tools::BE16(f + 5) : 4 + f[4];
          if (start > len - 4) { ok = false; break; }
          out.insert(out.end(), f + start, f + len - 4);
        }
        used = len;
      } else if (aes_) {
        if (!got_head_) {
          if (avail < 31) break;
          Bytes head_key = tools::Concat(iv, key_);
          Bytes m1 = Hmac(head_key, {f, 1});
          Bytes m2 = Hmac(head_key, {f + 7, 20});
          if (!std::equal(m1.begin(), m1.begin() + 6, f + 1) ||
              !std::equal(m2.begin(), m2.begin() + 4, f + 27)) { ok = false; break; }
          Bytes block = DecryptBlock(ServerKdfKey(user_key_, cfg_.protocol), f + 11);
          connection_id = tools::LE32(block.data() + 8);
          block_v1 = tools::LE16(block.data() + 12);
          block_v2 = tools::LE16(block.data() + 14);
          size_t len = block_v1, r = block_v2;
          if (len < 35 + r) { ok = false; break; }
          if (avail < len) break;
          Bytes m3 = Hmac(user_key_, {f, len - 4});
          if (!std::equal(m3.begin(), m3.begin() + 4, f + len - 4)) { ok = false; break; }
          out.insert(out.end(), f + 31 + r, f + len - 4);
          got_head_ = true;
          used = len;
        } else {
          if (avail < 4) break;
          Bytes key = FrameKey(recv_id_);
          Bytes m = Hmac(key, {f, 2});
          size_t len = tools::LE16(f);
          if (m[0] != f[2] || m[1] != f[3] || len < 9 || len > 8191) { ok = false; break; }
          if (avail < len) break;
          m = Hmac(key, {f, len - 4});
          if (!std::equal(m.begin(), m.begin() + 4, f + len - 4)) { ok = false; break; }
          size_t start = f[4] == 0xFF ? 4 + tools::LE16(f + 5) : 4 + f[4];
          if (start > len - 4) { ok = false; break; }
          out.insert(out.end(), f + start, f + len - 4);
          recv_id_++;
          used = len;
        }
      } else if (chain_) {
        if (!got_head_) {
          if (avail < 36) break;
          Bytes h = tools::HmacMD5(tools::Concat(iv, key_), {f, 4});
          if (!std::equal(h.begin(), h.begin() + 8, f + 4)) { ok = false; break; }
          Bytes s = tools::HmacMD5(user_key_, {f + 12, 20});
          if (!std::equal(s.begin(), s.begin() + 4, f + 32)) { ok = false; break; }
          Bytes block = DecryptBlock(ServerKdfKey(user_key_, cfg_.protocol), f + 16);
          connection_id = tools::LE32(block.data() + 8);
          block_v1 = tools::LE16(block.data() + 12);
          block_v2 = tools::LE16(block.data() + 14);
          last_client_ = h;
          last_server_ = s;
          Bytes rk = core::Kdf(crypto::Base64Encode(user_key_) + crypto::Base64Encode(h), 16);
          dec_ = std::make_unique<tools::RC4>(rk);
          enc_ = std::make_unique<tools::RC4>(rk);
          if (cfg_.protocol == "auth_chain_b") InitSizes();
          got_head_ = true;
          used = 36;
        } else {
          if (avail < 4) break;
          int n = tools::LE16(f) ^ tools::LE16(last_client_.data() + 14);
          int r = RandLen(n, last_client_, rnd_client_);
          size_t len = size_t(n + r);
          if (avail < len + 4) break;
          Bytes h = tools::HmacMD5(FrameKey(recv_id_), {f, len + 2});
          if (h[0] != f[len + 2] || h[1] != f[len + 3]) { ok = false; break; }
          last_client_ = h;
          size_t start = 2;
          if (n > 0 && r > 0) start = 2 + size_t((rnd_client_.Next() % 8589934609ull) % uint64_t(r));
          Bytes d(f + start, f + start + n);
          dec_->XorKeyStream(d.data(), d.data(), d.size());
          out.insert(out.end(), d.begin(), d.end());
          recv_id_++;
          used = len + 4;
        }
      } else {
        ok = false;
        break;
      }
      pos += used;
    }
    in.erase(in.begin(), in.begin() + long(pos));
    return ok;
  }

  void Encode(Bytes& out, std::span<const uint8_t> data) {
    const std::string& p = cfg_.protocol;
    if (p == "origin") {
      out.insert(out.end(), data.begin(), data.end());
      return;
    }
    Bytes first;
    if (chain_ && pack_id_ == 1) {
      // The client drops the first two bytes of the first frame.
      first = {0xAB, 0xCD};
      first.insert(first.end(), data.begin(), data.end());
      data = first;
    }
    size_t step = chain_ ? 2800 : 8100;
    for (size_t i = 0; i < data.size() || (chain_ && data.empty() && i == 0); i += step) {
      auto chunk = data.subspan(i, std::min(step, data.size() - i));
      size_t at = out.size();
      size_t r = chunk.size() > 1200 ? 0 : size_t(tools::RandIntn(300));
      if (p == "auth_sha1_v4") {
        size_t len = chunk.size() + r + (r < 128 ? 9 : 11);
        tools::PutBE16(out, uint16_t(len));
        tools::PutLE16(out, uint16_t(tools::Crc32({out.data() + at, 2})));
        if (r < 128) out.push_back(uint8_t(r + 1));
        else out.push_back(0xFF), tools::PutBE16(out, uint16_t(r + 3));
        tools::PutRandom(out, r);
        out.insert(out.end(), chunk.begin(), chunk.end());
        tools::PutLE32(out, tools::Adler32({out.data() + at, out.size() - at}));
      } else if (aes_) {
        size_t len = chunk.size() + r + (r < 128 ? 9 : 11);
        Bytes key = FrameKey(pack_id_++);
        tools::PutLE16(out, uint16_t(len));
        Bytes m = Hmac(key, {out.data() + at, 2});
        out.insert(out.end(), m.begin(), m.begin() + 2);
        if (r < 128) out.push_back(uint8_t(r + 1));
        else out.push_back(0xFF), tools::PutLE16(out, uint16_t(r + 3));
        tools::PutRandom(out, r);
        out.insert(out.end(), chunk.begin(), chunk.end());
        m = Hmac(key, {out.data() + at, out.size() - at});
        out.insert(out.end(), m.begin(), m.begin() + 4);
      } else {
        Bytes e(chunk.begin(), chunk.end());
        enc_->XorKeyStream(e.data(), e.data(), e.size());
        Bytes key = FrameKey(pack_id_++);
        int n = int(e.size());
        tools::PutLE16(out, uint16_t(n ^ tools::LE16(last_server_.data() + 14)));
        int rr = RandLen(n, last_server_, rnd_server_);
        if (n == 0) {
          tools::PutRandom(out, size_t(rr));
        } else if (rr < 1) {
          out.insert(out.end(), e.begin(), e.end());
        } else {
          size_t start = size_t((rnd_server_.Next() % 8589934609ull) % uint64_t(rr));
          tools::PutRandom(out, start);
          out.insert(out.end(), e.begin(), e.end());
          tools::PutRandom(out, size_t(rr) - start);
        }
        last_server_ = tools::HmacMD5(key, {out.data() + at, out.size() - at});
        out.insert(out.end(), last_server_.begin(), last_server_.begin() + 2);
      }
      if (data.empty()) break;
    }
  }

  // A client datagram's payload; nothing when it does not check.
  std::optional<Bytes> DecodePacket(std::span<const uint8_t> pkt) {
    if (aes_) {
      if (pkt.size() < 8) return std::nullopt;
      Bytes m = Hmac(user_key_, pkt.first(pkt.size() - 4));
      if (!std::equal(m.begin(), m.begin() + 4, pkt.end() - 4)) return std::nullopt;
      return Bytes(pkt.begin(), pkt.end() - 8);
    }
    if (chain_) {
      if (pkt.size() < 9) return std::nullopt;
      Bytes m = tools::HmacMD5(user_key_, pkt.first(pkt.size() - 1));
      if (m[0] != pkt.back()) return std::nullopt;
      Bytes md = tools::HmacMD5(key_, pkt.subspan(pkt.size() - 8, 3));
      tools::XorShift128Plus g;
      g.InitFromBin(md);
      size_t r = size_t(g.Next() % 127);
      if (r + 8 > pkt.size()) return std::nullopt;
      Bytes d(pkt.begin(), pkt.end() - long(r + 8));
      tools::RC4 rc4(core::Kdf(crypto::Base64Encode(user_key_) + crypto::Base64Encode(md), 16));
      rc4.XorKeyStream(d.data(), d.data(), d.size());
      return d;
    }
    return Bytes(pkt.begin(), pkt.end());
  }

  Bytes EncodePacket(std::span<const uint8_t> data) {
    Bytes out(data.begin(), data.end());
    if (aes_) {
      Bytes m = Hmac(key_, out);
      out.insert(out.end(), m.begin(), m.begin() + 4);
    } else if (chain_) {
      Bytes rnd;
      tools::PutRandom(rnd, 7);
      Bytes md = tools::HmacMD5(key_, rnd);
      tools::XorShift128Plus g;
      g.InitFromBin(md);
      size_t r = size_t(g.Next() % 127);
      tools::RC4 rc4(core::Kdf(crypto::Base64Encode(user_key_) + crypto::Base64Encode(md), 16));
      rc4.XorKeyStream(out.data(), out.data(), out.size());
      tools::PutRandom(out, r);
      out.insert(out.end(), rnd.begin(), rnd.end());
      Bytes m = tools::HmacMD5(user_key_, out);
      out.push_back(m[0]);
    }
    return out;
  }

 private:
  void InitSizes() {
    tools::XorShift128Plus g;
    g.InitFromBin(key_);
    auto fill = [&](std::vector<int>& l, int count) {
      for (int i = 0; i < count; ++i) l.push_back(int(((g.Next() % 2340) % 2040) % 1440));
      std::sort(l.begin(), l.end());
    };
    fill(sizes_, int(g.Next() % 8 + 4));
    fill(sizes2_, int(g.Next() % 16 + 8));
  }
  static int Threshold(int n, tools::XorShift128Plus& g) {
    if (n > 1300) return int(g.Next() % 31);
    if (n > 900) return int(g.Next() % 127);
    if (n > 400) return int(g.Next() % 521);
    return int(g.Next() % 1021);
  }
  int RandLen(int n, const Bytes& hash, tools::XorShift128Plus& g) {
    if (cfg_.protocol == "auth_chain_a") {
      if (n > 1440) return 0;
      g.InitFromBinAndLength(hash, n);
      return Threshold(n, g);
    }
    if (n >= 1440) return 0;
    g.InitFromBinAndLength(hash, n);
    int want = n + block_v1;  // the overhead the client announced
    auto at = [&](const std::vector<int>& l) {
      return int(std::lower_bound(l.begin(), l.end(), want) - l.begin());
    };
    int p = at(sizes_);
    int f = p + int(g.Next() % sizes_.size());
    if (f < int(sizes_.size())) return sizes_[size_t(f)] - want;
    int p2 = at(sizes2_);
    int f2 = p2 + int(g.Next() % sizes2_.size());
    if (f2 < int(sizes2_.size())) return sizes2_[size_t(f2)] - want;
    if (f2 < p2 + int(sizes2_.size()) - 1) return 0;
    return Threshold(n, g);
  }

  Config cfg_;
  Bytes key_, user_key_;
  bool aes_ = false, chain_ = false, md5_ = true, got_head_ = false;
  uint32_t recv_id_ = 1, pack_id_ = 1;
  Bytes last_client_, last_server_;
  std::unique_ptr<tools::RC4> enc_, dec_;
  tools::XorShift128Plus rnd_client_, rnd_server_;
  std::vector<int> sizes_, sizes2_;
};

class ServerProtoConn final : public net::WrapperConn {
 public:
  ServerProtoConn(net::ConnPtr c, std::shared_ptr<ServerProtocol> p)
      : WrapperConn(std::move(c)), p_(std::move(p)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    for (;;) {
      if (!out_.empty()) {
        size_t n = std::min(b.size(), out_.size());
        std::copy_n(out_.begin(), n, b.begin());
        out_.erase(out_.begin(), out_.begin() + long(n));
        co_return n;
      }
      uint8_t tmp[16384];
      auto n = co_await inner_->Read(tmp);
      if (!n) co_return Unexpected(n.error());
      in_.insert(in_.end(), tmp, tmp + *n);
      if (!p_->Decode(out_, in_)) co_return Unexpected(ErrBadClient);
    }
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    Bytes out;
    p_->Encode(out, b);
    auto w = co_await inner_->Write(out);
    if (!w) co_return Unexpected(w.error());
    co_return b.size();
  }

 private:
  std::shared_ptr<ServerProtocol> p_;
  Bytes in_, out_;
};

class Server {
 public:
  // `port` 0: a free loopback port.
  Server(asio::io_context& io, Config cfg, uint16_t port = 0, std::string host = "127.0.0.1")
      : cfg_(std::move(cfg)),
        port_(port ? port : net::testing::FreeLoopbackPort()),
        acc_(io, {asio::ip::make_address(host), port_}),
        udp_(io, {asio::ip::make_address(host), port_}),
        upstream_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    std::string name = cfg_.cipher == "none" ? "dummy" : cfg_.cipher;
    auto c = core::PickCipher(name, {}, cfg_.password);
    if (c) {
      if (auto* s = dynamic_cast<const core::StreamCipher*>(c->get())) {
        cipher_ = s->cipher;
        key_ = s->key;
      }
    }
    if (!cipher_) key_ = core::Kdf(cfg_.password, 16);
    asio::co_spawn(io, Accept(), asio::detached);
    if (cfg_.udp) {
      asio::co_spawn(io, UDPRun(), asio::detached);
      asio::co_spawn(io, UDPReplies(), asio::detached);
    }
  }
  uint16_t port() const { return port_; }
  int accepts() const { return accepts_; }
  int errors() const { return errors_; }
  // Runs for every connection taken.
  void OnAccept(std::function<void()> f) { on_accept_ = std::move(f); }
  std::vector<uint32_t> connection_ids() const {
    std::lock_guard l(mu_);
    return conn_ids_;
  }
  std::string last_head() const {
    std::lock_guard l(mu_);
    return head_;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepts_;
      if (on_accept_) on_accept_();
      asio::co_spawn(acc_.get_executor(), Serve(net::NewTCPConn(std::move(s))), asio::detached);
    }
  }

  asio::awaitable<void> Serve(net::ConnPtr raw) {
    auto obfs = std::make_shared<ServerObfsConn>(raw, cfg_.obfs, key_);
    net::ConnPtr c = obfs;
    auto proto = std::make_shared<ServerProtocol>(cfg_, key_);
    if (cipher_) {
      auto sc = shadowstream::NewConn(c, cipher_);
      auto iv = co_await sc->ObtainReadIV();
      if (!iv) {
        ++errors_;
        (void)raw->Close();
        co_return;
      }
      proto->iv = *iv;
      c = sc;
    }
    auto pc = std::make_shared<ServerProtoConn>(c, proto);
    auto addr = co_await socks5::ReadAddr(*pc);
    {
      std::lock_guard l(mu_);
      head_ = obfs->head_;
      conn_ids_.push_back(proto->connection_id);
    }
    if (!addr) {
      ++errors_;
      (void)raw->Close();
      co_return;
    }
    auto target = addr->Socksaddr();
    std::optional<net::ConnPtr> up;
    if (target) up = co_await DialLoopback(target->port);
    if (!up) {
      ++errors_;
      (void)raw->Close();
      co_return;
    }
    co_await net::Relay(pc, *up);
  }

  asio::awaitable<void> UDPRun() {
    std::vector<uint8_t> buf(65536);
    auto proto = std::make_shared<ServerProtocol>(cfg_, key_);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from,
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::span<uint8_t> pkt(buf.data(), n);
      if (cipher_) {
        auto p = shadowstream::UnpackInplace(pkt, *cipher_);
        if (!p) { ++errors_; continue; }
        pkt = *p;
      }
      auto payload = proto->DecodePacket(pkt);
      if (!payload) { ++errors_; continue; }
      auto addr = socks5::SplitAddr(*payload);
      if (!addr) { ++errors_; continue; }
      auto target = addr->UDPAddr();
      if (!target) { ++errors_; continue; }
      client_ = from;
      udp::endpoint to(asio::ip::make_address(target->addr.String()), target->port);
      co_await upstream_.async_send_to(
          asio::buffer(payload->data() + addr->size(), payload->size() - addr->size()), to,
          asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<void> UDPReplies() {
    std::vector<uint8_t> buf(65536);
    auto proto = std::make_shared<ServerProtocol>(cfg_, key_);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await upstream_.async_receive_from(asio::buffer(buf), from,
                                                           asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto a = netip::Addr::Parse(from.address().to_string());
      Bytes plain = socks5::AddrFromStdAddrPort(*a, from.port());
      plain.insert(plain.end(), buf.begin(), buf.begin() + long(n));
      Bytes pkt = proto->EncodePacket(plain);
      if (cipher_) {
        Bytes out(pkt.size() + cipher_->IVSize());
        auto p = shadowstream::Pack(out, pkt, *cipher_);
        if (!p) continue;
        pkt.assign(p->begin(), p->end());
      }
      co_await udp_.async_send_to(asio::buffer(pkt), client_, asio::as_tuple(asio::use_awaitable));
    }
  }

  Config cfg_;
  uint16_t port_;
  tcp::acceptor acc_;
  udp::socket udp_, upstream_;
  udp::endpoint client_;
  shadowstream::CipherPtr cipher_;
  Bytes key_;
  std::atomic<int> accepts_{0}, errors_{0};
  std::function<void()> on_accept_;
  mutable std::mutex mu_;
  std::vector<uint32_t> conn_ids_;
  std::string head_;
};

}  // namespace quarl::ssr::testing
