#include "proxycore/transport/wireguard/device.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace quarl::wireguard {

namespace {
// Transport messages in line for the workers per direction, beyond which new
// ones are dropped (as a full socket buffer would).
constexpr size_t kMaxInLine = 4096;
// Jobs a worker takes at once.
constexpr size_t kJobBatch = 4;
std::atomic<uint64_t> g_keypair_serial{0};
thread_local bool g_worker_thread = false;
}  // namespace

bool Device::OnWorkerThread() { return g_worker_thread; }

struct Device::Keypair {
  // Tells a keypair from a later one at the same address (a worker's
  // finished message names the keypair it was opened with).
  uint64_t serial = ++g_keypair_serial;
  SessionKeys keys;
  uint32_t local_index = 0, remote_index = 0;
  bool initiator = false;
  Clock::time_point created;
  uint64_t send_counter = 0;
  ReplayWindow replay;
};

// A transport message for the workers: sealed into `data` at `body` (sent),
// or opened in place (received; `data` is the message without any prefix).
struct Device::Job {
  bool rx = false;
  Key key{};
  uint64_t counter = 0;
  std::vector<uint8_t> data;
  size_t body = 0, plain = 0;  // sent: the body's offset, the padded length
  netip::AddrPort addr;        // destination, or source
  uint32_t index = 0;          // received: our index and the keypair's serial
  uint64_t serial = 0;
  bool ok = false, done = false;  // done: under jobs_mu_
};

struct Device::Peer {
  PeerKeys keys;
  std::optional<netip::AddrPort> endpoint;
  std::vector<netip::Prefix> allowed;
  uint16_t persistent_keepalive = 0;

  std::unique_ptr<Keypair> previous, current, next;
  std::optional<PendingInitiation> pending;
  Clock::time_point attempt_start{}, last_initiation{}, retry_at{};
  bool handshake_wanted = false;
  Mac last_mac1{};
  bool sent_mac1 = false;
  std::optional<Mac> cookie;
  Clock::time_point cookie_time{};
  Timestamp last_timestamp{};
  Clock::time_point last_new_keys{};
  Clock::time_point last_sent{}, last_received{};
  std::optional<Clock::time_point> keepalive_due, new_handshake_due;
  int64_t last_handshake_unix = 0;
  uint64_t rx_bytes = 0, tx_bytes = 0;
  std::deque<std::vector<uint8_t>> queue;
};

namespace {

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::optional<Key> ParseKey(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Key k;
  for (size_t i = 0; i < 32; ++i) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int a = v(hex[2 * i]), b = v(hex[2 * i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    k[i] = uint8_t(a << 4 | b);
  }
  return k;
}

bool IsZero(const Key& k) {
  return std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; });
}

std::optional<uint64_t> ParseUint(std::string_view s, uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The source (or destination) address of an IP packet and its length from
// its header; absent when the header is not a whole IPv4 or IPv6 header.
struct IpInfo {
  netip::Addr src, dst;
  size_t length;
};

std::optional<IpInfo> ParseIp(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  int version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    std::array<uint8_t, 4> s, d;
    std::memcpy(s.data(), &p[12], 4);
    std::memcpy(d.data(), &p[16], 4);
    return IpInfo{netip::Addr::From4(s), netip::Addr::From4(d), size_t(p[2]) << 8 | p[3]};
  }
  if (version == 6 && p.size() >= 40) {
    std::array<uint8_t, 16> s, d;
    std::memcpy(s.data(), &p[8], 16);
    std::memcpy(d.data(), &p[24], 16);
    return IpInfo{netip::Addr::From16(s), netip::Addr::From16(d),
                  40 + (size_t(p[4]) << 8 | p[5])};
  }
  return std::nullopt;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool TimestampAfter(const Timestamp& a, const Timestamp& b) {
  return std::memcmp(a.data(), b.data(), a.size()) > 0;
}

bool Usable(const Device::Keypair* kp, Clock::time_point now) {
  return kp != nullptr && now - kp->created < kRejectAfterTime &&
         kp->send_counter < kRejectAfterMessages;
}

// One peer section or the interface section of a configuration text, as
// parsed before anything is applied.
struct PeerConfig {
  Key pub{};
  bool remove = false, update_only = false, replace_allowed = false;
  std::optional<Key> psk;
  std::optional<netip::AddrPort> endpoint;
  std::optional<uint16_t> keepalive;
  std::vector<netip::Prefix> allowed;
};

}  // namespace

