#include <algorithm>
#include <cstring>

#include "proxycore/common/crypto/base64.h"
#include "proxycore/transport/shadowsocks/core/core.h"
#include "proxycore/transport/ssr/protocol/internal.h"
#include "proxycore/transport/ssr/tools/tools.h"

namespace quarl::ssr::protocol {

namespace {

const Error ErrChainLength = Error::Sentinel("auth_chain decode data wrong length");
const Error ErrChainChecksum = Error::Sentinel("auth_chain decode data wrong checksum");

constexpr uint64_t kMixMod = 8589934609ull;

struct Shared {
  Base base;
  std::string salt;
  bool b = false;
  SharedAuth auth;
  UserData user;
};

Bytes FrameKey(const Bytes& user_key, uint32_t id) {
  Bytes k = user_key;
  tools::PutLE32(k, id);
  return k;
}

Bytes Rc4Key(const Bytes& user_key, std::span<const uint8_t> hash) {
  return core::Kdf(crypto::Base64Encode(user_key) + crypto::Base64Encode(hash), 16);
}

int SizeByThreshold(size_t n, tools::XorShift128Plus& g) {
  if (n > 1300) return int(g.Next() % 31);
  if (n > 900) return int(g.Next() % 127);
  if (n > 400) return int(g.Next() % 521);
  return int(g.Next() % 1021);
}

class AuthChain final : public Protocol {
 public:
  AuthChain(std::shared_ptr<Shared> sh, AuthData a, Bytes iv)
      : sh_(std::move(sh)), auth_(a), iv_(std::move(iv)) {
    if (sh_->b) InitDataSize();
  }

  Result<void> Decode(Bytes& out, Bytes& in, size_t& pos) override {
    if (raw_) {
      out.insert(out.end(), in.begin() + long(pos), in.end());
      pos = in.size();
      return {};
    }
    while (in.size() - pos > 4) {
      // The server answers only after the client's first frame.
      if (!decrypter_) return Unexpected(ErrCrashingBlocked);
      uint8_t* p = in.data() + pos;
      Bytes key = FrameKey(sh_->user.user_key, recv_id_);
      int n = tools::LE16(p) ^ tools::LE16(last_server_hash_.data() + 14);
      int r = RandLength(size_t(n), last_server_hash_, random_server_);
      int len = n + r;
      if (r < 0 || len < 0) return Unexpected(ErrCrashingBlocked);
      if (len >= 4096) {
        raw_ = true;
        pos = in.size();
        return Unexpected(ErrChainLength);
      }
      if (in.size() - pos < size_t(len) + 4) break;
      Bytes h = tools::HmacMD5(key, {p, size_t(len) + 2});
      if (h[0] != p[len + 2] || h[1] != p[len + 3]) {
        raw_ = true;
        pos = in.size();
        return Unexpected(ErrChainChecksum);
      }
      last_server_hash_ = h;
      int start = 2;
      if (n > 0 && r > 0) start = 2 + int((random_server_.Next() % kMixMod) % uint64_t(r));
      if (start < 0) return Unexpected(ErrCrashingBlocked);
      uint8_t* d = p + start;
      decrypter_->XorKeyStream(d, d, size_t(n));
      int skip = recv_id_ == 1 ? std::min(n, 2) : 0;
      out.insert(out.end(), d + skip, d + n);
      recv_id_++;
      pos += size_t(len) + 4;
    }
    return {};
  }

  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> pkt) override {
    if (pkt.size() < 9) return Unexpected(ErrChainLength);
    Bytes mac = tools::HmacMD5(sh_->user.user_key, pkt.first(pkt.size() - 1));
    if (mac[0] != pkt.back()) return Unexpected(ErrChainChecksum);
    Bytes md = tools::HmacMD5(sh_->base.Key, pkt.subspan(pkt.size() - 8, 7));
    random_server_.InitFromBin(md);
    size_t r = size_t(random_server_.Next() % 127);
    // The random length must leave room for the trailer.
    if (r + 8 > pkt.size()) return Unexpected(ErrChainLength);
    auto payload = pkt.first(pkt.size() - r - 8);
    tools::RC4 rc4(Rc4Key(sh_->user.user_key, md));
    rc4.XorKeyStream(payload.data(), payload.data(), payload.size());
    return payload;
  }

  Result<void> EncodePacket(Bytes& out, std::span<const uint8_t> data) override {
    size_t at = out.size();
    Bytes rnd;
    tools::PutRandom(rnd, 3);
    Bytes md = tools::HmacMD5(sh_->base.Key, rnd);
    random_client_.InitFromBin(md);
    size_t r = size_t(random_client_.Next() % 127);
    tools::RC4 rc4(Rc4Key(sh_->user.user_key, md));
    size_t d = out.size();
    out.resize(d + data.size());
    rc4.XorKeyStream(out.data() + d, data.data(), data.size());
    tools::PutRandom(out, r);
    out.insert(out.end(), rnd.begin(), rnd.end());
    tools::PutLE32(out, tools::LE32(sh_->user.user_id) ^ tools::LE32(md.data()));
    Bytes mac = tools::HmacMD5(sh_->user.user_key, {out.data() + at, out.size() - at});
    out.push_back(mac[0]);
    return {};
  }

  Result<void> Encode(Bytes& out, std::span<const uint8_t> data) override {
    if (!sent_) {
      size_t n = GetDataLength(data);
      if (auto r = PackAuth(out, data.first(n)); !r) return r;
      data = data.subspan(n);
      sent_ = true;
    }
    while (data.size() > 2800) {
      PackData(out, data.first(2800));
      data = data.subspan(2800);
    }
    if (!data.empty()) PackData(out, data);
    return {};
  }

