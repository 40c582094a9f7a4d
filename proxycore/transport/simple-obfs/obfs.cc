#include "proxycore/transport/simple-obfs/obfs.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/crypto/base64.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/log/log.h"
#include "proxycore/ntp/ntp.h"

namespace quarl::obfs {

namespace {

using net::io::ReadFull;

// The answer head and what follows it arrive in one read of this size.
constexpr size_t kAnswerBufSize = 32 * 1024;

std::mt19937& FastRand() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

void Put16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

}  // namespace

std::string MakeHTTPRequest(std::string_view host, std::string_view port, size_t body_len) {
  std::array<uint8_t, 16> key;
  crypto::RandomBytes(key);
  std::uniform_int_distribution<int> minor(0, 53), patch(0, 1);
  std::string h(host);
  if (port != "80") h += fmt::format(":{}", port);
  return fmt::format(
      "GET / HTTP/1.1\r\nHost: {}\r\nUser-Agent: curl/7.{}.{}\r\nContent-Length: {}\r\n"
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n\r\n",
      h, minor(FastRand()), patch(FastRand()), body_len, crypto::Base64Encode(key, /*url=*/true));
}

asio::awaitable<Result<size_t>> HTTPObfs::Write(std::span<const uint8_t> buf) {
  if (!first_request_) co_return co_await inner_->Write(buf);
  first_request_ = false;
  std::string head = MakeHTTPRequest(host_, port_, buf.size());
  std::vector<uint8_t> req(head.begin(), head.end());
  req.insert(req.end(), buf.begin(), buf.end());
  if (auto w = co_await inner_->Write(req); !w) co_return Unexpected(w.error());
  co_return buf.size();
}

asio::awaitable<Result<size_t>> HTTPObfs::Read(std::span<uint8_t> buf) {
  if (!buf_.empty()) {
    size_t n = std::min(buf.size(), buf_.size() - offset_);
    std::memcpy(buf.data(), buf_.data() + offset_, n);
    offset_ += n;
    if (offset_ == buf_.size()) {
      buf_.clear();
      buf_.shrink_to_fit();
      offset_ = 0;
    }
    co_return n;
  }
  if (!first_response_) co_return co_await inner_->Read(buf);
  std::vector<uint8_t> b(kAnswerBufSize);
  auto n = co_await inner_->Read(b);
  if (!n) co_return Unexpected(n.error());
  static constexpr std::string_view kEnd = "\r\n\r\n";
  auto it = std::search(b.begin(), b.begin() + *n, kEnd.begin(), kEnd.end());
  if (it == b.begin() + *n) {
    log::Debugln("[simple-obfs] http answer without a complete head in its first {} bytes", *n);
    co_return Unexpected(ErrEOF);
  }
  first_response_ = false;
  size_t start = (it - b.begin()) + kEnd.size();
  size_t rest = *n - start;
  size_t take = std::min(rest, buf.size());
  std::memcpy(buf.data(), b.data() + start, take);
  if (take < rest) {
    buf_.assign(b.begin() + start + take, b.begin() + *n);
    offset_ = 0;
  }
  if (take == 0) co_return co_await Read(buf);  // head only: wait for data
  co_return take;
}

std::vector<uint8_t> MakeClientHelloMsg(std::span<const uint8_t> data, std::string_view server) {
  static constexpr uint8_t kSuites[] = {
      0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b, 0xc0,
      0x2f, 0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27, 0x00, 0x67,
      0xc0, 0x0a, 0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33, 0x00, 0x9d, 0x00,
      0x9c, 0x00, 0x3d, 0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff};
  static constexpr uint8_t kTail[] = {
      // EC point formats
      0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,
      // supported groups
      0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,
      // signature algorithms
      0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05,
      0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03,
      0x02, 0x01, 0x02, 0x02, 0x02, 0x03,
      // encrypt-then-MAC, extended master secret
      0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00};
  static_assert(sizeof kSuites == 56 && sizeof kTail == 66);
  size_t d = data.size(), s = server.size();
  std::vector<uint8_t> b;
  b.reserve(d + s + 217);
  b.insert(b.end(), {0x16, 0x03, 0x01});
  Put16(b, d + s + 212);
  b.insert(b.end(), {0x01, 0x00});
  Put16(b, d + s + 208);
  b.insert(b.end(), {0x03, 0x03});
  auto now = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                          ntp::Now().time_since_epoch())
                          .count());
  b.insert(b.end(), {uint8_t(now >> 24), uint8_t(now >> 16), uint8_t(now >> 8), uint8_t(now)});
  size_t at = b.size();
  b.resize(at + 28);
  crypto::RandomBytes(std::span(b).subspan(at, 28));
  b.push_back(32);
  at = b.size();
  b.resize(at + 32);
  crypto::RandomBytes(std::span(b).subspan(at, 32));
  Put16(b, sizeof kSuites);
  b.insert(b.end(), std::begin(kSuites), std::end(kSuites));
  b.insert(b.end(), {0x01, 0x00});
  Put16(b, d + s + 79);
  b.insert(b.end(), {0x00, 0x23});
  Put16(b, d);
  b.insert(b.end(), data.begin(), data.end());
  b.insert(b.end(), {0x00, 0x00});
  Put16(b, s + 5);
  Put16(b, s + 3);
  b.push_back(0);
  Put16(b, s);
  b.insert(b.end(), server.begin(), server.end());
  b.insert(b.end(), std::begin(kTail), std::end(kTail));
  return b;
}

