#include <sodium.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "proxycore/component/updater/testing.h"
#include "proxycore/component/updater/updater.h"

namespace quarl::updater {
namespace {

using namespace testing;

// gzip with an optional file name in its header.
std::string Gzip(const std::string& data, const char* name = nullptr) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header h{};
  if (name) {
    h.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
    deflateSetHeader(&zs, &h);
  }
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = data.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  KeyPair() { crypto_sign_keypair(pk, sk); }
  std::string Sign(const std::string& m) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk);
    return sig;
  }
  std::string Hex() const {
    char hex[crypto_sign_PUBLICKEYBYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof(hex), pk, sizeof(pk));
    return hex;
  }
};

class CoreUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    dir_ = ScratchDir("core");
    exe_ = dir_ / "pandro";
    Write(exe_, "old executable");
    fs::permissions(exe_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    SetChannelBase("release", srv_.URL("/release/"));
    SetChannelBase("alpha", srv_.URL("/alpha/"));
    SetStandalone(true);
    ASSERT_TRUE(SetCorePublicKey(key_.Hex()));
    exe_name_ = CoreExecutableName();
    name_ = exe_name_ + "-1.10.1";
    Publish("/release/", "new executable", key_.Sign("new executable"));
  }
  void TearDown() override {
    fs::remove_all(dir_);
    (void)SetCorePublicKey("");
    SetStandalone(false);
  }
  void Publish(const std::string& base, const std::string& exe, const std::string& sig,
               const std::string& version = "1.10.1\n\n") {
    srv_.Set(base + "version.txt", {200, version});
    srv_.Set(base + name_ + ".gz", {200, Gzip(exe, exe_name_.c_str())});
    srv_.Set(base + name_ + ".sig", {200, sig});
  }
  Result<void> Update(std::string_view channel = "release", bool force = false) {
    return DefaultCoreUpdater().Update(exe_.string(), channel, force);
  }

  fs::path dir_, exe_;
  std::string exe_name_, name_;
  KeyPair key_;
  Routes srv_;
};

TEST_F(CoreUpdaterTest, SignedUpdateReplacesAndBacksUp) {
  auto r = Update("ALPHA" /* taken as alpha: not published there */);
  ASSERT_FALSE(r);
  EXPECT_EQ(srv_.Hits("/alpha/version.txt"), 1);

  r = Update();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Read(exe_), "new executable");
  EXPECT_EQ(Read(dir_ / "vell-backup" / "pandro"), "old executable");
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_FALSE(fs::exists(dir_ / "vell-update"));

  // The signature may also be published as hex text.
  char hex[crypto_sign_BYTES * 2 + 1];
  std::string sig = key_.Sign("newer");
  sodium_bin2hex(hex, sizeof(hex), reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  Publish("/release/", "newer", std::string(hex) + "\n");
  r = Update();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Read(exe_), "newer");

  auto rel = DefaultCoreUpdater().Fetch("release", false);
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(std::string(rel->executable.begin(), rel->executable.end()), "newer");
  EXPECT_EQ(std::string(rel->signature.begin(), rel->signature.end()), sig);
}

TEST_F(CoreUpdaterTest, UnverifiedExecutableIsNeverInstalled) {
  KeyPair other;
  struct Case {
    const char* name;
    Answer sig;
    const char* error;
  } cases[] = {
      {"no signature", {404, ""}, "verifying: signature download failed: 404 Not Found"},
      {"other key",
       {200, other.Sign("new executable")},
       "verifying: signature verification failed"},
      {"other content",
       {200, key_.Sign("something else")},
       "verifying: signature verification failed"},
      {"malformed", {200, "not a signature"}, "verifying: malformed signature"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.Set("/release/" + name_ + ".sig", c.sig);
    auto r = Update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(Read(exe_), "old executable");
    EXPECT_FALSE(fs::exists(dir_ / "vell-update"));
    EXPECT_FALSE(DefaultCoreUpdater().Fetch("release", false));
  }
}

TEST_F(CoreUpdaterTest, RefusedBeforeAnyDownload) {
  ASSERT_TRUE(SetCorePublicKey(""));
  auto r = Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "update error: no upgrade public key is set");
  EXPECT_FALSE(SetCorePublicKey("abcd"));

  ASSERT_TRUE(SetCorePublicKey(key_.Hex()));
  SetStandalone(false);
  r = Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "update error: the embedded core cannot replace itself");
  EXPECT_EQ(srv_.TotalHits(), 0);

  SetStandalone(true);
  r = DefaultCoreUpdater().Update((dir_ / "missing").string(), "release", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("check currentExePath \"")) << r.error().Message();
}

TEST_F(CoreUpdaterTest, VersionChecks) {
  srv_.Set("/release/version.txt", {200, "1.10.0\n"});
  auto r = Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "update error: already using latest version 1.10.0");
  EXPECT_FALSE(fs::exists(dir_ / "vell-update"));

  name_ = CoreExecutableName() + "-1.10.0";
  Publish("/release/", "same version", key_.Sign("same version"), "1.10.0");
  r = Update("release", /*force=*/true);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Read(exe_), "same version");

  // The version text names files in the work folder.
  srv_.Set("/release/version.txt", {200, "../../x"});
  r = Update();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("get latest version: invalid version text"));

  srv_.Set("/release/version.txt", {404, "1.10.9"});
  r = Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "get latest version: 404 Not Found");
}

TEST_F(CoreUpdaterTest, PackageLimitsAndLeftovers) {
  const size_t limit = 33554432;
  srv_.Set("/release/" + name_ + ".gz", {200, std::string(limit, 'x')});
  auto r = Update();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("unpacking: .gz unpack failed"))
      << r.error().Message();

  srv_.Set("/release/" + name_ + ".gz", {200, std::string(limit + 1, 'x')});
  r = Update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "downloading: attempted to read more than 33554432 bytes");

  // A work folder left by a crashed run fails this run and is then removed.
  Publish("/release/", "new executable", key_.Sign("new executable"));
  fs::create_directories(dir_ / "vell-update");
  r = Update();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("downloading: mkdir error")) << r.error().Message();
  EXPECT_FALSE(fs::exists(dir_ / "vell-update"));
  EXPECT_TRUE(Update());

  // The unpacked file is named by the gzip header, reduced to its last
  // element, else by the package name; either way it must be the executable.
  for (const char* name : {"../../escaped", static_cast<const char*>(nullptr)}) {
    srv_.Set("/release/" + name_ + ".gz", {200, Gzip("x", name)});
    r = Update("release", true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("verifying: os.Open(")) << r.error().Message();
    EXPECT_FALSE(fs::exists(dir_ / "escaped"));
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "escaped"));
    EXPECT_EQ(Read(exe_), "new executable");
  }
}

}  // namespace
}  // namespace quarl::updater
