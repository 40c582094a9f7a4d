#include "proxycore/component/ca/ca.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "proxycore/common/path/path.h"
#include "proxycore/component/ca/testing.h"

namespace quarl::ca {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::MakeChain;

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Colons(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) out += (i ? ":" : "") + s.substr(i, 2);
  return out;
}

TEST(Fingerprint, PinTexts) {
  auto c = MakeChain();
  std::string fp = c.leaf.Fingerprint();
  ASSERT_EQ(fp.size(), 64u);
  std::vector<std::vector<uint8_t>> raw = {c.leaf.Der()};
  for (std::string ok : {fp, Upper(Colons(fp)), "  " + Colons(fp) + "\n"}) {
    auto v = NewFingerprintVerifier(ok, nullptr);
    ASSERT_TRUE(v) << ok;
    EXPECT_TRUE((*v)(raw)) << ok;
  }
  struct Bad {
    std::string pin;
    std::string want;
  } bad[] = {
      {"chrome", "`fingerprint` is used for TLS certificate pinning. If you need to specify the "
                 "browser fingerprint, use `client-fingerprint`"},
      {"randomized", "`fingerprint` is used for TLS certificate pinning"},
      {fp.substr(0, 40), "fingerprint string length error,need sha256 fingerprint"},
      {fp.substr(0, 10) + " " + fp.substr(10), "fingerprint string decode error: "},
      {fp.substr(0, 63) + "g", "fingerprint string decode error: "},
  };
  for (const auto& b : bad) {
    auto v = NewFingerprintVerifier(b.pin, nullptr);
    ASSERT_FALSE(v) << b.pin;
    EXPECT_EQ(v.error().Message().rfind(b.want, 0), 0u) << v.error().Message();
  }
}

TEST(Fingerprint, LeafPinSkipsChecksIssuerPinVerifiesAtClock) {
  // A leaf that expired an hour ago.
  auto c = MakeChain(-7200, -3600);
  std::vector<std::vector<uint8_t>> raw = {c.leaf.Der(), c.inter.Der()};

  auto leaf = NewFingerprintVerifier(c.leaf.Fingerprint(), nullptr);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE((*leaf)(raw));

  auto inter_now = NewFingerprintVerifier(c.inter.Fingerprint(), nullptr);
  ASSERT_TRUE(inter_now);
  auto r = (*inter_now)(raw);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("expired"), std::string::npos) << r.error().Message();

  // The same chain judged by a clock 90 minutes back is valid.
  auto inter_past = NewFingerprintVerifier(
      c.inter.Fingerprint(), [] { return std::chrono::system_clock::now() - 90min; });
  EXPECT_TRUE((*inter_past)(raw));

  // A pinned certificate that did not sign the leaf, and no match at all.
  auto other = MakeChain();
  std::vector<std::vector<uint8_t>> mixed = {other.leaf.Der(), c.inter.Der()};
  auto mixed_r = (*inter_past)(mixed);
  EXPECT_FALSE(mixed_r);
  auto none = NewFingerprintVerifier(other.root.Fingerprint(), nullptr);
  auto none_r = (*none)(raw);
  ASSERT_FALSE(none_r);
  EXPECT_EQ(none_r.error().Message(), "certificate fingerprints do not match");
}

TEST(CertPool, AddAndReset) {
  internal::SetEnvironment(true, true);
  ResetCertificate();
  EXPECT_EQ(GetCertPool()->Size(), 0u);

  auto empty = AddCertificate("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "certificate is empty");
  auto junk = AddCertificate("not a certificate");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), "add certificate failed");

  auto a = MakeChain(), b = MakeChain();
  auto pool = GetCertPool();
  ASSERT_TRUE(AddCertificate(a.root.CertPEM() + b.root.CertPEM()));
  auto der = b.inter.Der();
  ASSERT_TRUE(AddCertificate(std::string_view(reinterpret_cast<const char*>(der.data()), der.size())));
  EXPECT_TRUE(pool->Contains(a.root.cert.get()));
  EXPECT_TRUE(pool->Contains(b.root.cert.get()));
  EXPECT_TRUE(pool->Contains(b.inter.cert.get()));

  // A configuration made before a reset trusts the core's pool as it is at
  // the check: a profile's custom certificates reach entries built before
  // it applied. The old pool itself is left as it was.
  auto before = GetTLSConfig(Option{});
  ASSERT_TRUE(before);
  (*before)->ServerName = "localhost";
  std::vector<std::vector<uint8_t>> chain = {a.leaf.Der(), a.inter.Der()};
  ResetCertificate();
  EXPECT_NE(GetCertPool(), pool);
  EXPECT_EQ(GetCertPool()->Size(), 0u);
  EXPECT_TRUE(pool->Contains(a.root.cert.get()));  // holders keep the old pool
  EXPECT_FALSE(VerifyServerCertificates(**before, chain));
  ASSERT_TRUE(AddCertificate(a.root.CertPEM()));
  auto after = VerifyServerCertificates(**before, chain);
  EXPECT_TRUE(after) << after.error().Message();
  auto ctx = NewSSLContext(*before);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(SSL_CTX_get_cert_store(ctx->get()), GetCertPool()->Store());
  // A pool of the caller's own is not replaced.
  auto own = std::make_shared<TLSConfig>(**before);
  own->RootCAs = std::make_shared<CertPool>();
  EXPECT_FALSE(VerifyServerCertificates(*own, chain));

  internal::SetEnvironment(false, false);
  ResetCertificate();
  EXPECT_GT(GetCertPool()->Size(), 0u) << "system roots expected in /etc/ssl/certs";
}

