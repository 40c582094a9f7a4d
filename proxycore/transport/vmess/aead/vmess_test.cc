#include "proxycore/transport/vmess/aead/vmess.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace quarl::vmess {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;
using shadowaead::testing::MemConn;

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

std::span<const uint8_t> Str(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Key16 Seq(uint8_t first) {
  Key16 k;
  for (int i = 0; i < 16; ++i) k[i] = uint8_t(first + i);
  return k;
}

// The worked example: user de305d54-…, t = 1700000000, random 01020304,
// nonce a0…a7, body IV 00…0f, key 10…1f, V 0x2a, TCP to example.com:443.
TEST(VMess, ReferenceVectors) {
  auto id = utils::UUID::Parse("de305d54-75b4-431b-adb2-eb6b9e546014");
  ASSERT_TRUE(id);
  auto cmd_key = CmdKey(*id);
  auto nonce = Hex("a0a1a2a3a4a5a6a7");
  uint8_t rnd[4] = {1, 2, 3, 4};
  auto auth_id = SealAuthID(cmd_key, 1700000000, rnd);
  auto kdf = [&](std::string_view label, size_t n, bool with_path) {
    auto k = with_path ? KDF(cmd_key, {Str(label), auth_id, nonce}) : KDF(cmd_key, {Str(label)});
    return ToHex(std::span(k.data(), n));
  };
  RequestHeader h{.body_iv = Seq(0x00),
                  .body_key = Seq(0x10),
                  .response_auth = 0x2a,
                  .option = 0x05,
                  .security = Security::kAES128GCM,
                  .command = kCommandTCP,
                  .destination = net::Socksaddr::FromFqdn("example.com", 443),
                  .padding = {}};
  auto command = EncodeCommand(h);
  ASSERT_TRUE(command);
  auto sealed = SealHeader(cmd_key, auth_id, std::span<const uint8_t, 8>(nonce.data(), 8), *command);
  auto gcm = KDF(cmd_key, {});

  BodyCodec gcm_body(Security::kAES128GCM, h.body_key, h.body_iv, 0x05);
  Bytes gcm_chunk;
  gcm_body.Seal(Str("hello"), gcm_chunk);
  BodyCodec chacha_body(Security::kChaCha20Poly1305, h.body_key, h.body_iv, 0x01);
  Bytes chacha_chunk;
  chacha_body.Seal(Str("hello"), chacha_chunk);
  Shake128Stream req_mask(h.body_iv);
  uint8_t req_mask_bytes[8];
  req_mask.Read(req_mask_bytes);
  Shake128Stream resp_mask(ResponseKey(h.body_iv));
  uint8_t resp_mask_bytes[4];
  resp_mask.Read(resp_mask_bytes);
  auto response = SealResponseHeader(h.body_key, h.body_iv, Hex("2a000000"));

  struct Case {
    const char* what;
    std::string got, want;
  } cases[] = {
      {"CmdKey", ToHex(cmd_key), "cec646f87c62b6dba283881bc99c68d7"},
      {"KDF without path", ToHex(gcm),
       "89cf1751fbf9763c8617e661c15032f457b8421bccdb4b78b5e0d90c2c283b36"},
      {"AuthID key", kdf("AES Auth ID Encryption", 16, false), "bd22928503ab58c8acb9447e2ffcf573"},
      {"AuthID", ToHex(auth_id), "0fadc0039741be1da55e11960db326ed"},
      {"length key", kdf("VMess Header AEAD Key_Length", 16, true),
       "59068a91a2708326a2da82e14c6d819f"},
      {"length nonce", kdf("VMess Header AEAD Nonce_Length", 12, true),
       "830a5e9350acff22f66653d5"},
      {"header key", kdf("VMess Header AEAD Key", 16, true), "0800b5f50f97ea1f86b0f464964aad96"},
      {"header nonce", kdf("VMess Header AEAD Nonce", 12, true), "be61dc6cd1476105240cbe5a"},
      {"command section", ToHex(*command),
       "01000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2a0503000101bb020b6578"
       "616d706c652e636f6df8375dbf"},
      {"AuthID in header", ToHex(std::span(sealed).first(16)), ToHex(auth_id)},
      {"ELength", ToHex(std::span(sealed).subspan(16, 18)), "dd24ac29523e69c8e579ebea38b6db81f0a1"},
      {"nonce in header", ToHex(std::span(sealed).subspan(34, 8)), "a0a1a2a3a4a5a6a7"},
      {"EHeader", ToHex(std::span(sealed).subspan(42)),
       "9a08a752d0a773f8668250908e650efacf02ee2117da101a0c41b80787af0335bcd1e43647a168da5c9bc786"
       "39843c41f4b566262cee171689dc7196f4a80574de1d183551aaf840c8"},
      {"SHAKE128(ReqIV)", ToHex(req_mask_bytes), "98481946de85c670"},
      {"GCM chunk 0", ToHex(gcm_chunk), "985dc76e58df1d1b6686ac14fce9bcc0f768b9c8beb10f"},
      {"ChaCha chunk 0", ToHex(std::span(chacha_chunk).subspan(2)),
       "8aa8b3dd9185f30769fd06639baa587ae610a3c4d5"},
      {"RespKey", ToHex(ResponseKey(h.body_key)), "fc2e2c73072bfa2bda03ff9307472deb"},
      {"RespIV", ToHex(ResponseKey(h.body_iv)), "be45cb2605bf36bebde684841a28f0fd"},
      {"response ELen", ToHex(std::span(response).first(18)),
       "9bdfb1639712b6a6348d0087b8d1af379ecf"},
      {"response EHdr", ToHex(std::span(response).subspan(18)),
       "18afb5ebf2c77efe2b4d82a8503f9b9e72471be0"},
      {"SHAKE128(RespIV)", ToHex(resp_mask_bytes), "1a5a93f7"},
      {"FNV-1a empty", ToHex(Hex(fmt::format("{:08x}", FNV1a32({})))), "811c9dc5"},
      {"FNV-1a a", fmt::format("{:08x}", FNV1a32(Str("a"))), "e40c292c"},
      {"name-based id", utils::UUIDMap("example").String(), "feb54431-301b-52bb-a6dd-e1e93e81bb9e"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The command section's address: port first, then the VMess address types
// (not SOCKS numbering); an IPv4-mapped address goes as IPv4; a name over
// 255 bytes is refused; the mux command names no destination.
TEST(VMess, CommandAddress) {
  struct Case {
    net::Socksaddr dst;
    std::string want;  // port ‖ type ‖ address, hex
  } cases[] = {
      {*net::Socksaddr::Parse("1.2.3.4:53"), "0035" "01" "01020304"},
      {*net::Socksaddr::Parse("[::ffff:1.2.3.4]:53"), "0035" "01" "01020304"},
      {*net::Socksaddr::Parse("[2001:db8::1]:443"),
       "01bb" "03" "20010db8000000000000000000000001"},
      {net::Socksaddr::FromFqdn("a", 80), "0050" "02" "01" "61"},
      {net::Socksaddr::FromFqdn(std::string(255, 'x'), 80),
       "0050" "02" "ff" + ToHex(Str(std::string(255, 'x')))},
  };
  for (const auto& c : cases) {
    RequestHeader h{.command = kCommandUDP, .destination = c.dst, .padding = {}};
    auto cmd = EncodeCommand(h);
    ASSERT_TRUE(cmd) << c.dst.String();
    EXPECT_EQ(ToHex(std::span(*cmd).subspan(38, cmd->size() - 38 - 4)), c.want) << c.dst.String();
    EXPECT_EQ((*cmd)[37], kCommandUDP);
  }
  RequestHeader mux{.command = kCommandMux, .destination = {}, .padding = {}};
  auto mux_cmd = EncodeCommand(mux);
  ASSERT_TRUE(mux_cmd);
  EXPECT_EQ(mux_cmd->size(), 38u + 4u);  // the command byte, then the checksum
  EXPECT_EQ((*mux_cmd)[37], kCommandMux);
  RequestHeader too_long;
  too_long.destination = net::Socksaddr::FromFqdn(std::string(256, 'x'), 80);
  EXPECT_FALSE(EncodeCommand(too_long));
  EXPECT_FALSE(EncodeCommand(RequestHeader{}));
}

// Sealing and opening agree for every body kind, with and without global
// padding: sizes up to the write limit, the end-of-direction chunk, and the
// length and padding draws of both sides staying in step. The CFB body is
// one stream over lengths and chunks alike.
TEST(VMess, ChunkRoundTrip) {
  for (auto sec : {Security::kAES128GCM, Security::kChaCha20Poly1305, Security::kNone,
                   Security::kAES128CFB}) {
    for (uint8_t opt : {uint8_t(0x01), uint8_t(0x05), uint8_t(0x0d)}) {
      bool aead = sec == Security::kAES128GCM || sec == Security::kChaCha20Poly1305;
      if (!aead && (opt & kOptGlobalPadding)) continue;
      BodyCodec w(sec, Seq(1), Seq(2), opt), r(sec, Seq(1), Seq(2), opt);
      Bytes wire;
      std::vector<size_t> sizes = {1, 100, w.MaxPayload(), 7, 0};
      for (size_t n : sizes) w.Seal(Bytes(n, uint8_t(n)), wire);
      if (sec == Security::kAES128CFB) {
        // Nothing readable shows through, and the stream runs on across
        // reads of any size.
        Bytes hundred(100, 100);
        EXPECT_EQ(std::search(wire.begin(), wire.end(), hundred.begin(), hundred.end()), wire.end());
        r.Decrypt(std::span(wire).first(3));
        r.Decrypt(std::span(wire).subspan(3));
      }
      size_t at = 0;
      for (size_t n : sizes) {
        auto f = r.Length(std::span<const uint8_t, 2>(wire.data() + at, 2));
        ASSERT_TRUE(f) << int(sec) << " " << int(opt);
        EXPECT_LE(f->size, kMaxChunkWrite);
        if (!(opt & kOptGlobalPadding)) {
          EXPECT_EQ(f->padding, 0u);
        }
        at += 2;
        auto p = r.Open(std::span(wire.data() + at, f->size), *f);
        ASSERT_TRUE(p) << int(sec) << " " << int(opt) << " " << n;
        EXPECT_EQ(Bytes(p->begin(), p->end()), Bytes(n, uint8_t(n)));
        at += f->size;
      }
      EXPECT_EQ(at, wire.size());
    }
  }
}

// The 16-bit chunk counter wraps: chunk 65536 is sealed with chunk 0's nonce.
TEST(VMess, CounterWraps) {
  BodyCodec a(Security::kAES128GCM, Seq(1), Seq(2), kOptChunkStream);
  Bytes first, last;
  a.Seal(Str("x"), first);
  Bytes scratch;
  for (int i = 1; i < 65536; ++i) {
    scratch.clear();
    a.Seal(Str("y"), scratch);
  }
  a.Seal(Str("x"), last);
  EXPECT_EQ(first, last);
}

// Peer bytes a reader must refuse or accept: a length below the tag, a
// forged tag, a plain chunk of the largest length a field can name.
TEST(VMess, HostileChunks) {
  BodyCodec gcm(Security::kAES128GCM, Seq(1), Seq(2), kOptChunkStream);
  uint8_t short_len[2] = {0, 15};
  EXPECT_FALSE(gcm.Length(short_len));

  BodyCodec w(Security::kAES128GCM, Seq(1), Seq(2), kOptChunkStream | kOptChunkMasking);
  BodyCodec r(Security::kAES128GCM, Seq(1), Seq(2), kOptChunkStream | kOptChunkMasking);
  Bytes wire;
  w.Seal(Str("hello"), wire);
  wire[5] ^= 1;
  auto f = r.Length(std::span<const uint8_t, 2>(wire.data(), 2));
  ASSERT_TRUE(f);
  EXPECT_FALSE(r.Open(std::span(wire).subspan(2), *f));

  // The CFB body's checksum catches a changed byte; its length counts it.
  BodyCodec cw(Security::kAES128CFB, Seq(1), Seq(2), kOptChunkStream);
  BodyCodec cr(Security::kAES128CFB, Seq(1), Seq(2), kOptChunkStream);
  uint8_t cfb_short[2] = {0, 3};
  EXPECT_FALSE(BodyCodec(Security::kAES128CFB, Seq(1), Seq(2), kOptChunkStream).Length(cfb_short));
  wire.clear();
  cw.Seal(Str("hello"), wire);
  ASSERT_EQ(wire.size(), 2 + 4 + 5u);
  wire[8] ^= 1;
  cr.Decrypt(wire);
  f = cr.Length(std::span<const uint8_t, 2>(wire.data(), 2));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size, 9u);
  EXPECT_FALSE(cr.Open(std::span(wire).subspan(2), *f));

  BodyCodec plain(Security::kNone, Seq(1), Seq(2), kOptChunkStream);
  uint8_t max_len[2] = {0xff, 0xff};
  auto big = plain.Length(max_len);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size, 65535u);
}

class VMessConn : public ::testing::Test {
 protected:
  // A client whose randomness is all zero: body key and IV 0, V 0.
  std::shared_ptr<Client> NewClient(std::string sec, bool padding = false) {
    auto c = Client::New("de305d54-75b4-431b-adb2-eb6b9e546014", sec, 0,
                         {.GlobalPadding = padding, .AuthenticatedLength = false, .Now = {}});
    EXPECT_TRUE(c);
    (*c)->SetTestHooks({.random = [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 0); }});
    return *c;
  }
  // What the server would send: the response header, then chunks of `sec`.
  Bytes Response(Security sec, uint8_t opt, Bytes header, const std::vector<Bytes>& chunks) {
    Key16 zero{};
    auto out = SealResponseHeader(zero, zero, header);
    BodyCodec w(sec, ResponseKey(zero), ResponseKey(zero), opt);
    for (const auto& c : chunks) w.Seal(c, out);
    return out;
  }
  asio::io_context io_;
};

// An early stream sends header and first chunk in one write; the answer is
// read through its header, and the end of the stream without an end chunk
// ends the direction.
TEST_F(VMessConn, EarlyWriteAndRead) {
  // Chunks already buffered come in one read, cut to the buffer; a chunk
  // still on its way is not waited for.
  struct Case {
    size_t read_limit;
    std::vector<std::string> reads;
  } cases[] = {{SIZE_MAX, {"hixx", "x"}}, {1, {"hi", "xxx"}}};
  for (const auto& c : cases) {
    auto mem = std::make_shared<MemConn>(io_.get_executor());
    mem->input =
        Response(Security::kAES128GCM, 0x05, Hex("00000000"), {Bytes{'h', 'i'}, Bytes(3, 'x')});
    mem->read_limit = c.read_limit;
    auto conn =
        NewClient("aes-128-gcm")->DialEarlyConn(mem, net::Socksaddr::FromFqdn("example.com", 80));
    ASSERT_TRUE(conn);
    RunCo(io_, [&]() -> asio::awaitable<void> {
      auto w = co_await (*conn)->Write(Str("hello"));
      EXPECT_TRUE(w);
      EXPECT_EQ(mem->writes.size(), 1u);
      // AuthID, ELength, nonce, command of 57 bytes sealed, one 5-byte chunk.
      EXPECT_EQ(mem->writes[0].size(), 16 + 18 + 8 + 57 + 16 + 2 + 5 + 16u);
      for (const auto& want : c.reads) {
        Bytes got(4);
        auto n = co_await (*conn)->Read(got);
        EXPECT_EQ(std::string(got.begin(), got.begin() + n.value_or(0)), want) << c.read_limit;
      }
      Bytes rest(4);
      auto n = co_await (*conn)->Read(rest);
      EXPECT_TRUE(!n && n.error().Is(ErrEOF));
    }());
  }
}

// "zero": the request header and the payload go out unframed in one write,
// and what follows the response header is the stream itself.
TEST_F(VMessConn, ZeroIsRaw) {
  auto mem = std::make_shared<MemConn>(io_.get_executor());
  Key16 zero{};
  mem->input = SealResponseHeader(zero, zero, Hex("00000000"));
  mem->input.insert(mem->input.end(), {'r', 'a', 'w'});
  auto conn = NewClient("zero")->DialEarlyConn(mem, *net::Socksaddr::Parse("1.1.1.1:1"));
  ASSERT_TRUE(conn);
  RunCo(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await (*conn)->Write(Str("hello")));
    EXPECT_EQ(mem->writes.size(), 1u);
    if (mem->writes.size() != 1) co_return;
    EXPECT_EQ(std::string(mem->writes[0].end() - 5, mem->writes[0].end()), "hello");
    // Header (a 49-byte command to an IPv4 address), then the bytes as they are.
    EXPECT_EQ(mem->writes[0].size(), 16 + 18 + 8 + 49 + 16 + 5u);
    Bytes got(8);
    auto n = co_await (*conn)->Read(got);
    EXPECT_EQ(std::string(got.begin(), got.begin() + n.value_or(0)), "raw");
  }());
}

