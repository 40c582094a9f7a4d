#include "proxycore/transport/vless/vision/vision.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <typeinfo>

#include "proxycore/common/net/readfull.h"
#include "proxycore/log/log.h"

namespace quarl::vision {

namespace {

constexpr uint8_t kServerHandshakeStart[] = {0x16, 0x03, 0x03};
constexpr uint8_t kClientHandshakeStart[] = {0x16, 0x03};
constexpr uint8_t kApplicationDataStart[] = {0x17, 0x03, 0x03};
constexpr uint8_t kTLS13SupportedVersions[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
constexpr uint16_t kTLS13CCM8 = 0x1305;

const char* SuiteName(uint16_t s) {
  switch (s) {
    case 0x1301:
      return "TLS_AES_128_GCM_SHA256";
    case 0x1302:
      return "TLS_AES_256_GCM_SHA384";
    case 0x1303:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304:
      return "TLS_AES_128_CCM_SHA256";
    case 0x1305:
      return "TLS_AES_128_CCM_8_SHA256";
    default:
      return "";
  }
}

int Index(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : static_cast<int>(it - hay.begin());
}

int LastIndex(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
  auto it = std::find_end(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : static_cast<int>(it - hay.begin());
}

bool StartsWith(std::span<const uint8_t> b, std::span<const uint8_t> p) {
  return b.size() >= p.size() && std::equal(p.begin(), p.end(), b.begin());
}

uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Padding sizes come from a fast generator: they hide lengths, they are no
// secret.
uint32_t FastRand(uint32_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<uint32_t>(rng() % n);
}

}  // namespace

int FilterTLS(FilterState& s, std::span<const uint8_t> b) {
  if (s.packets_to_filter <= 0) return 0;
  s.packets_to_filter--;
  const size_t size = b.size();
  int i = Index(b, kServerHandshakeStart);
  if (i >= 0) {
    if (size > static_cast<size_t>(i) + 5 && StartsWith(b, kServerHandshakeStart)) {
      s.is_tls = true;
      if (b[5] == 2) {  // ServerHello
        s.remaining_server_hello = BE16(&b[i + 3]) + 5;
        s.is_tls12_or_above = true;
        if (size - i >= 79 && s.remaining_server_hello >= 79) {
          size_t sid = b[i + 43];
          if (static_cast<size_t>(i) + 44 + sid + 2 <= size) s.cipher = BE16(&b[i + 44 + sid]);
        }
      }
    }
  } else {
    i = Index(b, kClientHandshakeStart);
    if (i >= 0 && size > static_cast<size_t>(i) + 5 && b[i + 5] == 1) s.is_tls = true;  // ClientHello
  }
  if (s.remaining_server_hello > 0) {
    size_t j = i < 0 ? 0 : static_cast<size_t>(i);
    size_t end = j + static_cast<size_t>(s.remaining_server_hello);
    std::span<const uint8_t> range;
    if (size < end) {
      range = b.subspan(j);
      s.remaining_server_hello -= static_cast<int>(size - j);
    } else {
      range = b.subspan(j, end - j);
      s.remaining_server_hello = 0;
    }
    if (Index(range, kTLS13SupportedVersions) >= 0) {
      const char* name = SuiteName(s.cipher);
      if (*name != '\0' && s.cipher != kTLS13CCM8) s.enable_xtls = true;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength={}， CipherSuite={}", size, name);
      s.packets_to_filter = 0;
      return i;
    }
    if (s.remaining_server_hello <= 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength={}", size);
      s.packets_to_filter = 0;
      return i;
    }
    log::Debugln(
        "XTLS Vision found inconclusive server hello, packetLength={}, "
        "remainingServerHelloBytes={}",
        size, s.remaining_server_hello);
  }
  if (s.packets_to_filter <= 0) log::Debugln("XTLS Vision stop filtering");
  return i;
}

std::vector<std::span<const uint8_t>> ReshapeBuffer(std::span<const uint8_t> b) {
  std::vector<std::span<const uint8_t>> out;
  while (b.size() >= kMaxPiece) {
    int i = LastIndex(b, kApplicationDataStart);
    size_t cut = (i < 21 || i > static_cast<int>(kMaxPiece)) ? 4096 : static_cast<size_t>(i);
    out.push_back(b.first(cut));
    b = b.subspan(cut);
  }
  out.push_back(b);
  return out;
}

std::vector<uint8_t> ApplyPadding(std::span<const uint8_t> content, uint8_t command,
                                  const std::optional<utils::UUID>& id, bool long_padding) {
  const size_t c = content.size();
  size_t p = 0;
  if (c < 900) p = long_padding ? FastRand(500) + 900 - c : FastRand(256);
  std::vector<uint8_t> out;
  out.reserve((id ? 16 : 0) + 5 + c + p);
  if (id) out.insert(out.end(), id->bytes.begin(), id->bytes.end());
  out.push_back(command);
  out.push_back(static_cast<uint8_t>(c >> 8));
  out.push_back(static_cast<uint8_t>(c));
  out.push_back(static_cast<uint8_t>(p >> 8));
  out.push_back(static_cast<uint8_t>(p));
  out.insert(out.end(), content.begin(), content.end());
  out.resize(out.size() + p, 0);
  log::Debugln("XTLS Vision write padding: command={}, payloadLen={}, paddingLen={}", command, c,
               p);
  return out;
}

Conn::Conn(net::ConnPtr inner, net::ConnPtr raw, net::OuterLayer* outer, utils::UUID id)
    : inner_(std::move(inner)), raw_(std::move(raw)), outer_(outer), id_(id), write_once_uuid_(id) {}

net::Conn* Conn::Upstream() const {
  if (write_direct_.load() || read_last_command_.load() == kCommandPaddingDirect) {
    return raw_.get();
  }
  return inner_.get();
}

bool Conn::ReaderReplaceable() const {
  return !read_process_.load() && read_last_command_.load() == kCommandPaddingDirect;
}

bool Conn::NeedHandshake() const { return !first_written_.load(); }

FilterState Conn::Filter() const {
  std::lock_guard lock(filter_mu_);
  return filter_;
}

int Conn::RunFilter(std::span<const uint8_t> b) {
  std::lock_guard lock(filter_mu_);
  return FilterTLS(filter_, b);
}

Result<void> Conn::Close() {
  if (ReaderReplaceable() || write_direct_.load()) (void)raw_->Close();
  return inner_->Close();
}

asio::awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  if (read_raw_) co_return co_await raw_->Read(buf);
  if (!read_process_.load()) co_return co_await inner_->Read(buf);
  co_return co_await ReadBlocks(buf);
}

asio::awaitable<Result<size_t>> Conn::ReadBlocks(std::span<uint8_t> buf) {
  for (;;) {
    if (side_off_ < side_.size()) {
      size_t n = std::min(buf.size(), side_.size() - side_off_);
      std::memcpy(buf.data(), side_.data() + side_off_, n);
      side_off_ += n;
      if (side_off_ == side_.size()) {
        side_.clear();
        side_off_ = 0;
      }
      co_return n;
    }
    if (remaining_content_ > 0) {
      size_t want = std::min(static_cast<size_t>(remaining_content_), std::max(buf.size(), size_t{8192}));
      std::span<uint8_t> dst = buf;
      bool side = buf.size() < want;
      if (side) {
        side_.resize(want);
        side_off_ = 0;
        dst = side_;
      }
      auto r = co_await inner_->Read(dst.first(want));
      if (!r) {
        side_.clear();
        co_return Unexpected(r.error());
      }
      remaining_content_ -= static_cast<int>(*r);
      RunFilter(dst.first(*r));
      if (!side) co_return *r;
      side_.resize(*r);
      continue;  // hands out the side buffer
    }
    if (remaining_padding_ > 0) {
      std::array<uint8_t, 1500> scratch;
      while (remaining_padding_ > 0) {
        size_t k = std::min(static_cast<size_t>(remaining_padding_), scratch.size());
        auto r = co_await inner_->Read(std::span(scratch.data(), k));
        if (!r) co_return Unexpected(r.error());
        remaining_padding_ -= static_cast<int>(*r);
      }
    }
    if (!read_process_.load()) co_return co_await inner_->Read(buf);
    switch (read_last_command_.load()) {
      case kCommandPaddingContinue: {
        std::array<uint8_t, 21> head;
        std::span<uint8_t> h(head.data(), read_filter_uuid_ ? 21 : 5);
        if (auto r = co_await net::io::ReadFull(*inner_, h); !r) co_return Unexpected(r.error());
        if (read_filter_uuid_) {
          read_filter_uuid_ = false;
          if (!std::equal(id_.bytes.begin(), id_.bytes.end(), h.begin())) {
            // The identifier is a credential: it stays out of logs and errors.
            log::Errorln("XTLS Vision server responded unknown UUID");
            co_return Unexpected(Error("XTLS Vision server responded unknown UUID"));
          }
          h = h.subspan(16);
        }
        uint8_t cmd = h[0];
        remaining_content_ = BE16(&h[1]);
        remaining_padding_ = BE16(&h[3]);
        read_last_command_.store(cmd);
        log::Debugln("XTLS Vision read padding: command={}, payloadLen={}, paddingLen={}", cmd,
                     remaining_content_, remaining_padding_);
        if (cmd > kCommandPaddingDirect) {
          log::Errorln("XTLS Vision read unknown command: {}", cmd);
          co_return Unexpected(Errorf("XTLS Vision read unknown command: {}", cmd));
        }
        continue;
      }
      case kCommandPaddingEnd:
        read_process_.store(false);
        continue;
      case kCommandPaddingDirect: {
        // What the outer layer already holds goes first: decrypted, then
        // received and not yet opened; then the raw connection. A drain
        // that leaves room in the buffer has emptied its source.
        size_t moved = 0;
        if (outer_ && !drained_decrypted_) {
          moved += outer_->DrainDecrypted(buf);
          if (moved == buf.size()) co_return moved;
          drained_decrypted_ = true;
        }
        if (outer_ && !drained_undecrypted_) {
          moved += outer_->DrainUndecrypted(buf.subspan(moved));
          if (moved == buf.size()) co_return moved;
          drained_undecrypted_ = true;
        }
        read_raw_ = true;
        read_process_.store(false);
        log::Debugln("XTLS Vision direct read start");
        if (moved > 0) co_return moved;
        co_return co_await raw_->Read(buf);
      }
      default:
        co_return Unexpected(Errorf("XTLS Vision read unknown command: {}", read_last_command_.load()));
    }
  }
}

asio::awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> buf) {
  if (!write_filter_.load()) {
    if (write_direct_.load()) co_return co_await raw_->Write(buf);
    co_return co_await inner_->Write(buf);
  }
  if (buf.empty()) {
    bool long_padding = Filter().is_tls;
    auto block = ApplyPadding({}, kCommandPaddingContinue, write_once_uuid_, long_padding);
    write_once_uuid_.reset();
    auto w = co_await inner_->Write(block);
    if (!w) co_return Unexpected(w.error());
    first_written_.store(true);
    co_return size_t{0};
  }
  RunFilter(buf);
  auto pieces = ReshapeBuffer(buf);
  bool padding = true;
  bool direct = false;
  for (auto piece : pieces) {
    if (!padding) {
      // After an end or direct block: unpadded, on the writer it chose.
      Result<size_t> w = size_t{0};
      if (direct) {
        w = co_await raw_->Write(piece);
      } else {
        w = co_await inner_->Write(piece);
      }
      if (!w) co_return Unexpected(w.error());
      continue;
    }
    FilterState f = Filter();
    uint8_t cmd = kCommandPaddingContinue;
    if (f.is_tls && piece.size() > 6 && StartsWith(piece, kApplicationDataStart)) {
      cmd = f.enable_xtls ? kCommandPaddingDirect : kCommandPaddingEnd;
      padding = false;
    } else if (!f.is_tls12_or_above && f.packets_to_filter <= 1) {
      cmd = kCommandPaddingEnd;
      padding = false;
    }
    auto block = ApplyPadding(piece, cmd, write_once_uuid_, f.is_tls);
    write_once_uuid_.reset();
    auto w = co_await inner_->Write(block);
    if (!w) co_return Unexpected(w.error());
    first_written_.store(true);
    if (!padding) {
      write_filter_.store(false);
      if (cmd == kCommandPaddingDirect) {
        direct = true;
        write_direct_.store(true);
        log::Debugln("XTLS Vision direct write start");
      }
    }
  }
  co_return buf.size();
}

Result<net::ConnPtr> NewConn(net::ConnPtr inner, net::ConnPtr carrier, utils::UUID id) {
  net::OuterLayer* outer = nullptr;
  for (net::Conn* c = carrier.get(); c;) {
    if (auto* o = dynamic_cast<net::OuterLayer*>(c)) outer = o;
    if (!c->ReaderReplaceable()) break;
    c = c->Upstream();
  }
  const net::Conn& kind = *carrier;
  if (!outer) {
    log::Warnln("vision: not a valid supported TLS connection: {}", typeid(kind).name());
    return Unexpected(
        Error("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"));
  }
  if (outer->OuterVersion() != 0) {
    if (!outer->OuterHandshakeComplete()) {
      log::Warnln("vision: TLS connection not handshake complete: {}", typeid(kind).name());
    } else if (outer->OuterVersion() != 0x0304) {
      return Unexpected(Error("XTLS Vision based on TLS 1.3 outer connection"));
    }
  }
  auto raw = outer->RawConn();
  return net::ConnPtr(std::make_shared<Conn>(std::move(inner), std::move(raw), outer, id));
}

}  // namespace quarl::vision
