#include "proxycore/transport/vmess/websocket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "proxycore/common/crypto/aead.h"
#include "proxycore/common/crypto/base64.h"
#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/early.h"
#include "proxycore/common/net/event.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/scratch_writer.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/component/tls/tls.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/mux/session.h"

namespace quarl::vmess {

namespace {

using net::io::ReadFull;

// Frame buffers: a payload starts this far in, at a cache-line boundary
// (>= kFrontHeadroom). A stream keeps one for frames up to kWritePiece
// bytes; longer frames borrow a pooled one that takes kBulkPiece bytes (a
// relay's bulk write) and go out in pieces of that size.
constexpr size_t kFrameAt = 64;
constexpr size_t kWritePiece = 64 * 1024;
constexpr size_t kBulkPiece = 256 * 1024;

// Buffers of kBulkPiece payload bytes, kept for reuse (the most recent
// first, still warm in the cache) up to a bound.
class BulkBufferPool {
 public:
  std::unique_ptr<uint8_t[]> Get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique_for_overwrite<uint8_t[]>(kSize);
  }
  void Put(std::unique_ptr<uint8_t[]> b) {
    std::lock_guard lk(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kSize = kFrameAt + kBulkPiece + kFrameAt - 1;
  static constexpr size_t kKeep = 16;
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

BulkBufferPool& BulkBuffers() {
  static auto* pool = new BulkBufferPool;  // never destroyed: used until exit
  return *pool;
}

// An upgrade answer head longer than this is refused.
constexpr size_t kHeadLimit = 8192;

uint32_t FastRand32() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string Base64RawURL(std::span<const uint8_t> in) {
  std::string s = crypto::Base64Encode(in, /*url=*/true);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The masking key as a word (octet 0 in the low byte), turned for bytes
// that start `offset` bytes into the frame's payload.
inline uint32_t KeyAt(const uint8_t key[4], size_t offset) {
  uint32_t k;
  std::memcpy(&k, key, 4);
  if (unsigned r = unsigned(offset & 3) * 8) k = (k >> r) | (k << (32 - r));
  return k;
}

// Writes `n` bytes of `src` masked with `k` (as from KeyAt) to `dst`, which
// is `src` itself or a buffer apart from it: one pass, bytes up to a 32-byte
// boundary of `dst` first (stores that straddle cache lines, and in place
// loads too, took about twice as long), then 128 bytes a round in 32-byte
// vectors (the key's phase is unchanged after any multiple of 4 bytes),
// then words, then bytes.
__attribute__((always_inline)) inline void MaskCopyBody(uint8_t* dst, const uint8_t* src,
                                                        size_t n, uint32_t k) {
  typedef uint64_t V __attribute__((vector_size(32)));
  size_t i = 0;
  if (n >= 128) {
    for (size_t lead = -reinterpret_cast<uintptr_t>(dst) & 31; i < lead; ++i) {
      dst[i] = src[i] ^ uint8_t(k);
      k = (k >> 8) | (k << 24);
    }
  }
  uint64_t k64 = uint64_t(k) | (uint64_t(k) << 32);
  const V kv = {k64, k64, k64, k64};
  for (; i + 128 <= n; i += 128) {
    V a, b, c, d;
    std::memcpy(&a, src + i, 32);
    std::memcpy(&b, src + i + 32, 32);
    std::memcpy(&c, src + i + 64, 32);
    std::memcpy(&d, src + i + 96, 32);
    a ^= kv;
    b ^= kv;
    c ^= kv;
    d ^= kv;
    std::memcpy(dst + i, &a, 32);
    std::memcpy(dst + i + 32, &b, 32);
    std::memcpy(dst + i + 64, &c, 32);
    std::memcpy(dst + i + 96, &d, 32);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k64;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) {
    dst[i] = src[i] ^ uint8_t(k);
    k = (k >> 8) | (k << 24);
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void MaskCopyAVX2(uint8_t* dst, const uint8_t* src, size_t n,
                                                  uint32_t k) {
  MaskCopyBody(dst, src, n, k);
}
#endif

void MaskCopyGeneric(uint8_t* dst, const uint8_t* src, size_t n, uint32_t k) {
  MaskCopyBody(dst, src, n, k);
}

using MaskCopyFn = void (*)(uint8_t*, const uint8_t*, size_t, uint32_t);

MaskCopyFn PickMaskCopy() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (__builtin_cpu_supports("avx2")) return MaskCopyAVX2;
#endif
  return MaskCopyGeneric;
}

// `dst` gets `src` (n bytes, starting `offset` bytes into the frame's
// payload) masked with `key`; `dst` is `src` or apart from it.
void MaskCopy(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[4], size_t offset) {
  static const MaskCopyFn fn = PickMaskCopy();
  if (n > 0) fn(dst, src, n, KeyAt(key, offset));
}

// Masks `p` in place, which starts `offset` bytes into the frame's payload.
void Mask(std::span<uint8_t> p, const uint8_t key[4], size_t offset) {
  MaskCopy(p.data(), p.data(), p.size(), key, offset);
}

// Writes the head of a final frame with first octet `first` and a `len`
// byte payload to `out` (room for kFrontHeadroom bytes); with `mask` the
// masked form carrying the 4 key bytes. Returns its length.
size_t PutFrameHeader(uint8_t* out, uint8_t first, uint64_t len, const uint8_t* mask) {
  size_t h = 0;
  out[h++] = first;
  uint8_t m = mask ? 0x80 : 0;
  if (len <= 125) {
    out[h++] = uint8_t(m | len);
  } else if (len <= 0xFFFF) {
    out[h++] = m | 126;
    out[h++] = uint8_t(len >> 8);
    out[h++] = uint8_t(len);
  } else {
    out[h++] = m | 127;
    for (int s = 56; s >= 0; s -= 8) out[h++] = uint8_t(len >> s);
  }
  if (mask) {
    std::memcpy(out + h, mask, 4);
    h += 4;
  }
  return h;
}

// A frame head as read: `size` bytes on the wire.
struct FrameHead {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint64_t len = 0;
  std::array<uint8_t, 4> key{};
  size_t size = 0;
};

// The frame head at the start of `b`; nothing while it is incomplete.
std::optional<FrameHead> ParseFrameHead(std::span<const uint8_t> b) {
  if (b.size() < 2) return std::nullopt;
  FrameHead f;
  f.fin = b[0] & 0x80;
  f.opcode = b[0] & 0x0F;
  f.masked = b[1] & 0x80;
  f.len = b[1] & 0x7F;
  size_t ext = f.len == 126 ? 2 : f.len == 127 ? 8 : 0;
  f.size = 2 + ext + (f.masked ? 4 : 0);
  if (b.size() < f.size) return std::nullopt;
  if (ext) {
    f.len = 0;
    for (size_t i = 0; i < ext; ++i) f.len = f.len << 8 | b[2 + i];
  }
  if (f.masked) std::memcpy(f.key.data(), b.data() + 2 + ext, 4);
  return f;
}

// The socket `c` is, or that buffering layers around it read from.
net::TCPConn* SocketBelow(net::Conn* c) {
  while (auto* b = dynamic_cast<net::BufferedConn*>(c)) c = b->Upstream();
  return dynamic_cast<net::TCPConn*>(c);
}

class WebsocketConn final : public net::Conn,
                            public net::ScratchWriter,
                            public std::enable_shared_from_this<WebsocketConn> {
 public:
  WebsocketConn(net::ConnPtr inner, bool server) : inner_(std::move(inner)), server_(server) {}

  // Delivers the payload of as many data frames as the caller's buffer
  // takes, waiting on the stream only while nothing is delivered yet. A
  // frame's payload is read from the socket straight into the caller's
  // buffer and unmasked there; a read reaching past its end leaves the
  // surplus (next frame's head and first bytes) in the buffer below.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    size_t n = 0;
    while (n < buf.size()) {
      if (remain_ == 0) {
        if (TakeBufferedHead()) continue;
        if (n > 0) break;  // the next head is not all here, or a control frame
        if (auto r = co_await NextFrame(); !r) co_return Unexpected(r.error());
        continue;
      }
      auto out = buf.subspan(n);
      size_t want = size_t(std::min<uint64_t>(remain_, out.size()));
      if (bc_ && bc_->Buffered() > 0) {
        auto held = bc_->BufferedBytes();
        size_t k = std::min(want, held.size());
        if (masked_) {
          MaskCopy(out.data(), held.data(), k, key_.data(), offset_);
        } else {
          std::memcpy(out.data(), held.data(), k);
        }
        bc_->Consume(k);
        Took(k);
        n += k;
        continue;
      }
      if (n > 0) break;
      // Nothing held: the socket is read straight into the caller's buffer.
      // When this frame ends inside it, the same read goes on into the
      // buffer below, taking the next frame's head and first bytes too.
      Result<size_t> r = 0;
      if (bc_ && remain_ <= out.size()) {
        r = co_await bc_->ReadSpilling(out.first(want));
      } else {
        r = co_await inner_->Read(out.first(want));
      }
      if (!r) co_return Unexpected(r.error().Is(ErrEOF) ? ErrUnexpectedEOF : r.error());
      if (*r == 0) break;
      size_t k = *r;
      if (masked_) Mask(out.first(k), key_.data(), offset_);
      Took(k);
      n += k;
    }
    co_return n;
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto w = co_await SendFrame(0x82, buf);
    if (!w) co_return Unexpected(w.error());
    co_return buf.size();
  }

  // The client masks the caller's bytes where they are (a relay's buffer,
  // just filled and still in the cache) and sends them behind the header
  // with one write, with no copy into a frame buffer.
  asio::awaitable<Result<size_t>> WriteScratch(std::span<uint8_t> buf) override {
    auto w = co_await SendFrame(0x82, buf, buf);
    if (!w) co_return Unexpected(w.error());
    co_return buf.size();
  }

  // Sends the close frame (status 1000) within 5 s, then closes the stream
  // below; a write still running finishes (or fails at that deadline)
  // first, since frames never interleave.
  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    (void)inner_->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(5));
    asio::co_spawn(
        inner_->GetExecutor(),
        [self = shared_from_this()]()
            -> asio::awaitable<void> {
          const uint8_t status[] = {0x03, 0xE8};
          (void)co_await self->SendFrame(0x88, status);
          (void)self->inner_->Close();
        },
        asio::detached);
    return {};
  }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  net::Conn* Upstream() const override { return inner_.get(); }

 private:
  // One final frame: the client masks it with a fresh key. Frames from the
  // writer and the reader's answers (pong, close) go out one at a time.
  // `scratch`, when given, is `payload` itself, free to be masked in place.
  asio::awaitable<Result<void>> SendFrame(uint8_t first, std::span<const uint8_t> payload,
                                          std::span<uint8_t> scratch = {}) {
    std::array<uint8_t, 4> key;
    const uint8_t* k = nullptr;
    if (!server_) {
      uint32_t r = FastRand32();
      std::memcpy(key.data(), &r, 4);
      k = key.data();
    }
    uint8_t head[kFrontHeadroom];
    size_t h = PutFrameHeader(head, first, payload.size(), k);
    if (!co_await write_mu_.Lock(nullptr)) co_return Unexpected(ErrClosed);
    Result<size_t> w = 0;
    if (!k && tcp_) {
      // Unmasked onto a socket: the header and the caller's bytes as they
      // are, with one write.
      w = co_await tcp_->WriteV(std::span<const uint8_t>(head, h), payload);
    } else if (tcp_ && !scratch.empty()) {
      Mask(scratch, k, 0);
      w = co_await tcp_->WriteV(std::span<const uint8_t>(head, h), scratch);
    } else {
      // The frame goes through a buffer (warm, no allocation per frame),
      // masked on the way in on the client side, the header right in front
      // of the payload: one write. A short frame uses the stream's own
      // buffer, a long one (a relay's bulk write) one from a pool for the
      // time of the write, a piece of up to kBulkPiece bytes at a time.
      const bool bulk = payload.size() > kWritePiece;
      const size_t piece = bulk ? kBulkPiece : kWritePiece;
      std::unique_ptr<uint8_t[]> pooled;
      uint8_t* base;
      if (bulk) {
        pooled = BulkBuffers().Get();
        base = pooled.get();
      } else {
        size_t need = kFrameAt + payload.size() + kFrameAt - 1;
        if (wcap_ < need) {
          need = kFrameAt + std::min(std::max(payload.size(), 2 * wcap_), kWritePiece) +
                 kFrameAt - 1;
          wbuf_ = std::make_unique_for_overwrite<uint8_t[]>(need);
          wcap_ = need;
        }
        base = wbuf_.get();
      }
      uint8_t* body = base + kFrameAt + (-reinterpret_cast<uintptr_t>(base) & (kFrameAt - 1));
      size_t off = 0;
      do {
        size_t m = std::min(payload.size() - off, piece);
        uint8_t* start = body;
        if (off == 0) {
          start -= h;
          std::memcpy(start, head, h);
        }
        if (k) {
          MaskCopy(body, payload.data() + off, m, k, off);
        } else if (m > 0) {
          std::memcpy(body, payload.data() + off, m);
        }
        w = co_await inner_->Write(std::span<const uint8_t>(start, size_t(body + m - start)));
        off += m;
      } while (w && off < payload.size());
      if (pooled) BulkBuffers().Put(std::move(pooled));
    }
    write_mu_.Unlock();
    if (!w) co_return Unexpected(w.error());
    co_return Result<void>{};
  }

  // Fails the stream: the peer broke the framing.
  Error Broken(std::string_view why) {
    log::Debugln("[WebSocket] {}", why);
    (void)inner_->Close();
    return Errorf("websocket error: {}", why);
  }

  // Takes the next frame head: a data frame (text, binary or continuation)
  // becomes the current one, a control frame is handled (ping answered,
  // close answered and ending the stream), others are skipped.
  asio::awaitable<Result<void>> NextFrame() {
    std::array<uint8_t, 2> h;
    if (auto r = co_await ReadFull(*inner_, h); !r) co_return Unexpected(r.error());
    bool fin = h[0] & 0x80;
    uint8_t opcode = h[0] & 0x0F;
    bool masked = h[1] & 0x80;
    uint64_t len = h[1] & 0x7F;
    if (len == 126) {
      std::array<uint8_t, 2> e;
      if (auto r = co_await ReadFull(*inner_, e); !r) co_return Unexpected(Cut(r.error()));
      len = uint64_t(e[0]) << 8 | e[1];
    } else if (len == 127) {
      std::array<uint8_t, 8> e;
      if (auto r = co_await ReadFull(*inner_, e); !r) co_return Unexpected(Cut(r.error()));
      len = 0;
      for (uint8_t b : e) len = len << 8 | b;
      if (len >> 63) co_return Unexpected(Broken("frame length out of range"));
    }
    std::array<uint8_t, 4> key{};
    if (masked) {
      if (auto r = co_await ReadFull(*inner_, key); !r) co_return Unexpected(Cut(r.error()));
    }
    if (opcode & 0x08) {
      if (len > 125) co_return Unexpected(Broken("control frame too long"));
      if (!fin) co_return Unexpected(Broken("fragmented control frame"));
      std::array<uint8_t, 125> payload;
      auto p = std::span(payload.data(), size_t(len));
      if (auto r = co_await ReadFull(*inner_, p); !r) co_return Unexpected(Cut(r.error()));
      if (masked) Mask(p, key.data(), 0);
      if (opcode == 0x08) {
        // Answer with the peer's status (or none), then end of stream.
        if (!closed_.exchange(true)) {
          (void)co_await SendFrame(0x88, p.first(std::min<size_t>(p.size(), 2)));
          (void)inner_->Close();
        }
        co_return Unexpected(ErrEOF);
      }
      if (opcode == 0x09) {
        if (auto w = co_await SendFrame(0x8A, p); !w) co_return Unexpected(w.error());
      }
      co_return Result<void>{};  // pong and unknown control frames: nothing
    }
    if (opcode <= 2) {  // continuation, text or binary: payload for the reader
      remain_ = len;
      masked_ = masked;
      key_ = key;
      offset_ = 0;
      co_return Result<void>{};
    }
    std::array<uint8_t, 512> sink;
    while (len > 0) {
      size_t n = size_t(std::min<uint64_t>(len, sink.size()));
      if (auto r = co_await ReadFull(*inner_, std::span(sink.data(), n)); !r) {
        co_return Unexpected(Cut(r.error()));
      }
      len -= n;
    }
    co_return Result<void>{};
  }
  static Error Cut(const Error& e) { return e.Is(ErrEOF) ? ErrUnexpectedEOF : e; }

  // Takes the head of a data frame that is all in the buffer below, without
  // waiting; anything else (a control frame, a bad length, a head not all
  // here yet) is left to NextFrame.
  bool TakeBufferedHead() {
    if (!bc_) return false;
    auto f = ParseFrameHead(bc_->BufferedBytes());
    if (!f || f->opcode > 2 || f->len >> 63) return false;
    bc_->Consume(f->size);
    remain_ = f->len;
    masked_ = f->masked;
    key_ = f->key;
    offset_ = 0;
    return true;
  }

  // `k` bytes of the current frame's payload delivered.
  void Took(size_t k) {
    offset_ += k;
    remain_ -= k;
  }

  net::ConnPtr inner_;
  // `inner_` when it is a buffered stream: frame heads and bytes past a
  // frame are taken from its buffer without waiting.
  const net::BufferedConnPtr bc_ = std::dynamic_pointer_cast<net::BufferedConn>(inner_);
  const bool server_;
  uint64_t remain_ = 0;
  bool masked_ = false;
  std::array<uint8_t, 4> key_{};
  size_t offset_ = 0;
  // The socket under `inner_` (past buffering layers), when there is one:
  // unmasked frames go to it with the header and payload gathered.
  net::TCPConn* const tcp_ = SocketBelow(inner_.get());
  mux::AsyncMutex write_mu_;
  std::unique_ptr<uint8_t[]> wbuf_;  // under write_mu_, `wcap_` bytes
  size_t wcap_ = 0;
  std::atomic<bool> closed_{false};
};

std::vector<std::string> Http11() { return {"http/1.1"}; }

ca::Option DefaultTLS() {
  ca::Option o;
  o.TLSConfig = std::make_shared<ca::TLSConfig>();
  return o;
}

// Reads the upgrade answer head and checks it.
asio::awaitable<Result<void>> ReadAnswer(net::BufferedConn& bc, std::string key, bool plain) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() >= kHeadLimit) co_return Unexpected(Error("websocket: answer head too long"));
    auto b = co_await bc.ReadByte();
    if (!b) co_return Unexpected(b.error().Is(ErrEOF) ? ErrUnexpectedEOF : b.error());
    head.push_back(char(*b));
  }
  std::string_view rest(head);
  std::string_view line = rest.substr(0, rest.find("\r\n"));
  rest.remove_prefix(line.size() + 2);
  std::string_view status;
  if (auto sp = line.find(' '); sp != std::string_view::npos) status = line.substr(sp + 1);
  std::string connection, upgrade, accept;
  while (!rest.empty()) {
    auto eol = rest.find("\r\n");
    std::string_view h = rest.substr(0, eol);
    rest.remove_prefix(std::min(rest.size(), eol + 2));
    auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = Lower(Trim(h.substr(0, colon)));
    std::string_view value = Trim(h.substr(colon + 1));
    if (name == "connection") connection = value;
    if (name == "upgrade") upgrade = value;
    if (name == "sec-websocket-accept") accept = value;
  }
  if (!status.starts_with("101") || Lower(connection) != "upgrade" ||
      Lower(upgrade) != "websocket") {
    co_return Unexpected(Errorf("unexpected status: {}", status));
  }
  // The accept value is only examined at debug level (read at each dial), so
  // that a front that answers with another value or none still carries the
  // stream. HTTP upgrade carries no key.
  if (!plain && log::Level() == log::LogLevel::kDebug) {
    if (accept.size() != 28) {
      co_return Unexpected(Errorf("unexpected Sec-Websocket-Accept length: {}", accept.size()));
    }
    if (accept != net::GetWebSocketSecAccept(key)) {
      co_return Unexpected(Error("unexpected Sec-Websocket-Accept"));
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<net::ConnPtr>> Handshake(ContextPtr ctx, net::ConnPtr conn,
                                                const WebsocketConfig& cfg, std::string early) {
  std::string path = cfg.Path, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  if (!early.empty() && cfg.EarlyDataHeaderName.empty()) path += early;
  if (!query.empty()) path += "?" + query;

  if (cfg.TLS) {
    auto tc = cfg.TLSConfig;
    if (!tc) {
      auto made = ca::GetTLSConfig(DefaultTLS());
      if (!made) co_return Unexpected(made.error());
      tc = *made;
    }
    if (tc->ServerName.empty() && !tc->InsecureSkipVerify) {
      tc = std::make_shared<ca::TLSConfig>(*tc);
      tc->ServerName = cfg.Host;
    }
    TLSConfig layer;
    layer.ClientFingerprint = cfg.ClientFingerprint;
    layer.NextProtos = cfg.NextProtos.empty() ? Http11() : cfg.NextProtos;
    layer.ECH = cfg.ECHConfig;
    layer.Completed = tc;
    layer.HTTP11Hello = true;  // a browser hello offers "http/1.1" only
    auto t = co_await StreamTLSConn(ctx, conn, std::move(layer));
    if (!t) co_return Unexpected(t.error());
    conn = *t;
  }

  std::string host = cfg.Host;
  auto headers = cfg.Headers;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (Lower(it->first) == "host") {
      if (!it->second.empty()) host = it->second.front();
      headers.erase(it);
      break;
    }
  }
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", path, host);
  for (const auto& [k, vs] : headers) {
    for (const auto& v : vs) req += fmt::format("{}: {}\r\n", k, v);
  }
  req += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  std::string key;
  if (!cfg.V2rayHttpUpgrade) {
    std::array<uint8_t, 16> raw;
    crypto::RandomBytes(raw);
    key = crypto::Base64Encode(raw);
    req += "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + "\r\n";
  }
  if (!early.empty() && !cfg.EarlyDataHeaderName.empty()) {
    req += http::CanonicalHeaderKey(cfg.EarlyDataHeaderName) + ": " + early + "\r\n";
  }
  req += "\r\n";

  auto bc = net::NewBufferedConn(conn);
  bool fast_open = cfg.V2rayHttpUpgrade && cfg.V2rayHttpUpgradeFastOpen;
  auto reg = ctx->OnDone([c = conn] { (void)c->Close(); });
  auto result = co_await [](net::BufferedConn& bc, std::string req, std::string key,
                            bool plain, bool fast_open) -> asio::awaitable<Result<void>> {
    auto w = co_await bc.Write(
        std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    if (!w) co_return Unexpected(w.error());
    if (fast_open) co_return Result<void>{};
    co_return co_await ReadAnswer(bc, std::move(key), plain);
  }(*bc, std::move(req), key, cfg.V2rayHttpUpgrade, fast_open);
  bool stopped = reg.Stop();
  if (!stopped && ctx->Err()) co_return Unexpected(*ctx->Err());
  if (!result) co_return Unexpected(result.error());
  if (fast_open) {
    // Writes leave at once; the first read takes the answer first.
    co_return net::NewEarlyConn(bc, [bc]() -> asio::awaitable<Result<void>> {
      co_return co_await ReadAnswer(*bc, "", true);
    });
  }
  if (cfg.V2rayHttpUpgrade) co_return net::ConnPtr(bc);
  co_return NewWebsocketConn(bc, false);
}


// Dials the WebSocket on its first write, with up to `MaxEarlyData` of its
// bytes inside the upgrade request.
class EarlyDataConn final : public net::Conn, public net::HandshakeDeferrer {
 public:
  EarlyDataConn(net::ConnPtr underlay, WebsocketConfig cfg)
      : underlay_(std::move(underlay)), cfg_(std::move(cfg)) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }

  bool NeedHandshake() const override { return !dialed_->Fired(); }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> p) override {
    if (closed_->Fired()) co_return Unexpected(ErrClosedPipe);
    if (auto ws = Ws()) co_return co_await ws->Write(p);
    size_t n = std::min(p.size(), size_t(cfg_.MaxEarlyData));
    auto ws = co_await Handshake(ctx_, underlay_, cfg_, Base64RawURL(p.first(n)));
    if (!ws) {
      (void)Close();
      co_return Unexpected(Wrapf(ws.error(), "failed to dial WebSocket: {}", ws.error()));
    }
    {
      std::lock_guard lk(mu_);
      ws_ = *ws;
    }
    dialed_->Fire();
    if (closed_->Fired()) (void)(*ws)->Close();
    if (n < p.size()) {
      if (auto w = co_await (*ws)->Write(p.subspan(n)); !w) co_return Unexpected(w.error());
    }
    co_return p.size();
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!dialed_->Fired()) co_await net::WaitAny(dialed_.get(), closed_.get());
    if (closed_->Fired()) co_return Unexpected(dialed_->Fired() ? ErrClosedPipe : ErrUnexpectedEOF);
    co_return co_await Ws()->Read(buf);
  }

