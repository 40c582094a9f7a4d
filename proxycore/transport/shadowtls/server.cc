#include "proxycore/transport/shadowtls/server.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "proxycore/common/net/buffered.h"
#include "proxycore/common/net/relay.h"
#include "proxycore/log/log.h"
#include "proxycore/transport/shadowtls/shadowtls.h"

namespace quarl::shadowtls {

namespace asio = boost::asio;
using internal::Bytes;
using internal::Record;

namespace internal {

namespace {
// A bounds-checked reader over a handshake message.
struct Cursor {
  std::span<const uint8_t> b;
  bool ok = true;
  std::span<const uint8_t> Take(size_t n) {
    if (!ok || b.size() < n) {
      ok = false;
      return {};
    }
    auto out = b.first(n);
    b = b.subspan(n);
    return out;
  }
  size_t Int(size_t n) {
    size_t v = 0;
    for (uint8_t x : Take(n)) v = v << 8 | x;
    return v;
  }
  std::span<const uint8_t> Vec(size_t len_bytes) { return Take(Int(len_bytes)); }
};
}  // namespace

bool ServerHelloIsTLS13(std::span<const uint8_t> body) {
  Cursor c{body};
  if (c.Int(1) != 0x02) return false;
  Cursor m{c.Take(c.Int(3))};
  m.Take(2 + 32);
  m.Vec(1);     // session id
  m.Take(2 + 1);  // cipher suite, compression
  Cursor ext{m.Vec(2)};
  while (ext.ok && !ext.b.empty()) {
    size_t type = ext.Int(2);
    auto data = ext.Vec(2);
    if (ext.ok && type == 0x002b) return data.size() == 2 && data[0] == 0x03 && data[1] == 0x04;
  }
  return false;
}

// The server_name of a ClientHello handshake message (type byte first);
// empty when it has none or is malformed.
std::string ClientHelloServerName(std::span<const uint8_t> body) {
  Cursor c{body};
  if (c.Int(1) != 0x01) return {};
  Cursor m{c.Take(c.Int(3))};
  m.Take(2 + 32);
  m.Vec(1);  // session id
  m.Vec(2);  // cipher suites
  m.Vec(1);  // compression methods
  Cursor ext{m.Vec(2)};
  while (ext.ok && !ext.b.empty()) {
    size_t type = ext.Int(2);
    Cursor data{ext.Vec(2)};
    if (!ext.ok || type != 0x0000) continue;
    Cursor list{data.Vec(2)};
    while (list.ok && !list.b.empty()) {
      size_t kind = list.Int(1);
      auto name = list.Vec(2);
      if (list.ok && kind == 0 && !name.empty()) return std::string(name.begin(), name.end());
    }
    return {};
  }
  return {};
}

}  // namespace internal

namespace {

using namespace asio::experimental::awaitable_operators;

// The version 3 data phase: records checked under the client's MAC, written
// under the server's.
class V3ServerConn final : public net::WrapperConn {
 public:
  V3ServerConn(net::ConnPtr inner, std::unique_ptr<internal::RunningMAC> h_c,
               std::unique_ptr<internal::RunningMAC> h_s, Bytes first, Bytes ahead)
      : WrapperConn(std::move(inner)),
        h_c_(std::move(h_c)),
        h_s_(std::move(h_s)),
        pending_(std::move(first)),
        ahead_(std::move(ahead)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    while (pos_ >= pending_.size()) {
      auto rec = co_await internal::ReadRecord(*inner_, ahead_);
      if (!rec) co_return Unexpected(rec.error());
      if (rec->type != internal::kApplicationData || !internal::OpenRecord(*h_c_, rec->body)) {
        (void)co_await inner_->Write(internal::kBadRecordMACAlert);
        co_return Unexpected(Error("shadowtls: bad client record"));
      }
      pending_.assign(rec->body.begin() + internal::kTagSize, rec->body.end());
      pos_ = 0;
    }
    size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::memcpy(buf.data(), pending_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    auto out = internal::SealRecords(*h_s_, buf);
    if (auto w = co_await inner_->Write(out); !w) co_return Unexpected(w.error());
    co_return buf.size();
  }

 private:
  std::unique_ptr<internal::RunningMAC> h_c_, h_s_;
  Bytes pending_;
  size_t pos_ = 0;
  Bytes ahead_;
};

// The version 2 data phase: bare ApplicationData records both ways.
class V2ServerConn final : public net::WrapperConn {
 public:
  V2ServerConn(net::ConnPtr inner, Bytes first, Bytes ahead)
      : WrapperConn(std::move(inner)), pending_(std::move(first)), ahead_(std::move(ahead)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    while (pos_ >= pending_.size()) {
      auto rec = co_await internal::ReadRecord(*inner_, ahead_);
      if (!rec) co_return Unexpected(rec.error());
      if (rec->type != internal::kApplicationData) {
        co_return Unexpected(Error("shadowtls: unexpected client record"));
      }
      pending_ = std::move(rec->body);
      pos_ = 0;
    }
    size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::memcpy(buf.data(), pending_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (buf.empty()) co_return 0;
    if (auto w = co_await inner_->Write(internal::FrameV2(buf)); !w) {
      co_return Unexpected(w.error());
    }
    co_return buf.size();
  }

 private:
  Bytes pending_;
  size_t pos_ = 0;
  Bytes ahead_;
};

void SetDeadline(net::Conn& c, std::chrono::milliseconds d) {
  (void)c.SetReadDeadline(net::Clock::now() + d);
}
void ClearDeadline(net::Conn& c) { (void)c.SetReadDeadline(net::Deadline{}); }

// Relays records from `from` to `to` until the sender's ChangeCipherSpec
// and the handshake record after it (its Finished) went through.
asio::awaitable<bool> RelayUntilFinished(net::ConnPtr from, net::ConnPtr to, Bytes& ahead) {
  bool ccs = false;
  for (;;) {
    auto rec = co_await internal::ReadRecord(*from, ahead);
    if (!rec || !co_await to->Write(rec->Encode())) {
      (void)from->Close(), (void)to->Close();
      co_return false;
    }
    if (rec->type == internal::kChangeCipherSpec) ccs = true;
    if (ccs && rec->type == internal::kHandshake) co_return true;
  }
}

struct V2State {
  std::unique_ptr<internal::RunningMAC> mac;
  std::vector<internal::Tag8> boundaries;  // the hash after each relayed record
  bool switched = false;
  bool down_done = false;
  Bytes first_data;
};

// Handshake server → client, hashed, until the switch.
asio::awaitable<void> DownV2(net::ConnPtr hs, net::ConnPtr client, V2State& s) {
  Bytes ahead;
  for (;;) {
    auto rec = co_await internal::ReadRecord(*hs, ahead);
    if (s.switched) co_return;
    if (!rec) {
      (void)client->Close();
      co_return;
    }
    Bytes enc = rec->Encode();
    s.mac->Update(enc);
    s.boundaries.push_back(s.mac->Peek8());
    if (!co_await client->Write(enc)) {
      (void)hs->Close();
      co_return;
    }
  }
}

// Client → handshake server until a record carries the proof.
asio::awaitable<void> UpV2(net::ConnPtr client, net::ConnPtr hs, V2State& s, Bytes& ahead) {
  for (;;) {
    auto rec = co_await internal::ReadRecord(*client, ahead);
    if (!rec) break;
    if (rec->type == internal::kApplicationData && rec->body.size() >= 8) {
      bool proof = std::any_of(s.boundaries.begin(), s.boundaries.end(), [&](const auto& t) {
        return std::equal(t.begin(), t.end(), rec->body.begin());
      });
      if (proof) {
        s.first_data.assign(rec->body.begin() + 8, rec->body.end());
        s.switched = true;
        break;
      }
    }
    if (!co_await hs->Write(rec->Encode())) break;
  }
  (void)hs->Close();
}

struct V3State {
  Bytes server_random, mask;
  std::unique_ptr<internal::RunningMAC> h_sr, h_c, h_s;
  bool switched = false;
  Bytes first_data;
};

// Handshake server → client: ApplicationData masked and tagged once the
// ServerHello is known (and, in strict mode, picked TLS 1.3).
asio::awaitable<void> DownV3(net::ConnPtr hs, net::ConnPtr client, Bytes password, bool strict,
                             V3State& s) {
  Bytes ahead;
  bool hello_seen = false;
  for (;;) {
    auto rec = co_await internal::ReadRecord(*hs, ahead);
    if (s.switched) co_return;
    if (!rec) {
      (void)client->Close();
      co_return;
    }
    if (rec->type == internal::kHandshake && !hello_seen) {
      if (auto r = internal::ServerRandomOf(rec->body)) {
        hello_seen = true;
        if (!strict || internal::ServerHelloIsTLS13(rec->body)) {
          s.server_random = *r;
          s.mask = internal::MaskKey(password, s.server_random);
          s.h_sr = std::make_unique<internal::RunningMAC>(password, s.server_random);
          Bytes c = s.server_random, sv = s.server_random;
          c.push_back('C');
          sv.push_back('S');
          s.h_c = std::make_unique<internal::RunningMAC>(password, c);
          s.h_s = std::make_unique<internal::RunningMAC>(password, sv);
        }
      }
    } else if (rec->type == internal::kApplicationData && s.h_sr) {
      internal::XorMask(rec->body, s.mask);
      s.h_sr->Update(rec->body);
      auto tag = s.h_sr->Peek();
      rec->body.insert(rec->body.begin(), tag.begin(), tag.end());
    }
    if (!co_await client->Write(rec->Encode())) {
      (void)hs->Close();
      co_return;
    }
  }
}

// Client → handshake server until a record carries the client tag.
asio::awaitable<void> UpV3(net::ConnPtr client, net::ConnPtr hs, V3State& s, Bytes& ahead) {
  for (;;) {
    auto rec = co_await internal::ReadRecord(*client, ahead);
    if (!rec) break;
    if (rec->type == internal::kApplicationData && s.h_c &&
        internal::OpenRecord(*s.h_c, rec->body)) {
      s.first_data.assign(rec->body.begin() + internal::kTagSize, rec->body.end());
      s.switched = true;
      break;
    }
    if (!co_await hs->Write(rec->Encode())) break;
  }
  (void)hs->Close();
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

Result<std::shared_ptr<Server>> Server::New(ServerOptions o) {
  if (o.Version < 1 || o.Version > 3) {
    return Unexpected(Errorf("unknown protocol version: {}", o.Version));
  }
  if (o.Version == 3 && o.Users.empty()) return Unexpected(Error("missing users"));
  if (o.Handshake && (o.Handshake->Address.empty() || !o.Handshake->Dial)) o.Handshake.reset();
  if (!o.Handshake && o.Wildcard == WildcardSNI::kOff) {
    return Unexpected(Error("missing default handshake information"));
  }
  if (o.Version == 1) o.HandshakeForServerName.clear();
  if (!o.WildcardDial && o.Handshake) o.WildcardDial = o.Handshake->Dial;
  return std::shared_ptr<Server>(new Server(std::move(o)));
}

asio::awaitable<void> Server::Serve(net::ConnPtr client, InnerHandler inner) const {
  SetDeadline(*client, opt_.HandshakeTimeout);
  Bytes ahead;
  auto first = co_await internal::ReadRecord(*client, ahead);
  if (!first) {
    (void)client->Close();
    co_return;
  }
  const bool hello = first->type == internal::kHandshake;
  const ServerUser* user = nullptr;
  if (opt_.Version == 3 && hello) {
    for (const auto& u : opt_.Users) {
      if (internal::CheckClientHello(Bytes(u.Password.begin(), u.Password.end()), first->body)) {
        user = &u;
        break;
      }
    }
  }
  const std::string sni = hello ? internal::ClientHelloServerName(first->body) : std::string();

  // The handshake server: by server name, then the wildcard, then the
  // default one.
  std::string address;
  HandshakeDialFunc dial;
  if (auto it = opt_.HandshakeForServerName.find(sni);
      !sni.empty() && it != opt_.HandshakeForServerName.end()) {
    address = it->second.Address;
    dial = it->second.Dial;
  } else if (!sni.empty() && opt_.WildcardDial &&
             (opt_.Wildcard == WildcardSNI::kAll ||
              (opt_.Wildcard == WildcardSNI::kAuthed && user))) {
    address = sni + ":443";
    dial = opt_.WildcardDial;
  } else if (opt_.Handshake) {
    address = opt_.Handshake->Address;
    dial = opt_.Handshake->Dial;
  }
  if (!dial) {
    (void)client->Close();
    co_return;
  }
  auto hs_r = co_await dial(address);
  if (!hs_r) {
    log::Debugln("[ShadowTLS] dial handshake server {}: {}", address, hs_r.error().Message());
    (void)client->Close();
    co_return;
  }
  net::ConnPtr hs = *hs_r;

  if (opt_.Version == 3 && !user) {
    // Not one of ours: the handshake server answers it, for good.
    ClearDeadline(*client);
    co_await net::Relay(net::NewCachedConn(client, Concat(first->Encode(), ahead)), hs);
    co_return;
  }
  if (!co_await hs->Write(first->Encode())) {
    (void)client->Close(), (void)hs->Close();
    co_return;
  }

  if (opt_.Version == 1) {
    // Nothing tells a client from anyone else before the handshake ends.
    ClearDeadline(*client);
    Bytes hs_ahead;
    auto [up, down] = co_await (RelayUntilFinished(client, hs, ahead) &&
                                RelayUntilFinished(hs, client, hs_ahead));
    (void)hs->Close();
    if (!up || !down) {
      (void)client->Close();
      co_return;
    }
    co_await inner(net::NewCachedConn(client, std::move(ahead)), "");
    co_return;
  }

  if (opt_.Version == 2) {
    ClearDeadline(*client);
    V2State s;
    const Bytes password(opt_.Password.begin(), opt_.Password.end());
    s.mac = std::make_unique<internal::RunningMAC>(password, std::span<const uint8_t>());
    co_await (DownV2(hs, client, s) && UpV2(client, hs, s, ahead));
    if (!s.switched) {
      (void)client->Close();
      co_return;
    }
    co_await inner(std::make_shared<V2ServerConn>(client, std::move(s.first_data),
                                                  std::move(ahead)),
                   "");
    co_return;
  }

  // Version 3, a proven ClientHello: the rest of the handshake stays under
  // the deadline.
  V3State s;
  const Bytes password(user->Password.begin(), user->Password.end());
  co_await (DownV3(hs, client, password, opt_.StrictMode, s) && UpV3(client, hs, s, ahead));
  if (!s.switched) {
    (void)client->Close();
    co_return;
  }
  ClearDeadline(*client);
  co_await inner(std::make_shared<V3ServerConn>(client, std::move(s.h_c), std::move(s.h_s),
                                                std::move(s.first_data), std::move(ahead)),
                 user->Name);
}

}  // namespace quarl::shadowtls