TEST(GetTLSConfig, PinTakesOverAndErrorsPassThrough) {
  auto c = MakeChain();
  Option opt;
  opt.Fingerprint = c.leaf.Fingerprint();
  auto cfg = GetTLSConfig(opt);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE((*cfg)->InsecureSkipVerify);
  ASSERT_TRUE((*cfg)->VerifyPeerCertificate);
  ASSERT_TRUE((*cfg)->Time);
  EXPECT_EQ((*cfg)->RootCAs, GetCertPool());

  // The embedded bundle is empty: zero trust leaves the system roots in charge.
  Option zt;
  zt.ZeroTrust = true;
  auto z = GetTLSConfig(zt);
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)->RootCAs, nullptr);
  EXPECT_FALSE((*z)->InsecureSkipVerify);

  Option bad;
  bad.Fingerprint = "chrome";
  EXPECT_FALSE(GetTLSConfig(bad));
}

class KeyPairFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ca-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    constant::SetHomeDir(dir_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    // Replace by rename, as deploy tools do.
    auto tmp = dir_ / (name + ".tmp");
    std::ofstream(tmp) << text;
    fs::rename(tmp, dir_ / name);
  }
  fs::path dir_;
};

TEST_F(KeyPairFiles, LoaderFormsAndErrors) {
  auto random = NewTLSKeyPairLoader("", "");
  ASSERT_TRUE(random);
  auto rc = (*random)->Load();
  ASSERT_TRUE(rc);
  X509* x = (*rc)->chain[0].get();
  EXPECT_EQ(EVP_PKEY_get_base_id((*rc)->key.get()), EVP_PKEY_RSA);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  EXPECT_EQ(days, 730);

  auto c = MakeChain();
  auto inline_pair = NewTLSKeyPairLoader(c.leaf.CertPEM(), c.leaf.KeyPEM());
  ASSERT_TRUE(inline_pair);

  Write("cert.pem", c.leaf.CertPEM());
  auto no_key = NewTLSKeyPairLoader("cert.pem", "");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().Message().rfind("parse certificate failed, maybe format error:", 0), 0u);

  auto unsafe = NewTLSKeyPairLoader("/etc/passwd", "key.pem");
  ASSERT_FALSE(unsafe);
  EXPECT_NE(unsafe.error().Message().find("path is not subpath of home directory"),
            std::string::npos)
      << unsafe.error().Message();

  for (auto type : {"rsa", "ed25519", "p256", "p384", "other"}) {
    auto kp = NewRandomTLSKeyPair(type);
    ASSERT_TRUE(kp) << type;
    auto pair = X509KeyPair(kp->certificate_pem, kp->private_key_pem);
    ASSERT_TRUE(pair) << type;
    auto der = std::vector<uint8_t>();
    int n = i2d_X509((*pair)->chain[0].get(), nullptr);
    der.resize(n);
    auto* p = der.data();
    i2d_X509((*pair)->chain[0].get(), &p);
    EXPECT_EQ(kp->fingerprint, CalculateFingerprint(der));
  }
}