Device::Device(Env env, int mtu) : env_(std::move(env)), mtu_(mtu) {
  if (sodium_init() < 0) abort();
  if (!env_.now) env_.now = [] { return Clock::now(); };
  if (!env_.random) env_.random = [](std::span<uint8_t> b) { randombytes_buf(b.data(), b.size()); };
  if (!env_.timestamp) {
    // Never below the last one, even if the wall clock steps back.
    env_.timestamp = [last = Timestamp{}]() mutable {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      Timestamp t = Tai64n(ns / 1000000000, uint32_t(ns % 1000000000));
      if (!TimestampAfter(t, last)) {
        t = last;
        for (int i = 11; i >= 0 && ++t[size_t(i)] == 0; --i) {
        }
      }
      last = t;
      return t;
    };
  }
}

Device::~Device() {
  {
    std::lock_guard lk(jobs_mu_);
    stopping_ = true;
  }
  jobs_cv_.notify_all();
  for (auto& t : threads_) t.join();
  for (auto& j : todo_) Wipe(j->key);
  std::lock_guard lock(mu_);
  for (auto& p : peers_) WipePeer(*p);
  if (self_) Wipe(self_->priv);
  Wipe(cookie_secret_);
}

// None: a hand-off to a worker and back puts thread wake-ups into every
// message's way, and one TCP flow through the tunnel is bound by its window
// over the round trip, not by the crypto (bench/wireguard.sh, one stream,
// same run: 0.150 Gbit/s up with four workers against 0.256 inline, 0.343
// down against 0.275; see docs/ARCHITECTURE.md).
int Device::DefaultWorkers() { return 0; }

void Device::StartWorkers(int n) {
  if (n == 0) n = DefaultWorkers();
  n = std::min(n, 64);
  if (n <= 0 || !threads_.empty()) return;
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { WorkerLoop(); });
}

void Device::Submit(std::shared_ptr<Job> job) {
  {
    std::lock_guard lk(jobs_mu_);
    auto& line = line_[job->rx];
    if (line.size() >= kMaxInLine) {
      Wipe(job->key);
      return;
    }
    line.push_back(job);
    todo_.push_back(std::move(job));
  }
  jobs_cv_.notify_one();
}

void Device::WorkerLoop() {
  g_worker_thread = true;
  std::vector<std::shared_ptr<Job>> batch;
  for (;;) {
    {
      std::unique_lock lk(jobs_mu_);
      jobs_cv_.wait(lk, [&] { return stopping_ || !todo_.empty(); });
      if (stopping_) return;
      while (!todo_.empty() && batch.size() < kJobBatch) {
        batch.push_back(std::move(todo_.front()));
        todo_.pop_front();
      }
    }
    bool dirs[2] = {false, false};
    for (auto& j : batch) {
      if (j->rx) {
        auto body = std::span(j->data).subspan(kTransportHeaderSize);
        j->ok = Open(j->key, j->counter, body, {}, body.first(body.size() - kTagSize));
      } else {
        auto body = std::span(j->data).subspan(j->body, j->plain + kTagSize);
        Seal(j->key, j->counter, body.first(j->plain), {}, body);
        j->ok = true;
      }
      Wipe(j->key);
      dirs[j->rx] = true;
    }
    {
      std::lock_guard lk(jobs_mu_);
      for (auto& j : batch) j->done = true;
    }
    batch.clear();
    for (bool rx : {false, true})
      if (dirs[rx]) Drain(rx);
  }
}

void Device::Drain(bool rx) {
  auto& line = line_[rx];
  bool delivered = false;
  for (;;) {
    {
      std::unique_lock el(emit_mu_[rx], std::try_to_lock);
      // The holder looks at the line again once it lets go.
      if (!el) break;
      for (;;) {
        std::shared_ptr<Job> j;
        {
          std::lock_guard lk(jobs_mu_);
          if (line.empty() || !line.front()->done) break;
          j = std::move(line.front());
          line.pop_front();
        }
        Finish(*j);
        delivered |= rx && j->ok;
      }
    }
    std::lock_guard lk(jobs_mu_);
    if (line.empty() || !line.front()->done) break;
  }
  if (delivered && env_.delivered) env_.delivered();
}

void Device::Finish(Job& j) {
  if (!j.ok) return;
  if (!j.rx) {
    env_.send(j.addr, j.data);
    return;
  }
  std::lock_guard lock(mu_);
  auto it = indices_.find(j.index);
  if (it == indices_.end() || it->second.keypair == nullptr ||
      it->second.keypair->serial != j.serial)
    return;
  Keypair* kp = it->second.keypair;
  if (Now() - kp->created >= kRejectAfterTime) return;
  auto body = std::span(j.data).subspan(kTransportHeaderSize);
  Received(*it->second.peer, kp, j.counter, body.first(body.size() - kTagSize), j.addr,
           j.data.size());
}

