#include "proxycore/component/tls/hpke.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quarl::tls::hpke {
namespace {

using crypto::Bytes;

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Vector {
  uint16_t aead;
  const char *ikmE, *skEm, *pkEm, *ikmR, *skRm, *pkRm;
  std::vector<std::pair<uint64_t, const char*>> cts;
  const char* export_empty;
  const char* export_00;
  const char* export_ctx;
};

const char* kInfo = "4f6465206f6e2061204772656369616e2055726e";
const char* kPt = "4265617574792069732074727574682c20747275746820626561757479";

const Vector kVectors[] = {
    {kAeadAES128GCM,
     "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234",
     "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736",
     "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431",
     "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037",
     "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8",
     "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d",
     {{0, "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
      {1, "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84"},
      {2, "498dfcabd92e8acedc281e85af1cb4e3e31c7dc394a1ca20e173cb72516491588d96a19ad4a683518973dcc180"},
      {4, "583bd32bc67a5994bb8ceaca813d369bca7b2a42408cddef5e22f880b631215a09fc0012bc69fccaa251c0246d"},
      {255, "7175db9717964058640a3a11fb9007941a5d1757fda1a6935c805c21af32505bf106deefec4a49ac38d71c9e0a"},
      {256, "957f9800542b0b8891badb026d79cc54597cb2d225b54c00c5238c25d05c30e3fbeda97d2e0e1aba483a2df9f2"}},
     "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee",
     "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5",
     "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"},
    {kAeadChaCha20Poly1305,
     "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b",
     "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600",
     "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a",
     "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df",
     "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb",
     "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a",
     {{0, "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28"},
      {1, "6b53c051e4199c518de79594e1c4ab18b96f081549d45ce015be002090bb119e85285337cc95ba5f59992dc98c"},
      {2, "71146bd6795ccc9c49ce25dda112a48f202ad220559502cef1f34271e0cb4b02b4f10ecac6f48c32f878fae86b"},
      {4, "63357a2aa291f5a4e5f27db6baa2af8cf77427c7c1a909e0b37214dd47db122bb153495ff0b02e9e54a50dbe16"},
      {255, "18ab939d63ddec9f6ac2b60d61d36a7375d2070c9b683861110757062c52b8880a5f6b3936da9cd6c23ef2a95c"},
      {256, "7a4a13e9ef23978e2c520fd4d2e757514ae160cd0cd05e556ef692370ca53076214c0c40d4c728d6ed9e727a5b"}},
     "4bbd6243b8bb54cec311fac9df81841b6fd61f56538a775e7c80a9f40160606e",
     "8c1df14732580e5501b00f82b10a1647b40713191b7c1240ac80e2b68808ba69",
     "5acb09211139c43b3090489a9da433e8a30ee7188ba8b0a9a1ccf0c229283e53"},
};

TEST(HpkeTest, PublishedBaseModeVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.aead);
    Suite s{kKemX25519SHA256, kKdfSHA256, v.aead};
    auto e = DeriveKeyPair(s.kem, Hex(v.ikmE));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->first, Hex(v.skEm));
    EXPECT_EQ(e->second, Hex(v.pkEm));
    auto r = DeriveKeyPair(s.kem, Hex(v.ikmR));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, Hex(v.skRm));
    EXPECT_EQ(r->second, Hex(v.pkRm));

    auto snd = SetupBaseSWithKey(s, Hex(v.pkRm), Hex(kInfo), Hex(v.skEm));
    ASSERT_TRUE(snd);
    EXPECT_EQ(snd->enc, Hex(v.pkEm));
    auto rcv = SetupBaseR(s, snd->enc, Hex(v.skRm), Hex(kInfo));
    ASSERT_TRUE(rcv);
    for (const auto& [seq, ct] : v.cts) {
      SCOPED_TRACE(seq);
      auto aad = Str("Count-" + std::to_string(seq));
      snd->ctx.SetSeq(seq);
      auto sealed = snd->ctx.Seal(aad, Hex(kPt));
      ASSERT_TRUE(sealed);
      EXPECT_EQ(*sealed, Hex(ct));
      rcv->SetSeq(seq);
      auto opened = rcv->Open(aad, *sealed);
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, Hex(kPt));
      EXPECT_EQ(rcv->Seq(), seq + 1);
    }
    EXPECT_EQ(*snd->ctx.Export({}, 32), Hex(v.export_empty));
    EXPECT_EQ(*rcv->Export(Hex("00"), 32), Hex(v.export_00));
    EXPECT_EQ(*rcv->Export(Hex("54657374436f6e74657874"), 32), Hex(v.export_ctx));
  }
}

TEST(HpkeTest, FailedOpenKeepsTheSequenceAndBadInputsAreRefused) {
  Suite s;
  auto r = DeriveKeyPair(s.kem, Str("receiver"));
  ASSERT_TRUE(r);
  auto snd = SetupBaseS(s, r->second, Str("info"));
  ASSERT_TRUE(snd);
  auto ct = snd->ctx.Seal(Str("aad"), Str("hello"));
  ASSERT_TRUE(ct);

  auto rcv = SetupBaseR(s, snd->enc, r->first, Str("info"));
  ASSERT_TRUE(rcv);
  auto bad = *ct;
  bad[0] ^= 1;
  EXPECT_FALSE(rcv->Open(Str("aad"), bad));
  EXPECT_FALSE(rcv->Open(Str("other aad"), *ct));
  EXPECT_FALSE(rcv->Open(Str("aad"), Bytes(5)));
  EXPECT_EQ(rcv->Seq(), 0u);
  EXPECT_EQ(*rcv->Open(Str("aad"), *ct), Str("hello"));

  // A different info gives a different key.
  auto other = SetupBaseR(s, snd->enc, r->first, Str("other"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Open(Str("aad"), *ct));

  // A low-order public key (all-zero shared secret) is refused on both sides.
  Bytes zero(32, 0);
  EXPECT_FALSE(SetupBaseS(s, zero, {}));
  EXPECT_FALSE(SetupBaseR(s, zero, r->first, {}));
  EXPECT_FALSE(SetupBaseS(s, Bytes(31, 9), {}));
  EXPECT_FALSE(SetupBaseS({0x0010, kKdfSHA256, kAeadAES128GCM}, r->second, {}));
  EXPECT_FALSE(SetupBaseS({kKemX25519SHA256, 0x0002, kAeadAES128GCM}, r->second, {}));
  EXPECT_FALSE(SetupBaseS({kKemX25519SHA256, kKdfSHA256, 0xffff}, r->second, {}));
}

}  // namespace
}  // namespace quarl::tls::hpke
