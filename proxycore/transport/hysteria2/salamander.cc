#include "proxycore/transport/hysteria2/salamander.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>

#include <boost/asio/awaitable.hpp>

namespace quarl::hysteria2 {

void Salamander::Pad(std::span<const uint8_t, kSalamanderSaltLength> salt, uint8_t out[32]) const {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 32);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
  crypto_generichash_update(&st, salt.data(), salt.size());
  crypto_generichash_final(&st, out, 32);
}

void Salamander::Obfuscate(View in, std::span<const uint8_t, kSalamanderSaltLength> salt,
                           Bytes& out) const {
  uint8_t pad[32];
  Pad(salt, pad);
  out.resize(kSalamanderSaltLength + in.size());
  std::memcpy(out.data(), salt.data(), kSalamanderSaltLength);
  for (size_t i = 0; i < in.size(); ++i) out[kSalamanderSaltLength + i] = in[i] ^ pad[i % 32];
}

void Salamander::Obfuscate(View in, Bytes& out) const {
  uint8_t salt[kSalamanderSaltLength];
  RAND_bytes(salt, sizeof salt);
  Obfuscate(in, std::span<const uint8_t, kSalamanderSaltLength>(salt), out);
}

bool Salamander::Deobfuscate(View in, Bytes& out) const {
  if (in.size() <= kSalamanderSaltLength) return false;
  uint8_t pad[32];
  Pad(in.first<kSalamanderSaltLength>(), pad);
  out.resize(in.size() - kSalamanderSaltLength);
  for (size_t i = 0; i < out.size(); ++i) out[i] = in[kSalamanderSaltLength + i] ^ pad[i % 32];
  return true;
}

std::optional<size_t> Salamander::DeobfuscateInPlace(std::span<uint8_t> buf, size_t n) const {
  if (n <= kSalamanderSaltLength || n > buf.size()) return std::nullopt;
  uint8_t pad[32];
  Pad(std::span<const uint8_t, kSalamanderSaltLength>(buf.data(), kSalamanderSaltLength), pad);
  const size_t len = n - kSalamanderSaltLength;
  for (size_t i = 0; i < len; ++i) buf[i] = buf[kSalamanderSaltLength + i] ^ pad[i % 32];
  return len;
}

namespace {

namespace asio = boost::asio;

class SalamanderConn final : public net::PacketConn {
 public:
  SalamanderConn(net::PacketConnPtr inner, std::string password)
      : inner_(std::move(inner)), s_(std::move(password)) {}

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    if (rbuf_.size() < buf.size() + kSalamanderSaltLength) rbuf_.resize(buf.size() + kSalamanderSaltLength);
    for (;;) {
      auto p = co_await inner_->ReadFrom(rbuf_);
      if (!p) co_return Unexpected(p.error());
      auto n = s_.DeobfuscateInPlace(rbuf_, p->n);
      if (!n) continue;
      std::memcpy(buf.data(), rbuf_.data(), *n);
      co_return Packet{*n, p->from};
    }
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, const net::Socksaddr& to) override {
    Bytes out;  // writes may overlap: each has its own buffer
    s_.Obfuscate(buf, out);
    auto w = co_await inner_->WriteTo(out, to);
    if (!w) co_return Unexpected(w.error());
    co_return buf.size();
  }
  Result<void> Close() override { return inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return inner_.get(); }

 private:
  net::PacketConnPtr inner_;
  Salamander s_;
  Bytes rbuf_;
};

}  // namespace

net::PacketConnPtr NewSalamanderConn(net::PacketConnPtr inner, std::string password) {
  return std::make_shared<SalamanderConn>(std::move(inner), std::move(password));
}

}  // namespace quarl::hysteria2