// Answers a client must refuse: a V other than the request's, a header
// cut short, a command length past the header, a forged body chunk.
TEST_F(VMessConn, BadResponses) {
  Bytes good_body = Response(Security::kAES128GCM, 0x05, Hex("00000000"), {Bytes{'o', 'k'}});
  Bytes forged = good_body;
  forged.back() ^= 1;
  struct Case {
    const char* what;
    Bytes input;
  } cases[] = {
      {"V mismatch", Response(Security::kAES128GCM, 0x05, Hex("2a000000"), {})},
      {"command length past the header", Response(Security::kAES128GCM, 0x05, Hex("00000005"), {})},
      {"header cut", Bytes(good_body.begin(), good_body.begin() + 20)},
      {"forged chunk", forged},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    auto mem = std::make_shared<MemConn>(io_.get_executor());
    mem->input = c.input;
    auto conn = NewClient("aes-128-gcm")->DialEarlyConn(mem, *net::Socksaddr::Parse("1.1.1.1:1"));
    ASSERT_TRUE(conn);
    auto n = RunCo(io_, [&]() -> asio::awaitable<Result<size_t>> {
      Bytes b(16);
      co_return co_await (*conn)->Read(b);
    }());
    EXPECT_FALSE(n) << c.what;
    if (!n) {
      EXPECT_FALSE(n.error().Is(ErrEOF)) << c.what;
    }
  }
}