TEST_F(KeyPairFiles, WatchedPairReloadsOnlyValidReplacements) {
  auto first = MakeChain(), second = MakeChain();
  Write("cert.pem", first.leaf.CertPEM());
  Write("key.pem", first.leaf.KeyPEM());
  auto loader = NewTLSKeyPairLoader("cert.pem", "key.pem");
  ASSERT_TRUE(loader) << loader.error().Message();
  auto current = [&] { return (*(*loader)->Load())->chain[0].get(); };
  EXPECT_EQ(X509_cmp(current(), first.leaf.cert.get()), 0);

  Write("key.pem", second.leaf.KeyPEM());
  Write("cert.pem", second.leaf.CertPEM());
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (X509_cmp(current(), second.leaf.cert.get()) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(X509_cmp(current(), second.leaf.cert.get()), 0);

  Write("cert.pem", "garbage");
  std::this_thread::sleep_for(internal::kWatchSettle * 4);
  EXPECT_EQ(X509_cmp(current(), second.leaf.cert.get()), 0);
}

TEST_F(KeyPairFiles, LoadCertificates) {
  auto c = MakeChain();
  auto inline_pool = LoadCertificates(c.root.CertPEM() + c.inter.CertPEM());
  ASSERT_TRUE(inline_pool);
  EXPECT_EQ((*inline_pool)->Size(), 2u);

  Write("ca.pem", c.root.CertPEM());
  auto from_file = LoadCertificates("ca.pem");
  ASSERT_TRUE(from_file);
  EXPECT_TRUE((*from_file)->Contains(c.root.cert.get()));

  Write("empty.pem", "nothing here");
  auto empty = LoadCertificates("empty.pem");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->Size(), 0u);

  auto missing = LoadCertificates("missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("parse certificate failed, maybe format "
                                            "error:invalid certificate: missing.pem, or path error: "
                                            "open ",
                                            0),
            0u)
      << missing.error().Message();
  auto unsafe = LoadCertificates("../outside.pem");
  ASSERT_FALSE(unsafe);
  EXPECT_NE(unsafe.error().Message().find("path is not subpath"), std::string::npos);
}

// Parsed certificates are shared between handshakes; what each call is
// given is still checked in full, and only the exact bytes hit the kept parse.
TEST(VerifyServerCertificates, EveryCallChecksItsOwnChain) {
  auto a = MakeChain(), b = MakeChain();
  std::vector<std::vector<uint8_t>> chain_a = {a.leaf.Der(), a.inter.Der()};
  std::vector<std::vector<uint8_t>> chain_b = {b.leaf.Der(), b.inter.Der()};
  auto config = [](const testing::Chain& c, std::string name) {
    auto cfg = std::make_shared<TLSConfig>();
    cfg->ServerName = std::move(name);
    cfg->RootCAs = std::make_shared<CertPool>();
    cfg->RootCAs->AddCert(c.root.cert.get());
    return cfg;
  };
  auto leaf_der = [](const X509Ptr& x) {
    int n = i2d_X509(x.get(), nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(std::max(n, 0)));
    uint8_t* p = out.data();
    i2d_X509(x.get(), &p);
    return out;
  };
  auto ok = VerifyServerCertificates(*config(a, "localhost"), chain_a);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(leaf_der(*ok), chain_a[0]);
  struct Case {
    const char* what;
    std::shared_ptr<TLSConfig> cfg;
    const std::vector<std::vector<uint8_t>>* chain;
    bool valid;
  };
  std::vector<uint8_t> cut(chain_a[0].begin(), chain_a[0].end() - 1);
  std::vector<std::vector<uint8_t>> truncated = {cut, chain_a[1]};
  const Case cases[] = {
      {"same chain again", config(a, "localhost"), &chain_a, true},
      {"same chain, other name", config(a, "other.example"), &chain_a, false},
      {"same chain, other root", config(b, "localhost"), &chain_a, false},
      {"other chain", config(b, "localhost"), &chain_b, true},
      {"a parsed leaf less its last byte", config(a, "localhost"), &truncated, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = VerifyServerCertificates(*c.cfg, *c.chain);
    ASSERT_EQ(r.has_value(), c.valid) << (r ? std::string() : r.error().Message());
    if (r) {
      EXPECT_EQ(leaf_der(*r), (*c.chain)[0]);
    }
  }
  // Past the kept parses: the first chain is parsed afresh and still holds.
  for (int i = 0; i < 40; ++i) {
    auto other = MakeChain();
    (void)VerifyServerCertificates(*config(other, "localhost"), {other.leaf.Der()});
  }
  auto again = VerifyServerCertificates(*config(a, "localhost"), chain_a);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(leaf_der(*again), chain_a[0]);
}

TEST(ClientAuthType, FromString) {
  struct Case {
    const char* text;
    ClientAuthType want;
  } cases[] = {
      {"request", ClientAuthType::kRequestClientCert},
      {"require-any", ClientAuthType::kRequireAnyClientCert},
      {"verify-if-given", ClientAuthType::kVerifyClientCertIfGiven},
      {"require-and-verify", ClientAuthType::kRequireAndVerifyClientCert},
      {"Request", ClientAuthType::kNoClientCert},
      {"", ClientAuthType::kNoClientCert},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientAuthTypeFromString(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quarl::ca