void Device::Log(std::string_view what) {
  if (env_.log) env_.log(what);
}

void Device::SetReservedHandling(bool on, std::array<uint8_t, 3> default_bytes) {
  std::lock_guard lock(mu_);
  reserved_on_ = on;
  reserved_default_ = default_bytes;
}

void Device::SetEndpointReserved(const netip::AddrPort& endpoint, std::array<uint8_t, 3> bytes) {
  std::lock_guard lock(mu_);
  reserved_[endpoint] = bytes;
}

void Device::ClearEndpointReserved() {
  std::lock_guard lock(mu_);
  reserved_.clear();
}

// ---- configuration ----

Result<void> Device::IpcSet(std::string_view text) {
  auto fail = [](std::string msg) { return Unexpected(Error(std::move(msg))); };
  std::optional<Key> priv;
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  Obfuscation obf = obf_;
  bool obf_changed = false;
  std::vector<PeerConfig> peers;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? "" : text.substr(nl + 1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(fmt::format("invalid line {:?}", line));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    auto bad = [&] { return fail(fmt::format("invalid {} {:?}", key, value)); };
    if (key == "public_key") {
      auto k = ParseKey(value);
      if (!k) return bad();
      for (auto& p : peers)
        if (p.pub == *k) return fail("public_key repeated in one configuration");
      peers.emplace_back();
      peers.back().pub = *k;
      continue;
    }
    if (peers.empty()) {
      if (key == "private_key") {
        if (!(priv = ParseKey(value))) return bad();
      } else if (key == "listen_port") {
        auto v = ParseUint(value, 65535);
        if (!v) return bad();
        listen_port = uint16_t(*v);
      } else if (key == "fwmark") {
        auto v = ParseUint(value, 0xffffffff);
        if (!v) return bad();
        fwmark = uint32_t(*v);
      } else if (key == "replace_peers") {
        if (value != "true") return bad();
        replace_peers = true;
      } else if (key == "jc" || key == "jmin" || key == "jmax" || key == "s1" || key == "s2" ||
                 key == "s3" || key == "s4") {
        auto v = ParseUint(value, 65535);
        if (!v) return bad();
        uint32_t* field = key == "jc"     ? &obf.jc
                          : key == "jmin" ? &obf.jmin
                          : key == "jmax" ? &obf.jmax
                                          : &obf.s[size_t(key[1] - '1')];
        *field = uint32_t(*v);
        obf_changed = true;
      } else if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
        auto r = HeaderRange::Parse(value);
        if (!r) return Unexpected(r.error());
        obf.h[size_t(key[1] - '1')] = *r;
        obf_changed = true;
      } else if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
        auto c = ParseCps(value);
        if (!c) return Unexpected(c.error());
        obf.i[size_t(key[1] - '1')] = std::move(*c);
        obf_changed = true;
      } else if (key == "j1" || key == "j2" || key == "j3" || key == "itime") {
        // Older AmneziaWG settings that change nothing on the wire we speak.
      } else {
        return fail(fmt::format("unknown interface key {:?}", key));
      }
      continue;
    }
    PeerConfig& p = peers.back();
    if (key == "remove") {
      if (value != "true") return bad();
      p.remove = true;
    } else if (key == "update_only") {
      if (value != "true") return bad();
      p.update_only = true;
    } else if (key == "preshared_key") {
      if (!(p.psk = ParseKey(value))) return bad();
    } else if (key == "endpoint") {
      auto ap = netip::AddrPort::Parse(value);
      if (!ap) return bad();
      p.endpoint = netip::AddrPort(ap->addr().Unmap(), ap->port());
    } else if (key == "persistent_keepalive_interval") {
      auto v = ParseUint(value, 65535);
      if (!v) return bad();
      p.keepalive = uint16_t(*v);
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return bad();
      p.replace_allowed = true;
    } else if (key == "allowed_ip") {
      auto pr = netip::Prefix::Parse(value);
      if (!pr) return bad();
      p.allowed.push_back(pr->Masked());
    } else if (key == "protocol_version") {
      if (value != "1") return bad();
    } else {
      return fail(fmt::format("unknown peer key {:?}", key));
    }
  }
  if (obf_changed) {
    if (auto v = obf.Validate(); !v) return v;
  }

  std::lock_guard lock(mu_);
  if (priv) {
    if (IsZero(*priv)) {
      self_.reset();
    } else {
      self_ = Identity::From(*priv);
    }
    // Every session and precomputed key depends on our static key.
    for (auto& peer : peers_) {
      WipePeer(*peer);
      if (self_) peer->keys = PeerKeys::From(*self_, peer->keys.pub, peer->keys.psk);
    }
  }
  if (listen_port) listen_port_ = *listen_port;
  if (fwmark) fwmark_ = *fwmark;
  if (obf_changed) obf_ = std::move(obf);
  if (replace_peers) {
    for (auto& peer : peers_) WipePeer(*peer);
    peers_.clear();
  }
  for (PeerConfig& c : peers) {
    Peer* p = FindPeer(c.pub);
    if (c.remove) {
      if (p != nullptr) {
        WipePeer(*p);
        std::erase_if(peers_, [p](const auto& q) { return q.get() == p; });
      }
      continue;
    }
    if (p == nullptr) {
      if (c.update_only) continue;
      peers_.push_back(std::make_unique<Peer>());
      p = peers_.back().get();
      p->keys.pub = c.pub;
      if (self_) p->keys = PeerKeys::From(*self_, c.pub, Key{});
    }
    if (c.psk) {
      p->keys.psk = *c.psk;
      if (self_) p->keys = PeerKeys::From(*self_, c.pub, *c.psk);
    }
    if (c.endpoint) p->endpoint = c.endpoint;
    if (c.replace_allowed) p->allowed.clear();
    for (auto& a : c.allowed) {
      // An allowed IP belongs to one peer only: the last one given it.
      for (auto& q : peers_) std::erase(q->allowed, a);
      p->allowed.push_back(a);
    }
    if (c.keepalive) {
      p->persistent_keepalive = *c.keepalive;
      if (*c.keepalive != 0 && p->endpoint && self_) SendKeepalive(*p);
    }
  }
  routes_.clear();
  for (auto& p : peers_)
    for (auto& a : p->allowed) routes_.emplace_back(a, p.get());
  std::stable_sort(routes_.begin(), routes_.end(),
                   [](const auto& a, const auto& b) { return a.first.bits() > b.first.bits(); });
  return {};
}