// After a legacy header the answer is one CFB stream under the MD5 of the
// request's key and IV: the response header, then an "aes-128-cfb" body;
// a V other than the request's is refused.
TEST_F(VMessConn, LegacyResponse) {
  struct Case {
    uint8_t v;
    bool ok;
  } cases[] = {{0x00, true}, {0x2a, false}};
  for (const auto& c : cases) {
    Key16 zero{};
    auto key = LegacyResponseKey(zero);
    // A 2-byte command, passed over; a chunk of 6 bytes (masked): the
    // FNV-1a of "ok" and "ok".
    uint16_t len = 6 ^ Shake128Stream(key).NextU16();
    Bytes in = {c.v, 0, 0, 2, 9, 9, uint8_t(len >> 8), uint8_t(len)};
    uint32_t f = FNV1a32(Str("ok"));
    in.insert(in.end(), {uint8_t(f >> 24), uint8_t(f >> 16), uint8_t(f >> 8), uint8_t(f), 'o', 'k'});
    CFBStream(key, key, true).Apply(in);
    auto mem = std::make_shared<MemConn>(io_.get_executor());
    mem->input = in;
    mem->read_limit = 3;
    auto client = Client::New("de305d54-75b4-431b-adb2-eb6b9e546014", "aes-128-cfb", 4, {});
    ASSERT_TRUE(client);
    (*client)->SetTestHooks({.random = [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 0); }});
    auto conn = (*client)->DialEarlyConn(mem, *net::Socksaddr::Parse("1.1.1.1:1"));
    ASSERT_TRUE(conn);
    auto n = RunCo(io_, [&]() -> asio::awaitable<Result<std::string>> {
      EXPECT_TRUE(co_await (*conn)->Write(Str("hi")));
      Bytes b(16);
      auto r = co_await (*conn)->Read(b);
      if (!r) co_return Unexpected(r.error());
      co_return std::string(b.begin(), b.begin() + *r);
    }());
    EXPECT_EQ(n.value_or(""), c.ok ? "ok" : "") << int(c.v);
    // The legacy header: 16 bytes of HMAC-MD5, the 49-byte command, and
    // the first chunk (length, checksum, 2 bytes).
    ASSERT_EQ(mem->writes.size(), 1u);
    EXPECT_EQ(mem->writes[0].size(), 16 + 49 + 2 + 4 + 2u);
  }
}

