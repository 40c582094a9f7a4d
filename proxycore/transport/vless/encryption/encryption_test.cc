#include "proxycore/transport/vless/encryption/encryption.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "proxycore/common/crypto/blake3.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/tls/mlkem.h"
#include "proxycore/transport/vless/encryption/testing.h"
#include "tests/testing/require.h"

namespace quarl::vless::encryption {
namespace {

using namespace std::chrono_literals;
using net::testing::RunCo;
using testing::Exchange;
using testing::Outcome;
using testing::MakeKeys;
using testing::MemConn;
using testing::Pipe;
using testing::PipeConn;

Bytes Seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i * 7);
  return b;
}

// A sending and a receiving CommonConn that share keys.
struct RecordPair {
  explicit RecordPair(asio::io_context& io) {
    wire = std::make_shared<MemConn>(io.get_executor());
    src = std::make_shared<MemConn>(io.get_executor());
    Bytes united = Seq(96, 1);
    w = std::make_shared<CommonConn>(wire, true);
    w->united_key_ = united;
    w->aead_ = AEAD::New(Seq(16), united, true);
    r = std::make_shared<CommonConn>(src, true);
    r->united_key_ = united;
    r->peer_aead_ = AEAD::New(Seq(16), united, true);
  }
  // Moves what the writer sent to the reader's input.
  void Deliver(size_t read_limit = SIZE_MAX) {
    src->input = wire->Written();
    src->read_pos = 0;
    src->read_limit = read_limit;
  }
  std::shared_ptr<MemConn> wire, src;
  std::shared_ptr<CommonConn> w, r;
};

// 20000 bytes leave as records of 8192, 8192 and 3616 plaintext bytes, each
// in one write; the reader gets them back whatever its buffer and however
// the bytes arrive, keeping the rest of a record for the next reads.
TEST(Records, WriteCutsReadsBack) {
  asio::io_context io;
  for (size_t bufsize : {size_t(10), size_t(8192), size_t(65536)}) {
    RecordPair p(io);
    p.w->pre_write_ = Seq(40, 9);
    auto data = Seq(20000);
    RunCo(io, [&]() -> asio::awaitable<void> {
      EXPECT_EQ(*co_await p.w->Write(data), 20000u);
      EXPECT_EQ(*co_await p.w->Write({}), 0u);
    }());
    ASSERT_EQ(p.wire->writes.size(), 3u);
    // The pre-write goes out with the first record.
    EXPECT_EQ(p.wire->writes[0].size(), 40u + 5 + 8208);
    EXPECT_EQ(Bytes(p.wire->writes[0].begin(), p.wire->writes[0].begin() + 40), Seq(40, 9));
    Bytes h0(p.wire->writes[0].begin() + 40, p.wire->writes[0].begin() + 45);
    EXPECT_EQ(h0, (Bytes{0x17, 0x03, 0x03, 0x20, 0x10}));
    EXPECT_EQ(p.wire->writes[1].size(), 5u + 8208);
    EXPECT_EQ(p.wire->writes[2].size(), 5u + 3632);
    EXPECT_EQ(p.wire->writes[2][3] << 8 | p.wire->writes[2][4], 3632);

    p.src->input = p.wire->Written();
    p.src->read_pos = 40;
    p.src->read_limit = 7;
    Bytes got;
    RunCo(io, [&]() -> asio::awaitable<void> {
      Bytes buf(bufsize);
      for (;;) {
        auto n = co_await p.r->Read(buf);
        if (!n) {
          EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().Message();
          co_return;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
    }());
    EXPECT_EQ(got, data) << bufsize;
  }
}

// A 100-byte record read with a 10-byte buffer: the other 90 come from what
// the reader kept, without another record being read; a flipped bit fails
// authentication with the cipher's own error.
TEST(Records, SmallReadsAndTampering) {
  asio::io_context io;
  RecordPair p(io);
  RunCo(io, [&]() -> asio::awaitable<void> { co_await p.w->Write(Seq(100)); }());
  p.Deliver();
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes b(10);
    EXPECT_EQ(*co_await p.r->Read(b), 10u);
    size_t consumed = p.src->read_pos;
    // A flow stepping past the records takes the kept bytes as well.
    Bytes two(2);
    EXPECT_EQ(p.r->DrainDecrypted(two), 2u);
    auto sent = Seq(100);
    EXPECT_EQ(two, Bytes(sent.begin() + 10, sent.begin() + 12));
    size_t total = 12;
    while (total < 100) total += *co_await p.r->Read(b);
    EXPECT_EQ(p.src->read_pos, consumed);
    EXPECT_EQ(total, 100u);
  }());

  RecordPair q(io);
  RunCo(io, [&]() -> asio::awaitable<void> { co_await q.w->Write(Seq(100)); }());
  q.Deliver();
  q.src->input[50] ^= 1;
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes b(200);
    auto n = co_await q.r->Read(b);
    EXPECT_FALSE(n);
    if (!n) {
      EXPECT_EQ(n.error().Message(), crypto::kOpenFailed);
    }
  }());
}

