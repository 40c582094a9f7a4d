#include "proxycore/transport/sudoku/handshake.h"

#include <string>
#include <vector>

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/sudoku/crypto/aead_conn.h"
#include "proxycore/transport/sudoku/crypto/keys.h"
#include "proxycore/transport/sudoku/http_mask.h"
#include "proxycore/transport/sudoku/obfs.h"
#include "proxycore/transport/sudoku/obfs/httpmask/mask.h"

namespace quarl::sudoku {
namespace {

using Bytes = std::vector<uint8_t>;
using shadowaead::testing::MemConn;
using net::testing::RunCo;

constexpr const char* kKey = "handshake test key";

obfs::TablePtr TableFor(const std::string& key, const char* mode, const char* pattern = "") {
  static std::map<std::string, obfs::TablePtr> cache;
  auto& t = cache[key + "/" + mode + "/" + pattern];
  if (!t) t = *obfs::NewTableWithCustom(key, mode, pattern);
  return t;
}

ProtocolConfig Config(const std::string& key = kKey) {
  ProtocolConfig c;
  c.ServerAddress = "example.com:443";
  c.Key = key;
  c.AEADMethod = "chacha20-poly1305";
  c.Table = TableFor(ClientAEADSeed(key), "prefer_ascii");
  c.PaddingMin = 10;
  c.PaddingMax = 30;
  c.EnablePureDownlink = true;
  c.DisableHTTPMask = true;
  return c;
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

class SudokuHandshake : public ::testing::Test {
 protected:
  asio::io_context io;

  // What a client with `client` writes for `first` (its first request),
  // as the bytes a server reads.
  Bytes ClientBytes(const ProtocolConfig& client, const Bytes& first, std::string strategy = "") {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    auto c = RunCo(io, ClientHandshakeWithOptions(mem, &client, strategy));
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return {};
    if (!first.empty()) {
      EXPECT_TRUE(RunCo(io, (*c)->Write(first)));
    }
    return mem->Written();
  }

  // A client stream whose block carries `time` and whose mode byte is `mode`.
  Bytes ForgedBytes(const ProtocolConfig& client, int64_t time, uint8_t mode) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    auto obfsConn = buildClientObfsConn(mem, client, client.Table);
    auto aead = *NewAEADConn(obfsConn, ClientAEADSeed(client.Key), client.AEADMethod);
    auto block = buildHandshakePayload(client.Key, time);
    EXPECT_TRUE(RunCo(io, aead->Write(block)));
    EXPECT_TRUE(RunCo(io, aead->Write(std::span(&mode, 1))));
    Bytes target = *EncodeAddress("1.2.3.4:80");
    EXPECT_TRUE(RunCo(io, aead->Write(target)));
    return mem->Written();
  }

  Result<ServerSession> Serve(const ProtocolConfig& server, Bytes input,
                              std::shared_ptr<MemConn>* raw_out = nullptr) {
    auto raw = std::make_shared<MemConn>(io.get_executor());
    raw->input = std::move(input);
    raw->read_limit = 700;
    if (raw_out) *raw_out = raw;
    return RunCo(io, ServerHandshake(raw, &server));
  }
};

// Every tunnel form a client and server agree on: target and payload reach
// the server whole, and the server's reply reaches the client.
TEST_F(SudokuHandshake, ClientReachesServer) {
  struct Case {
    const char* name;
    bool pure;
    bool mask;
    const char* strategy;
    int tables;  // 0: the single table field
    const char* aead;
  };
  const Case cases[] = {
      {"plain pure", true, false, "", 0, "chacha20-poly1305"},
      {"packed downlink", false, false, "", 0, "aes-128-gcm"},
      {"no aead", true, false, "", 0, "none"},
      {"random head", true, true, "", 0, "chacha20-poly1305"},
      {"post head", false, true, "post", 0, "chacha20-poly1305"},
      {"websocket head", true, true, "ws", 0, "chacha20-poly1305"},
      {"three tables", true, false, "", 3, "chacha20-poly1305"},
      {"three tables behind a head", false, true, "", 3, "aes-128-gcm"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ProtocolConfig cfg = Config();
    cfg.EnablePureDownlink = tc.pure;
    cfg.DisableHTTPMask = !tc.mask;
    cfg.AEADMethod = tc.aead;
    if (tc.tables) {
      cfg.Table = nullptr;
      cfg.Tables = {TableFor(kKey, "prefer_ascii"), TableFor(kKey, "prefer_entropy"),
                    TableFor(kKey, "prefer_entropy", "xxppvvvv")};
    }
    Bytes first = *EncodeAddress("example.org:8443");
    Bytes payload(3000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    first.insert(first.end(), payload.begin(), payload.end());
    Bytes wire = ClientBytes(cfg, first, tc.strategy);
    if (tc.mask) {
      EXPECT_TRUE(httpmask::LooksLikeHTTPRequestStart(std::span(wire).first(4)));
    }
    std::shared_ptr<MemConn> raw;
    auto s = Serve(cfg, wire, &raw);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->Type, SessionType::kTCP);
    EXPECT_EQ(s->Target, "example.org:8443");
    EXPECT_EQ(s->UserHash.size(), 16u);
    Bytes got(payload.size());
    ASSERT_TRUE(RunCo(io, net::io::ReadFull(*s->Conn, got)));
    EXPECT_EQ(got, payload);

    // The reply, read by a client-side obfuscated stream of the same table.
    Bytes reply = B("reply from the server");
    ASSERT_TRUE(RunCo(io, s->Conn->Write(reply)));
    auto back = std::make_shared<MemConn>(io.get_executor());
    back->input = raw->Written();
    obfs::TablePtr t = tc.tables ? nullptr : cfg.Table;
    // With several tables the client's pick is unknown: try each.
    for (const auto& cand : tc.tables ? cfg.Tables : std::vector<obfs::TablePtr>{t}) {
      back->read_pos = 0;
      auto reader = buildClientObfsConn(back, cfg, cand);
      auto aead = *NewAEADConn(reader, ClientAEADSeed(cfg.Key), cfg.AEADMethod);
      Bytes r(reply.size());
      if (RunCo(io, net::io::ReadFull(*aead, r)) && r == reply) {
        t = cand;
        break;
      }
    }
    EXPECT_TRUE(t) << "no table decodes the reply";
  }
}

TEST_F(SudokuHandshake, FirstRequestKinds) {
  ProtocolConfig cfg = Config();
  auto uot = Serve(cfg, ClientBytes(cfg, {kUoTMarker, kUoTVersion}));
  ASSERT_TRUE(uot) << uot.error().Message();
  EXPECT_EQ(uot->Type, SessionType::kUoT);
  auto mux = Serve(cfg, ClientBytes(cfg, {kMultiplexMarker, 1}));
  ASSERT_TRUE(mux) << mux.error().Message();
  EXPECT_EQ(mux->Type, SessionType::kMultiplex);
  uint8_t v = 0;
  ASSERT_TRUE(RunCo(io, net::io::ReadFull(*mux->Conn, std::span(&v, 1))));
  EXPECT_EQ(v, 1);  // the version byte is left for the multiplex server
}

// Refusals, each with the server's text, for one table and for several
// (where every table fails its trial and the selection as a whole fails).
TEST_F(SudokuHandshake, Refusals) {
  // One fixed second for the client's blocks and the server's check.
  static constexpr int64_t now = 1'800'000'000;
  SetUnixClockForTesting([] { return now; });
  struct Restore {
    ~Restore() { SetUnixClockForTesting(nullptr); }
  } restore;
  ProtocolConfig one = Config();
  ProtocolConfig several = Config();
  several.Table = nullptr;
  several.Tables = {TableFor(kKey, "prefer_entropy"), one.Table};
  ProtocolConfig packedServer = one;
  packedServer.EnablePureDownlink = false;

  struct Case {
    const char* name;
    Bytes wire;
    const ProtocolConfig& server;
    std::string want;
  };
  const Case cases[] = {
      {"60 s old", ForgedBytes(one, now - 60, kDownlinkPure), one, ""},
      {"61 s old", ForgedBytes(one, now - 61, kDownlinkPure), one, "timestamp skew detected"},
      {"61 s ahead", ForgedBytes(one, now + 61, kDownlinkPure), one, "timestamp skew detected"},
      {"61 s old, several tables", ForgedBytes(one, now - 61, kDownlinkPure), several,
       "handshake table selection failed"},
      {"packed client, pure server", ForgedBytes(one, now, kDownlinkPacked), one,
       "downlink mode mismatch: client=2 server=1"},
      {"pure client, packed server", ForgedBytes(one, now, kDownlinkPure), packedServer,
       "downlink mode mismatch: client=1 server=2"},
      {"mode mismatch, several tables", ForgedBytes(one, now, kDownlinkPacked), several,
       "handshake table selection failed"},
      {"uot version 2", ClientBytes(one, {kUoTMarker, 2}), one, "unsupported uot version: 2"},
      {"bad address type", ClientBytes(one, {0x02, 1, 2}), one,
       "read target address failed: unknown address type: 2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = Serve(tc.server, tc.wire);
    if (tc.want.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), tc.want);
    }
  }
}

TEST_F(SudokuHandshake, WrongKeyRefused) {
  ProtocolConfig client = Config("the client's key");
  Bytes wire = ClientBytes(client, *EncodeAddress("1.2.3.4:80"));
  ProtocolConfig server = Config();
  auto s = Serve(server, wire);
  ASSERT_FALSE(s);
  // The client's table is not the server's: its hints decode to nothing, or
  // to bytes that do not open.
  const std::string m = s.error().Message();
  EXPECT_TRUE(m == "INVALID_SUDOKU_MAP_MISS" || m.starts_with("read handshake failed")) << m;

  ProtocolConfig several = server;
  several.Table = nullptr;
  several.Tables = {TableFor(kKey, "prefer_entropy"), server.Table};
  auto s2 = Serve(several, wire);
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().Message(), "handshake table selection failed");
}

// The server needs the whole block before it can tell which table fits: a
// client that stops early leaves it waiting for more, then failing cleanly.
TEST_F(SudokuHandshake, ProbeOfTruncatedStream) {
  ProtocolConfig several = Config();
  several.Tables = {TableFor(kKey, "prefer_entropy"), several.Table};
  several.Table = nullptr;
  Bytes wire = ClientBytes(several, *EncodeAddress("1.2.3.4:80"));
  wire.resize(wire.size() / 4);
  auto s = Serve(several, wire);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("handshake probe read failed: ")) << s.error().Message();
}