std::string Device::IpcGet() {
  std::lock_guard lock(mu_);
  std::string out;
  if (self_) out += "private_key=" + Hex(self_->priv) + "\n";
  if (listen_port_) out += fmt::format("listen_port={}\n", listen_port_);
  if (fwmark_) out += fmt::format("fwmark={}\n", fwmark_);
  for (auto& p : peers_) {
    out += "public_key=" + Hex(p->keys.pub) + "\n";
    if (!IsZero(p->keys.psk)) out += "preshared_key=" + Hex(p->keys.psk) + "\n";
    out += "protocol_version=1\n";
    if (p->endpoint) out += "endpoint=" + p->endpoint->String() + "\n";
    out += fmt::format("last_handshake_time_sec={}\nlast_handshake_time_nsec=0\n",
                       p->last_handshake_unix);
    out += fmt::format("tx_bytes={}\nrx_bytes={}\n", p->tx_bytes, p->rx_bytes);
    out += fmt::format("persistent_keepalive_interval={}\n", p->persistent_keepalive);
    for (auto& a : p->allowed) out += "allowed_ip=" + a.String() + "\n";
  }
  return out;
}

std::vector<PeerStats> Device::Stats() {
  std::lock_guard lock(mu_);
  std::vector<PeerStats> out;
  for (auto& p : peers_)
    out.push_back(PeerStats{p->keys.pub, p->endpoint, p->last_handshake_unix, p->rx_bytes,
                            p->tx_bytes, p->current != nullptr});
  return out;
}

// ---- bookkeeping ----

uint32_t Device::NewIndex(Peer* p, Keypair* kp) {
  for (;;) {
    uint32_t idx;
    env_.random(std::span(reinterpret_cast<uint8_t*>(&idx), sizeof idx));
    if (indices_.emplace(idx, Index{p, kp}).second) return idx;
  }
}

void Device::FreeIndex(uint32_t index) { indices_.erase(index); }

void Device::DropKeypair(std::unique_ptr<Keypair>& kp) {
  if (!kp) return;
  FreeIndex(kp->local_index);
  Wipe(kp->keys.send);
  Wipe(kp->keys.recv);
  kp.reset();
}

void Device::WipePeer(Peer& p) {
  DropKeypair(p.previous);
  DropKeypair(p.current);
  DropKeypair(p.next);
  if (p.pending) {
    FreeIndex(p.pending->sender);
    Wipe(p.pending->eph_priv);
    Wipe(p.pending->ck);
    p.pending.reset();
  }
  p.handshake_wanted = false;
  p.keepalive_due.reset();
  p.new_handshake_due.reset();
  p.queue.clear();
}

