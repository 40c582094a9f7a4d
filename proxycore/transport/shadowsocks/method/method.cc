#include "proxycore/transport/shadowsocks/method/method.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/shadowsocks/core/core.h"
#include "proxycore/transport/shadowsocks/method/ss2022.h"

namespace quarl::shadowsocks {

std::optional<std::vector<uint8_t>> EncodeAddr(const net::Socksaddr& a) {
  std::vector<uint8_t> out;
  if (a.IsFqdn()) {
    if (a.fqdn.size() > 255) return std::nullopt;
    out.reserve(2 + a.fqdn.size());
    out.push_back(3);
    out.push_back(uint8_t(a.fqdn.size()));
    out.insert(out.end(), a.fqdn.begin(), a.fqdn.end());
  } else if (a.IsIP()) {
    auto ip = a.addr.Unmap();
    if (ip.Is4()) {
      out.push_back(1);
      auto b = ip.As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(4);
      auto b = ip.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    return std::nullopt;
  }
  out.push_back(uint8_t(a.port >> 8));
  out.push_back(uint8_t(a.port));
  return out;
}

std::optional<std::pair<net::Socksaddr, size_t>> DecodeAddr(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  net::Socksaddr a;
  size_t n = 0;
  switch (b[0]) {
    case 1: {
      if (b.size() < 7) return std::nullopt;
      std::array<uint8_t, 4> ip;
      std::copy_n(b.begin() + 1, 4, ip.begin());
      a.addr = netip::Addr::From4(ip);
      n = 5;
      break;
    }
    case 4: {
      if (b.size() < 19) return std::nullopt;
      std::array<uint8_t, 16> ip;
      std::copy_n(b.begin() + 1, 16, ip.begin());
      a.addr = netip::Addr::From16(ip);
      n = 17;
      break;
    }
    case 3: {
      if (b.size() < 2 || b.size() < size_t(2 + b[1] + 2)) return std::nullopt;
      a.fqdn.assign(b.begin() + 2, b.begin() + 2 + b[1]);
      n = 2 + size_t(b[1]);
      break;
    }
    default:
      return std::nullopt;
  }
  a.port = uint16_t(b[n] << 8 | b[n + 1]);
  return std::make_pair(a, n + 2);
}

namespace internal {

bool EarlyRequestConn::NeedHandshake() const {
  std::lock_guard l(mu_);
  return !started_;
}

asio::awaitable<Result<bool>> EarlyRequestConn::EnsureRequest(std::span<const uint8_t> payload) {
  std::shared_ptr<net::Event> wait;
  {
    std::lock_guard l(mu_);
    if (!started_) {
      started_ = true;
      done_ = std::make_shared<net::Event>();
    } else {
      wait = done_;
    }
  }
  if (wait) {
    if (!wait->Fired()) co_await net::WaitAny(wait.get());
    std::lock_guard l(mu_);
    if (err_) co_return Unexpected(*err_);
    co_return false;
  }
  auto r = co_await SendRequest(payload);
  {
    std::lock_guard l(mu_);
    if (!r) err_ = r.error();
  }
  done_->Fire();
  if (!r) co_return Unexpected(r.error());
  co_return true;
}

}  // namespace internal

namespace {

// The classic request: the SOCKS address of the destination at the start
// of the encrypted stream, the payload right behind it.
class ClassicConn final : public internal::EarlyRequestConn {
 public:
  ClassicConn(net::ConnPtr enc, std::vector<uint8_t> request)
      : EarlyRequestConn(std::move(enc)), request_(std::move(request)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (auto r = co_await EnsureRequest({}); !r) co_return Unexpected(r.error());
    auto n = co_await inner_->Read(buf);
    if (!n && n.error().Is(crypto::ErrOpenFailed)) {
      // The stream cannot be resynchronised: this connection ends here.
      log::Debugln("[Shadowsocks] closing connection: {}", n.error().Message());
      (void)inner_->Close();
    }
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto sent = co_await EnsureRequest(b);
    if (!sent) co_return Unexpected(sent.error());
    if (*sent) co_return b.size();
    co_return co_await inner_->Write(b);
  }

 protected:
  asio::awaitable<Result<void>> SendRequest(std::span<const uint8_t> payload) override {
    std::vector<uint8_t> buf = request_;
    buf.insert(buf.end(), payload.begin(), payload.end());
    auto w = co_await inner_->Write(buf);
    if (!w) co_return Unexpected(w.error());
    co_return Result<void>{};
  }

 private:
  std::vector<uint8_t> request_;
};

class ClassicPacketConn final : public net::PacketConn {
 public:
  ClassicPacketConn(net::EnhancePacketConnPtr inner, net::Socksaddr server)
      : inner_(std::move(inner)), server_(std::move(server)) {}

  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b,
                                          const net::Socksaddr& to) override {
    auto addr = EncodeAddr(to);
    if (!addr) co_return Unexpected(Error("invalid destination address"));
    std::vector<uint8_t> buf = std::move(*addr);
    buf.insert(buf.end(), b.begin(), b.end());
    auto w = co_await inner_->WriteTo(buf, server_);
    if (!w) co_return Unexpected(w.error());
    co_return b.size();
  }
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    for (;;) {
      auto r = co_await inner_->WaitReadFrom();
      if (!r) {
        // A datagram that does not open is dropped; anything else ends the
        // read.
        const Error& e = r.error();
        if (e.Is(crypto::ErrOpenFailed) || e.Is(shadowaead::ErrShortPacket) ||
            e.Is(shadowaead::ErrShortBuffer) || e.Is(shadowstream::ErrShortPacket)) {
          continue;
        }
        co_return Unexpected(e);
      }
      auto a = DecodeAddr(r->data);
      if (!a) {
        if (r->put) r->put();
        continue;
      }
      auto payload = r->data.subspan(a->second);
      size_t n = std::min(payload.size(), buf.size());
      std::memcpy(buf.data(), payload.data(), n);
      if (r->put) r->put();
      co_return Packet{n, a->first};
    }
  }
  Result<void> Close() override { return inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return inner_.get(); }

 private:
  net::EnhancePacketConnPtr inner_;
  net::Socksaddr server_;
};

class ClassicMethod final : public Method {
 public:
  explicit ClassicMethod(core::CipherPtr c) : cipher_(std::move(c)) {}
  asio::awaitable<Result<net::ConnPtr>> DialConn(net::ConnPtr c,
                                                 const net::Socksaddr& dest) override {
    auto addr = EncodeAddr(dest);
    if (!addr) co_return Unexpected(Error("invalid destination address"));
    auto conn = std::make_shared<ClassicConn>(cipher_->StreamConn(std::move(c)), std::move(*addr));
    if (auto r = co_await conn->EnsureRequest({}); !r) co_return Unexpected(r.error());
    co_return conn;
  }
  net::ConnPtr DialEarlyConn(net::ConnPtr c, const net::Socksaddr& dest) override {
    auto addr = EncodeAddr(dest).value_or(std::vector<uint8_t>{});
    return std::make_shared<ClassicConn>(cipher_->StreamConn(std::move(c)), std::move(addr));
  }
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, net::Socksaddr server) override {
    return std::make_shared<ClassicPacketConn>(cipher_->PacketConn(std::move(pc)),
                                               std::move(server));
  }