TEST_F(SudokuHandshake, HeadOfGarbageRefused) {
  ProtocolConfig cfg = Config();
  cfg.DisableHTTPMask = false;
  Bytes wire = B("GET / HTTP/1.1\r\nHost: x\r\n");  // no blank line before the end
  auto s = Serve(cfg, wire);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("invalid http header: ")) << s.error().Message();
}

TEST_F(SudokuHandshake, ConfigChecked) {
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto c = RunCo(io, ClientHandshakeWithOptions(mem, nullptr, ""));
  EXPECT_EQ(c.error().Message(), "config is required");
  ProtocolConfig cfg = Config();
  cfg.AEADMethod = "rot13";
  auto s = RunCo(io, ServerHandshake(mem, &cfg));
  EXPECT_EQ(s.error().Message(),
            "invalid config: invalid aead-method: rot13, must be one of: aes-128-gcm, "
            "chacha20-poly1305, none");
  EXPECT_TRUE(mem->writes.empty());
}

TEST_F(SudokuHandshake, KeyHashOverKeyPairBytes) {
  // A split pair hashes its decoded bytes, a plain key its text.
  std::string pair(128, '0');
  pair[0] = '1';
  pair[64] = '2';
  auto a = buildHandshakePayload(pair, 0);
  auto b = buildHandshakePayload("plain", 0);
  uint8_t d[32];
  auto raw = KeyPairBytes(pair);
  ASSERT_TRUE(raw);
  SHA256(raw->data(), raw->size(), d);
  EXPECT_TRUE(std::equal(a.begin() + 8, a.end(), d));
  SHA256(reinterpret_cast<const uint8_t*>("plain"), 5, d);
  EXPECT_TRUE(std::equal(b.begin() + 8, b.end(), d));
}