  Result<void> Close() override {
    if (closed_->Fired()) return {};
    closed_->Fire();
    cancel_();
    if (auto ws = Ws()) return ws->Close();
    return underlay_->Close();
  }
  net::Socksaddr LocalAddr() const override {
    auto ws = Ws();
    return ws ? ws->LocalAddr() : underlay_->LocalAddr();
  }
  net::Socksaddr RemoteAddr() const override {
    auto ws = Ws();
    return ws ? ws->RemoteAddr() : underlay_->RemoteAddr();
  }
  Result<void> SetReadDeadline(net::Deadline d) override {
    auto ws = Ws();
    return ws ? ws->SetReadDeadline(d) : Result<void>{};
  }
  Result<void> SetWriteDeadline(net::Deadline d) override {
    auto ws = Ws();
    return ws ? ws->SetWriteDeadline(d) : Result<void>{};
  }
  asio::any_io_executor GetExecutor() const override { return underlay_->GetExecutor(); }
  net::Conn* Upstream() const override {
    auto ws = Ws();
    return ws ? ws.get() : underlay_.get();
  }

 private:
  net::ConnPtr Ws() const {
    std::lock_guard lk(mu_);
    return ws_;
  }

  net::ConnPtr underlay_;
  WebsocketConfig cfg_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  net::ConnPtr ws_;
  net::EventPtr dialed_ = std::make_shared<net::Event>();
  net::EventPtr closed_ = std::make_shared<net::Event>();
};

}  // namespace