// Datagrams: one chunk each way, a datagram to another address or too
// large for a chunk is refused without writing, the session goes on.
TEST_F(VMessConn, Datagrams) {
  auto mem = std::make_shared<MemConn>(io_.get_executor());
  mem->input = Response(Security::kChaCha20Poly1305, 0x0d, Hex("00000000"),
                        {Bytes(1000, 7), Bytes(3, 9)});
  auto dst = *net::Socksaddr::Parse("10.0.0.1:53");
  auto pc = NewClient("chacha20-poly1305", true)->DialEarlyPacketConn(mem, dst);
  ASSERT_TRUE(pc);
  RunCo(io_, [&]() -> asio::awaitable<void> {
    auto w = co_await (*pc)->WriteTo(Bytes(16305, 1), *net::Socksaddr::Parse("[::ffff:10.0.0.1]:53"));
    EXPECT_EQ(w.value_or(0), 16305u);
    w = co_await (*pc)->WriteTo(Bytes(16306, 1), dst);
    EXPECT_FALSE(w);
    w = co_await (*pc)->WriteTo(Bytes(10, 1), *net::Socksaddr::Parse("10.0.0.2:53"));
    EXPECT_TRUE(!w && w.error().Is(ErrMismatchedAddress));
    EXPECT_EQ(mem->writes.size(), 1u);
    Bytes small(10);
    auto r = co_await (*pc)->ReadFrom(small);
    EXPECT_TRUE(r);
    if (!r) co_return;
    EXPECT_EQ(r->n, 10u);  // cut to the buffer, the rest of the datagram dropped
    EXPECT_EQ(r->from, dst);
    r = co_await (*pc)->ReadFrom(small);
    EXPECT_TRUE(r);
    if (!r) co_return;
    EXPECT_EQ(Bytes(small.begin(), small.begin() + r->n), Bytes(3, 9));
  }());
}

