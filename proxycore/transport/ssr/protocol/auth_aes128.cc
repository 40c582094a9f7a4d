#include <cmath>
#include <cstring>

#include "proxycore/transport/ssr/protocol/internal.h"
#include "proxycore/transport/ssr/tools/tools.h"

namespace quarl::ssr::protocol {

namespace {

const Error ErrAESMac = Error::Sentinel("auth_aes128 decode data wrong mac");
const Error ErrAESLength = Error::Sentinel("auth_aes128 decode data wrong length");
const Error ErrAESChecksum = Error::Sentinel("auth_aes128 decode data wrong checksum");
const Error ErrAESPadding = Error::Sentinel("auth_aes128 decode data wrong padding");

struct Function {
  std::string salt;
  Bytes (*hmac)(std::span<const uint8_t>, std::span<const uint8_t>);
  Bytes (*hash)(std::span<const uint8_t>);
};

struct Shared {
  Base base;
  Function fn;
  SharedAuth auth;
  UserData user;
};

size_t TrapezoidRandom(int max, double d) {
  double x = tools::RandFloat();
  if (std::fabs(d) > 0.000001) {
    double a = 1 - d;
    x = (std::sqrt(a * a + 4 * d * x) - a) / (2 * d);
  }
  return size_t(std::trunc(max * x));
}

void PackRandData(Bytes& b, size_t r) {
  if (r > 127) {
    b.push_back(0xFF);
    tools::PutLE16(b, uint16_t(r + 3));
  } else {
    b.push_back(uint8_t(r + 1));
  }
  tools::PutRandom(b, r);
}

Bytes FrameKey(const Bytes& user_key, uint32_t id) {
  Bytes k = user_key;
  tools::PutLE32(k, id);
  return k;
}

class AuthAES128 final : public Protocol {
 public:
  AuthAES128(std::shared_ptr<Shared> sh, AuthData a, Bytes iv)
      : sh_(std::move(sh)), auth_(a), iv_(std::move(iv)) {}

  Result<void> Decode(Bytes& out, Bytes& in, size_t& pos) override {
    if (raw_) {
      out.insert(out.end(), in.begin() + long(pos), in.end());
      pos = in.size();
      return {};
    }
    const Function& f = sh_->fn;
    while (in.size() - pos > 4) {
      const uint8_t* p = in.data() + pos;
      Bytes key = FrameKey(sh_->user.user_key, recv_id_);
      Bytes mac = f.hmac(key, {p, 2});
      if (mac[0] != p[2] || mac[1] != p[3]) {
        pos = in.size();
        return Unexpected(ErrAESMac);
      }
      size_t len = tools::LE16(p);
      if (len < 7 || len > 8191) {
        raw_ = true;
        pos = in.size();
        return Unexpected(ErrAESLength);
      }
      if (in.size() - pos < len) break;
      mac = f.hmac(key, {p, len - 4});
      if (!std::equal(mac.begin(), mac.begin() + 4, p + len - 4)) {
        raw_ = true;
        pos = in.size();
        return Unexpected(ErrAESChecksum);
      }
      recv_id_++;
      size_t start = 4 + p[4];
      if (p[4] == 0xFF) start = 4 + tools::LE16(p + 5);
      // A padding field that reaches past the data is no frame of a server.
      if (start > len - 4) {
        raw_ = true;
        pos = in.size();
        return Unexpected(ErrAESPadding);
      }
      out.insert(out.end(), p + start, p + len - 4);
      pos += len;
    }
    return {};
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> pkt) override {
    if (pkt.size() < 4) return Unexpected(ErrAESLength);
    Bytes mac = sh_->fn.hmac(sh_->base.Key, pkt.first(pkt.size() - 4));
    if (!std::equal(mac.begin(), mac.begin() + 4, pkt.end() - 4)) {
      return Unexpected(ErrAESChecksum);
    }
    return pkt.first(pkt.size() - 4);
  }