TEST(Records, HeaderDecoding) {
  struct Case {
    Bytes h;
    size_t len;
    std::string err;
  } cases[] = {
      {{0x17, 0x03, 0x03, 0x00, 0x11}, 17, ""},
      {{0x17, 0x03, 0x03, 0x42, 0x68}, 17000, ""},
      {{0x17, 0x03, 0x03, 0x00, 0x10}, 16, "invalid header: [23 3 3 0 16]"},
      {{0x17, 0x03, 0x03, 0x42, 0x69}, 17001, "invalid header: [23 3 3 66 105]"},
      {{0x17, 0x03, 0x01, 0x00, 0x05}, 0, "invalid header: [23 3 1 0 5]"},
  };
  for (const auto& c : cases) {
    auto [l, err] = DecodeHeader(c.h);
    EXPECT_EQ(l, c.len);
    EXPECT_EQ(err ? err->Message() : "", c.err);
    if (err) {
      EXPECT_TRUE(err->Is(ErrInvalidHeader));
    }
  }
  // A reader stops at such a header with that error.
  asio::io_context io;
  RecordPair p(io);
  p.src->input = {0x17, 0x03, 0x03, 0x00, 0x10};
  Bytes buf(10);
  auto n = RunCo(io, p.r->Read(buf));
  EXPECT_EQ(n.error().Message(), "invalid header: [23 3 3 0 16]");
}

// The first implicit nonce is 00..01; a direction whose counter reaches
// all-ones seals one record with the all-zero nonce and then rekeys from
// that whole record (header included).
TEST(Records, NonceAndRekey) {
  asio::io_context io;
  Bytes united = Seq(96, 1);
  Bytes key = crypto::Blake3DeriveKey(std::string_view("\x01\x02", 2), united, 32);
  auto gcm = *crypto::NewAESGCM(key);
  auto a = AEAD::New(Bytes{1, 2}, united, true);
  Bytes out(3 + 16), plain(3);
  a.Seal(out.data(), {}, Seq(3));
  Bytes nonce1(12, 0);
  nonce1[11] = 1;
  EXPECT_EQ(Bytes(a.nonce.begin(), a.nonce.end()), nonce1);
  EXPECT_TRUE(gcm->Open(plain.data(), nonce1, out));

  RecordPair p(io);
  p.w->aead_->nonce = kMaxNonce;
  p.r->peer_aead_->nonce = kMaxNonce;
  RunCo(io, [&]() -> asio::awaitable<void> {
    co_await p.w->Write(Seq(30));
    co_await p.w->Write(Seq(40));
  }());
  // The second record opens under the key derived from the first.
  auto first = p.wire->writes[0];
  auto next = AEAD::New(first, united, true);
  auto second = p.wire->writes[1];
  Bytes pt(40);
  EXPECT_TRUE(next.Open(pt.data(), {}, std::span(second).subspan(5),
                        std::span(second).first(5)));
  EXPECT_EQ(pt, Seq(40));
  p.Deliver();
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes b(100);
    EXPECT_EQ(*co_await p.r->Read(b), 30u);
    EXPECT_EQ(*co_await p.r->Read(b), 40u);
  }());
}

