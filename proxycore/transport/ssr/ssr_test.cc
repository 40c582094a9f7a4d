// Hand-built wire vectors for the ShadowsocksR obfuscations and protocols,
// and the answers from a server that they must refuse.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/ssr/obfs/obfs.h"
#include "proxycore/transport/ssr/protocol/protocol.h"
#include "proxycore/transport/ssr/testing.h"
#include "proxycore/transport/ssr/tools/tools.h"

namespace quarl::ssr {
namespace {

namespace asio = boost::asio;
using net::testing::RunCo;
using shadowaead::testing::MemConn;
using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Independent digests for the vectors.
Bytes Hmac(const EVP_MD* md, const Bytes& key, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  HMAC(md, key.data(), int(key.size()), data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

struct Env {
  asio::io_context io;
  std::shared_ptr<MemConn> mem = std::make_shared<MemConn>(io.get_executor());
  Result<size_t> Write(net::Conn& c, const Bytes& b) {
    return RunCo(io, c.Write(b));
  }
  Result<Bytes> Read(net::Conn& c, size_t n = 65536) {
    return RunCo(io, [&]() -> asio::awaitable<Result<Bytes>> {
      Bytes buf(n);
      auto r = co_await c.Read(buf);
      if (!r) co_return Unexpected(r.error());
      buf.resize(*r);
      co_return buf;
    }());
  }
};

TEST(SSRTools, XorShift128Plus) {
  tools::XorShift128Plus g;
  g.s0 = 1, g.s1 = 2;
  EXPECT_EQ(g.Next(), 8388677u);
  EXPECT_EQ(g.s0, 2u);
  EXPECT_EQ(g.s1, 8388675u);

  Bytes hash(16);
  for (int i = 0; i < 16; ++i) hash[size_t(i)] = uint8_t(0xA0 + i);
  Bytes keep = hash;
  tools::XorShift128Plus a, b;
  a.InitFromBinAndLength(hash, 100);
  Bytes patched = hash;
  patched[0] = 0x64, patched[1] = 0x00;
  b.InitFromBin(patched);
  for (int i = 0; i < 4; ++i) b.Next();
  EXPECT_EQ(a.s0, b.s0);
  EXPECT_EQ(a.s1, b.s1);
  EXPECT_EQ(hash, keep);
}

TEST(SSRObfs, Registry) {
  obfs::Base base{.Host = "a.com", .Port = 443, .Key = Bytes(16, 1), .IVSize = 16, .Param = ""};
  for (auto [name, overhead] : std::vector<std::pair<std::string, int>>{
           {"plain", 0}, {"http_simple", 0}, {"http_post", 0}, {"random_head", 0},
           {"tls1.2_ticket_auth", 5}, {"tls1.2_ticket_fastauth", 5}}) {
    auto p = obfs::PickObfs(name, base);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->overhead, overhead) << name;
  }
  auto bad = obfs::PickObfs("TLS1.2_ticket_auth", base);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Obfs TLS1.2_ticket_auth not supported");
  EXPECT_EQ(obfs::UserAgents().size(), 250u);
}

// The head with a custom head in the parameter: no random parts at all.
TEST(SSRObfs, HTTPHeadVectors) {
  struct Case {
    bool post;
    int port;
    std::string param, want;
  } cases[] = {
      {false, 8080, "a.com#X-A: 1\nX-B: 2",
       "GET /%61%62 HTTP/1.1\r\nHost: a.com:8080\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
      {true, 80, "a.com#X-A: 1\\nX-B: 2",
       "POST /%61%62 HTTP/1.1\r\nHost: a.com\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Env e;
    auto o = obfs::PickObfs(c.post ? "http_post" : "http_simple",
                            {.Host = "x", .Port = c.port, .Key = {}, .IVSize = 0, .Param = c.param});
    auto conn = o->obfs->StreamConn(e.mem);
    ASSERT_EQ(e.Write(*conn, B("ab")).value_or(0), 2u);
    ASSERT_EQ(e.Write(*conn, B("cd")).value_or(0), 2u);
    ASSERT_EQ(e.mem->writes.size(), 2u);
    // A short first write goes into the URL whole.
    EXPECT_EQ(S(e.mem->writes[0]), c.want);
    EXPECT_EQ(S(e.mem->writes[1]), "cd");
  }
}

TEST(SSRObfs, HTTPSplitAndAnswer) {
  Env e;
  auto o = obfs::PickObfs("http_simple", {.Host = "h1,h2", .Port = 443, .Key = {}, .IVSize = 16, .Param = ""});
  auto conn = o->obfs->StreamConn(e.mem);
  Bytes data(200, 'z');
  ASSERT_TRUE(e.Write(*conn, data));
  std::string head = S(e.mem->writes[0]);
  size_t url_end = head.find(" HTTP/1.1");
  size_t in_url = (url_end - 5) / 3;
  EXPECT_GE(in_url, 46u);
  EXPECT_LE(in_url, 110u);
  EXPECT_EQ(head.size() - (head.find("\r\n\r\n") + 4), 200 - in_url);
  EXPECT_NE(head.find("Host: h"), std::string::npos);
  EXPECT_NE(head.find(":443\r\n"), std::string::npos);
  EXPECT_NE(head.find("User-Agent: Mozilla/5.0"), std::string::npos);

  e.mem->input = B("HTTP/1.1 200 OK\r\n\r\nhello");
  EXPECT_EQ(S(e.Read(*conn).value_or(Bytes{})), "hello");

  // An answer without the end of its head in the first read ends the stream.
  Env e2;
  auto c2 = o->obfs->StreamConn(e2.mem);
  ASSERT_TRUE(e2.Write(*c2, B("x")));
  e2.mem->input = B("HTTP/1.1 200 OK\r\n");
  auto r = e2.Read(*c2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEOF));
}

TEST(SSRObfs, RandomHead) {
  Env e;
  auto o = obfs::PickObfs("random_head", {});
  auto conn = o->obfs->StreamConn(e.mem);
  ASSERT_EQ(e.Write(*conn, B("first")).value_or(0), 5u);
  ASSERT_EQ(e.Write(*conn, B("second")).value_or(0), 6u);
  ASSERT_EQ(e.mem->writes.size(), 1u);  // only the head so far
  const Bytes& h = e.mem->writes[0];
  ASSERT_GE(h.size(), 8u);
  ASSERT_LE(h.size(), 103u);
  uint32_t crc = uint32_t(crc32(0, h.data(), uInt(h.size() - 4)));
  EXPECT_EQ(tools::LE32(h.data() + h.size() - 4), ~crc);
  // The server's head releases the held bytes in one write.
  e.mem->input = B("server-head-bytes");
  e.mem->input.resize(100, 'q');
  e.mem->read_limit = 17;
  auto r = e.Read(*conn);
  ASSERT_TRUE(r);
  EXPECT_EQ(S(*r), std::string(83, 'q').substr(0, r->size()));
  ASSERT_EQ(e.mem->writes.size(), 2u);
  EXPECT_EQ(S(e.mem->writes[1]), "firstsecond");
  ASSERT_TRUE(e.Write(*conn, B("third")));
  EXPECT_EQ(S(e.mem->writes[2]), "third");
}

struct TLSFixture {
  Bytes key = Bytes(16, 7);
  obfs::Picked o;
  Env e;
  net::ConnPtr conn;
  Bytes client_id;
  explicit TLSFixture(std::string host = "1.2.3.4", std::string param = "") {
    o = *obfs::PickObfs("tls1.2_ticket_auth",
                        {.Host = host, .Port = 443, .Key = key, .IVSize = 16, .Param = param});
    conn = o.obfs->StreamConn(e.mem);
  }
  Bytes Mac(const Bytes& d) {
    Bytes k = key;
    k.insert(k.end(), client_id.begin(), client_id.end());
    Bytes m = Hmac(EVP_sha1(), k, d);
    m.resize(10);
    return m;
  }
  // A server answer of `size` bytes whose two MACs hold.
  Bytes Answer(size_t size) {
    Bytes a(size, 0x33);
    Bytes m1 = Mac(Bytes(a.begin() + 11, a.begin() + 33));
    std::copy(m1.begin(), m1.end(), a.begin() + 33);
    Bytes m2 = Mac(Bytes(a.begin(), a.end() - 10));
    std::copy(m2.begin(), m2.end(), a.end() - 10);
    return a;
  }
};

TEST(SSRObfs, TLSClientHello) {
  for (auto [host, param, sni] : std::vector<std::array<std::string, 3>>{
           {"1.2.3.4", "", ""}, {"1.2.3.4", "cdn.example", "cdn.example"}, {"a.com", "", "a.com"}}) {
    TLSFixture f(host, param);
    ASSERT_TRUE(f.e.Write(*f.conn, B("abc")));
    ASSERT_EQ(f.e.mem->writes.size(), 1u);
    const Bytes& h = f.e.mem->writes[0];
    ASSERT_GT(h.size(), 140u);
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 3), (Bytes{0x16, 0x03, 0x01}));
    EXPECT_EQ(tools::BE16(h.data() + 3), h.size() - 5);
    EXPECT_EQ(Bytes(h.begin() + 5, h.begin() + 7), (Bytes{0x01, 0x00}));
    EXPECT_EQ(tools::BE16(h.data() + 7), h.size() - 9);
    EXPECT_EQ(Bytes(h.begin() + 9, h.begin() + 11), (Bytes{0x03, 0x03}));
    EXPECT_EQ(h[43], 0x20);
    f.client_id.assign(h.begin() + 44, h.begin() + 76);
    EXPECT_EQ(Bytes(h.begin() + 33, h.begin() + 43), f.Mac(Bytes(h.begin() + 11, h.begin() + 33)));
    EXPECT_EQ(Bytes(h.begin() + 76, h.begin() + 80), (Bytes{0x00, 0x1c, 0xc0, 0x2b}));
    // Extensions: renegotiation info, then the server name.
    size_t ext = 76 + 2 + 28 + 2 + 2;
    EXPECT_EQ(tools::BE16(h.data() + ext - 2), h.size() - ext);
    EXPECT_EQ(Bytes(h.begin() + long(ext), h.begin() + long(ext) + 5),
              (Bytes{0xff, 0x01, 0x00, 0x01, 0x00}));
    size_t sn = ext + 5;
    EXPECT_EQ(tools::BE16(h.data() + sn + 2), sni.size() + 5);
    EXPECT_EQ(tools::BE16(h.data() + sn + 7), sni.size());
    EXPECT_EQ(std::string(h.begin() + long(sn) + 9, h.begin() + long(sn + 9 + sni.size())), sni);
    // The tail ends with the supported groups.
    EXPECT_EQ(Bytes(h.end() - 10, h.end()),
              (Bytes{0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18}));
  }
}

TEST(SSRObfs, TLSHandshakeAndRecords) {
  TLSFixture f;
  // A write over 65535 bytes before the handshake ends becomes several
  // records, each with a length that fits.
  Bytes big(70000, 'b');
  ASSERT_TRUE(f.e.Write(*f.conn, big));
  f.client_id.assign(f.e.mem->writes[0].begin() + 44, f.e.mem->writes[0].begin() + 76);
  Bytes answer = f.Answer(120);
  // Server records follow the answer in a later read; one is split.
  Bytes rec = {0x17, 0x03, 0x03, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'};
  f.e.mem->input = answer;
  f.e.mem->input.insert(f.e.mem->input.end(), rec.begin(), rec.end());
  f.e.mem->read_limit = 120;
  auto r = f.e.Read(*f.conn);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(S(*r), "hello");
  ASSERT_EQ(f.e.mem->writes.size(), 2u);
  const Bytes& fin = f.e.mem->writes[1];
  EXPECT_EQ(Bytes(fin.begin(), fin.begin() + 11),
            (Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20}));
  EXPECT_EQ(Bytes(fin.begin() + 33, fin.begin() + 43), f.Mac(Bytes(fin.begin(), fin.begin() + 33)));
  size_t total = 0;
  for (size_t p = 43; p < fin.size();) {
    ASSERT_EQ(fin[p], 0x17);
    size_t len = tools::BE16(fin.data() + p + 3);
    total += len;
    p += 5 + len;
    ASSERT_LE(p, fin.size());
  }
  EXPECT_EQ(total, big.size());

  // After the handshake: 5000 bytes go as records of 100 to 4195 bytes; the
  // last takes what remains (all of it when fewer than its drawn size).
  ASSERT_TRUE(f.e.Write(*f.conn, Bytes(5000, 'c')));
  const Bytes& w = f.e.mem->writes.back();
  std::vector<size_t> lens;
  for (size_t p = 0; p < w.size(); p += 5 + lens.back()) lens.push_back(tools::BE16(w.data() + p + 3));
  ASSERT_GE(lens.size(), 2u);
  for (size_t i = 0; i + 1 < lens.size(); ++i) {
    EXPECT_GE(lens[i], 100u);
    EXPECT_LE(lens[i], 4195u);
  }
  EXPECT_LE(lens.back(), 4195u);
  size_t sum = 0;
  for (size_t l : lens) sum += l;
  EXPECT_EQ(sum, 5000u);
}

TEST(SSRObfs, TLSBadAnswers) {
  struct Case {
    std::string name;
    std::function<Bytes(TLSFixture&)> answer;
    std::string err;
  } cases[] = {
      {"75 bytes", [](TLSFixture& f) { return f.Answer(75); }, "tls1.2_ticket_auth too short data"},
      {"bad first mac",
       [](TLSFixture& f) {
         Bytes a = f.Answer(100);
         a[35] ^= 1;
         return a;
       },
       "tls1.2_ticket_auth hmac verifying failed"},
      {"bad last mac",
       [](TLSFixture& f) {
         Bytes a = f.Answer(100);
         a.back() ^= 1;
         return a;
       },
       "tls1.2_ticket_auth hmac verifying failed"},
      {"bad record magic",
       [](TLSFixture& f) {
         Bytes a = f.Answer(100);
         a.insert(a.end(), {0x16, 0x03, 0x03, 0x00, 0x01, 'x'});
         return a;
       },
       "tls1.2_ticket_auth incorrect magic number"},
  };
  for (auto& c : cases) {
    TLSFixture f;
    ASSERT_TRUE(f.e.Write(*f.conn, B("x")));
    f.client_id.assign(f.e.mem->writes[0].begin() + 44, f.e.mem->writes[0].begin() + 76);
    f.e.mem->input = c.answer(f);
    f.e.mem->read_limit = c.name == "bad record magic" ? 100 : SIZE_MAX;
    auto r = f.e.Read(*f.conn);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
  }
}

// ---- protocols ----

std::shared_ptr<protocol::Protocol> Pick(std::string name, Bytes key, std::string param = "") {
  auto p = protocol::PickProtocol(name, {.Key = std::move(key), .Overhead = 0, .Param = param});
  EXPECT_TRUE(p) << name;
  return *p;
}

TEST(SSRProtocol, Registry) {
  auto bad = protocol::PickProtocol("Auth_sha1_v4", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "protocol Auth_sha1_v4 not supported");
}

// auth_sha1_v4 server frames built by hand: 2-byte length, CRC-32 low half,
// padding field, data, Adler-32.
Bytes SHA1Frame(const Bytes& pad_field, const Bytes& data, size_t len_override = 0) {
  Bytes f(2);
  size_t len = 2 + 2 + pad_field.size() + data.size() + 4;
  if (len_override) len = len_override;
  f[0] = uint8_t(len >> 8), f[1] = uint8_t(len);
  uint32_t crc = uint32_t(crc32(0, f.data(), 2));
  f.push_back(uint8_t(crc)), f.push_back(uint8_t(crc >> 8));
  f.insert(f.end(), pad_field.begin(), pad_field.end());
  f.insert(f.end(), data.begin(), data.end());
  uint32_t ad = uint32_t(adler32(1, f.data(), uInt(f.size())));
  for (int i = 0; i < 4; ++i) f.push_back(uint8_t(ad >> (8 * i)));
  return f;
}

TEST(SSRProtocol, AuthSHA1V4Frames) {
  struct Case {
    std::string name;
    Bytes wire;
    std::string want, err;
  } cases[] = {
      {"plain padding", SHA1Frame({0x01}, B("hi")), "hi", ""},
      {"long padding", SHA1Frame({0xFF, 0x00, 0x05, 'p', 'p'}, B("yo")), "yo", ""},
      {"two frames", [] { Bytes a = SHA1Frame({0x01}, B("ab")); Bytes b = SHA1Frame({0x02, 0}, B("cd")); a.insert(a.end(), b.begin(), b.end()); return a; }(), "abcd", ""},
      {"padding past the frame", SHA1Frame({0xFF, 0x40, 0x00}, B("zz")), "",
       "auth_sha1_v4 decode data wrong padding"},
      {"length 8192", SHA1Frame({0x01}, B("hi"), 8192), "", "auth_sha1_v4 decode data wrong length"},
      {"bad crc", [] { Bytes a = SHA1Frame({0x01}, B("hi")); a[2] ^= 1; return a; }(), "",
       "auth_sha1_v4 decode data wrong crc32"},
      {"bad adler", [] { Bytes a = SHA1Frame({0x01}, B("hi")); a.back() ^= 1; return a; }(), "",
       "auth_sha1_v4 decode data wrong adler32"},
  };
  for (auto& c : cases) {
    Env e;
    auto conn = Pick("auth_sha1_v4", Bytes(16, 1))->StreamConn(e.mem, Bytes(16, 2));
    e.mem->input = c.wire;
    e.mem->read_limit = 3;  // every split
    std::string got;
    Result<Bytes> r = Bytes{};
    while (got.size() < c.want.size() || c.want.empty()) {
      r = e.Read(*conn);
      if (!r) break;
      got += S(*r);
    }
    if (c.err.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
}

TEST(SSRProtocol, AuthSHA1V4ClientFrames) {
  Env e;
  Bytes key(16, 1), iv(16, 2);
  auto p = Pick("auth_sha1_v4", key);
  auto conn = p->StreamConn(e.mem, iv);
  Bytes first = {1, 127, 0, 0, 1, 0, 80};
  first.resize(107, 'd');
  ASSERT_TRUE(e.Write(*conn, first));
  const Bytes& w = e.mem->writes[0];
  size_t len = tools::BE16(w.data());
  Bytes crc_in = {w[0], w[1]};
  for (char ch : std::string("auth_sha1_v4")) crc_in.push_back(uint8_t(ch));
  crc_in.insert(crc_in.end(), key.begin(), key.end());
  EXPECT_EQ(tools::LE32(w.data() + 2), uint32_t(crc32(0, crc_in.data(), uInt(crc_in.size()))));
  Bytes hk = iv;
  hk.insert(hk.end(), key.begin(), key.end());
  Bytes mac = Hmac(EVP_sha1(), hk, Bytes(w.begin(), w.begin() + long(len) - 10));
  EXPECT_EQ(Bytes(w.begin() + long(len) - 10, w.begin() + long(len)), Bytes(mac.begin(), mac.begin() + 10));
  size_t pad = w[6] == 0xFF ? tools::BE16(w.data() + 7) : w[6];
  size_t carried = len - 6 - pad - 12 - 10;
  EXPECT_GE(carried, 7u);
  EXPECT_LE(carried, 38u);
  // The rest follows in data frames right behind.
  EXPECT_GT(w.size(), len);

  // 8101 bytes after the header: frames of 8100 and 1 data bytes.
  ASSERT_TRUE(e.Write(*conn, Bytes(8101, 'x')));
  const Bytes& d = e.mem->writes[1];
  std::vector<size_t> data_lens;
  for (size_t pos = 0; pos < d.size();) {
    size_t l = tools::BE16(d.data() + pos);
    size_t start = d[pos + 4] == 0xFF ? tools::BE16(d.data() + pos + 5) : d[pos + 4];
    data_lens.push_back(l - 4 - start - 4);
    pos += l;
  }
  EXPECT_EQ(data_lens, (std::vector<size_t>{8100, 1}));
}

Bytes AESFrame(const Bytes& user_key, uint32_t id, const Bytes& pad_field, const Bytes& data,
               size_t len_override = 0) {
  Bytes k = user_key;
  for (int i = 0; i < 4; ++i) k.push_back(uint8_t(id >> (8 * i)));
  size_t len = 4 + pad_field.size() + data.size() + 4;
  if (len_override) len = len_override;
  Bytes f = {uint8_t(len), uint8_t(len >> 8)};
  Bytes m = Hmac(EVP_md5(), k, f);
  f.push_back(m[0]), f.push_back(m[1]);
  f.insert(f.end(), pad_field.begin(), pad_field.end());
  f.insert(f.end(), data.begin(), data.end());
  m = Hmac(EVP_md5(), k, f);
  f.insert(f.end(), m.begin(), m.begin() + 4);
  return f;
}

TEST(SSRProtocol, AuthAES128Frames) {
  Bytes key(16, 9);
  Bytes uk = key;  // no protocol-param: the proxy key
  struct Case {
    std::string name;
    Bytes wire;
    std::string want, err;
  } cases[] = {
      {"frames 1 and 2",
       [&] { Bytes a = AESFrame(uk, 1, {0x01}, B("ab")); Bytes b = AESFrame(uk, 2, {0xFF, 0x05, 0x00, 'p', 'p'}, B("cd")); a.insert(a.end(), b.begin(), b.end()); return a; }(),
       "abcd", ""},
      {"frame number 2 first", AESFrame(uk, 2, {0x01}, B("ab")), "", "auth_aes128 decode data wrong mac"},
      {"length 6", AESFrame(uk, 1, {}, B("ab"), 6), "", "auth_aes128 decode data wrong length"},
      {"padding past the frame", AESFrame(uk, 1, {0xFF, 0x00, 0x40}, B("ab")), "",
       "auth_aes128 decode data wrong padding"},
      {"bad checksum", [&] { Bytes a = AESFrame(uk, 1, {0x01}, B("ab")); a.back() ^= 1; return a; }(), "",
       "auth_aes128 decode data wrong checksum"},
  };
  for (auto& c : cases) {
    Env e;
    auto conn = Pick("auth_aes128_md5", key)->StreamConn(e.mem, Bytes(16, 2));
    e.mem->input = c.wire;
    e.mem->read_limit = 5;
    std::string got;
    Result<Bytes> r = Bytes{};
    while (got.size() < c.want.size() || c.want.empty()) {
      r = e.Read(*conn);
      if (!r) break;
      got += S(*r);
    }
    if (c.err.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
}

TEST(SSRProtocol, AuthAES128Packets) {
  Bytes key(16, 9);
  // "12:secret": user id 0C 00 00 00, user key MD5("secret") (SHA-1 for sha1).
  for (auto [name, md] : std::vector<std::pair<std::string, const EVP_MD*>>{
           {"auth_aes128_md5", EVP_md5()}, {"auth_aes128_sha1", EVP_sha1()}}) {
    auto p = Pick(name, key, "12:secret");
    Bytes out;
    ASSERT_TRUE(p->EncodePacket(out, B("data")));
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int dn = 0;
    EVP_Digest("secret", 6, digest.data(), &dn, md, nullptr);
    digest.resize(dn);
    Bytes want = B("data");
    want.insert(want.end(), {0x0C, 0, 0, 0});
    Bytes m = Hmac(md, digest, want);
    want.insert(want.end(), m.begin(), m.begin() + 4);
    EXPECT_EQ(out, want) << name;

    // Server datagrams are checked with the proxy key.
    Bytes srv = B("reply");
    Bytes sm = Hmac(md, key, srv);
    srv.insert(srv.end(), sm.begin(), sm.begin() + 4);
    auto d = p->DecodePacket(srv);
    ASSERT_TRUE(d) << name;
    EXPECT_EQ(S(Bytes(d->begin(), d->end())), "reply");
    srv.back() ^= 1;
    EXPECT_EQ(p->DecodePacket(srv).error().Message(), "auth_aes128 decode data wrong checksum");
    Bytes three(3, 0);
    EXPECT_EQ(p->DecodePacket(three).error().Message(), "auth_aes128 decode data wrong length");
  }
}

TEST(SSRProtocol, AuthChainPackets) {
  Bytes key(16, 5);
  auto p = Pick("auth_chain_a", key);
  Bytes eight(8, 0);
  EXPECT_EQ(p->DecodePacket(eight).error().Message(), "auth_chain decode data wrong length");
  // A 9-byte datagram whose checksum holds but whose random length leaves
  // no room: refused, nothing read outside it.
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 1000);
    Bytes d(9);
    tools::PutRandom(d, 0);
    for (auto& b : d) b = uint8_t(tools::RandIntn(256));
    Bytes md = Hmac(EVP_md5(), key, Bytes(d.begin() + 1, d.begin() + 8));
    tools::XorShift128Plus g;
    g.InitFromBin(md);
    if (g.Next() % 127 < 2) continue;
    d[8] = Hmac(EVP_md5(), key, Bytes(d.begin(), d.begin() + 8))[0];
    auto r = p->DecodePacket(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "auth_chain decode data wrong length");
    d[8] ^= 1;
    EXPECT_EQ(p->DecodePacket(d).error().Message(), "auth_chain decode data wrong checksum");
    break;
  }
}

TEST(SSRProtocol, AuthChainHead) {
  Env e;
  Bytes key(16, 5), iv(16, 6);
  auto conn = Pick("auth_chain_a", key, "7:pass")->StreamConn(e.mem, iv);
  Bytes first = {1, 127, 0, 0, 1, 0, 80};
  ASSERT_TRUE(e.Write(*conn, first));
  const Bytes& w = e.mem->writes[0];
  ASSERT_GT(w.size(), 36u + 4);
  Bytes hk = iv;
  hk.insert(hk.end(), key.begin(), key.end());
  Bytes h = Hmac(EVP_md5(), hk, Bytes(w.begin(), w.begin() + 4));
  EXPECT_EQ(Bytes(w.begin() + 4, w.begin() + 12), Bytes(h.begin(), h.begin() + 8));
  EXPECT_EQ(tools::LE32(w.data() + 12) ^ tools::LE32(h.data() + 8), 7u);
  Bytes s = Hmac(EVP_md5(), B("pass"), Bytes(w.begin() + 12, w.begin() + 32));
  EXPECT_EQ(Bytes(w.begin() + 32, w.begin() + 36), Bytes(s.begin(), s.begin() + 4));
  // The first data frame: its length masked with the last bytes of h.
  EXPECT_EQ(tools::LE16(w.data() + 36) ^ tools::LE16(h.data() + 14), 7);
}

// Server frames made by the test server's own encoder, read by the client
// at every split: one byte at a time up to whole frames.
TEST(SSRProtocol, ServerFramesAtEverySplit) {
  Bytes key(16, 8), iv(16, 9);
  std::string payload(5000, 0);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 13);
  for (std::string name : {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a",
                           "auth_chain_b"}) {
    for (size_t split : {1, 2, 3, 5, 7, 64, 1500, 100000}) {
      Env e;
      auto conn = protocol::PickProtocol(name, {.Key = key, .Overhead = 0, .Param = "4:pp"})
                      .value()
                      ->StreamConn(e.mem, iv);
      Bytes first = {1, 127, 0, 0, 1, 0, 80};
      ASSERT_TRUE(e.Write(*conn, first));
      testing::ServerProtocol srv({.cipher = "dummy", .password = "", .protocol = name,
                                   .obfs = "plain", .protocol_param = "4:pp", .obfs_param = ""},
                                  key);
      srv.iv = iv;
      Bytes got_first, in = e.mem->writes[0];
      ASSERT_TRUE(srv.Decode(got_first, in)) << name;
      EXPECT_EQ(got_first, first) << name;
      srv.Encode(e.mem->input, B(payload.substr(0, 1000)));
      srv.Encode(e.mem->input, B(payload.substr(1000)));
      e.mem->read_limit = split;
      std::string got;
      while (got.size() < payload.size()) {
        auto r = e.Read(*conn, 3000);
        ASSERT_TRUE(r) << name << " split " << split << ": " << r.error().Message();
        got += S(*r);
      }
      EXPECT_TRUE(got == payload) << name << " split " << split;
    }
  }
}

}  // namespace
}  // namespace quarl::ssr
