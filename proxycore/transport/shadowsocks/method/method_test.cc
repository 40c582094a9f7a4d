#include "proxycore/transport/shadowsocks/method/method.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/method/ss2022.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace quarl::shadowsocks {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;
using shadowaead::testing::MemConn;
using shadowaead::testing::MemPacketConn;
namespace s22 = ss2022;

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
Bytes Unhex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}
Bytes Seq(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}
void PutU64(Bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

constexpr uint64_t kT = 1700000000;
TimeFunc At(uint64_t t) {
  return [t] { return std::chrono::system_clock::time_point(std::chrono::seconds(t)); };
}

const std::string kPsk16 = "AAECAwQFBgcICQoLDA0ODw==";
const std::string kUser16 = "QEFCQ0RFRkdISUpLTE1OTw==";

// Values computed independently for the 2022 edition: key derivations, the
// header chunks of a request and a response, a UDP packet, identity headers.
TEST(SS2022, ReferenceVectors) {
  auto spec = *s22::Lookup("2022-blake3-aes-128-gcm");
  auto psk = Seq(16, 0);
  auto salt = Seq(16, 0x10);
  auto sub = s22::SessionSubkey(psk, salt);
  EXPECT_EQ(Hex(sub), "bc32fb8d5205f7b84f9691dfb9f04ff3");
  s22::Sealer w{*s22::StreamAEAD(spec, sub), {}};
  Bytes out;
  w.Seal(out, Unhex("00000000006553f1000016"));
  EXPECT_EQ(Hex(out), "f62b42ac395d4aead07a65d09471860919e806ee8ea58821dd5f47");
  out.clear();
  w.Seal(out, Unhex("030b6578616d706c652e636f6d01bb000068656c6c6f"));
  EXPECT_EQ(Hex(out),
            "e19e0c3dc0253175322489f04f22537d6f54e5b97792368df2feae5fe02982aee765edb35a70");

  auto rsub = s22::SessionSubkey(psk, Seq(16, 0x20));
  EXPECT_EQ(Hex(rsub), "8180421f8f56092ca7544a64ff852536");
  s22::Sealer r{*s22::StreamAEAD(spec, rsub), {}};
  out.clear();
  r.Seal(out, Unhex("01000000006553f100101112131415161718191a1b1c1d1e1f0005"));
  EXPECT_EQ(
      Hex(out),
      "cfd439ccd5cb580032874d1521cc11d623310888444d4ba6dd1abe45ba451e33368d692b622909e55df223");
  out.clear();
  r.Seal(out, Bytes{'w', 'o', 'r', 'l', 'd'});
  EXPECT_EQ(Hex(out), "69b2e0840ee112e31ffa5d6f36ede97a0e60c163ea");

  // UDP: separate header under the PSK, body under the session's subkey.
  auto sep = Unhex("01020304050607080000000000000000");
  uint8_t enc[16];
  crypto::AESBlock::New(psk)->Encrypt(enc, sep.data());
  EXPECT_EQ(Hex({enc, 16}), "18ba69bb4661fee5a7cc9ec1a731e278");
  auto usub = s22::SessionSubkey(psk, std::span(sep).first(8));
  EXPECT_EQ(Hex(usub), "b8473b44792f673ee36a405dfa755cc4");
  auto body = Unhex(
      "00000000006553f100000001080808080035"
      "1234");
  Bytes sealed(body.size() + 16);
  (*s22::StreamAEAD(spec, usub))->Seal(sealed.data(), std::span(sep).subspan(4, 12), body);
  EXPECT_EQ(Hex(sealed),
            "0f887748f59fbaddc74035aaf8f098481910e92b735f2a66d1139c83363f27cea50a494e");

  // Identity headers.
  auto upsk = Seq(16, 0x40);
  auto hash = s22::PskHash(upsk);
  EXPECT_EQ(Hex(hash), "bc284c0c970c53f53bc5e4e671a0386b");
  auto isub = s22::IdentitySubkey(psk, salt);
  EXPECT_EQ(Hex(isub), "c6929b0d4d713bf21148dfc4f34dd083");
  crypto::AESBlock::New(isub)->Encrypt(enc, hash.data());
  EXPECT_EQ(Hex({enc, 16}), "fd34ad3f859ba89c8f5b82201aac61b7");
  EXPECT_EQ(Hex(s22::SessionSubkey(upsk, salt)), "65c2da23a0d43b9db0490d56a7fad32d");
  auto x = hash;
  for (int i = 0; i < 16; ++i) x[i] ^= sep[i];
  crypto::AESBlock::New(psk)->Encrypt(enc, x.data());
  EXPECT_EQ(Hex({enc, 16}), "3b29f7147b1a37dea4f2600ee768edc2");

  auto psk32 = Seq(32, 0);
  auto sub32 = s22::SessionSubkey(psk32, Seq(32, 0x20));
  EXPECT_EQ(Hex(sub32), "374fca03e4dae7f998fd7e59c1edfcc8e3197f4db1c19ca1671be3b66a92ddda");
  for (auto [m, want] : {std::pair{"2022-blake3-aes-256-gcm",
                                   "aa4efbd2198e0f750c826ce3c9f6838fc47ed1b6492ab3ee99cab7"},
                         std::pair{"2022-blake3-chacha20-poly1305",
                                   "aaf3381628f811755309f98a19e0484c8c26ff48435e35034353ea"}}) {
    s22::Sealer s{*s22::StreamAEAD(*s22::Lookup(m), sub32), {}};
    Bytes o;
    s.Seal(o, Unhex("00000000006553f1000016"));
    EXPECT_EQ(Hex(o), want) << m;
  }
}

// Opens a client request the way a server does; the plaintext fields.
struct Request {
  Bytes salt, eih, fixed, var;
  s22::Sealer reader;
};
Request OpenRequest(const Bytes& wire, size_t eih, const Bytes& user_key) {
  auto spec = *s22::Lookup("2022-blake3-aes-128-gcm");
  Request r;
  r.salt.assign(wire.begin(), wire.begin() + 16);
  r.eih.assign(wire.begin() + 16, wire.begin() + 16 + 16 * eih);
  r.reader.aead = *s22::StreamAEAD(spec, s22::SessionSubkey(user_key, r.salt));
  size_t at = 16 + 16 * eih;
  r.fixed.assign(wire.begin() + at, wire.begin() + at + 27);
  EXPECT_TRUE(r.reader.Open(r.fixed));
  r.fixed.resize(11);
  size_t L = size_t(r.fixed[9]) << 8 | r.fixed[10];
  r.var.assign(wire.begin() + at + 27, wire.begin() + at + 27 + L + 16);
  EXPECT_TRUE(r.reader.Open(r.var));
  r.var.resize(L);
  return r;
}

// The request leaves in one write (salt, identity header, both header
// chunks); with payload ready it has no padding, without it random padding
// of 1 to 900 bytes; larger payloads continue in chunks of up to 65535.
TEST(SS2022, RequestLayout) {
  asio::io_context io;
  auto m = New2022Method("2022-blake3-aes-128-gcm", kPsk16 + ":" + kUser16, At(kT));
  ASSERT_TRUE(m);
  auto dest = *net::Socksaddr::Parse("example.com:443");
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto c = (*m)->DialEarlyConn(mem, dest);
  Bytes big(70000, 7);
  big[0] = 'h';
  RunCo(io, [&]() -> asio::awaitable<void> { co_await c->Write(big); }());
  ASSERT_EQ(mem->writes.size(), 2u);
  auto req = OpenRequest(mem->writes[0], 1, Seq(16, 0x40));
  uint8_t id[16];
  crypto::AESBlock::New(s22::IdentitySubkey(Seq(16, 0), req.salt))->Decrypt(id, req.eih.data());
  EXPECT_EQ(Hex({id, 16}), Hex(s22::PskHash(Seq(16, 0x40))));
  EXPECT_EQ(Hex(req.fixed), "00000000006553f100" +
                                Hex(Bytes{uint8_t(req.var.size() >> 8), uint8_t(req.var.size())}));
  EXPECT_EQ(req.var.size(), 65535u);
  Bytes addr = {3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 1, 0xbb};
  EXPECT_EQ(Bytes(req.var.begin(), req.var.begin() + 15), addr);
  EXPECT_EQ(req.var[15], 0);
  EXPECT_EQ(req.var[16], 0);
  EXPECT_EQ(req.var[17], 'h');
  // The rest of the payload: one length chunk and one payload chunk.
  size_t rest = 70000 - (65535 - 17);
  EXPECT_EQ(mem->writes[1].size(), 18 + rest + 16);

  // No payload: padding 1..900, nothing after it.
  for (int i = 0; i < 20; ++i) {
    auto mem2 = std::make_shared<MemConn>(io.get_executor());
    auto m1 = New2022Method("2022-blake3-aes-128-gcm", kPsk16, At(kT));
    auto d = RunCo(io, (*m1)->DialConn(mem2, dest));
    ASSERT_TRUE(d);
    ASSERT_EQ(mem2->writes.size(), 1u);
    auto r2 = OpenRequest(mem2->writes[0], 0, Seq(16, 0));
    size_t pad = size_t(r2.var[15]) << 8 | r2.var[16];
    EXPECT_GE(pad, 1u);
    EXPECT_LE(pad, 900u);
    EXPECT_EQ(r2.var.size(), 17 + pad);
  }
}

// Builds the server's answer to a request written by the client.
Bytes Response(const Bytes& request_salt, uint8_t type, uint64_t ts, std::vector<Bytes> chunks,
               bool flip = false) {
  auto spec = *s22::Lookup("2022-blake3-aes-128-gcm");
  Bytes salt = Seq(16, 0x20);
  s22::Sealer w{*s22::StreamAEAD(spec, s22::SessionSubkey(Seq(16, 0), salt)), {}};
  Bytes out = salt;
  Bytes hdr = {type};
  PutU64(hdr, ts);
  hdr.insert(hdr.end(), request_salt.begin(), request_salt.end());
  hdr.push_back(uint8_t(chunks[0].size() >> 8));
  hdr.push_back(uint8_t(chunks[0].size()));
  w.Seal(out, hdr);
  w.Seal(out, chunks[0]);
  for (size_t i = 1; i < chunks.size(); ++i) {
    Bytes len = {uint8_t(chunks[i].size() >> 8), uint8_t(chunks[i].size())};
    w.Seal(out, len);
    w.Seal(out, chunks[i]);
  }
  if (flip) out[40] ^= 1;
  return out;
}

// The response header is checked (type, time within 30 s, the request's
// salt); any failure closes the connection and delivers nothing. A good
// response reads back whole into a relay-sized buffer, whether it arrives a
// byte at a time or all at once; an empty chunk carries nothing.
TEST(SS2022, ResponseChecks) {
  asio::io_context io;
  Bytes big(65535, 9);
  struct Case {
    std::string name;
    uint8_t type;
    int64_t skew;
    bool wrong_salt, flip;
    bool ok;
  } cases[] = {
      {"good", 1, 0, false, false, true},         {"30 s late", 1, -30, false, false, true},
      {"30 s early", 1, 30, false, false, true},  {"31 s late", 1, -31, false, false, false},
      {"31 s early", 1, 31, false, false, false}, {"request type", 0, 0, false, false, false},
      {"other salt", 1, 0, true, false, false},   {"flipped bit", 1, 0, false, true, false},
  };
  for (size_t limit : {size_t(1), SIZE_MAX})
    for (const auto& c : cases) {
      auto m = New2022Method("2022-blake3-aes-128-gcm", kPsk16, At(kT));
      auto mem = std::make_shared<MemConn>(io.get_executor());
      auto conn = RunCo(io, (*m)->DialConn(mem, *net::Socksaddr::Parse("1.2.3.4:80")));
      ASSERT_TRUE(conn);
      Bytes salt(mem->writes[0].begin(), mem->writes[0].begin() + 16);
      if (c.wrong_salt) salt[3] ^= 1;
      mem->input = Response(salt, c.type, uint64_t(int64_t(kT) + c.skew),
                            {Bytes{'w', 'o'}, big, Bytes{}, Bytes{'!'}}, c.flip);
      mem->read_limit = limit;
      Bytes got;
      std::optional<Error> err;
      RunCo(io, [&]() -> asio::awaitable<void> {
        Bytes buf(32 * 1024);
        for (;;) {
          auto n = co_await (*conn)->Read(buf);
          if (!n) {
            err = n.error();
            co_return;
          }
          got.insert(got.end(), buf.begin(), buf.begin() + *n);
        }
      }());
      if (c.ok) {
        Bytes want = {'w', 'o'};
        want.insert(want.end(), big.begin(), big.end());
        want.push_back('!');
        EXPECT_EQ(got, want) << c.name;
        EXPECT_TRUE(err->Is(ErrEOF)) << c.name << ": " << err->Message();
        EXPECT_FALSE(mem->closed) << c.name;
      } else {
        EXPECT_TRUE(got.empty()) << c.name;
        EXPECT_TRUE(mem->closed) << c.name;
      }
    }
}

// UDP: one client session, packet IDs counting from 0; replies pass the
// main-header checks and the replay window; a second server session (a
// restarted server) is accepted, a third only once the oldest has been
// quiet for a minute; bad packets are dropped without moving the window.
TEST(SS2022, UdpSessions) {
  asio::io_context io;
  auto spec = *s22::Lookup("2022-blake3-aes-128-gcm");
  auto clock = std::make_shared<uint64_t>(kT);
  auto m = New2022Method("2022-blake3-aes-128-gcm", kPsk16, [clock] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(*clock));
  });
  auto mem = std::make_shared<MemPacketConn>(io.get_executor());
  auto server = *net::Socksaddr::Parse("10.0.0.1:8388");
  auto pc = (*m)->DialPacketConn(mem, server);
  auto dst = *net::Socksaddr::Parse("8.8.8.8:53");
  Bytes q = {'q'};
  RunCo(io, [&]() -> asio::awaitable<void> {
    co_await pc->WriteTo(q, dst);
    co_await pc->WriteTo(q, dst);
  }());
  ASSERT_EQ(mem->sent.size(), 2u);
  EXPECT_EQ(mem->sent[0].second, server);
  auto hb = *crypto::AESBlock::New(Seq(16, 0));
  uint8_t h0[16], h1[16];
  hb.Decrypt(h0, mem->sent[0].first.data());
  hb.Decrypt(h1, mem->sent[1].first.data());
  EXPECT_EQ(Hex({h0, 8}), Hex({h1, 8}));
  EXPECT_EQ(Hex({h0 + 8, 8}), "0000000000000000");
  EXPECT_EQ(Hex({h1 + 8, 8}), "0000000000000001");
  Bytes csid(h0, h0 + 8);
  auto body_key = s22::SessionSubkey(Seq(16, 0), csid);
  Bytes body(mem->sent[0].first.size() - 32);
  ASSERT_TRUE(
      (*s22::StreamAEAD(spec, body_key))
          ->Open(body.data(), std::span(h0 + 4, 12), std::span(mem->sent[0].first).subspan(16)));
  EXPECT_EQ(Hex(body),
            "00"
            "000000006553f100"
            "0000"
            "0108080808"
            "0035"
            "71");

  auto reply = [&](const Bytes& ssid, uint64_t pid, uint64_t ts, const Bytes& client,
                   char payload) {
    Bytes hdr = ssid;
    PutU64(hdr, pid);
    Bytes b = {1};
    PutU64(b, ts);
    b.insert(b.end(), client.begin(), client.end());
    b.push_back(0);
    b.push_back(3);
    b.insert(b.end(), {0, 0, 0});  // padding
    b.insert(b.end(), {1, 8, 8, 4, 4, 0, 53});
    b.push_back(uint8_t(payload));
    Bytes pkt(16 + b.size() + 16);
    hb.Encrypt(pkt.data(), hdr.data());
    (*s22::StreamAEAD(spec, s22::SessionSubkey(Seq(16, 0), ssid)))
        ->Seal(pkt.data() + 16, std::span(hdr).subspan(4, 12), b);
    return pkt;
  };
  Bytes s1(8, 0xA1), s2(8, 0xB2), s3(8, 0xC3), other = csid;
  other[0] ^= 1;
  mem->queue = {
      reply(s1, 0, kT, csid, 'a'),       // accepted
      reply(s1, 0, kT, csid, 'b'),       // duplicate
      reply(s1, 1, kT + 31, csid, 'c'),  // stale time: dropped, window untouched
      reply(s1, 1, kT, csid, 'd'),       // accepted
      reply(s2, 0, kT, csid, 'e'),       // the server restarted
      reply(s1, 2, kT, csid, 'f'),       // the old session still counts
      reply(s1, 5000, kT, other, 'g'),   // someone else's session
      reply(s1, 5000, kT, csid, 'h'),    // accepted, far ahead
      reply(s1, 3, kT, csid, 'i'),       // older than the window
      reply(s3, 0, kT, csid, 'x'),       // a third session while the old one is in use
  };
  std::string got;
  auto drain = [&]() -> asio::awaitable<void> {
    Bytes buf(100);
    for (;;) {
      auto p = co_await pc->ReadFrom(buf);
      if (!p) co_return;
      EXPECT_EQ(p->from, *net::Socksaddr::Parse("8.8.4.4:53"));
      got.append(reinterpret_cast<char*>(buf.data()), p->n);
    }
  };
  RunCo(io, drain());
  EXPECT_EQ(got, "adefh");
  // A minute after the old session was last heard, a third one replaces it.
  *clock = kT + 61;
  mem->queue = {
      reply(s3, 1, kT + 61, csid, 'y'),  // replaces the oldest
      reply(s2, 1, kT + 61, csid, 'z'),  // the newer one stays
  };
  RunCo(io, drain());
  EXPECT_EQ(got, "adefhyz");
}