// Headers are masked and bodies pass: a header split 2 + 3 over two writes
// is masked exactly as in one write; the reading side undoes it over reads
// of any size.
TEST(Records, XorConnMasksHeadersOnly) {
  asio::io_context io;
  Bytes secret = Seq(32), iv = Seq(16, 5);
  Bytes rec = {0x17, 0x03, 0x03, 0x00, 0x11};
  auto body = Seq(17, 3);
  rec.insert(rec.end(), body.begin(), body.end());
  rec.insert(rec.end(), {0x17, 0x03, 0x03, 0x00, 0x12});
  auto whole = std::make_shared<MemConn>(io.get_executor());
  auto split = std::make_shared<MemConn>(io.get_executor());
  XorConn a(whole, CTR::New(secret, iv), std::nullopt, 3, 0);
  XorConn b(split, CTR::New(secret, iv), std::nullopt, 3, 0);
  Bytes pre = {9, 9, 9};
  Bytes all = pre;
  all.insert(all.end(), rec.begin(), rec.end());
  RunCo(io, [&]() -> asio::awaitable<void> {
    co_await a.Write(all);
    co_await b.Write(std::span(all).first(5));  // pre-write and 2 header bytes
    co_await b.Write(std::span(all).subspan(5));
  }());
  EXPECT_EQ(whole->Written(), split->Written());
  auto w = whole->Written();
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 3), pre);
  EXPECT_NE(Bytes(w.begin() + 3, w.begin() + 8), Bytes(rec.begin(), rec.begin() + 5));
  EXPECT_EQ(Bytes(w.begin() + 8, w.begin() + 25), body);

  auto src = std::make_shared<MemConn>(io.get_executor());
  src->input = w;
  src->read_limit = 4;
  XorConn r(src, CTR::New(secret, Seq(16)), CTR::New(secret, iv), 0, 3);
  Bytes got;
  RunCo(io, [&]() -> asio::awaitable<void> {
    Bytes buf(3);
    for (;;) {
      auto n = co_await r.Read(buf);
      if (!n) co_return;
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
  }());
  EXPECT_EQ(got, all);
}

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