std::vector<uint8_t> FrameHeader(uint64_t len, const uint8_t* mask) {
  std::vector<uint8_t> h(kFrontHeadroom);
  h.resize(PutFrameHeader(h.data(), 0x82, len, mask));
  return h;
}

net::ConnPtr NewWebsocketConn(net::ConnPtr conn, bool server) {
  return std::make_shared<WebsocketConn>(std::move(conn), server);
}

void ApplyEarlyDataParam(WebsocketConfig& cfg) {
  auto q = cfg.Path.find('?');
  if (q == std::string::npos) return;
  std::vector<std::pair<std::string, std::string>> pairs;  // raw key, raw item
  std::string_view query = std::string_view(cfg.Path).substr(q + 1);
  std::optional<std::string> ed;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (item.empty()) continue;
    std::string_view key = item.substr(0, item.find('='));
    if (key == "ed") {
      if (!ed) ed = std::string(item.size() > 3 ? item.substr(3) : "");
      continue;
    }
    pairs.emplace_back(std::string(key), std::string(item));
  }
  if (!ed || ed->empty() || ed->size() > 18 ||
      !std::all_of(ed->begin(), ed->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return;
  }
  cfg.MaxEarlyData = std::stoll(*ed);
  cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string path = cfg.Path.substr(0, q), rest;
  for (const auto& [k, item] : pairs) rest += (rest.empty() ? "" : "&") + item;
  if (!rest.empty()) path += "?" + rest;
  cfg.Path = std::move(path);
}

asio::awaitable<Result<net::ConnPtr>> StreamWebsocketConn(ContextPtr ctx, net::ConnPtr conn,
                                                          WebsocketConfig cfg) {
  ApplyEarlyDataParam(cfg);
  if (cfg.MaxEarlyData > 0) {
    co_return net::ConnPtr(std::make_shared<EarlyDataConn>(std::move(conn), std::move(cfg)));
  }
  co_return co_await Handshake(std::move(ctx), std::move(conn), cfg, "");
}

}  // namespace quarl::vmess
