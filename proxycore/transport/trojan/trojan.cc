#include "proxycore/transport/trojan/trojan.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "proxycore/common/pool/pool.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::trojan {

namespace {

constexpr uint8_t kCRLF[] = {'\r', '\n'};

// Reads the frame's address; a name is read whole (at most 255 bytes) and
// then refused.
asio::awaitable<Result<net::Socksaddr>> ReadFrameAddr(net::Conn& r) {
  auto a = co_await socks5::ReadAddr(r);
  if (!a) co_return Unexpected(Wrapf(a.error(), "read addr error"));
  auto udp = a->UDPAddr();
  if (!udp) co_return Unexpected(Error("parse addr error"));
  co_return *udp;
}

// Reads and drops `n` bytes of the stream.
asio::awaitable<Result<void>> Skip(net::Conn& r, size_t n) {
  std::array<uint8_t, 1024> scratch;
  while (n > 0) {
    size_t k = std::min(n, scratch.size());
    if (auto x = co_await socks5::ReadFull(r, std::span(scratch.data(), k)); !x) {
      co_return Unexpected(x.error());
    }
    n -= k;
  }
  co_return Result<void>{};
}

}  // namespace

KeyBytes Key(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  KeyBytes out{};
  for (unsigned i = 0; i < 28 && i < len; ++i) {
    out[2 * i] = static_cast<uint8_t>(kHex[digest[i] >> 4]);
    out[2 * i + 1] = static_cast<uint8_t>(kHex[digest[i] & 0xf]);
  }
  return out;
}

asio::awaitable<Result<void>> WriteHeader(net::Conn& w, uint8_t command,
                                          std::span<const uint8_t> socks_addr,
                                          const KeyBytes& key) {
  pool::BytesBufferPtr b = pool::GetBuffer();
  b->Write(std::span<const uint8_t>(key));
  b->Write(std::span<const uint8_t>(kCRLF));
  b->WriteByte(command);
  b->Write(socks_addr);
  b->Write(std::span<const uint8_t>(kCRLF));
  auto r = co_await w.Write(b->Bytes());
  pool::PutBuffer(std::move(b));
  if (!r) co_return Unexpected(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<size_t>> WritePacket(net::Conn& w, std::span<const uint8_t> socks_addr,
                                            std::span<const uint8_t> payload) {
  // A payload over the frame limit leaves as several frames to the same
  // address, in order; an empty one is still one frame.
  size_t sent = 0;
  do {
    auto piece = payload.subspan(sent, std::min(kMaxPacketSize, payload.size() - sent));
    pool::BytesBufferPtr b = pool::GetBuffer();
    b->Write(socks_addr);
    b->WriteByte(static_cast<uint8_t>(piece.size() >> 8));
    b->WriteByte(static_cast<uint8_t>(piece.size()));
    b->Write(std::span<const uint8_t>(kCRLF));
    b->Write(piece);
    auto r = co_await w.Write(b->Bytes());
    pool::PutBuffer(std::move(b));
    if (!r) co_return Unexpected(r.error());
    sent += piece.size();
  } while (sent < payload.size());
  co_return sent;
}

asio::awaitable<Result<ReadResult>> ReadPacket(net::Conn& r, std::span<uint8_t> buf) {
  auto from = co_await ReadFrameAddr(r);
  if (!from) co_return Unexpected(from.error());
  uint8_t len_bytes[2];
  if (auto x = co_await socks5::ReadFull(r, len_bytes); !x) {
    co_return Unexpected(Wrapf(x.error(), "read length error"));
  }
  size_t length = size_t(len_bytes[0]) << 8 | len_bytes[1];
  if (length > kMaxPacketSize) co_return Unexpected(Error("packet invalid"));
  uint8_t crlf[2];
  if (auto x = co_await socks5::ReadFull(r, crlf); !x) {
    co_return Unexpected(Wrapf(x.error(), "read crlf error"));
  }
  size_t n = std::min(length, buf.size());
  if (auto x = co_await socks5::ReadFull(r, buf.first(n)); !x) {
    co_return Unexpected(Wrapf(x.error(), "read packet error"));
  }
  co_return ReadResult{std::move(*from), n, length - n};
}

asio::awaitable<Result<net::PacketConn::Packet>> PacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto p = co_await ReadPacket(*stream_, buf);
  if (!p) co_return Unexpected(p.error());
  // One datagram per call: what did not fit the buffer is dropped.
  if (p->remain > 0) {
    if (auto x = co_await Skip(*stream_, p->remain); !x) {
      co_return Unexpected(Wrapf(x.error(), "read packet error"));
    }
  }
  co_return Packet{p->n, std::move(p->from)};
}

asio::awaitable<Result<net::WaitReadResult>> PacketConn::WaitReadFrom() {
  auto from = co_await ReadFrameAddr(*stream_);
  if (!from) co_return Unexpected(from.error());
  auto buf = std::make_shared<pool::Buffer>(pool::Get(net::kPacketBufferSize));
  if (auto x = co_await socks5::ReadFull(*stream_, buf->span().first(4)); !x) {
    co_return Unexpected(x.error());
  }
  size_t length = size_t((*buf)[0]) << 8 | (*buf)[1];
  if (length > buf->size()) co_return Unexpected(Error("packet invalid"));
  net::WaitReadResult out;
  out.from = std::move(*from);
  if (length == 0) co_return out;
  if (auto x = co_await socks5::ReadFull(*stream_, buf->span().first(length)); !x) {
    co_return Unexpected(x.error());
  }
  out.data = std::span<const uint8_t>(buf->data(), length);
  out.put = [buf]() mutable { buf.reset(); };
  co_return out;
}

asio::awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b,
                                                    const net::Socksaddr& to) {
  auto addr = socks5::ParseAddrToSocksAddr(to);
  if (!addr) {
    co_return Unexpected(to.IsFqdn() && to.fqdn.size() > 255 ? Error("domain name too long")
                                                             : Error("address is invalid"));
  }
  co_return co_await WritePacket(*stream_, *addr, b);
}

std::shared_ptr<PacketConn> NewPacketConn(net::ConnPtr stream) {
  return std::make_shared<PacketConn>(std::move(stream));
}

}  // namespace quarl::trojan
