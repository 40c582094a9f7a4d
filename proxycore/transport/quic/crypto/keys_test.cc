#include "proxycore/transport/quic/crypto/keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "proxycore/transport/quic/wire/testing.h"

namespace quarl::quic::crypto {
namespace {

using wire::testing::Hex;

const Bytes kDCID = Hex("8394c8f03e515708");

// Protects `header` + `payload` (padded with zeros to `padded` bytes) and
// checks it against `want`; then takes `want` apart again with the keys of
// the receiving side.
void CheckPacket(CipherSuite suite, View secret, const Bytes& header, const Bytes& payload,
                 size_t padded, uint64_t pn, const Bytes& want) {
  const size_t pn_len = (header[0] & 0x03) + 1;
  const size_t pn_offset = header.size() - pn_len;
  Bytes plain = payload;
  plain.resize(padded, 0);
  Bytes packet = header;
  packet.insert(packet.end(), plain.begin(), plain.end());
  packet.resize(packet.size() + kTagLen);

  DirectionKeys tx(suite, secret);
  ASSERT_TRUE(tx.Protect(pn, packet, pn_offset, pn_len));
  EXPECT_EQ(packet, want);

  DirectionKeys rx(suite, secret);
  Bytes in = want;
  ASSERT_EQ(rx.header.Unprotect(in, pn_offset), pn_len);
  EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
  std::span<uint8_t> body(in.data() + header.size(), in.size() - header.size());
  ASSERT_TRUE(rx.packet.Open(pn, View(in).first(header.size()), body));
  EXPECT_EQ(Bytes(body.begin(), body.end() - kTagLen), plain);

  // One flipped ciphertext bit: refused, and no plaintext left behind.
  Bytes bad = want;
  bad[header.size()] ^= 1;
  ASSERT_EQ(rx.header.Unprotect(bad, pn_offset), pn_len);
  std::span<uint8_t> bad_body(bad.data() + header.size(), bad.size() - header.size());
  EXPECT_FALSE(rx.packet.Open(pn, View(bad).first(header.size()), bad_body));
}

TEST(QuicKeys, InitialSecretsOfVersion1) {
  auto s = InitialSecrets::Derive(kDCID);
  EXPECT_EQ(s.client.b, Hex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
  EXPECT_EQ(s.server.b, Hex("3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b"));
}

TEST(QuicKeys, ClientInitialPacket) {
  auto s = InitialSecrets::Derive(kDCID);
  const Bytes header = Hex("c300000001088394c8f03e5157080000449e00000002");
  const Bytes crypto_frame =
      Hex("060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c"
          "00000413011302010000c000000010000e00000b6578616d706c652e636f6dff01000100000a000800"
          "06001d0017001800100007000504616c706e000500050100000000003300260024001d00209370b2c9"
          "caa47fbabaf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b0003020304000d0010000e"
          "0403050306030203080408050806002d00020101001c00024001003900320408ffffffffffffffff05"
          "048000ffff07048000ffff0801100104800075300901100f088394c8f03e51570806048000ffff");
  const Bytes want =
      Hex("c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8bab9"
          "36b47d92ec356c0bab7df5976d27cd449f63300099f3991c260ec4c60d17b31f8429157bb35a1282a6"
          "43a8d2262cad67500cadb8e7378c8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80"
          "fcb7df621230c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5457afd84"
          "d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c2084dce25ff9b06cde535d0f920a2"
          "db1bf362c23e596d11a4f5a6cf3948838a3aec4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3f"
          "af6ad760b7bad1db4ba3485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805"
          "db059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c7b4378e846d29f37"
          "ed7b4ea9ec5d82e7961b7f25a9323851f681d582363aa5f89937f5a67258bf63ad6f1a0b1d96dbd4fa"
          "ddfcefc5266ba6611722395c906556be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7"
          "468d54119c7468449a13d8e3b95811a198f3491de3e7fe942b330407abf82a4ed7c1b311663ac69890"
          "f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00f064c99e3dd97911d39fe9c5"
          "d0b23a229a234cb36186c4819e8b9c5927726632291d6a418211cc2962e20fe47feb3edf330f2c603a"
          "9d48c0fcb5699dbfe5896425c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e"
          "50fd14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ffef132eef2fa093"
          "46aee33c28eb130ff28f5b766953334113211996d20011a198e3fc433f9f2541010ae17c1bf202580f"
          "6047472fb36857fe843b19f5984009ddc324044e847a4f4a0ab34f719595de37252d6235365e9b8439"
          "2b061085349d73203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da510b0ff20dcc0c77fcb2c"
          "0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450efc60ac47683d7b8d0f8113"
          "65565fd98c4c8eb936bcab8d069fc33bd801b03adea2e1fbc5aa463d08ca19896d2bf59a071b851e6c"
          "239052172f296bfb5e72404790a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547"
          "926cd2162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f440591f355e12"
          "d439ff150aab7613499dbd49adabc8676eef023b15b65bfc5ca06948109f23f350db82123535eb8a74"
          "33bdabcb909271a6ecbcb58b936a88cd4e8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f"
          "252e1a8e308f76f0be79e2fb8f5d5fbbe2e30ecadd220723c8c0aea8078cdfcb3868263ff8f0940054"
          "da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab760d58a606654f9f4400"
          "e8b38591356fbf6425aca26dc85244259ff2b19c41b9f96f3ca9ec1dde434da7d2d392b905ddf3d1f9"
          "af93d1af5950bd493f5aa731b4056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cf"
          "d46840647e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241e221af4486"
          "0018ab0856972e194cd934");
  ASSERT_EQ(want.size(), 1200u);
  CheckPacket(kInitialSuite, s.client.b, header, crypto_frame, 1162, 2, want);
}

TEST(QuicKeys, ServerInitialPacket) {
  auto s = InitialSecrets::Derive(kDCID);
  const Bytes header = Hex("c1000000010008f067a5502a4262b50040750001");
  const Bytes payload =
      Hex("02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5"
          "430b9a045a1200130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d108128"
          "7c834d5311bcf32bb9da1a002b00020304");
  const Bytes want =
      Hex("cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c"
          "69797554780bb38cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf"
          "9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c"
          "276456cbc42158407dd074ee");
  CheckPacket(kInitialSuite, s.server.b, header, payload, payload.size(), 1, want);
}

TEST(QuicKeys, ChaCha20ShortHeaderPacketAndKeyUpdate) {
  const Bytes secret = Hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  CheckPacket(CipherSuite::kChaCha20Poly1305Sha256, secret, Hex("4200bff4"), Hex("01"), 1,
              654360564, Hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb"));
  auto ku = NextSecret(CipherSuite::kChaCha20Poly1305Sha256, secret);
  EXPECT_EQ(ku.b, Hex("1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9"));

  // After an update both ends agree on the next phase; the old phase's key
  // no longer opens, and the header key stays.
  DirectionKeys tx(CipherSuite::kChaCha20Poly1305Sha256, secret);
  DirectionKeys rx(CipherSuite::kChaCha20Poly1305Sha256, secret);
  PacketKey next = rx.NextPacketKey();
  tx.Update();
  Bytes packet = Hex("4200bff4");
  packet.resize(4 + 30 + kTagLen, 0x42);
  ASSERT_TRUE(tx.Protect(654360565, packet, 1, 3));
  Bytes copy = packet;
  ASSERT_EQ(rx.header.Unprotect(packet, 1), 3u);
  std::span<uint8_t> body(packet.data() + 4, packet.size() - 4);
  EXPECT_FALSE(rx.packet.Open(654360565, View(packet).first(4), body));
  ASSERT_EQ(rx.header.Unprotect(copy, 1), 3u);
  std::span<uint8_t> body2(copy.data() + 4, copy.size() - 4);
  ASSERT_TRUE(next.Open(654360565, View(copy).first(4), body2));
  rx.Update(std::move(next));
  EXPECT_EQ(body2[0], 0x42);
}

TEST(QuicKeys, EverySuiteRoundTripsAndRefusesShortPackets) {
  for (auto suite : {CipherSuite::kAes128GcmSha256, CipherSuite::kAes256GcmSha384,
                     CipherSuite::kChaCha20Poly1305Sha256}) {
    SCOPED_TRACE(static_cast<int>(suite));
    Bytes secret(static_cast<size_t>(EVP_MD_get_size(SuiteHash(suite))), 7);
    DirectionKeys tx(suite, secret), rx(suite, secret);
    Bytes packet = Hex("41aabbccdd0102");  // short header, 2-byte packet number at 5
    packet.resize(packet.size() + 20 + kTagLen, 9);
    ASSERT_TRUE(tx.Protect(0x0102, packet, 5, 2));
    ASSERT_EQ(rx.header.Unprotect(packet, 5), 2u);
    EXPECT_EQ(packet[0], 0x41);
    EXPECT_EQ(packet[6], 0x02);
    std::span<uint8_t> body(packet.data() + 7, packet.size() - 7);
    ASSERT_TRUE(rx.packet.Open(0x0102, View(packet).first(7), body));
    EXPECT_EQ(body[0], 9);
    // The wrong packet number is the wrong nonce.
    Bytes again = Hex("41aabbccdd0102");
    again.resize(again.size() + 20 + kTagLen, 9);
    ASSERT_TRUE(tx.Protect(0x0102, again, 5, 2));
    ASSERT_EQ(rx.header.Unprotect(again, 5), 2u);
    std::span<uint8_t> b2(again.data() + 7, again.size() - 7);
    EXPECT_FALSE(rx.packet.Open(0x0103, View(again).first(7), b2));
    // Too short for a header-protection sample, or for a tag.
    Bytes tiny = Hex("41aabbccdd01020304");
    EXPECT_EQ(rx.header.Unprotect(tiny, 5), 0u);
    EXPECT_FALSE(tx.Protect(1, tiny, 5, 2));
    uint8_t t[8] = {};
    EXPECT_FALSE(rx.packet.Open(1, {}, t));
  }
}

// A packet sealed with bytes read from elsewhere is the packet sealed with
// them copied in first, for every layout of those stretches (the cipher's
// blocks split anywhere); bad layouts seal nothing.
TEST(QuicKeys, SealingWithOutsideBytesMatchesSealingInPlace) {
  Bytes outside(3000);
  for (size_t i = 0; i < outside.size(); ++i) outside[i] = static_cast<uint8_t>(i * 7 + 1);
  struct Case {
    const char* name;
    size_t payload;                                // plaintext bytes
    std::vector<std::pair<size_t, size_t>> spans;  // (at, len), from outside + at
  };
  const Case cases[] = {
      {"none", 100, {}},
      {"all of it", 1400, {{0, 1400}}},
      {"after frame headers", 1400, {{9, 1391}}},
      {"two stretches side by side", 1400, {{5, 700}, {705, 695}}},
      {"odd splits with own bytes between and after", 1400, {{3, 17}, {21, 1}, {40, 1333}}},
      {"empty stretch", 64, {{10, 0}, {10, 20}}},
  };
  for (auto suite : {CipherSuite::kAes128GcmSha256, CipherSuite::kChaCha20Poly1305Sha256}) {
    Bytes secret(32, 3);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Bytes header = Hex("41aabbccdd0102");
      Bytes want = header, got = header;
      want.resize(header.size() + c.payload + kTagLen, 0x55);
      got.resize(want.size(), 0x55);
      std::vector<SealSource> sources;
      for (auto [at, len] : c.spans) {
        std::memcpy(want.data() + header.size() + at, outside.data() + at, len);
        sources.push_back({at, outside.data() + at, len});
      }
      DirectionKeys a(suite, secret), b(suite, secret);
      ASSERT_TRUE(a.Protect(9, want, 5, 2));
      ASSERT_TRUE(b.Protect(9, got, 5, 2, sources));
      EXPECT_EQ(got, want);
    }
    DirectionKeys k(suite, secret);
    Bytes p = Hex("41aabbccdd0102");
    p.resize(p.size() + 100 + kTagLen);
    const std::vector<SealSource> bad[] = {
        {{90, outside.data(), 11}},                            // past the plaintext
        {{50, outside.data(), 10}, {55, outside.data(), 10}},  // overlapping
        {{10, nullptr, 5}},
    };
    for (const auto& b : bad) EXPECT_FALSE(k.Protect(1, p, 5, 2, b));
  }
}

// Two ends across updates from either side, with packets reordered across
// an update; a packet no key opens counts toward the integrity limit.
TEST(QuicKeys, OneRttKeyUpdatesFromEitherSide) {
  const Bytes c2s(32, 1), s2c(32, 2);
  const auto suite = CipherSuite::kAes128GcmSha256;
  OneRttKeys client(suite, s2c, c2s), server(suite, c2s, s2c);
  auto seal = [](OneRttKeys& k, uint64_t pn) {
    Bytes p = {static_cast<uint8_t>(0x41 | (k.KeyPhase() ? 0x04 : 0)),
               9,
               9,
               9,
               9,
               static_cast<uint8_t>(pn >> 8),
               static_cast<uint8_t>(pn)};
    p.resize(p.size() + 20 + kTagLen, 0x5a);
    EXPECT_TRUE(k.Protect(pn, p, 5, 2));
    return p;
  };
  auto open = [](OneRttKeys& k, Bytes p, uint64_t pn) {
    if (k.ReadHeader().Unprotect(p, 5) != 2) return OneRttKeys::Opened::kFailed;
    std::span<uint8_t> body(p.data() + 7, p.size() - 7);
    return k.Open((p[0] & 0x04) != 0, pn, View(p).first(7), body);
  };
  using O = OneRttKeys::Opened;
  EXPECT_EQ(open(server, seal(client, 1), 1), O::kCurrent);
  Bytes late = seal(client, 2);  // sealed before the update, arrives after
  client.Update();
  EXPECT_TRUE(client.KeyPhase());
  EXPECT_EQ(open(server, seal(client, 3), 3), O::kNext);  // the server follows
  EXPECT_TRUE(server.KeyPhase());
  EXPECT_EQ(open(server, late, 2), O::kPrevious);
  EXPECT_EQ(open(client, seal(server, 1), 1), O::kCurrent);
  // Now the server updates; the client follows.
  server.DropPrevious();
  server.Update();
  EXPECT_EQ(open(client, seal(server, 2), 2), O::kNext);
  EXPECT_FALSE(client.KeyPhase());
  EXPECT_EQ(open(server, seal(client, 4), 4), O::kCurrent);
  // A forged packet: refused and counted; the limits are far away.
  Bytes forged = seal(client, 5);
  forged.back() ^= 1;
  EXPECT_EQ(open(server, forged, 5), O::kFailed);
  EXPECT_FALSE(server.IntegrityLimitReached());
  EXPECT_FALSE(client.UpdateNeeded());
}

TEST(QuicKeys, RetryIntegrityTag) {
  const Bytes retry =
      Hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  auto tag = RetryIntegrityTag(kDCID, View(retry).first(retry.size() - kTagLen));
  EXPECT_EQ(Bytes(tag.begin(), tag.end()), Bytes(retry.end() - kTagLen, retry.end()));
  EXPECT_TRUE(VerifyRetryIntegrity(kDCID, retry));
  Bytes other = kDCID;
  other[0] ^= 1;
  EXPECT_FALSE(VerifyRetryIntegrity(other, retry));
  Bytes bad = retry;
  bad[10] ^= 1;
  EXPECT_FALSE(VerifyRetryIntegrity(kDCID, bad));
  EXPECT_FALSE(VerifyRetryIntegrity(kDCID, View(retry).first(10)));
}

}  // namespace
}  // namespace quarl::quic::crypto