TEST(SS2022, ReplayWindow) {
  s22::ReplayWindow w;
  EXPECT_TRUE(w.Check(10));
  w.Update(10);
  EXPECT_FALSE(w.Check(10));
  EXPECT_TRUE(w.Check(5));  // reordered inside the window
  w.Update(5);
  EXPECT_FALSE(w.Check(5));
  w.Update(10 + s22::ReplayWindow::kSize);
  EXPECT_FALSE(w.Check(10));  // now too old
  EXPECT_TRUE(w.Check(11));   // the oldest ID the window still holds
  EXPECT_FALSE(w.Check(10 + s22::ReplayWindow::kSize));
}

TEST(Method, Names) {
  for (std::string_view name :
       {"none", "aes-128-gcm", "xchacha8-ietf-poly1305", "rc4-md5", "chacha20", "aegis-256"}) {
    EXPECT_TRUE(CreateMethod(name, "x", nullptr)) << name;
  }
  for (std::string_view name :
       {"AES-128-GCM", "aead_aes_128_gcm", "dummy", "aes-128-gcm-siv2", ""}) {
    auto m = CreateMethod(name, "x", nullptr);
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().Message(), "unknown method: " + std::string(name));
  }
}

// A classic stream whose answer fails authentication ends there: the
// error comes back and the connection below is closed.
TEST(Method, ClassicTagFailureCloses) {
  asio::io_context io;
  auto m = CreateMethod("aes-128-gcm", "pw", nullptr);
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto c = RunCo(io, (*m)->DialConn(mem, *net::Socksaddr::Parse("1.2.3.4:80")));
  ASSERT_TRUE(c);
  ASSERT_EQ(mem->writes.size(), 1u);  // salt and the address chunk, in one write
  EXPECT_EQ(mem->writes[0].size(), 16u + 18 + 7 + 16);
  mem->input = Bytes(16 + 18 + 40, 0x5a);
  auto r = RunCo(io, [&]() -> asio::awaitable<Result<size_t>> {
    Bytes buf(100);
    co_return co_await (*c)->Read(buf);
  }());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(crypto::ErrOpenFailed));
  EXPECT_TRUE(mem->closed);
}

// "none" writes the SOCKS address and payload in the clear.
TEST(Method, NoneRequest) {
  asio::io_context io;
  auto m = CreateMethod("none", "", nullptr);
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto c = (*m)->DialEarlyConn(mem, *net::Socksaddr::Parse("1.2.3.4:80"));
  Bytes hi = {'h', 'i'};
  RunCo(io, [&]() -> asio::awaitable<void> { co_await c->Write(hi); }());
  ASSERT_EQ(mem->writes.size(), 1u);
  EXPECT_EQ(mem->writes[0], (Bytes{1, 1, 2, 3, 4, 0, 80, 'h', 'i'}));
}

}  // namespace
}  // namespace quarl::shadowsocks