  net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const override {
    return std::make_shared<protocol::PacketConn>(
        std::move(pc), std::make_shared<AuthChain>(sh_, AuthData{}, Bytes{}));
  }
  net::ConnPtr StreamConn(net::ConnPtr c, Bytes iv) const override {
    return std::make_shared<Conn>(
        std::move(c), std::make_shared<AuthChain>(sh_, sh_->auth.Next(), std::move(iv)));
  }

 private:
  void InitDataSize() {
    random_server_.InitFromBin(sh_->base.Key);
    auto fill = [&](std::vector<int>& list, int count) {
      list.clear();
      for (int i = 0; i < count; ++i) {
        list.push_back(int(((random_server_.Next() % 2340) % 2040) % 1440));
      }
      std::sort(list.begin(), list.end());
    };
    fill(sizes_, int(random_server_.Next() % 8 + 4));
    fill(sizes2_, int(random_server_.Next() % 16 + 8));
  }

  int RandLength(size_t n, const Bytes& hash, tools::XorShift128Plus& g) const {
    if (!sh_->b) {
      if (n > 1440) return 0;
      g.InitFromBinAndLength(hash, int(n));
      return SizeByThreshold(n, g);
    }
    if (n >= 1440) return 0;
    g.InitFromBinAndLength(hash, int(n));
    int o = sh_->base.Overhead;
    int want = int(n) + o;
    auto first_at_least = [&](const std::vector<int>& l) {
      return int(std::lower_bound(l.begin(), l.end(), want) - l.begin());
    };
    int p = first_at_least(sizes_);
    int f = p + int(g.Next() % sizes_.size());
    if (f < int(sizes_.size())) return sizes_[size_t(f)] - want;
    int p2 = first_at_least(sizes2_);
    int f2 = p2 + int(g.Next() % sizes2_.size());
    if (f2 < int(sizes2_.size())) return sizes2_[size_t(f2)] - want;
    if (f2 < p2 + int(sizes2_.size()) - 1) return 0;
    return SizeByThreshold(n, g);
  }

  void PackData(Bytes& out, std::span<const uint8_t> data) {
    Bytes enc(data.size());
    encrypter_->XorKeyStream(enc.data(), data.data(), data.size());
    Bytes key = FrameKey(sh_->user.user_key, pack_id_++);
    size_t at = out.size();
    tools::PutLE16(out, uint16_t(data.size() ^ tools::LE16(last_client_hash_.data() + 14)));
    int r = RandLength(data.size(), last_client_hash_, random_client_);
    if (enc.empty()) {
      tools::PutRandom(out, size_t(std::max(r, 0)));
    } else if (r < 1) {
      out.insert(out.end(), enc.begin(), enc.end());
    } else {
      size_t start = size_t((random_client_.Next() % kMixMod) % uint64_t(r));
      tools::PutRandom(out, start);
      out.insert(out.end(), enc.begin(), enc.end());
      tools::PutRandom(out, size_t(r) - start);
    }
    last_client_hash_ = tools::HmacMD5(key, {out.data() + at, out.size() - at});
    out.insert(out.end(), last_client_hash_.begin(), last_client_hash_.begin() + 2);
  }

  Result<void> PackAuth(Bytes& out, std::span<const uint8_t> data) {
    Bytes f;
    tools::PutRandom(f, 4);
    last_client_hash_ = tools::HmacMD5(tools::Concat(iv_, sh_->base.Key), f);
    Bytes rk = Rc4Key(sh_->user.user_key, last_client_hash_);
    encrypter_ = std::make_unique<tools::RC4>(rk);
    decrypter_ = std::make_unique<tools::RC4>(rk);
    f.insert(f.end(), last_client_hash_.begin(), last_client_hash_.begin() + 8);
    tools::PutLE32(f, tools::LE32(sh_->user.user_id) ^ tools::LE32(last_client_hash_.data() + 8));
    if (auto e = PutEncryptedData(f, auth_, sh_->user.user_key, sh_->salt,
                                  uint16_t(sh_->base.Overhead), 0);
        !e) {
      out.clear();
      return e;
    }
    last_server_hash_ = tools::HmacMD5(sh_->user.user_key, {f.data() + 12, 20});
    f.insert(f.end(), last_server_hash_.begin(), last_server_hash_.begin() + 4);
    out.insert(out.end(), f.begin(), f.end());
    PackData(out, data);
    return {};
  }

  std::shared_ptr<Shared> sh_;
  AuthData auth_;
  Bytes iv_;
  bool sent_ = false, raw_ = false;
  Bytes last_client_hash_ = Bytes(16), last_server_hash_ = Bytes(16);
  std::unique_ptr<tools::RC4> encrypter_, decrypter_;
  tools::XorShift128Plus random_client_, random_server_;
  std::vector<int> sizes_, sizes2_;
  uint32_t pack_id_ = 1, recv_id_ = 1;
};

ProtocolPtr Make(const Base& b, std::string salt, bool is_b) {
  auto sh = std::make_shared<Shared>();
  sh->base = b;
  sh->user = InitUserData(b.Param, b.Key, salt, nullptr);
  sh->salt = std::move(salt);
  sh->b = is_b;
  return std::make_shared<AuthChain>(sh, AuthData{}, Bytes{});
}

}  // namespace

ProtocolPtr NewAuthChainA(const Base& b) { return Make(b, "auth_chain_a", false); }
ProtocolPtr NewAuthChainB(const Base& b) { return Make(b, "auth_chain_b", true); }

}  // namespace quarl::ssr::protocol