  Result<void> EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    size_t at = out.size();
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), sh_->user.user_id, sh_->user.user_id + 4);
    Bytes mac = sh_->fn.hmac(sh_->user.user_key, {out.data() + at, out.size() - at});
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
    return {};
  }

  Result<void> Encode(Bytes& out, std::span<const uint8_t> data) override {
    size_t full = data.size();
    if (!sent_) {
      size_t n = GetDataLength(data);
      if (n > 0) {
        if (auto r = PackAuth(out, data.first(n)); !r) return r;
      }
      data = data.subspan(n);
      sent_ = true;
    }
    while (data.size() > 8100) {
      PackData(out, data.first(8100), full);
      data = data.subspan(8100);
    }
    if (!data.empty()) PackData(out, data, full);
    return {};
  }

  net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const override {
    return std::make_shared<protocol::PacketConn>(
        std::move(pc), std::make_shared<AuthAES128>(sh_, AuthData{}, Bytes{}));
  }
  net::ConnPtr StreamConn(net::ConnPtr c, Bytes iv) const override {
    return std::make_shared<Conn>(
        std::move(c), std::make_shared<AuthAES128>(sh_, sh_->auth.Next(), std::move(iv)));
  }

 private:
  size_t RandLengthForData(size_t n, size_t full) const {
    if (full >= size_t(32768 - sh_->base.Overhead)) return 0;
    int v = 1451 - int(n);
    if (v == 0) return 0;
    if (v < 0) {
      if (v <= -1460) return size_t(tools::RandIntn(32));
      return TrapezoidRandom(2911 - int(n), -0.3);
    }
    if (n > 900) return size_t(tools::RandIntn(v));
    return TrapezoidRandom(v, -0.3);
  }

  void PackData(Bytes& out, std::span<const uint8_t> data, size_t full) {
    size_t r = RandLengthForData(data.size(), full);
    size_t len = data.size() + r + (r <= 127 ? 9 : 11);
    Bytes key = FrameKey(sh_->user.user_key, pack_id_++);
    size_t at = out.size();
    tools::PutLE16(out, uint16_t(len));
    Bytes mac = sh_->fn.hmac(key, {out.data() + at, 2});
    out.insert(out.end(), mac.begin(), mac.begin() + 2);
    PackRandData(out, r);
    out.insert(out.end(), data.begin(), data.end());
    mac = sh_->fn.hmac(key, {out.data() + at, out.size() - at});
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
  }

  Result<void> PackAuth(Bytes& out, std::span<const uint8_t> data) {
    size_t r = data.size() > 400 ? size_t(tools::RandIntn(512)) : size_t(tools::RandIntn(1024));
    size_t len = data.size() + r + 35;
    Bytes head_key = tools::Concat(iv_, sh_->base.Key);
    Bytes f;
    f.push_back(uint8_t(tools::RandIntn(256)));
    Bytes mac = sh_->fn.hmac(head_key, {f.data(), 1});
    f.insert(f.end(), mac.begin(), mac.begin() + 6);
    f.insert(f.end(), sh_->user.user_id, sh_->user.user_id + 4);
    if (auto e = PutEncryptedData(f, auth_, sh_->user.user_key, sh_->fn.salt, uint16_t(len),
                                  uint16_t(r));
        !e) {
      out.clear();
      return e;
    }
    mac = sh_->fn.hmac(head_key, {f.data() + 7, 20});
    f.insert(f.end(), mac.begin(), mac.begin() + 4);
    tools::PutRandom(f, r);
    f.insert(f.end(), data.begin(), data.end());
    mac = sh_->fn.hmac(sh_->user.user_key, f);
    f.insert(f.end(), mac.begin(), mac.begin() + 4);
    out.insert(out.end(), f.begin(), f.end());
    return {};
  }

  std::shared_ptr<Shared> sh_;
  AuthData auth_;
  Bytes iv_;
  bool sent_ = false, raw_ = false;
  uint32_t pack_id_ = 1, recv_id_ = 1;
};

ProtocolPtr Make(const Base& b, Function fn) {
  auto sh = std::make_shared<Shared>();
  sh->base = b;
  sh->user = InitUserData(b.Param, b.Key, fn.salt, fn.hash);
  sh->fn = std::move(fn);
  return std::make_shared<AuthAES128>(sh, AuthData{}, Bytes{});
}

}  // namespace

ProtocolPtr NewAuthAES128MD5(const Base& b) {
  return Make(b, {"auth_aes128_md5", tools::HmacMD5, tools::MD5Sum});
}
ProtocolPtr NewAuthAES128SHA1(const Base& b) {
  return Make(b, {"auth_aes128_sha1", tools::HmacSHA1, tools::SHA1Sum});
}

}  // namespace quarl::ssr::protocol
