#include "proxycore/transport/kcptun/snappy_stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <snappy.h>

namespace quarl::kcptun {

namespace {

constexpr uint8_t kStreamId[] = {0xff, 0x06, 0x00, 0x00, 0x73, 0x4e, 0x61, 0x50, 0x70, 0x59};
constexpr size_t kMaxBlock = 65536;

struct Crc32cTable {
  std::array<uint32_t, 256> t{};
  Crc32cTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
  }
};

void PutChunkHeader(std::vector<uint8_t>& o, uint8_t type, size_t len) {
  o.push_back(type);
  o.push_back(static_cast<uint8_t>(len));
  o.push_back(static_cast<uint8_t>(len >> 8));
  o.push_back(static_cast<uint8_t>(len >> 16));
}
void Put32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

uint32_t Crc32c(std::span<const uint8_t> b) {
  static const Crc32cTable tab;
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) c = tab.t[(c ^ x) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t MaskedCrc32c(std::span<const uint8_t> b) {
  uint32_t c = Crc32c(b);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

void SnappyWriter::Write(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  if (!started_) {
    out.insert(out.end(), std::begin(kStreamId), std::end(kStreamId));
    started_ = true;
  }
  std::string comp;
  while (!data.empty()) {
    auto block = data.first(std::min(data.size(), kMaxBlock));
    data = data.subspan(block.size());
    const uint32_t crc = MaskedCrc32c(block);
    comp.resize(snappy::MaxCompressedLength(block.size()));
    size_t clen = 0;
    snappy::RawCompress(reinterpret_cast<const char*>(block.data()), block.size(), comp.data(),
                        &clen);
    if (clen < block.size() - block.size() / 8) {
      PutChunkHeader(out, 0x00, clen + 4);
      Put32(out, crc);
      out.insert(out.end(), comp.begin(), comp.begin() + static_cast<ptrdiff_t>(clen));
    } else {
      PutChunkHeader(out, 0x01, block.size() + 4);
      Put32(out, crc);
      out.insert(out.end(), block.begin(), block.end());
    }
  }
}

std::optional<std::string> SnappyReader::Feed(std::span<const uint8_t> in,
                                              std::vector<uint8_t>& out) {
  if (err_) return err_;
  buf_.insert(buf_.end(), in.begin(), in.end());
  size_t off = 0;
  auto fail = [&](std::string why) {
    err_ = std::move(why);
    buf_.clear();
    return err_;
  };
  while (buf_.size() - off >= 4) {
    const uint8_t* h = buf_.data() + off;
    const uint8_t type = h[0];
    const size_t len = static_cast<size_t>(h[1]) | (static_cast<size_t>(h[2]) << 8) |
                       (static_cast<size_t>(h[3]) << 16);
    // Largest legal bodies: a checksum and 65536 bytes, raw or compressed.
    const size_t limit = (type == 0x00 || type == 0x02) ? 4 + 32 + kMaxBlock + kMaxBlock / 6
                                                        : 4 + kMaxBlock;
    if (type <= 0x03 && len > limit) return fail("snappy: chunk too large");
    if (buf_.size() - off - 4 < len) break;
    std::span<const uint8_t> body(h + 4, len);
    off += 4 + len;
    if (type == 0xff) {
      if (len != 6 || std::memcmp(body.data(), kStreamId + 4, 6) != 0) {
        return fail("snappy: bad stream identifier");
      }
      started_ = true;
      continue;
    }
    if (!started_) return fail("snappy: missing stream identifier");
    if (type >= 0x80) continue;  // padding and reserved skippable chunks
    if (type > 0x03) return fail("snappy: reserved unskippable chunk");
    const bool checked = type <= 0x01;
    const size_t hdr = checked ? 4 : 0;
    if (len < hdr) return fail("snappy: short chunk");
    auto data = body.subspan(hdr);
    const size_t before = out.size();
    if (type == 0x00 || type == 0x02) {
      size_t ulen = 0;
      const char* src = reinterpret_cast<const char*>(data.data());
      if (!snappy::GetUncompressedLength(src, data.size(), &ulen) || ulen > kMaxBlock) {
        return fail("snappy: bad block length");
      }
      out.resize(before + ulen);
      if (!snappy::RawUncompress(src, data.size(), reinterpret_cast<char*>(out.data() + before))) {
        out.resize(before);
        return fail("snappy: corrupt block");
      }
    } else {
      if (data.size() > kMaxBlock) return fail("snappy: chunk too large");
      out.insert(out.end(), data.begin(), data.end());
    }
    if (checked) {
      const uint32_t want = static_cast<uint32_t>(body[0]) | (static_cast<uint32_t>(body[1]) << 8) |
                            (static_cast<uint32_t>(body[2]) << 16) |
                            (static_cast<uint32_t>(body[3]) << 24);
      std::span<const uint8_t> got(out.data() + before, out.size() - before);
      if (MaskedCrc32c(got) != want) {
        out.resize(before);
        return fail("snappy: checksum mismatch");
      }
    }
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(off));
  return std::nullopt;
}

namespace {

class CompStream : public net::WrapperConn {
 public:
  explicit CompStream(net::ConnPtr inner) : WrapperConn(std::move(inner)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    while (pending_off_ == pending_.size()) {
      pending_.clear();
      pending_off_ = 0;
      std::array<uint8_t, 16384> raw;
      auto n = co_await inner_->Read(raw);
      if (!n) co_return Unexpected(n.error());
      if (auto e = reader_.Feed({raw.data(), *n}, pending_)) co_return Unexpected(Error(*e));
    }
    size_t n = std::min(buf.size(), pending_.size() - pending_off_);
    std::memcpy(buf.data(), pending_.data() + pending_off_, n);
    pending_off_ += n;
    co_return n;
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    std::vector<uint8_t> out;
    writer_.Write(buf, out);
    auto w = co_await inner_->Write(out);
    if (!w) co_return Unexpected(w.error());
    co_return buf.size();
  }

 private:
  SnappyReader reader_;
  SnappyWriter writer_;
  std::vector<uint8_t> pending_;
  size_t pending_off_ = 0;
};

}  // namespace

net::ConnPtr NewCompStream(net::ConnPtr inner) {
  return std::make_shared<CompStream>(std::move(inner));
}

}  // namespace quarl::kcptun