asio::awaitable<Result<size_t>> TLSObfs::Write(std::span<const uint8_t> buf) {
  for (size_t off = 0; off < buf.size(); off += kChunkSize) {
    auto piece = buf.subspan(off, std::min(kChunkSize, buf.size() - off));
    std::vector<uint8_t> rec;
    if (first_request_) {
      first_request_ = false;
      rec = MakeClientHelloMsg(piece, server_);
    } else {
      rec.reserve(piece.size() + 5);
      rec.insert(rec.end(), {0x17, 0x03, 0x03});
      Put16(rec, piece.size());
      rec.insert(rec.end(), piece.begin(), piece.end());
    }
    if (auto w = co_await inner_->Write(rec); !w) co_return Unexpected(w.error());
  }
  co_return buf.size();
}

asio::awaitable<Result<size_t>> TLSObfs::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    if (remain_ > 0) {
      size_t n = std::min<size_t>(buf.size(), size_t(remain_));
      if (auto r = co_await ReadFull(*inner_, buf.first(n)); !r) co_return Unexpected(r.error());
      remain_ -= int64_t(n);
      co_return n;
    }
    // Everything the server sends before the length of its first record
    // (ServerHello, ChangeCipherSpec, record type and version), then for
    // each later record its type and version.
    std::vector<uint8_t> skip(first_response_ ? 105 : 3);
    if (auto r = co_await ReadFull(*inner_, skip); !r) {
      if (!r.error().Is(ErrEOF)) log::Debugln("[simple-obfs] tls answer cut short: {}", r.error());
      co_return Unexpected(r.error());
    }
    first_response_ = false;
    std::array<uint8_t, 2> len;
    if (auto r = co_await ReadFull(*inner_, len); !r) {
      log::Debugln("[simple-obfs] tls record length cut short: {}", r.error());
      co_return Unexpected(r.error().Is(ErrEOF) ? ErrUnexpectedEOF : r.error());
    }
    size_t l = size_t(len[0]) << 8 | len[1];
    if (l == 0) continue;
    if (l > buf.size()) {
      auto n = co_await inner_->Read(buf);
      if (!n) co_return Unexpected(n.error().Is(ErrEOF) ? ErrUnexpectedEOF : n.error());
      remain_ = int64_t(l - *n);
      co_return *n;
    }
    if (auto r = co_await ReadFull(*inner_, buf.first(l)); !r) {
      co_return Unexpected(r.error().Is(ErrEOF) ? ErrUnexpectedEOF : r.error());
    }
    co_return l;
  }
}

}  // namespace quarl::obfs