TEST(SudokuAddress, Encode) {
  struct Case {
    const char* in;
    Bytes want;
    const char* err;
  };
  const Case cases[] = {
      {"1.2.3.4:80", {1, 1, 2, 3, 4, 0, 80}, nullptr},
      {"[::ffff:1.2.3.4]:80", {1, 1, 2, 3, 4, 0, 80}, nullptr},
      {"[::1]:443", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187}, nullptr},
      {"a.b:65535", {3, 3, 'a', '.', 'b', 255, 255}, nullptr},
      {"a.b:65536", {}, "strconv"},
      {"a.b", {}, "missing port"},
      {"a.b:x", {}, "strconv"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = EncodeAddress(tc.in);
    if (tc.err) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(tc.err), std::string::npos) << r.error().Message();
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, tc.want);
    }
  }
  EXPECT_TRUE(EncodeAddress(std::string(255, 'a') + ":1"));
  EXPECT_EQ(EncodeAddress(std::string(256, 'a') + ":1").error().Message(), "domain too long");
}

TEST(SudokuAddress, Decode) {
  asio::io_context io;
  struct Case {
    Bytes in;
    const char* want;
  };
  const Case cases[] = {
      {{1, 10, 0, 0, 1, 0x1f, 0x90}, "10.0.0.1:8080"},
      {{4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, "[2001:db8::1]:53"},
      {{3, 4, 'h', 'o', 's', 't', 0, 1}, "host:1"},
      {{2, 1, 2, 3, 4, 0, 1}, "unknown address type: 2"},
      {{1, 10, 0}, "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    mem->input = tc.in;
    auto r = RunCo(io, DecodeAddress(*mem));
    EXPECT_EQ(r ? *r : r.error().Message(), tc.want);
  }
}

TEST(SudokuHttpMask, RequestStartsAndHeads) {
  auto b = [](const char* s) { return std::span(reinterpret_cast<const uint8_t*>(s), strlen(s)); };
  for (const char* yes : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"}) {
    EXPECT_TRUE(httpmask::LooksLikeHTTPRequestStart(b(yes))) << yes;
  }
  for (const char* no : {"GET/", "get ", "PUT", "\x16\x03\x01\x00"}) {
    EXPECT_FALSE(httpmask::LooksLikeHTTPRequestStart(b(no))) << no;
  }
  for (int i = 0; i < 200; ++i) {
    std::string h = httpmask::RandomRequestHeader("[2001:db8::1]:8443", " /edge/ ");
    EXPECT_TRUE(h.starts_with("POST /edge/") || h.starts_with("GET /edge/")) << h;
    std::string line = h.substr(0, h.find("\r\n"));
    EXPECT_EQ(line.find("//"), std::string::npos) << line;
    EXPECT_NE(h.find("\r\nHost: [2001:db8::1]:8443\r\n"), std::string::npos);
    EXPECT_TRUE(h.ends_with("\r\n\r\n"));
    if (auto r = h.find("Referer: "); r != std::string::npos) {
      EXPECT_EQ(h.substr(r, 33), "Referer: https://2001:db8::1/\r\n\r\n");
    }
    if (h.starts_with("GET")) {
      EXPECT_NE(h.find("\r\nOrigin: https://2001:db8::1\r\n"), std::string::npos) << h;
      EXPECT_NE(h.find("Connection: Upgrade"), std::string::npos);
    }
  }
  EXPECT_EQ(httpmask::joinPathRoot("a/b", "/stream"), "/stream");
  EXPECT_EQ(httpmask::joinPathRoot(" /edge/ ", "stream"), "/edge/stream");
  EXPECT_EQ(httpmask::trimPortForHost("example.com"), "example.com");
}

TEST(SudokuHttpMask, Strategies) {
  for (int i = 0; i < 50; ++i) {
    auto ws = HTTPMaskHeader("h:1", "", "  WS ");
    ASSERT_TRUE(ws);
    EXPECT_TRUE(ws->starts_with("GET ")) << *ws;
    EXPECT_NE(ws->find("Sec-WebSocket-Key: "), std::string::npos);
    auto post = HTTPMaskHeader("h:1", "", "post");
    ASSERT_TRUE(post);
    EXPECT_TRUE(post->starts_with("POST ")) << *post;
    EXPECT_EQ(post->find("X-Requested-With"), std::string::npos);
    EXPECT_EQ(post->find("Referer"), std::string::npos);
  }
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto r = RunCo(io, WriteHTTPMaskHeader(*mem, "h:1", "", "Carrier-Pigeon"));
  EXPECT_EQ(r.error().Message(), "unsupported http-mask-strategy: Carrier-Pigeon");
  EXPECT_TRUE(mem->writes.empty());
}

TEST(SudokuHttpMask, ConsumeHeader) {
  asio::io_context io;
  struct Case {
    std::string in;
    std::string want;  // the bytes consumed, or the error
    bool ok;
  };
  const Case cases[] = {
      {"PUT /x HTTP/1.1\r\n\r\nrest", "PUT /x HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\nA: b\n\nrest", "GET / HTTP/1.1\nA: b\n\n", true},
      {"PUTS / HTTP/1.1\r\n\r\n", "invalid method or garbage: PUTS / HTTP/1.1", false},
      {"POST / HTTP/1.1\r\n" + std::string(5000, 'a') + "\r\n\r\n", "bufio: buffer full", false},
      {"POST / HTTP/1.1\r\nA: b\r\n", "EOF", false},
  };
  for (const auto& tc : cases) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    mem->input.assign(tc.in.begin(), tc.in.end());
    mem->read_limit = 5;
    auto br = std::make_shared<net::BufferedConn>(mem, 4096);
    auto r = RunCo(io, httpmask::ConsumeHeader(*br));
    if (!tc.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), tc.want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(std::string(r->begin(), r->end()), tc.want);
    Bytes rest(4);
    ASSERT_TRUE(RunCo(io, net::io::ReadFull(*br, rest)));
    EXPECT_EQ(rest, B("rest"));
  }
}

}  // namespace
}  // namespace quarl::sudoku