// A bulk download: hundreds of KiB of chunks of mixed sizes, read through
// buffers smaller and larger than a chunk while the carrier hands out
// pieces of any size, come out whole and in order, with and without
// padding; the end of the direction follows the last byte.
TEST_F(VMessConn, BulkRead) {
  for (bool padding : {false, true}) {
    const uint8_t opt = padding ? 0x0d : 0x05;
    const size_t max = BodyCodec(Security::kAES128GCM, {}, {}, opt).MaxPayload();
    std::vector<Bytes> chunks;
    Bytes want;
    for (size_t i = 0; i < 48; ++i) {
      size_t n = i % 5 == 1 ? 1 + i * 97 : max;
      Bytes c(n);
      for (size_t k = 0; k < n; ++k) c[k] = uint8_t(k * 31 + i);
      want.insert(want.end(), c.begin(), c.end());
      chunks.push_back(std::move(c));
    }
    chunks.push_back({});  // the end of the direction
    for (size_t buf_size : {size_t{1000}, max, size_t{300000}}) {
      for (size_t limit : {SIZE_MAX, size_t{70000}, size_t{5000}}) {
        auto mem = std::make_shared<MemConn>(io_.get_executor());
        mem->input = Response(Security::kAES128GCM, opt, Hex("00000000"), chunks);
        mem->read_limit = limit;
        auto conn = NewClient("aes-128-gcm", padding)
                        ->DialEarlyConn(mem, net::Socksaddr::FromFqdn("example.com", 80));
        ASSERT_TRUE(conn);
        RunCo(io_, [&]() -> asio::awaitable<void> {
          Bytes got, buf(buf_size);
          for (;;) {
            auto n = co_await (*conn)->Read(buf);
            if (!n) {
              EXPECT_TRUE(n.error().Is(ErrEOF)) << n.error().Message();
              break;
            }
            got.insert(got.end(), buf.begin(), buf.begin() + *n);
          }
          EXPECT_TRUE(got == want) << padding << " " << buf_size << " " << limit << ": "
                                   << got.size() << " of " << want.size();
        }());
      }
    }
  }
}

