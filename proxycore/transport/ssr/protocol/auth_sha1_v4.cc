#include <cstring>

#include "proxycore/transport/ssr/protocol/internal.h"
#include "proxycore/transport/ssr/tools/tools.h"

namespace quarl::ssr::protocol {

namespace {

const Error ErrSHA1Crc = Error::Sentinel("auth_sha1_v4 decode data wrong crc32");
const Error ErrSHA1Length = Error::Sentinel("auth_sha1_v4 decode data wrong length");
const Error ErrSHA1Adler = Error::Sentinel("auth_sha1_v4 decode data wrong adler32");
const Error ErrSHA1Padding = Error::Sentinel("auth_sha1_v4 decode data wrong padding");

size_t RandDataLength(size_t n) {
  if (n > 1200) return 0;
  if (n > 400) return size_t(tools::RandIntn(256));
  return size_t(tools::RandIntn(512));
}

void PackRandData(Bytes& b, size_t r) {
  if (r > 127) {
    b.push_back(0xFF);
    tools::PutBE16(b, uint16_t(r + 3));
  } else {
    b.push_back(uint8_t(r + 1));
  }
  tools::PutRandom(b, r);
}

struct Shared {
  Base base;
  SharedAuth auth;
};

class AuthSHA1V4 final : public Protocol {
 public:
  AuthSHA1V4(std::shared_ptr<Shared> sh, AuthData a, Bytes iv)
      : sh_(std::move(sh)), auth_(a), iv_(std::move(iv)) {}

  Result<void> Decode(Bytes& out, Bytes& in, size_t& pos) override {
    if (raw_) {
      out.insert(out.end(), in.begin() + long(pos), in.end());
      pos = in.size();
      return {};
    }
    while (in.size() - pos >= 5) {
      const uint8_t* p = in.data() + pos;
      if (tools::LE16(p + 2) != uint16_t(tools::Crc32({p, 2}))) {
        pos = in.size();
        return Unexpected(ErrSHA1Crc);
      }
      size_t len = tools::BE16(p);
      if (len < 7 || len > 8191) {
        raw_ = true;
        pos = in.size();
        return Unexpected(ErrSHA1Length);
      }
      if (in.size() - pos < len) break;
      if (tools::LE32(p + len - 4) != tools::Adler32({p, len - 4})) {
        raw_ = true;
        pos = in.size();
        return Unexpected(ErrSHA1Adler);
      }
      size_t start = 4 + p[4];
      if (p[4] == 0xFF) start = 4 + tools::BE16(p + 5);
      // A padding field that reaches past the data is no frame of a server.
      if (start > len - 4) {
        raw_ = true;
        pos = in.size();
        return Unexpected(ErrSHA1Padding);
      }
      out.insert(out.end(), p + start, p + len - 4);
      pos += len;
    }
    return {};
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> pkt) override { return pkt; }
  Result<void> EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    out.insert(out.end(), data.begin(), data.end());
    return {};
  }

  Result<void> Encode(Bytes& out, std::span<const uint8_t> data) override {
    if (!sent_) {
      size_t n = GetDataLength(data);
      PackAuth(out, data.first(n));
      data = data.subspan(n);
      sent_ = true;
    }
    while (data.size() > 8100) {
      PackData(out, data.first(8100));
      data = data.subspan(8100);
    }
    if (!data.empty()) PackData(out, data);
    return {};
  }

  net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c, Bytes iv) const override {
    return std::make_shared<Conn>(
        std::move(c), std::make_shared<AuthSHA1V4>(sh_, sh_->auth.Next(), std::move(iv)));
  }

 private:
  void PackData(Bytes& out, std::span<const uint8_t> data) {
    size_t r = RandDataLength(data.size());
    size_t len = data.size() + r + (r < 128 ? 9 : 11);
    size_t at = out.size();
    tools::PutBE16(out, uint16_t(len));
    tools::PutLE16(out, uint16_t(tools::Crc32({out.data() + at, 2})));
    PackRandData(out, r);
    out.insert(out.end(), data.begin(), data.end());
    tools::PutLE32(out, tools::Adler32({out.data() + at, out.size() - at}));
  }

  void PackAuth(Bytes& out, std::span<const uint8_t> data) {
    size_t r = RandDataLength(data.size() + 12);
    size_t len = data.size() + r + (r < 128 ? 29 : 31);
    size_t at = out.size();
    Bytes crc_in;
    tools::PutBE16(crc_in, uint16_t(len));
    crc_in.insert(crc_in.end(), {'a', 'u', 't', 'h', '_', 's', 'h', 'a', '1', '_', 'v', '4'});
    crc_in.insert(crc_in.end(), sh_->base.Key.begin(), sh_->base.Key.end());
    tools::PutBE16(out, uint16_t(len));
    tools::PutLE32(out, tools::Crc32(crc_in));
    PackRandData(out, r);
    PutAuthData(out, auth_);
    out.insert(out.end(), data.begin(), data.end());
    Bytes mac = tools::HmacSHA1(tools::Concat(iv_, sh_->base.Key),
                                {out.data() + at, out.size() - at});
    out.insert(out.end(), mac.begin(), mac.begin() + 10);
  }

  std::shared_ptr<Shared> sh_;
  AuthData auth_;
  Bytes iv_;
  bool sent_ = false, raw_ = false;
};

}  // namespace

ProtocolPtr NewAuthSHA1V4(const Base& b) {
  auto sh = std::make_shared<Shared>();
  sh->base = b;
  return std::make_shared<AuthSHA1V4>(sh, AuthData{}, Bytes{});
}

}  // namespace quarl::ssr::protocol