 private:
  core::CipherPtr cipher_;
};

constexpr std::string_view kClassicNames[] = {
    "aes-128-gcm",
    "aes-192-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305",
    "xchacha8-ietf-poly1305",
    "aes-128-ccm",
    "aes-192-ccm",
    "aes-256-ccm",
    "aes-128-ctr",
    "aes-192-ctr",
    "aes-256-ctr",
    "aes-128-cfb",
    "aes-192-cfb",
    "aes-256-cfb",
    "rc4-md5",
    "chacha20-ietf",
    "xchacha20",
    "chacha20",
};

}  // namespace

Result<MethodPtr> CreateMethod(std::string_view method, std::string_view password, TimeFunc now) {
  if (method == "none") {
    return std::make_shared<ClassicMethod>(std::make_shared<core::DummyCipher>());
  }
  if (std::find(std::begin(kClassicNames), std::end(kClassicNames), method) !=
      std::end(kClassicNames)) {
    auto c = core::PickCipher(method, {}, password);
    if (!c) return Unexpected(c.error());
    return std::make_shared<ClassicMethod>(*c);
  }
  if (core::IsMethodAEAD(method)) {
    auto c = core::PickMethodAEAD(method, password);
    if (!c) return Unexpected(c.error());
    return std::make_shared<ClassicMethod>(*c);
  }
  if (Is2022Method(method)) return New2022Method(method, password, std::move(now));
  return Unexpected(Errorf("unknown method: {}", method));
}

}  // namespace quarl::shadowsocks