// A forged chunk behind authentic ones that arrived with it: the authentic
// bytes are delivered, then every read fails; nothing of the forged chunk
// or after it comes out.
TEST_F(VMessConn, ForgedChunkInBatch) {
  auto mem = std::make_shared<MemConn>(io_.get_executor());
  mem->input = Response(Security::kAES128GCM, 0x05, Hex("00000000"),
                        {Bytes(1000, 1), Bytes(1000, 2), Bytes(1000, 3), Bytes(1000, 4)});
  // The third chunk's last tag byte: header, then three chunks of 2 + 1016.
  mem->input[mem->input.size() - 1018 - 1] ^= 1;
  auto conn =
      NewClient("aes-128-gcm")->DialEarlyConn(mem, net::Socksaddr::FromFqdn("example.com", 80));
  ASSERT_TRUE(conn);
  RunCo(io_, [&]() -> asio::awaitable<void> {
    Bytes buf(65536);
    auto n = co_await (*conn)->Read(buf);
    EXPECT_EQ(n.value_or(0), 2000u);
    Bytes want(1000, 1);
    want.insert(want.end(), 1000, 2);
    EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + n.value_or(0)) == want);
    for (int i = 0; i < 2; ++i) {
      n = co_await (*conn)->Read(buf);
      EXPECT_TRUE(!n && !n.error().Is(ErrEOF));
    }
  }());
}