std::string B3DeriveKey(const std::string& context, const Bytes& material) {
  char path[] = "/tmp/vless_b3_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  fwrite(material.data(), 1, material.size(), f);
  fclose(f);
  std::string quoted = "'";
  for (char c : context) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::string cmd = "b3sum --no-names --derive-key " + quoted + " " + path;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  std::remove(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The record and header keys match the b3sum tool: NewAEAD takes any bytes
// as the context string, the header keystream derives under "VLESS".
TEST(Records, KeysMatchB3sum) {
  if (system("command -v b3sum >/dev/null 2>&1") != 0) QUARL_SKIP_OR_FAIL() << "b3sum not installed";
  Bytes united = Seq(96, 4);
  Bytes ctx;
  // Any bytes but NUL (argv) and invalid UTF-8 (b3sum refuses it).
  for (int i = 1; i < 128; ++i) ctx.push_back(uint8_t(i));
  for (uint8_t c : std::string_view("\xc3\xa9\xe2\x82\xac")) ctx.push_back(c);
  std::string ctx_text(ctx.begin(), ctx.end());
  auto want = B3DeriveKey(ctx_text, united);
  Bytes key(32);
  for (size_t i = 0; i < 32; ++i) key[i] = uint8_t(std::stoi(want.substr(2 * i, 2), nullptr, 16));
  for (bool aes : {true, false}) {
    auto a = AEAD::New(ctx, united, aes);
    Bytes sealed(16 + 5), pt(5);
    a.Seal(sealed.data(), kMaxNonce, Seq(5));
    auto ref = aes ? *crypto::NewAESGCM(key) : *crypto::NewChaCha20Poly1305(key);
    EXPECT_TRUE(ref->Open(pt.data(), kMaxNonce, sealed)) << aes;
  }
  auto vless = B3DeriveKey("VLESS", united);
  Bytes iv = Seq(16, 2), stream(48, 0), ref(48, 0);
  CTR::New(united, iv).XOR(stream);
  Bytes k(32);
  for (size_t i = 0; i < 32; ++i) k[i] = uint8_t(std::stoi(vless.substr(2 * i, 2), nullptr, 16));
  auto* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, k.data(), iv.data());
  EVP_EncryptUpdate(c, ref.data(), &n, ref.data(), int(ref.size()));
  EVP_CIPHER_CTX_free(c);
  EXPECT_EQ(Hex(stream), Hex(ref));
}

TEST(Padding, RulesAndDraws) {
  struct Case {
    std::string text;
    size_t lens, gaps;
    std::string err;
  } cases[] = {
      {"", 0, 0, ""},
      {"100-111-1111.75-0-111.50-0-3333", 2, 1, ""},
      {"+100-35-35", 1, 0, ""},
      {"99-111-1111", 0, 0, "first padding length must not be smaller than 35"},
      {"100-20-40", 0, 0, "first padding length must not be smaller than 35"},
      {"100-35-65554", 0, 0, "total padding length must not be larger than 65553"},
      {"100-35-65000.0-0-0.100-0-554", 0, 0, "total padding length must not be larger than 65553"},
      {"100-35-65000.0-0-0.100-0-553", 2, 1, ""},
      {"100-35", 0, 0, "invalid padding lenth/gap parameter: 100-35"},
      {"100-35-40.5--6", 0, 0, "invalid padding lenth/gap parameter: 5--6"},
      {"100-x-40", 0, 0, "strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    std::vector<PaddingRule> lens, gaps;
    auto r = ParsePadding(c.text, lens, gaps);
    EXPECT_EQ(r ? "" : r.error().Message(), c.err) << c.text;
    if (r) {
      EXPECT_EQ(lens.size(), c.lens) << c.text;
      EXPECT_EQ(gaps.size(), c.gaps) << c.text;
    }
  }
  EXPECT_EQ(RandBetween(7, 7), 7);
  for (int i = 0; i < 200; ++i) {
    auto v = RandBetween(9, 3);
    EXPECT_TRUE(v >= 3 && v < 9) << v;
  }
  // Defaults: the first length always 111..1110, one pause of at most 110 ms.
  for (int i = 0; i < 50; ++i) {
    auto d = CreatPadding({}, {});
    ASSERT_EQ(d.lens.size(), 2u);
    ASSERT_EQ(d.gaps.size(), 1u);
    EXPECT_TRUE(d.lens[0] >= 111 && d.lens[0] < 1111);
    EXPECT_EQ(d.total, d.lens[0] + d.lens[1]);
    EXPECT_LT(d.gaps[0].count(), 111);
  }
  std::vector<PaddingRule> lens, gaps;
  ASSERT_TRUE(ParsePadding("100-40-40.100-7-7.0-500-600", lens, gaps));
  auto d = CreatPadding(lens, gaps);
  ASSERT_EQ(d.lens.size(), 2u);
  EXPECT_EQ(d.lens[0], 40);
  // Probability 0 still draws when the roll is 0 (the rule is "at least").
  EXPECT_TRUE(d.lens[1] == 0 || (d.lens[1] >= 500 && d.lens[1] < 600)) << d.lens[1];
  EXPECT_EQ(d.gaps, (std::vector<std::chrono::milliseconds>{7ms}));
}

TEST(Settings, ClientTexts) {
  auto x = MakeKeys("x"), m = MakeKeys("m");
  struct Case {
    std::string text;
    std::string err;  // empty: accepted
    uint32_t mode = 0, seconds = 0;
    int64_t relays = 0;
  } cases[] = {
      {"mlkem768x25519plus.native.0rtt", "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
      {"mlkem768x25519plus.random.1rtt.100-111-1111." + x.pub, "", 2, 0, 32},
      {"mlkem768x25519plus.xorpub.0rtt." + m.pub, "", 1, 1, 1088},
      {"mlkem768x25519plus.native.1rtt." + x.pub + "." + m.pub, "", 0, 0, 1152},
      {"mlkem768x25519plus.fast.1rtt." + x.pub, "invaild vless encryption value: mlkem768x25519plus.fast.1rtt." + x.pub},
      {"mlkem768x25519plus.native.2rtt." + x.pub, "invaild vless encryption value: mlkem768x25519plus.native.2rtt." + x.pub},
      {"x25519.native.1rtt." + x.pub, "invaild vless encryption value: x25519.native.1rtt." + x.pub},
      {"mlkem768x25519plus.native.1rtt.AAAAAAAAAAAAAAAAAAAAAAAA", "invaild vless encryption value: mlkem768x25519plus.native.1rtt.AAAAAAAAAAAAAAAAAAAAAAAA"},
      {"mlkem768x25519plus.native.1rtt.100-35-40", "failed to use encryption: empty nfsPKeysBytes"},
      {"mlkem768x25519plus.native.1rtt.99-35-40." + x.pub, "failed to use encryption: first padding length must not be smaller than 35"},
  };
  for (const auto& c : cases) {
    auto r = NewClient(c.text);
    if (!c.err.empty()) {
      EXPECT_EQ(r ? "" : r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r && *r) << (r ? "none" : r.error().Message());
    EXPECT_EQ((*r)->XorMode(), c.mode);
    EXPECT_EQ((*r)->Seconds(), c.seconds);
    EXPECT_EQ((*r)->RelaysLength(), c.relays);
  }
  for (const char* none : {"", "none"}) EXPECT_EQ(*NewClient(none), nullptr);
  auto c = *NewClient("mlkem768x25519plus.native.1rtt." + x.pub);
  EXPECT_EQ(c->Init({Bytes(32)}, 0, 0, "").error().Message(), "already initialized");
  ClientInstance empty;
  asio::io_context io;
  auto h = RunCo(io, empty.Handshake(Background(), std::make_shared<MemConn>(io.get_executor())));
  EXPECT_EQ(h.error().Message(), "uninitialized");
}

// Server texts: lifetime forms, and no private key in any error text.
TEST(Settings, ServerTexts) {
  auto keys = MakeKeys("xm");
  for (std::string life : {"600s", "300-600s", "0", "0s"}) {
    auto s = NewServer("mlkem768x25519plus.random." + life + ".100-35-40." + keys.priv);
    ASSERT_TRUE(s && *s) << life << (s ? "" : s.error().Message());
    EXPECT_EQ((*s)->RelaysLength(), 1152);
    EXPECT_EQ((*s)->XorMode(), 2u);
  }
  for (const char* none : {"", "none"}) EXPECT_EQ(*NewServer(none), nullptr);
  struct Case {
    std::string text, err;
  } cases[] = {
      {"mlkem768x25519plus.native.600s", "invaild vless decryption value: mlkem768x25519plus.native.600s"},
      {"mlkem768x25519plus.plain.600s." + keys.priv, "invaild vless decryption value: mlkem768x25519plus.plain.600s.[redacted].[redacted]"},
      {"mlkem768x25519plus.native.ten." + keys.priv, "invaild vless decryption value: mlkem768x25519plus.native.ten.[redacted].[redacted]"},
      {"mlkem768x25519plus.native.300-s." + keys.priv, "invaild vless decryption value: mlkem768x25519plus.native.300-s.[redacted].[redacted]"},
      // A key of a wrong length (here a public key) is left out as well.
      {"mlkem768x25519plus.native.0." + MakeKeys("m").pub, "invaild vless decryption value: mlkem768x25519plus.native.0.[redacted]"},
      {"mlkem768x25519plus.native.0.100-35-40", "failed to use decryption: empty nfsSKeysBytes"},
      {"mlkem768x25519plus.native.0.100-5-40." + keys.priv, "failed to use decryption: first padding length must not be smaller than 35"},
  };
  for (const auto& c : cases) {
    auto r = NewServer(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.err);
    for (auto part : {keys.priv.substr(0, keys.priv.find('.')),
                      keys.priv.substr(keys.priv.find('.') + 1)}) {
      EXPECT_EQ(r.error().Message().find(part.substr(0, 12)), std::string::npos);
    }
  }
}

// ---- Handshakes ----

void ExpectOk(const Outcome& o, const Bytes& req, const std::string& what) {
  EXPECT_FALSE(o.client_err) << what << ": " << o.client_err->Message();
  EXPECT_FALSE(o.server_err) << what << ": " << o.server_err->Message();
  EXPECT_EQ(o.server_got, req) << what;
  EXPECT_EQ(o.client_got, Bytes(req.rbegin(), req.rend())) << what;
}

// Every mode with full and resumed handshakes over X25519, ML-KEM and mixed
// chains: data flows both ways, and a 0-RTT client resumes on its second
// dial (its first write carries the resumption message).
TEST(Handshake, ModeMatrix) {
  asio::io_context io;
  for (const char* chain : {"x", "m", "xm", "mxx"}) {
    auto keys = MakeKeys(chain);
    for (const char* mode : {"native", "xorpub", "random"}) {
      auto server = *NewServer(std::string("mlkem768x25519plus.") + mode +
                               ".600s.100-35-60." + keys.priv);
      for (const char* rtt : {"1rtt", "0rtt"}) {
        std::string what = std::string(chain) + " " + mode + " " + rtt;
        auto client = *NewClient(std::string("mlkem768x25519plus.") + mode + "." + rtt +
                                 ".100-35-60." + keys.pub);
        auto req = Seq(3000, uint8_t(what.size()));
        auto first = Exchange(io, client, server, req);
        ExpectOk(first, req, what + " first");
        EXPECT_GT(first.down, 1168u) << what;  // the server's full reply
        EXPECT_EQ(client->HasTicket(), std::string(rtt) == "0rtt") << what;
        auto second = Exchange(io, client, server, req);
        ExpectOk(second, req, what + " second");
        if (std::string(rtt) == "0rtt") {
          // IV, relays, sealed length and ticket, then the first record.
          EXPECT_EQ(second.up, 16u + client->RelaysLength() + 18 + 32 + 5 + 3000 + 16) << what;
        }
      }
    }
  }
}

// Sizes on the wire: a 1-RTT hello with one X25519 key and padding P is
// 16 + 32 + 1250 + P bytes and the reply 1168 + P'; the default padding
// (with its pauses) works too.
TEST(Handshake, HelloSizes) {
  asio::io_context io;
  auto keys = MakeKeys("x");
  auto server = *NewServer("mlkem768x25519plus.native.0.100-50-50." + keys.priv);
  auto client = *NewClient("mlkem768x25519plus.native.1rtt.100-40-40.0-0-0." + keys.pub);
  auto req = Seq(10);
  auto o = Exchange(io, client, server, req);
  ExpectOk(o, req, "fixed padding");
  EXPECT_EQ(o.up, 16u + 32 + 1250 + 40);
  EXPECT_EQ(o.down, 1168u + 50);
  auto plain = *NewClient("mlkem768x25519plus.native.1rtt." + keys.pub);
  auto plain_server = *NewServer("mlkem768x25519plus.native.0." + keys.priv);
  ExpectOk(Exchange(io, plain, plain_server, req), req, "default padding");
}

// Resumption: a replayed resumption message is refused; a restarted server
// (same keys, no tickets) answers a resumed dial with noise, the client's
// first read fails with "new handshake needed", and its next dial makes a
// full handshake that works; a server that allows no 0-RTT refuses it.
TEST(Handshake, ReplayRestartAndRefusal) {
  asio::io_context io;
  auto keys = MakeKeys("xm");
  std::string server_text = "mlkem768x25519plus.random.300-600s.100-35-60." + keys.priv;
  auto server = *NewServer(server_text);
  auto client = *NewClient("mlkem768x25519plus.random.0rtt.100-35-60." + keys.pub);
  auto req = Seq(64);
  ExpectOk(Exchange(io, client, server, req), req, "ticket");
  ASSERT_TRUE(client->HasTicket());

  // Capture a resumed dial's first bytes and present them twice.
  Bytes captured;
  {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto c = co_await client->Handshake(Background(), mem);
      EXPECT_TRUE(c);
      co_await (*c)->Write(req);
    }());
    ASSERT_EQ(mem->writes.size(), 1u);  // resumption message and first record together
    captured = mem->writes[0];
  }
  for (const char* want : {"", "replay detected"}) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    mem->input = captured;
    auto r = RunCo(io, server->Handshake(Background(), mem));
    EXPECT_EQ(r ? "" : r.error().Message(), want);
  }

  auto restarted = *NewServer(server_text);
  auto o = Exchange(io, client, restarted, req);
  ASSERT_TRUE(o.server_err);
  EXPECT_EQ(o.server_err->Message(), "expired ticket");
  ASSERT_TRUE(o.client_err);
  EXPECT_TRUE(o.client_err->Is(ErrNewHandshakeNeeded)) << o.client_err->Message();
  EXPECT_EQ(o.client_err->Message(), "new handshake needed");
  EXPECT_FALSE(client->HasTicket());
  ExpectOk(Exchange(io, client, restarted, req), req, "after restart");
  EXPECT_TRUE(client->HasTicket());

  auto no_tickets = *NewServer("mlkem768x25519plus.random.0.100-35-60." + keys.priv);
  auto refused = Exchange(io, client, no_tickets, req);
  ASSERT_TRUE(refused.server_err);
  EXPECT_EQ(refused.server_err->Message(), "0-RTT is not allowed");
}

// One client and one server instance serve many dials at once: tickets
// are issued, replaced and used from several threads.
TEST(Handshake, SharedInstancesAcrossThreads) {
  auto keys = MakeKeys("xm");
  auto server = *NewServer("mlkem768x25519plus.random.600s.100-35-60." + keys.priv);
  auto client = *NewClient("mlkem768x25519plus.random.0rtt.100-35-60." + keys.pub);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      for (int i = 0; i < 10; ++i) {
        auto req = Seq(200, uint8_t(t * 10 + i));
        auto o = Exchange(io, client, server, req);
        if (!o.client_err && !o.server_err && o.server_got == req &&
            o.client_got == Bytes(req.rbegin(), req.rend())) {
          ++ok;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_TRUE(client->HasTicket());
}

// Handshake messages made by hand with one X25519 key (native mode), so
// that each refusal of the server can be reached.
TEST(Handshake, HostileHellos) {
  asio::io_context io;
  Bytes priv = Seq(32, 11);
  auto server = *NewServer("mlkem768x25519plus.native.600s.100-35-35." + testing::B64(priv));
  auto server_pub = server->Keys()[0].pub;
  struct Case {
    std::string name;
    size_t length;        // sealed length field
    bool high_bit = false;
    size_t kex_extra = 0;  // plaintext beyond 1216 bytes in a 1-RTT field
    std::string err;
    bool chacha = false;  // a client without AES acceleration
  } cases[] = {
      {"high bit", 1232, true, 0, "the highest bit of the last byte of the peer-sent X25519 public key is not 0"},
      {"short", 100, false, 0, "too short length"},
      {"short 1231", 1231, false, 0, "too short length"},
      {"unknown ticket", 32, false, 0, "expired ticket"},
      {"longer kex", 1232 + 68, false, 68, ""},
      // The server finds the cipher from the first sealed field.
      {"chacha", 1232, false, 0, "", true},
  };
  for (const auto& c : cases) {
    Bytes eph = Seq(32, 99);
    auto pub = internal::X25519Public(eph);
    auto nfs = *internal::X25519Shared(eph, server_pub);
    Bytes iv = Seq(16, 1);
    Bytes hello = iv;
    hello.insert(hello.end(), pub.begin(), pub.end());
    if (c.high_bit) hello.back() |= 0x80;
    auto a = AEAD::New(iv, nfs, !c.chacha);
    auto seal = [&](const Bytes& p) {
      size_t at = hello.size();
      hello.resize(at + p.size() + 16);
      a.Seal(hello.data() + at, {}, p);
    };
    seal({uint8_t(c.length >> 8), uint8_t(c.length)});
    if (c.length == 32) {
      seal(Seq(16));
    } else {
      std::array<uint8_t, 64> seed{};
      auto kp = tls::mlkem::KeyGen(seed);
      Bytes kex = kp.ek;
      auto xpub = internal::X25519Public(Seq(32, 3));
      kex.insert(kex.end(), xpub.begin(), xpub.end());
      kex.resize(kex.size() + c.kex_extra, 0xee);
      seal(kex);
      seal({0, 40});
      seal(Bytes(24));
    }
    auto mem = std::make_shared<MemConn>(io.get_executor());
    mem->input = hello;
    auto r = RunCo(io, server->Handshake(Background(), mem));
    EXPECT_EQ(r ? "" : r.error().Message(), c.err) << c.name;
    if (c.name == "unknown ticket") {
      // Noise of 1279..2278 bytes whose start is no record header.
      ASSERT_EQ(mem->writes.size(), 1u);
      auto& noise = mem->writes[0];
      EXPECT_TRUE(noise.size() >= 1279 && noise.size() < 2279) << noise.size();
      EXPECT_TRUE(DecodeHeader(noise).second);
    }
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(static_cast<CommonConn&>(**r).UseAES(), !c.chacha) << c.name;
      EXPECT_EQ(mem->Written().size(), 1168u + 35);
    }
  }

  // A chain the server does not hold: the hash of its second key differs.
  auto held = MakeKeys("xx");
  auto other = MakeKeys("x");
  auto s2 = *NewServer("mlkem768x25519plus.native.0.100-35-35." + held.priv);
  auto c2 = *NewClient("mlkem768x25519plus.native.1rtt.100-35-35." +
                       held.pub.substr(0, held.pub.find('.')) + "." + other.pub);
  auto o = Exchange(io, c2, s2, Seq(5));
  ASSERT_TRUE(o.server_err);
  EXPECT_TRUE(o.server_err->Message().starts_with("unexpected hash32: [")) << o.server_err->Message();
  // Any flipped bit of a hello ends the server's handshake with an error.
  auto keys = MakeKeys("m");
  auto s3 = *NewServer("mlkem768x25519plus.xorpub.0.100-35-35." + keys.priv);
  auto c3 = *NewClient("mlkem768x25519plus.xorpub.1rtt.100-35-35." + keys.pub);
  for (uint64_t at : {0u, 20u, 16u + 1088u + 3u, 16u + 1088u + 18u + 500u}) {
    auto flipped = Exchange(io, c3, s3, Seq(5), Background(), [at](std::span<uint8_t> b, uint64_t off) {
      if (at >= off && at < off + b.size()) b[at - off] ^= 0x40;
    });
    EXPECT_TRUE(flipped.server_err) << at;
    EXPECT_TRUE(flipped.client_err) << at;
  }
}

// The dial context bounds the whole handshake: a long padding pause, and a
// server that never answers.
TEST(Handshake, EndsWithContext) {
  asio::io_context io;
  auto keys = MakeKeys("x");
  auto slow = *NewClient("mlkem768x25519plus.native.1rtt.100-35-35.100-60000-60000." + keys.pub);
  auto plain = *NewClient("mlkem768x25519plus.native.1rtt." + keys.pub);
  for (const auto& client : {slow, plain}) {
    auto [c, s] = Pipe(io.get_executor());
    auto [ctx, cancel] = WithTimeout(Background(), 100ms);
    auto start = std::chrono::steady_clock::now();
    auto r = RunCo(io, client->Handshake(ctx, c));
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrContextDeadline)) << r.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  // A server whose client never finishes its hello, and one whose reply
  // pauses for a minute.
  auto quiet = *NewServer("mlkem768x25519plus.native.0." + keys.priv);
  auto pausing = *NewServer("mlkem768x25519plus.native.0.100-35-35.100-60000-60000." + keys.priv);
  for (const auto& server : {quiet, pausing}) {
    auto [c, s] = Pipe(io.get_executor());
    auto [ctx, cancel] = WithTimeout(Background(), 100ms);
    using namespace asio::experimental::awaitable_operators;
    std::optional<Error> err;
    RunCo(io, [&]() -> asio::awaitable<void> {
      auto client_side = [&]() -> asio::awaitable<void> {
        if (server == quiet) co_return;  // sends nothing
        (void)co_await plain->Handshake(Background(), c);
      };
      auto server_side = [&]() -> asio::awaitable<void> {
        auto r = co_await server->Handshake(ctx, s);
        if (!r) err = r.error();
        (void)c->Close();
      };
      co_await (client_side() && server_side());
    }());
    cancel();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(ErrContextDeadline)) << err->Message();
  }
}

// The cleaner drops a ticket's session at the minute stored for it (one to
// three minutes past the longest lifetime) and stops once closed.
TEST(Handshake, TicketCleaner) {
  asio::io_context io;
  auto keys = MakeKeys("x");
  auto server = *NewServer("mlkem768x25519plus.native.60s.100-35-35." + keys.priv);
  auto client = *NewClient("mlkem768x25519plus.native.0rtt.100-35-35." + keys.pub);
  auto req = Seq(8);
  ExpectOk(Exchange(io, client, server, req), req, "ticket");
  EXPECT_EQ(server->SessionCount(), 1u);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t m = (now + 60) / 60 + 2;
  EXPECT_TRUE(server->Clean(now));
  EXPECT_EQ(server->SessionCount(), 1u);
  EXPECT_TRUE(server->Clean((m - 1) * 60));
  EXPECT_TRUE(server->Clean(m * 60));
  EXPECT_EQ(server->SessionCount(), 0u);
  server->Close();
  EXPECT_FALSE(server->Clean(m * 60));
}

}  // namespace
}  // namespace quarl::vless::encryption
