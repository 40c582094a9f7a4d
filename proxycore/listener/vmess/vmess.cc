#include "proxycore/listener/vmess/vmess.h"

#include <array>
#include <cstring>
#include <optional>

#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/readfull.h"
#include "proxycore/listener/config/config.h"
#include "proxycore/log/log.h"
#include "proxycore/ntp/ntp.h"
#include "proxycore/transport/socks5/socks5.h"

namespace quarl::listener::vmess {

namespace asio = boost::asio;
namespace vm = ::quarl::vmess;
using Bytes = std::vector<uint8_t>;
using vm::Key16;

namespace {

constexpr int64_t kAuthWindow = 120;  // seconds either side of now
// Ids (users' own and their alter ids) that take the legacy header.
constexpr size_t kMaxLegacyIDs = 1025;

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(',', start);
    out.push_back(s.substr(start, p == std::string::npos ? p : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

std::span<const uint8_t> Label(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

template <size_t N>
std::array<uint8_t, N> KDFN(std::span<const uint8_t> key,
                            std::initializer_list<std::span<const uint8_t>> path) {
  auto k = vm::KDF(key, path);
  std::array<uint8_t, N> out;
  std::copy_n(k.begin(), N, out.begin());
  return out;
}

uint32_t Crc32(std::span<const uint8_t> b) {
  uint32_t c = 0xffffffffu;
  for (uint8_t x : b) {
    c ^= x;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
}

// Opens one AEAD-sealed header field of `sealed.size() - 16` bytes.
bool OpenField(const Key16& cmd_key, std::string_view key_label, std::string_view iv_label,
               const Key16& auth_id, std::span<const uint8_t> nonce,
               std::span<const uint8_t> sealed, uint8_t* out) {
  auto key = KDFN<16>(cmd_key, {Label(key_label), auth_id, nonce});
  auto iv = KDFN<12>(cmd_key, {Label(iv_label), auth_id, nonce});
  auto gcm = crypto::NewAESGCM(key);
  return gcm && (*gcm)->Open(out, iv, sealed, auth_id);
}

// The body of an accepted request: chunks opened with the request's keys,
// written with the response keys; the response header goes out with the
// first write.
class ServerConn final : public net::WrapperConn {
 public:
  // After a legacy header the response keys are the MD5 of the request's
  // and the response header runs ahead of the body in the response's CFB
  // stream.
  ServerConn(net::ConnPtr inner, const vm::RequestHeader& req, bool legacy)
      : WrapperConn(net::NewBufferedConn(std::move(inner))),
        sec_(req.security),
        reader_(req.security, req.body_key, req.body_iv, req.option),
        writer_(req.security,
                legacy ? vm::LegacyResponseKey(req.body_key) : vm::ResponseKey(req.body_key),
                legacy ? vm::LegacyResponseKey(req.body_iv) : vm::ResponseKey(req.body_iv),
                req.option) {
    const uint8_t resp[4] = {req.response_auth, 0, 0, 0};
    if (legacy) {
      response_.assign(resp, resp + 4);
      writer_.Encrypt(response_);
    } else {
      response_ = vm::SealResponseHeader(req.body_key, req.body_iv, resp);
    }
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (sec_ == vm::Security::kZero) co_return co_await inner_->Read(b);
    while (pos_ == chunk_.size()) {
      if (eof_) co_return Result<size_t>(Unexpected(ErrEOF));
      auto c = co_await ReadChunk();
      if (!c) co_return Result<size_t>(Unexpected(c.error()));
    }
    size_t n = std::min(b.size(), chunk_.size() - pos_);
    std::memcpy(b.data(), chunk_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  // The next chunk into `chunk_` (empty at the end of the direction). A
  // read that ends early (the sniffer's read deadline) keeps the part of
  // the chunk it has: the next call goes on from there.
  asio::awaitable<Result<void>> ReadChunk() {
    if (!frame_) {
      if (auto r = co_await net::io::ReadFullFrom(*inner_, len_, len_got_); !r) co_return Unexpected(r.error());
      len_got_ = 0;
      // An "aes-128-cfb" body is one CFB stream, length fields included.
      if (sec_ == vm::Security::kAES128CFB) reader_.Decrypt(len_);
      auto f = reader_.Length(std::span<const uint8_t, 2>(len_));
      if (!f) co_return Unexpected(f.error());
      frame_ = *f;
      raw_.resize(f->size);
      raw_got_ = 0;
    }
    if (auto r = co_await net::io::ReadFullFrom(*inner_, raw_, raw_got_); !r) co_return Unexpected(r.error());
    if (sec_ == vm::Security::kAES128CFB) reader_.Decrypt(raw_);
    auto f = *frame_;
    frame_.reset();
    auto p = reader_.Open(raw_, f);
    if (!p) co_return Unexpected(p.error());
    // Handed out from where it was opened, until the next chunk.
    chunk_ = *p;
    pos_ = 0;
    if (chunk_.empty()) eof_ = true;
    co_return Result<void>{};
  }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (sec_ == vm::Security::kZero) {
      if (response_.empty()) co_return co_await inner_->Write(b);
      out_.clear();
      out_.swap(response_);
      out_.insert(out_.end(), b.begin(), b.end());
      auto w = co_await inner_->Write(out_);
      if (!w) co_return Result<size_t>(Unexpected(w.error()));
      co_return b.size();
    }
    // The chunks are sealed straight into one buffer that goes in one
    // write (a relay hands over up to 256 KiB).
    const size_t max = writer_.MaxPayload();
    const size_t chunks = (b.size() + max - 1) / max;
    uint8_t* out = sealed_.Reserve(response_.size() + b.size() + chunks * writer_.MaxWire(0));
    size_t wire = response_.size();
    if (!response_.empty()) std::memcpy(out, response_.data(), response_.size());
    response_ = {};
    for (size_t off = 0; off < b.size(); off += max) {
      wire += writer_.SealTo(b.subspan(off, std::min(max, b.size() - off)), out + wire);
    }
    Result<size_t> w = size_t{0};
    if (wire > 0) w = co_await inner_->Write(std::span<const uint8_t>(out, wire));
    // A bulk write's buffer is not kept once the stream trickles again.
    if (b.size() < max) sealed_.Trim(kKeptOut);
    if (!w) co_return Result<size_t>(Unexpected(w.error()));
    co_return b.size();
  }

  // One datagram as one chunk.
  asio::awaitable<Result<size_t>> WriteChunk(std::span<const uint8_t> b) {
    if (b.size() > writer_.MaxPayload()) co_return Result<size_t>(Unexpected(Error("packet too large")));
    out_.clear();
    if (!response_.empty()) out_.swap(response_);
    writer_.Seal(b, out_);
    auto w = co_await inner_->Write(out_);
    if (!w) co_return Result<size_t>(Unexpected(w.error()));
    co_return b.size();
  }
  asio::awaitable<Result<std::span<const uint8_t>>> NextDatagram() {
    auto c = co_await ReadChunk();
    if (!c) co_return Unexpected(c.error());
    if (eof_) co_return Unexpected(ErrEOF);
    co_return std::span<const uint8_t>(chunk_);
  }

  Result<void> CloseWrite() override { return inner_->CloseWrite(); }

 private:
  static constexpr size_t kKeptOut = 64 * 1024;
  vm::Security sec_;
  vm::BodyCodec reader_, writer_;
  Bytes response_;
  Bytes out_, raw_;
  std::span<const uint8_t> chunk_;
  vm::SealBuffer sealed_;
  size_t pos_ = 0;
  bool eof_ = false;
  // The chunk being read: its length field, then its body.
  std::array<uint8_t, 2> len_{};
  size_t len_got_ = 0;
  std::optional<vm::BodyCodec::Frame> frame_;
  size_t raw_got_ = 0;
};

// A UDP request's datagrams, one per chunk, all to and from its destination.
class ServerPacketConn final : public net::PacketConn {
 public:
  ServerPacketConn(std::shared_ptr<ServerConn> c, net::Socksaddr dst)
      : conn_(std::move(c)), dst_(std::move(dst)) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    auto d = co_await conn_->NextDatagram();
    if (!d) co_return Result<Packet>(Unexpected(d.error()));
    size_t n = std::min(buf.size(), d->size());
    std::memcpy(buf.data(), d->data(), n);
    co_return Packet{n, dst_};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr&) override {
    return conn_->WriteChunk(buf);
  }
  Result<void> Close() override { return conn_->Close(); }
  net::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }

 private:
  std::shared_ptr<ServerConn> conn_;
  net::Socksaddr dst_;
};

}  // namespace

// Version, keys, V, option, padding and security, reserved, command, then
// the destination, the padding and the checksum.
Result<vm::RequestHeader> ParseCommand(std::span<const uint8_t> c, bool legacy) {
  if (c.size() < 38 + 4) return Unexpected(Error("vmess: command section too short"));
  const auto body = c.first(c.size() - 4);
  const uint32_t want = uint32_t(c[c.size() - 4]) << 24 | uint32_t(c[c.size() - 3]) << 16 |
                        uint32_t(c[c.size() - 2]) << 8 | c[c.size() - 1];
  if (vm::FNV1a32(body) != want) return Unexpected(Error("vmess: command checksum mismatch"));
  if (c[0] != 1) return Unexpected(Errorf("vmess: unknown version {}", c[0]));
  vm::RequestHeader h;
  std::copy_n(c.begin() + 1, 16, h.body_iv.begin());
  std::copy_n(c.begin() + 17, 16, h.body_key.begin());
  h.response_auth = c[33];
  h.option = c[34];
  const size_t pad = c[35] >> 4;
  h.security = vm::Security(c[35] & 0x0f);
  // Security 0 and 1 are the CFB body, which only the legacy header asks for.
  if (legacy && uint8_t(h.security) <= 1) h.security = vm::Security::kAES128CFB;
  h.command = c[37];
  size_t i = 38;
  if (h.command != vm::kCommandMux) {
    if (body.size() < i + 3) return Unexpected(Error("vmess: command section too short"));
    const uint16_t port = uint16_t(body[i] << 8 | body[i + 1]);
    const uint8_t atyp = body[i + 2];
    i += 3;
    if (atyp == 1 || atyp == 3) {
      const size_t n = atyp == 1 ? 4 : 16;
      if (body.size() < i + n) return Unexpected(Error("vmess: command section too short"));
      std::array<uint8_t, 16> ip{};
      std::copy_n(body.begin() + long(i), n, ip.begin());
      auto a = n == 4 ? netip::Addr::From4({ip[0], ip[1], ip[2], ip[3]}) : netip::Addr::From16(ip);
      h.destination = net::Socksaddr{a, {}, port};
      i += n;
    } else if (atyp == 2) {
      if (body.size() < i + 1 || body.size() < i + 1 + body[i]) {
        return Unexpected(Error("vmess: command section too short"));
      }
      std::string name(reinterpret_cast<const char*>(body.data() + i + 1), body[i]);
      h.destination = net::Socksaddr::FromFqdn(name, port);
      i += 1 + body[i];
    } else {
      return Unexpected(Errorf("vmess: unknown address type {}", atyp));
    }
  }
  if (body.size() != i + pad) return Unexpected(Error("vmess: command section length mismatch"));
  switch (h.security) {
    case vm::Security::kAES128GCM:
    case vm::Security::kChaCha20Poly1305:
    case vm::Security::kNone:
    case vm::Security::kZero:
      break;
    case vm::Security::kAES128CFB:
      if (legacy) break;
      [[fallthrough]];
    default:
      return Unexpected(Errorf("vmess: unsupported security {}", int(h.security)));
  }
  if (h.security != vm::Security::kZero && !(h.option & vm::kOptChunkStream)) {
    return Unexpected(Error("vmess: unchunked bodies are not served"));
  }
  return h;
}

Result<std::shared_ptr<Service>> Service::New(const std::vector<VmessUser>& users) {
  auto s = std::make_shared<Service>();
  for (const auto& u : users) {
    auto id = utils::UUID::Parse(u.UUID);
    if (!id) return Unexpected(Errorf("vmess user {}: invalid uuid {}", u.Username, u.UUID));
    if (u.AlterID < 0 || u.AlterID > 65535) {
      return Unexpected(Errorf("vmess user {}: alterId {} out of range 0-65535", u.Username,
                               u.AlterID));
    }
    User user{u.Username, vm::CmdKey(*id), nullptr};
    auto block = crypto::AESBlock::New(KDFN<16>(user.cmd_key, {Label("AES Auth ID Encryption")}));
    if (!block) return Unexpected(block.error());
    user.auth_block = std::make_shared<crypto::AESBlock>(std::move(*block));
    // A user with alter IDs also takes the legacy header, under its own id
    // or any of the alter ids.
    if (u.AlterID > 0) {
      // Every id answers for each second of the window in the lookup
      // table that any stranger's connection fills: bound its size.
      if (s->legacy_ids_.size() + size_t(u.AlterID) + 1 > kMaxLegacyIDs) {
        return Unexpected(Errorf("vmess user {}: more than {} alter ids in all", u.Username,
                                 kMaxLegacyIDs - 1));
      }
      const size_t index = s->users_.size();
      s->legacy_ids_.push_back({index, *id});
      for (const auto& alter : vm::AlterIDs(*id, int(u.AlterID))) {
        s->legacy_ids_.push_back({index, alter});
      }
    }
    s->users_.push_back(std::move(user));
  }
  return s;
}

std::optional<std::pair<const Service::User*, int64_t>> Service::LegacyAuthenticate(
    const Key16& auth) {
  if (legacy_ids_.empty()) return std::nullopt;
  const int64_t now = UnixNow();
  std::lock_guard lk(mu_);
  // The table holds every id's hash for each second within the window
  // around now; each second adds the newest and drops the oldest.
  if (legacy_to_ < now - kAuthWindow || legacy_to_ > now + kAuthWindow) {
    legacy_hashes_.clear();
    legacy_to_ = now - kAuthWindow - 1;
  }
  for (int64_t t = legacy_to_ + 1; t <= now + kAuthWindow; ++t) {
    for (const auto& l : legacy_ids_) legacy_hashes_[vm::LegacyAuth(l.id, t)] = {l.user, t};
  }
  if (legacy_to_ != now + kAuthWindow) {
    legacy_to_ = now + kAuthWindow;
    std::erase_if(legacy_hashes_, [&](const auto& e) { return e.second.second < now - kAuthWindow; });
    std::erase_if(legacy_sessions_, [&](const auto& e) { return e.second < now - 2 * kAuthWindow; });
  }
  auto it = legacy_hashes_.find(auth);
  if (it == legacy_hashes_.end()) return std::nullopt;
  return std::make_pair(&users_[it->second.first], it->second.second);
}

bool Service::LegacySessionFresh(const vm::RequestHeader& req) {
  std::array<uint8_t, 32> k;
  std::copy(req.body_iv.begin(), req.body_iv.end(), k.begin());
  std::copy(req.body_key.begin(), req.body_key.end(), k.begin() + 16);
  std::lock_guard lk(mu_);
  return legacy_sessions_.emplace(k, UnixNow()).second;
}

namespace {

// Reads `n` more bytes of a legacy command section onto `sec`, decrypted.
asio::awaitable<Result<void>> ReadMore(net::Conn& c, Bytes& sec, vm::CFBStream& cfb, size_t n) {
  const size_t at = sec.size();
  sec.resize(at + n);
  auto part = std::span(sec).subspan(at);
  if (auto r = co_await socks5::ReadFull(c, part); !r) co_return Unexpected(r.error());
  cfb.Apply(part);
  co_return Result<void>{};
}

// The legacy command section after its 16-byte authentication, `ahead`
// its first bytes already read. Its length shows as it is decrypted.
asio::awaitable<Result<vm::RequestHeader>> ReadLegacyCommand(net::Conn& c, const Key16& cmd_key,
                                                             int64_t t,
                                                             std::span<const uint8_t> ahead) {
  vm::CFBStream cfb(cmd_key, vm::LegacyHeaderIV(t), false);
  Bytes sec(ahead.begin(), ahead.end());
  cfb.Apply(sec);
  auto need = [&](size_t total) -> size_t { return total > sec.size() ? total - sec.size() : 0; };
  if (auto r = co_await ReadMore(c, sec, cfb, need(38)); !r) co_return Unexpected(r.error());
  if (sec[37] != vm::kCommandMux) {
    if (auto r = co_await ReadMore(c, sec, cfb, need(41)); !r) co_return Unexpected(r.error());
    const uint8_t atyp = sec[40];
    size_t addr = 0;
    if (atyp == 1) {
      addr = 4;
    } else if (atyp == 3) {
      addr = 16;
    } else if (atyp == 2) {
      if (auto r = co_await ReadMore(c, sec, cfb, need(42)); !r) co_return Unexpected(r.error());
      addr = 1 + size_t(sec[41]);
    } else {
      co_return Unexpected(Errorf("vmess: unknown address type {}", atyp));
    }
    if (auto r = co_await ReadMore(c, sec, cfb, need(41 + addr)); !r) co_return Unexpected(r.error());
  }
  const size_t pad = sec[35] >> 4;
  if (auto r = co_await ReadMore(c, sec, cfb, pad + 4); !r) co_return Unexpected(r.error());
  co_return ParseCommand(sec, /*legacy=*/true);
}

}  // namespace

const Service::User* Service::Authenticate(const Key16& auth_id) {
  const int64_t now = UnixNow();
  for (const auto& u : users_) {
    Key16 plain;
    u.auth_block->Decrypt(plain.data(), auth_id.data());
    const uint32_t crc = uint32_t(plain[12]) << 24 | uint32_t(plain[13]) << 16 |
                         uint32_t(plain[14]) << 8 | plain[15];
    if (Crc32(std::span(plain.data(), 12)) != crc) continue;
    const int64_t t = int64_t(GetU64(plain.data()));
    if (t < now - kAuthWindow || t > now + kAuthWindow) return nullptr;
    std::lock_guard lk(mu_);
    if (now - last_sweep_ > 10) {
      last_sweep_ = now;
      std::erase_if(seen_, [&](const auto& e) { return e.second < now - 2 * kAuthWindow; });
    }
    if (!seen_.emplace(auth_id, t).second) return nullptr;  // a replay
    return &u;
  }
  return nullptr;
}

asio::awaitable<Result<void>> Service::Serve(const handler::ListenerHandlerPtr& h,
                                             net::ConnPtr conn) {
  using R = Result<void>;
  uint8_t head[16 + 18 + 8];
  if (auto r = co_await socks5::ReadFull(*conn, head); !r) co_return R(Unexpected(r.error()));
  Key16 auth_id;
  std::copy_n(head, 16, auth_id.begin());
  const User* user = Authenticate(auth_id);
  const bool legacy = !user;
  Result<vm::RequestHeader> req = Unexpected(Error("vmess: no request"));
  if (user) {
    std::span<const uint8_t> nonce(head + 34, 8);
    uint8_t len[2];
    if (!OpenField(user->cmd_key, "VMess Header AEAD Key_Length",
                   "VMess Header AEAD Nonce_Length", auth_id, nonce,
                   std::span<const uint8_t>(head + 16, 18), len)) {
      co_return R(Unexpected(Error("vmess: header length authentication failed")));
    }
    const size_t n = size_t(len[0]) << 8 | len[1];
    Bytes sealed(n + 16), command(n);
    if (auto r = co_await socks5::ReadFull(*conn, sealed); !r) co_return R(Unexpected(r.error()));
    if (!OpenField(user->cmd_key, "VMess Header AEAD Key", "VMess Header AEAD Nonce", auth_id,
                   nonce, sealed, command.data())) {
      co_return R(Unexpected(Error("vmess: header authentication failed")));
    }
    req = ParseCommand(command);
  } else {
    // Not an AEAD header: the legacy one of a user with alter IDs, or no one.
    auto found = LegacyAuthenticate(auth_id);
    if (!found) co_return R(Unexpected(Error("vmess: invalid user or replayed request")));
    user = found->first;
    req = co_await ReadLegacyCommand(*conn, user->cmd_key, found->second,
                                     std::span<const uint8_t>(head + 16, sizeof head - 16));
    if (req && !LegacySessionFresh(*req)) {
      co_return R(Unexpected(Error("vmess: replayed legacy request")));
    }
  }
  if (!req) co_return R(Unexpected(req.error()));
  (void)conn->SetReadDeadline(net::Deadline{});

  auto stream = std::make_shared<ServerConn>(conn, *req, legacy);
  auto ctx = Context::WithValue(
      Context::WithValue(Background(), std::string(handler::kUserKey), user->name),
      std::string(handler::kFlowScopeKey),
      std::string(reinterpret_cast<const char*>(user->cmd_key.data()), user->cmd_key.size()));
  handler::InboundMetadata md;
  md.Protocol = "vmess";
  md.Source = conn->RemoteAddr();
  md.Destination = req->destination;
  switch (req->command) {
    case vm::kCommandTCP:
      co_return co_await h->NewConnection(ctx, stream, std::move(md));
    case vm::kCommandUDP: {
      if (req->security == vm::Security::kZero) {
        co_return R(Unexpected(Error("vmess: udp needs a chunked body")));
      }
      net::PacketConnPtr pc = std::make_shared<ServerPacketConn>(stream, req->destination);
      co_return co_await h->NewPacketConnection(ctx, pc, std::move(md));
    }
    case vm::kCommandMux:
      md.Destination = net::Socksaddr::FromFqdn(std::string(handler::kVmessMuxDestination), 0);
      co_return co_await h->NewConnection(ctx, stream, std::move(md));
    default:
      co_return R(Unexpected(Errorf("vmess: unknown command {}", req->command)));
  }
}

Listener::~Listener() { (void)Close(); }

Result<void> Listener::Close() {
  closed_->store(true);
  Result<void> out;
  for (auto& l : listeners_) {
    if (auto r = l->Close(); !r) out = r;
  }
  return out;
}

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& l : listeners_) out.push_back(l->Addr().String());
  return out;
}

asio::awaitable<void> Listener::HandleConn(net::ConnPtr conn) {
  (void)conn->SetReadDeadline(net::Clock::now() + inbound::HandshakeTimeout());
  const auto source = conn->RemoteAddr();
  auto r = co_await service_->Serve(handler_, conn);
  if (!r) {
    log::Debugln("[Vmess] request from {} refused: {}", source.String(), r.error().Message());
    (void)conn->Close();
  }
}

// A named coroutine rather than a lambda one, like the rest of the listeners.
asio::awaitable<void> Listener::ServeAccepted(ListenerPtr self, net::ConnPtr c) {
  const auto& front = self->front_;
  // Named: a temporary handler in a co_await call is destroyed twice by GCC 12.
  front::StreamHandler next = [self](net::ConnPtr s) { return self->HandleConn(s); };
  co_await front->Serve(std::move(c), next);
}

Result<ListenerPtr> New(const VmessServer& config, constant::TunnelPtr tunnel,
                        inbound::Additions additions, asio::any_io_executor ex) {
  if (!ex) ex = inbound::DefaultExecutor();
  if (!ex) return Unexpected(Error("no executor for listeners"));
  if (additions.empty()) {
    additions = {inbound::WithInName("DEFAULT-VMESS"), inbound::WithSpecialRules("")};
  }
  auto h = handler::NewListenerHandler({.Tunnel = tunnel,
                                        .Type = constant::Type::kVmess,
                                        .Additions = std::move(additions),
                                        .MuxOption = config.MuxOption});
  if (!h) return Unexpected(h.error());
  ListenerPtr l(new Listener());
  l->config_ = config;
  l->handler_ = *h;
  auto service = Service::New(config.Users);
  if (!service) return Unexpected(service.error());
  l->service_ = *service;
  auto f = front::New({.Tls = {.Certificate = config.Certificate,
                               .PrivateKey = config.PrivateKey,
                               .ClientAuthType = config.ClientAuthType,
                               .ClientAuthCert = config.ClientAuthCert,
                               .EchKey = config.EchKey},
                       .WsPath = config.WsPath,
                       .GrpcServiceName = config.GrpcServiceName,
                       .Reality = config.RealityConfig},
                      "", /*bare_ok=*/true, std::move(tunnel));
  if (!f) return Unexpected(f.error());
  l->front_ = *f;
  // The loops hold the server weakly: a connection accepted after it is
  // gone is closed.
  AcceptedHandler serve = [weak = std::weak_ptr<Listener>(l)](net::ConnPtr c) {
    auto self = weak.lock();
    if (!self) return false;
    auto ex = c->GetExecutor();
    Spawn(ex, Listener::ServeAccepted(std::move(self), std::move(c)));
    return true;
  };
  for (const auto& addr : SplitComma(config.Listen)) {
    auto tcp = inbound::ListenContext(ex, "tcp", addr, /*plain=*/false, /*spread=*/true,
                                      /*keep_alive=*/true);
    if (!tcp) {
      (void)l->Close();
      return Unexpected(tcp.error());
    }
    l->listeners_.push_back(*tcp);
    StartAcceptLoops(*tcp, l->closed_, serve);
  }
  return l;
}

}  // namespace quarl::listener::vmess