// A large write leaves in a few carrier writes of whole chunks (the header
// in front of the first), which open back to the bytes written, padding
// drawn up to its largest included.
TEST_F(VMessConn, BulkWrite) {
  for (bool padding : {false, true}) {
    auto mem = std::make_shared<MemConn>(io_.get_executor());
    auto conn = NewClient("aes-128-gcm", padding)
                    ->DialEarlyConn(mem, net::Socksaddr::FromFqdn("example.com", 80));
    ASSERT_TRUE(conn);
    Bytes data(1300000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 251);
    RunCo(io_, [&]() -> asio::awaitable<void> {
      auto w = co_await (*conn)->Write(data);
      EXPECT_EQ(w.value_or(0), data.size());
      w = co_await (*conn)->Write(Str("tail"));
      EXPECT_EQ(w.value_or(0), 4u);
      EXPECT_EQ(co_await (*conn)->Write({}), Result<size_t>(0));
    }());
    // Three of at most 512 KiB each, then the small one; the empty write
    // sends nothing.
    ASSERT_EQ(mem->writes.size(), 4u);
    const size_t header = 16 + 18 + 8 + 57 + 16;
    BodyCodec r(Security::kAES128GCM, Key16{}, Key16{}, padding ? 0x0d : 0x05);
    Bytes got;
    for (size_t wi = 0; wi < mem->writes.size(); ++wi) {
      auto& wire = mem->writes[wi];
      for (size_t at = wi == 0 ? header : 0; at < wire.size();) {
        ASSERT_LE(at + 2, wire.size());
        auto f = r.Length(std::span<const uint8_t, 2>(wire.data() + at, 2));
        ASSERT_TRUE(f);
        ASSERT_LE(at + 2 + f->size, wire.size()) << "a chunk split across writes";
        auto p = r.Open(std::span(wire.data() + at + 2, f->size), *f);
        ASSERT_TRUE(p);
        got.insert(got.end(), p->begin(), p->end());
        at += 2 + f->size;
      }
    }
    data.insert(data.end(), {'t', 'a', 'i', 'l'});
    EXPECT_TRUE(got == data) << padding;
  }
}

TEST(VMessClient, Settings) {
  EXPECT_FALSE(Client::New("", "auto", 0, {}));
  auto bad = Client::New("de305d54-75b4-431b-adb2-eb6b9e546014", "aes-256-gcm", 0, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "vmess: unsupported security type");
  auto a = Client::New("alice", "auto", 64, {});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->security(), Security::kAES128GCM);
}

}  // namespace
}  // namespace quarl::vmess
