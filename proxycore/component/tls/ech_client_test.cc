#include "proxycore/component/tls/ech_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proxycore/component/tls/wire.h"

namespace quarl::tls {
namespace {

using crypto::Bytes;

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(ECHClientTest, AcceptanceConfirmation) {
  Bytes random(32, 0x22), hash(32, 0x11);
  EXPECT_EQ(ECHConfirmation(EVP_sha256(), random, hash, "ech accept confirmation"),
            Hex("97902396f434246b"));
  EXPECT_EQ(ECHConfirmation(EVP_sha256(), random, hash, "hrr ech accept confirmation"),
            Hex("1de7a709ef0bb6b0"));
}

TEST(ECHClientTest, PublicNames) {
  const std::pair<const char*, bool> cases[] = {
      {"public.example", true}, {"a", true},           {"a-b.c1", true},
      {"x.123a", true},         {"0x", false},         {"1.2.3.4", false},
      {"example.0x1f", false},  {"example.0xg", true}, {".example", false},
      {"example.", false},      {"a..b", false},       {"-a.b", false},
      {"a_b.c", false},         {"", false},           {"x.123", false},
  };
  for (auto [name, ok] : cases) EXPECT_EQ(internal::ValidPublicName(name), ok) << name;
  EXPECT_FALSE(internal::ValidPublicName(std::string(64, 'a') + ".b"));
  EXPECT_TRUE(internal::ValidPublicName(std::string(63, 'a') + ".b"));
}

TEST(ECHClientTest, ConfigurationChoiceAndSealing) {
  // The first record uses an unknown KEM, the second a mandatory unknown
  // extension, the third an IPv4-like public name; the fourth is usable.
  auto record = [](uint8_t id, uint16_t kem, Bytes exts, std::string name) {
    Bytes c = {id, static_cast<uint8_t>(kem >> 8), static_cast<uint8_t>(kem), 0, 32};
    Bytes pk = Hex("3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");
    c.insert(c.end(), pk.begin(), pk.end());
    c.insert(c.end(), {0, 8, 0, 1, 0, 0x7f, 0, 1, 0, 3, 40, static_cast<uint8_t>(name.size())});
    c.insert(c.end(), name.begin(), name.end());
    c.push_back(static_cast<uint8_t>(exts.size() >> 8));
    c.push_back(static_cast<uint8_t>(exts.size()));
    c.insert(c.end(), exts.begin(), exts.end());
    Bytes r = {0xfe, 0x0d, static_cast<uint8_t>(c.size() >> 8), static_cast<uint8_t>(c.size())};
    r.insert(r.end(), c.begin(), c.end());
    return r;
  };
  Bytes body;
  for (const auto& r : {record(1, 0x0010, {}, "a.example"),
                        record(2, 0x0020, {0x80, 0x01, 0, 0}, "b.example"),
                        record(3, 0x0020, {}, "10.0.0.1"),
                        record(4, 0x0020, {0x0a, 0x0a, 0, 0}, "public.example")}) {
    body.insert(body.end(), r.begin(), r.end());
  }
  Bytes list = {static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  list.insert(list.end(), body.begin(), body.end());
  auto offer = NewECHOffer(list);
  ASSERT_TRUE(offer) << offer.error().Message();
  EXPECT_EQ(offer->config.ConfigID, 4);
  EXPECT_EQ(offer->public_name, "public.example");
  EXPECT_EQ(offer->suite.aead, hpke::kAeadChaCha20Poly1305);  // the unknown AEAD is passed over

  auto id = GetFingerprint("chrome").first;
  auto inner = Hello::New(id, "inner.example");
  ASSERT_TRUE(inner);
  auto outer = SealECH(*offer, **inner, id);
  ASSERT_TRUE(outer) << outer.error().Message();
  EXPECT_EQ((*outer)->ServerName(), "public.example");
  EXPECT_EQ((*outer)->SessionID(), (*inner)->SessionID());
  EXPECT_NE((*outer)->Random(), (*inner)->Random());
  const Bytes& m = (*outer)->Message();
  std::string_view text(reinterpret_cast<const char*>(m.data()), m.size());
  EXPECT_EQ(text.find("inner.example"), std::string_view::npos);
  EXPECT_EQ((*outer)->ALPN(), (std::vector<std::string>{"h2", "http/1.1"}));

  // The outer hello offers the inner one's configured ALPN list.
  for (const std::vector<std::string>& alpn :
       {std::vector<std::string>{"h2"}, std::vector<std::string>{"http/1.1"}}) {
    auto in = Hello::New(id, "inner.example");
    ASSERT_TRUE(in);
    (*in)->SetALPN(alpn);
    auto out = SealECH(*offer, **in, id);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ((*out)->ALPN(), alpn);
  }

  EXPECT_EQ(NewECHOffer(Bytes{0, 0}).error().Message(), "tls: no usable ECH configuration");
  EXPECT_EQ(NewECHOffer(Bytes{0, 2, 0}).error().Message(), "tls: malformed ECHConfigList");
}

TEST(ECHClientTest, EncodedInnerDropsTheSessionIdAndPads) {
  auto inner = Hello::New(GetFingerprint("firefox").first, "abc.example");
  ASSERT_TRUE(inner);
  const Bytes& m = (*inner)->Message();
  for (uint8_t max_len : {0, 11, 40, 255}) {
    Bytes e = internal::EncodeInner(m, 11, max_len);
    EXPECT_EQ(e.size() % 32, 0u);
    EXPECT_EQ(e[34], 0);  // empty session id
    size_t plain = m.size() - 4 - 32;
    EXPECT_GE(e.size(), plain + (max_len > 11 ? max_len - 11 : 0));
    EXPECT_LT(e.size(), plain + (max_len > 11 ? max_len - 11 : 0) + 32);
    EXPECT_TRUE(std::equal(e.begin() + 35, e.begin() + static_cast<long>(plain), m.begin() + 4 + 35 + 32));
  }
  // Without a server name the name length is padded for in full.
  EXPECT_GE(internal::EncodeInner(m, 0, 40).size(), m.size() - 36 + 49);
}

// The client-facing server's side, as a server does it: open the payload
// under the AAD of the outer hello with the payload zeroed, then rebuild the
// inner hello in one pass over the outer extensions, refusing references
// that are missing, repeated, out of order or to ECH itself.
struct Opened {
  Bytes encoded;
  std::optional<Bytes> inner;  // the rebuilt message, header included
  std::vector<uint16_t> referenced;
};
Opened OpenOuter(hpke::Context& ctx, const Bytes& outer) {
  Opened o;
  auto exts = internal::Extensions(outer);
  auto ech = std::find_if(exts.begin(), exts.end(), [](auto& e) { return e.first == 0xfe0d; });
  if (ech == exts.end()) return o;
  wire::Reader r(ech->second), enc, payload;
  uint8_t type, config_id;
  uint16_t kdf, aead;
  if (!r.U8(type) || !r.U16(kdf) || !r.U16(aead) || !r.U8(config_id) || !r.Sub16(enc) ||
      !r.Sub16(payload)) {
    return o;
  }
  Bytes aad(outer.begin() + 4, outer.end());
  size_t at = static_cast<size_t>(payload.Rest().data() - outer.data()) - 4;
  std::fill_n(aad.begin() + static_cast<long>(at), payload.Rest().size(), 0);
  auto plain = ctx.Open(aad, payload.Rest());
  if (!plain) return o;
  o.encoded = *plain;
  // Body: version, random, (empty) session id, suites, compression, extensions.
  const Bytes& e = o.encoded;
  wire::Reader b(e), sid, suites, comp, inner_exts;
  uint16_t ver;
  std::span<const uint8_t> random;
  if (!b.U16(ver) || !b.Bytes(32, random) || !b.Sub8(sid) || !sid.Empty() || !b.Sub16(suites) ||
      !b.Sub8(comp) || !b.Sub16(inner_exts)) {
    return o;
  }
  for (uint8_t pad : b.Rest()) {
    if (pad != 0) return o;
  }
  wire::Builder x;
  x.U8(1);
  {
    auto l = x.Len24();
    x.U16(ver);
    x.Bytes(random);
    const Bytes& osid = Bytes(outer.begin() + 39, outer.begin() + 71);
    {
      auto l2 = x.Len8();
      x.Bytes(osid);
    }
    {
      auto l2 = x.Len16();
      x.Bytes(suites.Rest());
    }
    {
      auto l2 = x.Len8();
      x.Bytes(comp.Rest());
    }
    auto l2 = x.Len16();
    size_t next = 0;  // index into the outer extensions
    while (!inner_exts.Empty()) {
      uint16_t t;
      wire::Reader data;
      if (!inner_exts.U16(t) || !inner_exts.Sub16(data)) return o;
      if (t != 0xfd00) {
        x.U16(t);
        auto l3 = x.Len16();
        x.Bytes(data.Rest());
        continue;
      }
      wire::Reader list;
      if (!data.Sub8(list) || !data.Empty() || list.Rest().size() < 2 ||
          list.Rest().size() % 2 != 0) {
        return o;
      }
      while (!list.Empty()) {
        uint16_t want;
        list.U16(want);
        if (want == 0xfe0d) return o;
        while (next < exts.size() && exts[next].first != want) ++next;
        if (next == exts.size()) return o;
        o.referenced.push_back(want);
        x.U16(want);
        auto l3 = x.Len16();
        x.Bytes(exts[next].second);
        ++next;
      }
    }
  }
  o.inner = x.out();
  return o;
}

TEST(ECHClientTest, InnerHelloTakesRepeatedExtensionsFromTheOuterOne) {
  Bytes config = Hex(
      "0045fe0d00412a002000203948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d"
      "00080001000100010003000e7075626c69632e6578616d706c650000");
  Bytes skR = Hex("4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8");
  for (const char* name : {"chrome", "chrome_pq", "firefox", "safari"}) {
    SCOPED_TRACE(name);
    auto offer = NewECHOffer(config);
    ASSERT_TRUE(offer) << offer.error().Message();
    auto id = GetFingerprint(name).first;
    auto inner = Hello::New(id, "inner.example");
    ASSERT_TRUE(inner);
    auto outer = SealECH(*offer, **inner, id);
    ASSERT_TRUE(outer) << outer.error().Message();
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), config.begin() + 2, config.end());
    auto ctx = hpke::SetupBaseR(offer->suite, offer->enc, skR, info);
    ASSERT_TRUE(ctx) << ctx.error().Message();

    Bytes wire1 = (*outer)->Message();
    Opened o = OpenOuter(*ctx, wire1);
    ASSERT_TRUE(o.inner.has_value());
    // The rebuilt hello is the one whose transcript the client keeps.
    EXPECT_EQ(*o.inner, (*inner)->Message());
    // The key shares (the largest part) and the groups travel once.
    EXPECT_NE(std::find(o.referenced.begin(), o.referenced.end(), 0x0033), o.referenced.end());
    EXPECT_NE(std::find(o.referenced.begin(), o.referenced.end(), 0x000a), o.referenced.end());
    EXPECT_EQ(o.referenced, offer->compressed);
    EXPECT_LE(o.encoded.size(), internal::EncodeInner((*inner)->Message(), 13, 0).size());
    if (std::string_view(name) != "firefox" && std::string_view(name) != "safari") {
      // The 1216-byte post-quantum share is not sent twice.
      EXPECT_LT(o.encoded.size() + 1000, (*inner)->Message().size());
    }
    // The outer hello still shows only the public name.
    std::string_view text(reinterpret_cast<const char*>(wire1.data()), wire1.size());
    EXPECT_EQ(text.find("inner.example"), std::string_view::npos);

    // A retry request for P-256 with a cookie: both hellos get the same new
    // share, and the second inner hello is sealed under the same context.
    uint8_t cookie[] = {1, 2, 3};
    ASSERT_TRUE((*inner)->Retry(crypto::kSecp256r1, cookie));
    ASSERT_TRUE((*outer)->Retry(crypto::kSecp256r1, cookie));
    ASSERT_TRUE(ResealECH(*offer, **inner, **outer));
    Opened o2 = OpenOuter(*ctx, (*outer)->Message());
    ASSERT_TRUE(o2.inner.has_value());
    EXPECT_EQ(*o2.inner, (*inner)->Message());
    EXPECT_EQ(o2.referenced, offer->compressed);
  }
}

TEST(ECHClientTest, CompressedRunLeavesTheRestOfTheEncodingAlone) {
  auto inner = Hello::New(GetFingerprint("chrome").first, "abc.example");
  ASSERT_TRUE(inner);
  const uint16_t run[] = {0x000d, 0x0033, 0x000a};
  (*inner)->GroupExtensions(run);
  auto types = (*inner)->ExtensionTypes();
  auto at = std::find(types.begin(), types.end(), 0x000d);
  ASSERT_LE(at + 3, types.end());
  EXPECT_EQ(std::vector<uint16_t>(at, at + 3), (std::vector<uint16_t>{0x000d, 0x0033, 0x000a}));
  const Bytes& m = (*inner)->Message();
  Bytes plain = internal::EncodeInner(m, 11, 0);
  Bytes packed = internal::EncodeInner(m, 11, 0, run);
  EXPECT_EQ(packed.size() % 32, 0u);
  // Everything before the extensions is the same; the run is one fd00
  // extension of 1 + 6 bytes in its place.
  auto ext_at = [](const Bytes& e) {
    size_t p = 35;
    p += 2 + static_cast<size_t>(e[p] << 8 | e[p + 1]);
    return p + 1 + e[p];
  };
  size_t p = ext_at(plain);
  ASSERT_EQ(p, ext_at(packed));
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + static_cast<long>(p), packed.begin()));
  auto exts = internal::Extensions(m);
  size_t before = 0;
  for (const auto& [t, d] : exts) {
    if (t == 0x000d) break;
    before += 4 + d.size();
  }
  Bytes want = {0xfd, 0x00, 0x00, 0x07, 0x06, 0x00, 0x0d, 0x00, 0x33, 0x00, 0x0a};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), packed.begin() + static_cast<long>(p + 2 + before)));
}

}  // namespace
}  // namespace quarl::tls