Device::Peer* Device::FindPeer(const Key& pub) {
  for (auto& p : peers_)
    if (p->keys.pub == pub) return p.get();
  return nullptr;
}

Device::Peer* Device::Route(const netip::Addr& dst) {
  for (auto& [prefix, peer] : routes_)
    if (prefix.Contains(dst)) return peer;
  return nullptr;
}

uint32_t Device::HeaderWord(MessageType t) {
  const HeaderRange& r = obf_.Header(t);
  if (r.lo == r.hi) return r.lo;
  uint32_t v;
  env_.random(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  uint64_t span = uint64_t(r.hi) - r.lo + 1;
  return uint32_t(r.lo + v % span);
}

std::vector<uint8_t> Device::Frame(MessageType t, size_t size) {
  size_t prefix = obf_.Prefix(t);
  std::vector<uint8_t> d(prefix + size);
  if (prefix) env_.random(std::span(d).first(prefix));
  return d;
}

std::optional<netip::AddrPort> Device::Address(Peer& p, std::span<uint8_t> d) {
  if (!p.endpoint) return std::nullopt;
  if (reserved_on_ && d.size() >= 4) {
    auto it = reserved_.find(*p.endpoint);
    const auto& r = it != reserved_.end() ? it->second : reserved_default_;
    std::memcpy(&d[1], r.data(), 3);
  }
  p.tx_bytes += d.size();
  return p.endpoint;
}

void Device::Output(Peer& p, std::span<uint8_t> d) {
  if (auto to = Address(p, d)) env_.send(*to, d);
}

// ---- handshakes ----

void Device::StartHandshake(Peer& p, bool retry) {
  if (!self_ || !p.endpoint) return;
  Clock::time_point now = Now();
  if (!retry) {
    if (p.pending && now - p.last_initiation < kRekeyTimeout) return;
    if (!p.handshake_wanted) p.attempt_start = now;
    p.handshake_wanted = true;
  }
  SendInitiation(p);
}

void Device::SendInitiation(Peer& p) {
  Clock::time_point now = Now();
  // Junk and signature packets go first.
  if (!obf_.Plain() || obf_.jc > 0) {
    uint32_t unix_time = uint32_t(UnixNow());
    for (auto& cps : obf_.i) {
      if (cps.empty()) continue;
      auto pkt = BuildCps(cps, env_.random, unix_time);
      if (p.endpoint) env_.send(*p.endpoint, pkt);
    }
    for (uint32_t k = 0; k < obf_.jc; ++k) {
      uint32_t r = 0;
      env_.random(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
      size_t size = obf_.jmin + r % (obf_.jmax - obf_.jmin + 1);
      std::vector<uint8_t> junk(size);
      env_.random(junk);
      if (p.endpoint) env_.send(*p.endpoint, junk);
    }
  }
  if (p.pending) {
    FreeIndex(p.pending->sender);
    Wipe(p.pending->eph_priv);
  }
  Key eph = GeneratePrivateKey();
  uint32_t sender = NewIndex(&p, nullptr);
  auto d = Frame(MessageType::kInitiation, kInitiationSize);
  size_t off = obf_.Prefix(MessageType::kInitiation);
  std::span<uint8_t, kInitiationSize> msg(d.data() + off, kInitiationSize);
  PendingInitiation pending;
  if (!WriteInitiation(*self_, p.keys, eph, sender, env_.timestamp(),
                       HeaderWord(MessageType::kInitiation), msg, pending)) {
    FreeIndex(sender);
    Wipe(eph);
    p.pending.reset();
    Log("initiation failed: the peer's public key is a low-order point");
    return;
  }
  Wipe(eph);
  bool fresh_cookie = p.cookie && now - p.cookie_time < kCookieLifetime;
  SetMacs(p.keys.mac1_key, fresh_cookie ? &*p.cookie : nullptr, msg, kInitiationMac1);
  std::memcpy(p.last_mac1.data(), &msg[kInitiationMac1], 16);
  p.sent_mac1 = true;
  p.pending = pending;
  p.last_initiation = now;
  uint8_t jitter;
  env_.random(std::span(&jitter, 1));
  p.retry_at = now + kRekeyTimeout + std::chrono::milliseconds(jitter * 333 / 255);
  Output(p, d);
  p.last_sent = now;
}

bool Device::UnderLoad() {
  Clock::time_point now = Now();
  if (now - load_window_ >= 1s) {
    load_window_ = now;
    load_count_ = 0;
  }
  return ++load_count_ > kUnderLoadHandshakes;
}

Mac Device::CookieFor(const netip::AddrPort& from) {
  Clock::time_point now = Now();
  if (!cookie_secret_set_ || now - cookie_secret_time_ >= kCookieLifetime) {
    env_.random(cookie_secret_);
    cookie_secret_time_ = now;
    cookie_secret_set_ = true;
  }
  std::array<uint8_t, 18> src{};
  netip::Addr a = from.addr().Unmap();
  std::memcpy(src.data(), a.data(), a.size());
  src[a.size()] = uint8_t(from.port() >> 8);
  src[a.size() + 1] = uint8_t(from.port());
  return KeyedMac(cookie_secret_, std::span(src).first(a.size() + 2));
}

// Under load a handshake message must carry mac2 of the cookie for its
// source; without one the sender gets a cookie reply and nothing else.
bool Device::CheckCookie(std::span<const uint8_t> msg, size_t mac1_offset, uint32_t sender,
                         const netip::AddrPort& from) {
  if (!UnderLoad()) return true;
  Mac cookie = CookieFor(from);
  if (CheckMac2(cookie, msg, mac1_offset)) return true;
  Mac mac1;
  std::memcpy(mac1.data(), &msg[mac1_offset], 16);
  auto d = Frame(MessageType::kCookieReply, kCookieReplySize);
  size_t off = obf_.Prefix(MessageType::kCookieReply);
  std::array<uint8_t, 24> nonce;
  env_.random(nonce);
  WriteCookieReply(self_->cookie_key, sender, nonce, cookie, mac1,
                   HeaderWord(MessageType::kCookieReply),
                   std::span<uint8_t, kCookieReplySize>(d.data() + off, kCookieReplySize));
  if (reserved_on_) std::memcpy(&d[off + 1], reserved_default_.data(), 3);
  env_.send(from, d);
  return false;
}

void Device::OnInitiation(std::span<uint8_t> m, const netip::AddrPort& from) {
  if (!CheckMac1(self_->mac1_key, m, kInitiationMac1)) return;
  if (!CheckCookie(m, kInitiationMac1, LoadLe32(&m[4]), from)) return;
  auto in = ReadInitiation(*self_, std::span<const uint8_t, kInitiationSize>(m.data(), m.size()));
  if (!in) return;
  Peer* p = FindPeer(in->remote_static);
  if (p == nullptr || !p->keys.static_dh_ok) return;
  if (!TimestampAfter(in->timestamp, p->last_timestamp)) return;
  Clock::time_point now = Now();
  auto kp = std::make_unique<Keypair>();
  Key eph = GeneratePrivateKey();
  kp->local_index = NewIndex(p, kp.get());
  auto d = Frame(MessageType::kResponse, kResponseSize);
  size_t off = obf_.Prefix(MessageType::kResponse);
  std::span<uint8_t, kResponseSize> msg(d.data() + off, kResponseSize);
  bool ok = WriteResponse(*self_, p->keys, *in, eph, kp->local_index,
                          HeaderWord(MessageType::kResponse), msg, kp->keys);
  Wipe(eph);
  Wipe(in->ck);
  if (!ok) {
    FreeIndex(kp->local_index);
    return;
  }
  bool fresh_cookie = p->cookie && now - p->cookie_time < kCookieLifetime;
  SetMacs(p->keys.mac1_key, fresh_cookie ? &*p->cookie : nullptr, msg, kResponseMac1);
  std::memcpy(p->last_mac1.data(), &msg[kResponseMac1], 16);
  p->sent_mac1 = true;
  p->last_timestamp = in->timestamp;
  p->endpoint = from;
  kp->remote_index = in->sender;
  kp->initiator = false;
  kp->created = now;
  DropKeypair(p->next);
  p->next = std::move(kp);
  p->last_new_keys = now;
  Output(*p, d);
  p->last_sent = now;
}

void Device::OnResponse(std::span<uint8_t> m, const netip::AddrPort& from) {
  if (!CheckMac1(self_->mac1_key, m, kResponseMac1)) return;
  auto it = indices_.find(LoadLe32(&m[8]));
  if (it == indices_.end() || it->second.keypair != nullptr) return;
  Peer& p = *it->second.peer;
  if (!p.pending) return;
  if (!CheckCookie(m, kResponseMac1, LoadLe32(&m[4]), from)) return;
  auto keys = ReadResponse(*self_, p.keys, *p.pending,
                           std::span<const uint8_t, kResponseSize>(m.data(), m.size()));
  if (!keys) return;
  Clock::time_point now = Now();
  auto kp = std::make_unique<Keypair>();
  kp->keys = *keys;
  kp->local_index = p.pending->sender;
  kp->remote_index = LoadLe32(&m[4]);
  kp->initiator = true;
  kp->created = now;
  it->second.keypair = kp.get();
  Wipe(p.pending->eph_priv);
  Wipe(p.pending->ck);
  p.pending.reset();
  p.handshake_wanted = false;
  DropKeypair(p.next);
  DropKeypair(p.previous);
  p.previous = std::move(p.current);
  p.current = std::move(kp);
  p.last_new_keys = now;
  p.last_received = now;
  p.new_handshake_due.reset();
  p.endpoint = from;
  p.last_handshake_unix = UnixNow();
  // The first transport message confirms the keys to the responder.
  if (p.queue.empty()) {
    SendKeepalive(p);
  } else {
    FlushQueue(p);
  }
}

void Device::OnCookieReply(std::span<uint8_t> m) {
  auto it = indices_.find(LoadLe32(&m[4]));
  if (it == indices_.end()) return;
  Peer& p = *it->second.peer;
  if (!p.sent_mac1) return;
  auto cookie = ReadCookieReply(p.keys.cookie_key, p.last_mac1,
                                std::span<const uint8_t, kCookieReplySize>(m.data(), m.size()));
  if (!cookie) return;
  p.cookie = *cookie;
  p.cookie_time = Now();
  p.sent_mac1 = false;
}

void Device::OnTransport(std::span<uint8_t> m, const netip::AddrPort& from) {
  auto it = indices_.find(LoadLe32(&m[4]));
  if (it == indices_.end() || it->second.keypair == nullptr) return;
  Peer& p = *it->second.peer;
  Keypair* kp = it->second.keypair;
  Clock::time_point now = Now();
  uint64_t counter = LoadLe64(&m[8]);
  if (now - kp->created >= kRejectAfterTime || !kp->replay.Check(counter)) return;
  if (!threads_.empty()) {
    auto job = std::make_shared<Job>();
    job->rx = true;
    job->key = kp->keys.recv;
    job->counter = counter;
    job->data.assign(m.begin(), m.end());
    job->addr = from;
    job->index = LoadLe32(&m[4]);
    job->serial = kp->serial;
    Submit(std::move(job));
    return;
  }
  std::span<uint8_t> body = m.subspan(kTransportHeaderSize);
  std::span<uint8_t> plain = body.first(body.size() - kTagSize);
  if (!Open(kp->keys.recv, counter, body, {}, plain)) return;
  Received(p, kp, counter, plain, from, m.size());
}

void Device::Received(Peer& p, Keypair* kp, uint64_t counter, std::span<uint8_t> plain,
                      const netip::AddrPort& from, size_t wire_size) {
  Clock::time_point now = Now();
  if (!kp->replay.Accept(counter)) return;
  if (p.next.get() == kp) {
    // The initiator used the keys we answered with: they are confirmed.
    DropKeypair(p.previous);
    p.previous = std::move(p.current);
    p.current = std::move(p.next);
    p.last_handshake_unix = UnixNow();
    FlushQueue(p);
  }
  p.endpoint = from;
  p.rx_bytes += wire_size;
  p.last_received = now;
  p.new_handshake_due.reset();
  if (p.current.get() == kp && kp->initiator &&
      now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout)
    StartHandshake(p, false);
  if (plain.empty()) return;
  if (!p.keepalive_due) p.keepalive_due = now + kKeepaliveTimeout;
  auto ip = ParseIp(plain);
  if (!ip || ip->length > plain.size() || ip->length < (plain[0] >> 4 == 4 ? 20u : 40u)) return;
  if (Route(ip->src) != &p) return;
  env_.deliver(plain.first(ip->length));
}

void Device::Receive(std::span<uint8_t> d, const netip::AddrPort& from_raw) {
  netip::AddrPort from(from_raw.addr().Unmap(), from_raw.port());
  std::lock_guard lock(mu_);
  if (!self_) return;
  if (reserved_on_ && obf_.Plain() && d.size() >= 4) std::memset(&d[1], 0, 3);
  auto c = Classify(obf_, d);
  if (!c) return;
  std::span<uint8_t> m = d.subspan(c->offset);
  switch (c->type) {
    case MessageType::kInitiation:
      OnInitiation(m, from);
      break;
    case MessageType::kResponse:
      OnResponse(m, from);
      break;
    case MessageType::kCookieReply:
      OnCookieReply(m);
      break;
    case MessageType::kTransport:
      OnTransport(m, from);
      break;
  }
}

// ---- transport ----

bool Device::SendData(Peer& p, std::span<const uint8_t> packet) {
  Clock::time_point now = Now();
  Keypair* kp = p.current.get();
  if (!Usable(kp, now)) return false;
  size_t len = packet.size();
  size_t padded = len;
  if (len < size_t(mtu_)) padded = std::min((len + 15) & ~size_t{15}, size_t(mtu_));
  auto d = Frame(MessageType::kTransport, kTransportHeaderSize + padded + kTagSize);
  size_t off = obf_.Prefix(MessageType::kTransport);
  uint8_t* m = d.data() + off;
  StoreLe32(m, HeaderWord(MessageType::kTransport));
  StoreLe32(m + 4, kp->remote_index);
  uint64_t counter = kp->send_counter++;
  StoreLe64(m + 8, counter);
  std::span<uint8_t> body(m + kTransportHeaderSize, padded + kTagSize);
  if (len) std::memcpy(body.data(), packet.data(), len);
  if (!threads_.empty()) {
    if (auto to = Address(p, d)) {
      auto job = std::make_shared<Job>();
      job->key = kp->keys.send;
      job->counter = counter;
      job->body = off + kTransportHeaderSize;
      job->plain = padded;
      job->addr = *to;
      job->data = std::move(d);
      Submit(std::move(job));
    }
  } else {
    Seal(kp->keys.send, counter, body.first(padded), {}, body);
    Output(p, d);
  }
  p.last_sent = now;
  p.keepalive_due.reset();
  if (len && !p.new_handshake_due) p.new_handshake_due = now + kKeepaliveTimeout + kRekeyTimeout;
  if (kp->send_counter >= kRekeyAfterMessages ||
      (kp->initiator && now - kp->created >= kRekeyAfterTime))
    StartHandshake(p, false);
  return true;
}

void Device::SendKeepalive(Peer& p) {
  if (!SendData(p, {})) StartHandshake(p, false);
}

void Device::FlushQueue(Peer& p) {
  while (!p.queue.empty()) {
    if (!SendData(p, p.queue.front())) return;
    p.queue.pop_front();
  }
}

bool Device::Send(std::span<const uint8_t> packet) {
  auto ip = ParseIp(packet);
  if (!ip) return false;
  std::lock_guard lock(mu_);
  Peer* p = Route(ip->dst);
  if (p == nullptr || !self_) return false;
  if (p->queue.empty() && SendData(*p, packet)) return true;
  if (p->queue.size() >= kMaxQueued) p->queue.pop_front();
  p->queue.emplace_back(packet.begin(), packet.end());
  // Keys we answered with are confirmed by the initiator's first message;
  // otherwise a packet waiting for keys starts the attempts (again).
  if (!Usable(p->next.get(), Now())) StartHandshake(*p, false);
  return true;
}

// ---- timers ----

void Device::TickPeer(Peer& p, Clock::time_point now) {
  if (p.pending && now >= p.retry_at) {
    if (now - p.attempt_start >= kRekeyAttemptTime) {
      Log("handshake did not complete, giving up");
      FreeIndex(p.pending->sender);
      Wipe(p.pending->eph_priv);
      p.pending.reset();
      p.handshake_wanted = false;
      p.queue.clear();
    } else {
      SendInitiation(p);
    }
  }
  if (p.keepalive_due && now >= *p.keepalive_due) {
    p.keepalive_due.reset();
    SendKeepalive(p);
  }
  if (p.new_handshake_due && now >= *p.new_handshake_due) {
    p.new_handshake_due.reset();
    StartHandshake(p, false);
  }
  if (p.persistent_keepalive && now - p.last_sent >= std::chrono::seconds(p.persistent_keepalive))
    SendKeepalive(p);
  if ((p.current || p.previous || p.next) && now - p.last_new_keys >= 3 * kRejectAfterTime) {
    DropKeypair(p.previous);
    DropKeypair(p.current);
    DropKeypair(p.next);
  }
}

void Device::Tick() {
  std::lock_guard lock(mu_);
  if (!self_) return;
  Clock::time_point now = Now();
  for (auto& p : peers_) TickPeer(*p, now);
}

std::optional<Clock::time_point> Device::NextDeadline() {
  std::lock_guard lock(mu_);
  std::optional<Clock::time_point> t;
  auto take = [&](Clock::time_point v) {
    if (!t || v < *t) t = v;
  };
  for (auto& p : peers_) {
    if (p->pending) take(p->retry_at);
    if (p->keepalive_due) take(*p->keepalive_due);
    if (p->new_handshake_due) take(*p->new_handshake_due);
    if (p->persistent_keepalive) take(p->last_sent + std::chrono::seconds(p->persistent_keepalive));
    if (p->current || p->previous || p->next) take(p->last_new_keys + 3 * kRejectAfterTime);
  }
  return t;
}

}  // namespace quarl::wireguard
