#include "proxycore/component/tls/hello.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "proxycore/component/tls/wire.h"

namespace quarl::tls {
namespace {

bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// A ClientHello taken apart by a parser that accepts nothing loose: every
// length must match, every list must be whole, nothing may trail.
struct Parsed {
  std::vector<uint16_t> suites, ext_types, groups, sigalgs, versions, share_groups;
  std::map<uint16_t, std::vector<uint8_t>> ext;
  std::vector<std::string> alpn;
  std::string sni;
  size_t length = 0;                     // handshake message length with header
  std::map<uint16_t, size_t> share_len;  // key_exchange length per group
};

std::vector<uint16_t> U16List(wire::Reader r) {
  std::vector<uint16_t> out;
  while (!r.Empty()) {
    uint16_t v;
    if (!r.U16(v)) throw std::runtime_error("odd list");
    out.push_back(v);
  }
  return out;
}

Parsed ParseStrict(const std::vector<uint8_t>& msg) {
  auto fail = [](const char* what) { throw std::runtime_error(what); };
  Parsed p;
  p.length = msg.size();
  wire::Reader r(msg), body;
  uint8_t type;
  if (!r.U8(type) || type != 1 || !r.Sub24(body) || !r.Empty()) fail("header");
  uint16_t ver;
  std::span<const uint8_t> random;
  wire::Reader sid, suites, comp, exts;
  if (!body.U16(ver) || ver != 0x0303 || !body.Bytes(32, random) || !body.Sub8(sid) ||
      sid.Left() != 32 || !body.Sub16(suites) || !body.Sub8(comp) || !body.Sub16(exts) ||
      !body.Empty()) {
    fail("body");
  }
  if (comp.Left() != 1 || comp.Rest()[0] != 0) fail("compression");
  p.suites = U16List(suites);
  while (!exts.Empty()) {
    uint16_t t;
    wire::Reader e;
    if (!exts.U16(t) || !exts.Sub16(e)) fail("extension");
    if (p.ext.count(t)) fail("duplicate extension");
    p.ext_types.push_back(t);
    p.ext[t].assign(e.Rest().begin(), e.Rest().end());
    wire::Reader l, l2;
    switch (t) {
      case 0x0000: {
        uint8_t nt;
        if (!e.Sub16(l) || !e.Empty() || !l.U8(nt) || nt != 0 || !l.Sub16(l2) || !l.Empty()) {
          fail("sni");
        }
        p.sni.assign(l2.Rest().begin(), l2.Rest().end());
        break;
      }
      case 0x000a:
        if (!e.Sub16(l) || !e.Empty()) fail("groups");
        p.groups = U16List(l);
        break;
      case 0x000d:
        if (!e.Sub16(l) || !e.Empty()) fail("sigalgs");
        p.sigalgs = U16List(l);
        break;
      case 0x002b:
        if (!e.Sub8(l) || !e.Empty()) fail("versions");
        p.versions = U16List(l);
        break;
      case 0x0010:
      case 0x4469:
      case 0x44cd:
        if (!e.Sub16(l) || !e.Empty() || l.Empty()) fail("alpn");
        while (!l.Empty()) {
          if (!l.Sub8(l2) || l2.Empty()) fail("alpn name");
          if (t == 0x0010) p.alpn.emplace_back(l2.Rest().begin(), l2.Rest().end());
        }
        break;
      case 0x0033:
        if (!e.Sub16(l) || !e.Empty()) fail("key_share");
        while (!l.Empty()) {
          uint16_t g;
          if (!l.U16(g) || !l.Sub16(l2) || l2.Empty()) fail("share");
          p.share_groups.push_back(g);
          p.share_len[g] = l2.Left();
        }
        break;
      case 0x0015:
        for (uint8_t b : e.Rest()) {
          if (b != 0) fail("padding not zero");
        }
        break;
      case 0xfe0d: {
        uint8_t outer, cid;
        uint16_t kdf, aead;
        if (!e.U8(outer) || outer != 0 || !e.U16(kdf) || !e.U16(aead) || !e.U8(cid) ||
            !e.Sub16(l) || l.Left() != 32 || !e.Sub16(l2) || !e.Empty()) {
          fail("ech");
        }
        if (l2.Left() != 144 && l2.Left() != 176 && l2.Left() != 208 && l2.Left() != 240) {
          fail("ech payload");
        }
        break;
      }
      default:
        break;
    }
  }
  return p;
}

std::string HexDigest(const EVP_MD* md, std::string_view s, size_t chars) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, md, nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex.substr(0, chars);
}

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

std::vector<uint16_t> NoGrease(std::vector<uint16_t> v) {
  std::erase_if(v, IsGrease);
  return v;
}

// JA4 as the fingerprint databases compute it.
std::string JA4(const Parsed& p) {
  auto suites = NoGrease(p.suites), exts = NoGrease(p.ext_types);
  uint16_t top = 0;
  for (auto v : NoGrease(p.versions)) top = std::max(top, v);
  std::string alpn = p.alpn.empty() ? "00" : std::string{p.alpn[0].front(), p.alpn[0].back()};
  std::string a =
      fmt::format("t{}{}{:02d}{:02d}{}", top == 0x0304 ? "13" : "12", p.ext.count(0) ? "d" : "i",
                  std::min<size_t>(suites.size(), 99), std::min<size_t>(exts.size(), 99), alpn);
  std::sort(suites.begin(), suites.end());
  std::vector<std::string> hs;
  for (auto s : suites) hs.push_back(fmt::format("{:04x}", s));
  std::string b = HexDigest(EVP_sha256(), Join(hs, ","), 12);
  std::erase_if(exts, [](uint16_t e) { return e == 0x0000 || e == 0x0010; });
  std::sort(exts.begin(), exts.end());
  std::vector<std::string> he, hsig;
  for (auto e : exts) he.push_back(fmt::format("{:04x}", e));
  for (auto s : p.sigalgs) hsig.push_back(fmt::format("{:04x}", s));
  std::string c = HexDigest(EVP_sha256(), Join(he, ",") + "_" + Join(hsig, ","), 12);
  return a + "_" + b + "_" + c;
}

// JA3 (wire-order extensions) or JA3n (sorted), as the MD5 of the string.
std::string JA3(const Parsed& p, bool sorted) {
  auto dec = [](std::vector<uint16_t> v) {
    std::vector<std::string> s;
    for (auto x : v) s.push_back(std::to_string(x));
    return Join(s, "-");
  };
  auto exts = NoGrease(p.ext_types);
  if (sorted) std::sort(exts.begin(), exts.end());
  std::string s =
      "771," + dec(NoGrease(p.suites)) + "," + dec(exts) + "," + dec(NoGrease(p.groups)) + ",0";
  return HexDigest(EVP_md5(), s, 32);
}

Parsed Build(const char* name, std::string sni = "www.example.com") {
  auto [id, found] = GetFingerprint(name);
  EXPECT_TRUE(found) << name;
  auto h = Hello::New(id, sni);
  EXPECT_TRUE(h.has_value());
  return ParseStrict((*h)->Message());
}

TEST(HelloTest, ChromeRowsMatchPublishedFingerprints) {
  // Chrome 133+: the published fresh JA4 and JA3n, a post-quantum share
  // that rules padding out.
  for (int i = 0; i < 50; ++i) {
    Parsed p = Build("chrome");
    EXPECT_EQ(JA4(p), "t13d1516h2_8daaf6152771_d8a2da3f94cd");
    EXPECT_EQ(JA3(p, true), "8e19337e7524d2573be54efb2b0784c9");
    EXPECT_EQ(p.ext.count(0x0015), 0u);
    EXPECT_GT(p.length, 1700u);
  }
  // Before Chrome 117 there is no ECH, so the hello is always padded.
  for (const char* name : {"chrome_psk", "chrome_padding_psk_shuffle", "edge", "qq"}) {
    Parsed p = Build(name);
    EXPECT_TRUE(p.ext.count(0x0015)) << name;
    EXPECT_EQ(JA4(p).substr(0, 24), "t13d1516h2_8daaf6152771_") << name;
  }
  // Chrome 115 with Kyber: X25519Kyber768Draft00 leads the groups and the
  // shares (X25519 key then Kyber key), old ALPS, no ECH, no padding.
  for (const char* name : {"chrome_pq", "chrome_pq_psk"}) {
    Parsed p = Build(name);
    EXPECT_EQ(p.groups, (std::vector<uint16_t>{p.groups.front(), 0x6399, 0x001d, 0x0017, 0x0018}));
    EXPECT_EQ(p.share_groups, (std::vector<uint16_t>{p.groups.front(), 0x6399, 0x001d}));
    EXPECT_EQ(p.share_len[0x6399], 1216u);
    EXPECT_TRUE(p.ext.count(0x4469) && !p.ext.count(0x44cd) && !p.ext.count(0xfe0d));
    EXPECT_EQ(p.ext.count(0x0015), 0u);
    EXPECT_EQ(JA4(p).substr(0, 24), "t13d1515h2_8daaf6152771_") << name;
  }
  // Chrome 120 is the 117-123 row, whose hello is always padded with a
  // short server name.
  for (int i = 0; i < 50; ++i) {
    auto h = Hello::New(HelloChrome120, "a.io");
    ASSERT_TRUE(h.has_value());
    Parsed p = ParseStrict((*h)->Message());
    if (p.ext.count(0x0015)) {
      EXPECT_EQ(JA4(p), "t13d1517h2_8daaf6152771_b1ff8ab2d16f");
    }
  }
}

TEST(HelloTest, AppleAndFirefoxShapes) {
  Parsed s = Build("safari");
  // iOS 18 / macOS 15 lists: JA3 and the first two JA4 parts; the older
  // stacks add 0203 to the signature list, which only moves the last part.
  EXPECT_EQ(JA3(s, false), "773906b0efdefa24a7f2b8eb6985bf37");
  EXPECT_EQ(JA4(s).substr(0, 24), "t13d2014h2_a09f3c656075_");
  EXPECT_EQ(std::count(s.sigalgs.begin(), s.sigalgs.end(), 0x0805), 2);
  EXPECT_EQ(s.ext_types.back(), 0x0015);
  EXPECT_TRUE(IsGrease(s.ext_types.front()));

  Parsed f = Build("firefox");
  EXPECT_EQ(JA4(f).substr(0, 10), "t13d1716h2");
  EXPECT_EQ(NoGrease(f.ext_types), f.ext_types);
  EXPECT_EQ(f.groups.back(), 0x0101);
  EXPECT_EQ(f.share_groups, (std::vector<uint16_t>{0x001d, 0x0017}));
  // Firefox keeps its order.
  EXPECT_EQ(Build("firefox").ext_types, f.ext_types);
}

TEST(HelloTest, ChromeGreaseAndPaddingStayPutWhileTheMiddleMoves) {
  std::set<std::vector<uint16_t>> orders;
  std::set<uint16_t> first_ext;
  for (int i = 0; i < 300; ++i) {
    Parsed p = Build("chrome");
    auto& t = p.ext_types;
    ASSERT_TRUE(IsGrease(t.front()));
    EXPECT_TRUE(p.ext[t.front()].empty());
    size_t last = t.size() - 1;
    if (t.back() == 0x0015) --last;
    ASSERT_TRUE(IsGrease(t[last]));
    EXPECT_EQ(p.ext[t[last]], std::vector<uint8_t>{0});
    EXPECT_NE(t.front(), t[last]);
    EXPECT_EQ(NoGrease(t).size() + 2, t.size());
    EXPECT_TRUE(IsGrease(p.suites.front()));
    EXPECT_TRUE(IsGrease(p.versions.front()));
    ASSERT_TRUE(IsGrease(p.groups.front()));
    ASSERT_EQ(p.share_groups.size(), 3u);
    EXPECT_EQ(p.share_groups[0], p.groups.front());
    EXPECT_EQ(p.share_groups[1], 0x11ec);
    EXPECT_EQ(p.share_groups[2], 0x001d);
    EXPECT_EQ(p.groups, (std::vector<uint16_t>{p.groups.front(), 0x11ec, 0x001d, 0x0017, 0x0018}));
    EXPECT_EQ(p.share_len[p.groups.front()], 1u);
    EXPECT_EQ(p.share_len[0x11ec], 1216u);
    EXPECT_EQ(p.share_len[0x001d], 32u);
    EXPECT_TRUE(p.ext.count(0x44cd) && !p.ext.count(0x4469));
    EXPECT_TRUE(p.ext.count(0xfe0d));
    EXPECT_EQ(p.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(p.sni, "www.example.com");
    orders.insert(std::vector<uint16_t>(t.begin() + 1, t.begin() + static_cast<long>(last)));
    first_ext.insert(t[1]);
  }
  EXPECT_GT(orders.size(), 250u);
  EXPECT_GE(first_ext.size(), 10u);
  // Before Chrome 110 the order is fixed.
  auto fixed = NoGrease(Build("chrome_psk").ext_types);
  std::erase(fixed, 0x0015);
  EXPECT_EQ(fixed,
            (std::vector<uint16_t>{0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005,
                                   0x000d, 0x0012, 0x0033, 0x002d, 0x002b, 0x001b, 0x4469}));
}

TEST(HelloTest, PaddingRule) {
  struct Case {
    size_t len;
    std::optional<size_t> pad;
  };
  const Case cases[] = {{255, std::nullopt}, {256, 252}, {507, 1}, {508, 1}, {511, 1},
                        {512, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(internal::PaddingLength(c.len), c.pad) << c.len;
}

TEST(HelloTest, RetryKeepsOrderAndGrease) {
  auto h = Hello::New(HelloChromeDefault, "www.example.com");
  ASSERT_TRUE(h.has_value());
  Parsed first = ParseStrict((*h)->Message());
  std::vector<uint8_t> cookie = {1, 2, 3};
  ASSERT_TRUE((*h)->Retry(0x0017, cookie).has_value());
  Parsed second = ParseStrict((*h)->Message());
  auto without = [](std::vector<uint16_t> v) {
    std::erase(v, 0x002c);
    std::erase(v, 0x0015);
    return v;
  };
  EXPECT_EQ(without(second.ext_types), without(first.ext_types));
  EXPECT_EQ(second.suites, first.suites);
  EXPECT_EQ(second.groups, first.groups);
  EXPECT_EQ(second.ext[0xfe0d], first.ext[0xfe0d]);
  EXPECT_EQ(second.share_groups, std::vector<uint16_t>{0x0017});
  EXPECT_EQ(second.ext[0x002c], (std::vector<uint8_t>{0, 3, 1, 2, 3}));
  EXPECT_EQ((*h)->Retry(0x0100, {}).error().Message(),
            "tls: server selected unsupported group 0x0100");
}

TEST(HelloTest, ServerNameOnlyForNames) {
  EXPECT_EQ(Build("chrome", "127.0.0.1").ext.count(0), 0u);
  EXPECT_EQ(Build("chrome", "::1").ext.count(0), 0u);
  EXPECT_EQ(Build("chrome", "").ext.count(0), 0u);
  EXPECT_EQ(Build("chrome", "example.org").sni, "example.org");
}

TEST(HelloTest, WebsocketOffersOnlyHTTP11) {
  auto h = Hello::New(HelloChromeDefault, "example.org");
  ASSERT_TRUE(h.has_value());
  auto before = ParseStrict((*h)->Message()).ext_types;
  (*h)->ForceHTTP11();
  Parsed p = ParseStrict((*h)->Message());
  EXPECT_EQ(p.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(std::count(p.ext_types.begin(), p.ext_types.end(), 0x0010), 1);

  // A randomised shape without ALPN gets one at the end.
  bool tried = false;
  for (uint8_t s = 0; s < 64 && !tried; ++s) {
    auto seed = std::make_shared<std::array<uint8_t, 32>>();
    (*seed)[0] = s;
    ClientHelloID id{"Randomized", "0", seed, nullptr};
    auto r = Hello::New(id, "example.org");
    ASSERT_TRUE(r.has_value());
    if (!ParseStrict((*r)->Message()).alpn.empty()) continue;
    tried = true;
    (*r)->ForceHTTP11();
    Parsed q = ParseStrict((*r)->Message());
    EXPECT_EQ(q.alpn, std::vector<std::string>{"http/1.1"});
    auto t = q.ext_types;
    if (t.back() == 0x0015) t.pop_back();
    EXPECT_EQ(t.back(), 0x0010);
  }
  EXPECT_TRUE(tried);
}

// A configured ALPN list takes the profile's ALPN slot; an empty one drops
// the extension.
TEST(HelloTest, ConfiguredALPN) {
  auto h = Hello::New(GetFingerprint("firefox").first, "example.org");
  ASSERT_TRUE(h.has_value());
  auto before = ParseStrict((*h)->Message()).ext_types;
  (*h)->SetALPN({"h2"});
  Parsed p = ParseStrict((*h)->Message());
  EXPECT_EQ(p.alpn, std::vector<std::string>{"h2"});
  EXPECT_EQ(p.ext_types, before);
  (*h)->SetALPN({});
  Parsed q = ParseStrict((*h)->Message());
  EXPECT_TRUE(q.alpn.empty());
  auto without = before;
  std::erase(without, 0x0010);
  EXPECT_EQ(q.ext_types, without);
}

TEST(FingerprintTest, Names) {
  SetGlobalFingerprint("");
  EXPECT_FALSE(GetFingerprint("Chrome").second);
  EXPECT_FALSE(GetFingerprint("none").second);
  EXPECT_FALSE(GetFingerprint("").second);
  EXPECT_EQ(GetFingerprint("chrome").first, HelloChromeDefault);
  EXPECT_EQ(GetFingerprint("chrome_pq_psk").first.Version, "115_PQ_PSK");

  SetGlobalFingerprint("safari");
  auto [s, found] = GetFingerprint("");
  EXPECT_TRUE(found);
  EXPECT_EQ(s.Client, "Safari");
  SetGlobalFingerprint("none");
  EXPECT_FALSE(GetFingerprint("").second);
  SetGlobalFingerprint("");

  auto r1 = GetFingerprint("random"), r2 = GetFingerprint("random");
  EXPECT_TRUE(r1.second);
  EXPECT_EQ(r1.first, r2.first);
  std::set<std::string> allowed = {"Chrome", "Safari", "iOS", "Firefox"};
  EXPECT_TRUE(allowed.count(r1.first.Client)) << r1.first.Client;

  auto z1 = GetFingerprint("randomized").first, z2 = GetFingerprint("randomized").first;
  ASSERT_TRUE(z1.Seed && z1.Weights);
  EXPECT_EQ(z1, z2);
  EXPECT_EQ(z1.Weights->TLSVersMax_Set_VersionTLS13, 1.0);
  EXPECT_EQ(z1.Weights->FirstKeyShare_Set_CurveP256, 0.0);
  // Every connection with that seed gets the same shape.
  auto a = Hello::New(z1, "x.org"), b = Hello::New(z1, "x.org");
  ASSERT_TRUE(a && b);
  Parsed pa = ParseStrict((*a)->Message()), pb = ParseStrict((*b)->Message());
  EXPECT_EQ(NoGrease(pa.suites), NoGrease(pb.suites));
  EXPECT_EQ(NoGrease(pa.ext_types), NoGrease(pb.ext_types));
  EXPECT_EQ(NoGrease(pa.share_groups), std::vector<uint16_t>{0x001d});

  // Every row builds a hello the strict parser takes.
  for (const auto& [name, id] : internal::FingerprintTable()) {
    SCOPED_TRACE(name);
    auto h = Hello::New(id, "example.org");
    ASSERT_TRUE(h.has_value());
    EXPECT_NO_THROW(ParseStrict((*h)->Message()));
  }
}

}  // namespace
}  // namespace quarl::tls
