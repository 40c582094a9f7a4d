#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "proxycore/component/geodata/geodata.h"
#include "proxycore/component/mmdb/mmdb.h"
#include "proxycore/component/resource/vehicle.h"
#include "proxycore/component/updater/testing.h"
#include "proxycore/component/updater/updater.h"

namespace quarl::updater {
namespace {

using namespace testing;

class GeoUpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new fs::path(ScratchDir("geo-fixtures"));
    std::string cmd = std::string("/usr/bin/python3 ") + QUARL_MAKE_GEODATA + " " +
                      QUARL_REPO_ROOT + " " + fixtures_->string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (const char* kind : {"country", "vell", "asn"}) {
      cmd = std::string("/usr/bin/perl ") + QUARL_MAKE_MMDB + " " + kind + " " +
            (*fixtures_ / (std::string(kind) + ".mmdb")).string();
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*fixtures_);
    delete fixtures_;
  }
  void SetUp() override {
    home_ = ScratchDir("geo-home");
    constant::SetHomeDir(home_.string());
    geodata::Settings s;
    s.geoip_url = srv_.URL("/geoip.dat");
    s.geosite_url = srv_.URL("/geosite.dat");
    s.mmdb_url = srv_.URL("/country.mmdb");
    s.asn_url = srv_.URL("/asn.mmdb");
    geodata::SetSettings(s);
    resource::SetETag(false);
  }
  void TearDown() override { fs::remove_all(home_); }
  static std::string Fixture(const char* name) { return Read(*fixtures_ / name); }

  static fs::path* fixtures_;
  fs::path home_;
  Routes srv_;
};
fs::path* GeoUpdaterTest::fixtures_ = nullptr;

// A home-directory update replaces the file only with content that is a 2xx
// answer, is not empty and yields the "cn" entry.
TEST_F(GeoUpdaterTest, HomeUpdateKeepsOldFileUnlessNewOneIsSound) {
  const std::string good = Fixture("GeoIP.dat");
  struct Case {
    const char* name;
    Answer answer;
    const char* error;  // prefix; nullptr: success
  } cases[] = {
      {"ok", {200, good}, nullptr},
      {"not found", {404, good}, "can't download GeoIP database file: 404 Not Found"},
      {"server error", {500, good}, "can't download GeoIP database file: 500"},
      {"garbage", {200, "\x0a\xff\xff\xff\xff\x0f garbage"}, "invalid GeoIP database file: "},
      {"empty", {200, ""}, "can't download GeoIP database file: no data"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(home_ / "GeoIP.dat", "old content");
    srv_.Set("/geoip.dat", c.answer);
    auto r = UpdateGeoIp();
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(Read(home_ / "GeoIP.dat"), good);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
      EXPECT_EQ(Read(home_ / "GeoIP.dat"), "old content");
    }
  }
}

TEST_F(GeoUpdaterTest, UnchangedContentAndNotModifiedWriteNothing) {
  const std::string good = Fixture("GeoSite.dat");
  Write(home_ / "GeoSite.dat", good);
  struct stat before {};
  ASSERT_EQ(::stat((home_ / "GeoSite.dat").c_str(), &before), 0);
  srv_.Set("/geosite.dat", {200, good});
  ASSERT_TRUE(UpdateGeoSite());
  struct stat after {};
  ASSERT_EQ(::stat((home_ / "GeoSite.dat").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  // With ETags on, a 304 to the conditional request keeps the file as it is.
  resource::SetETag(true);
  const std::string newer = good + good;  // still a valid list
  srv_.Set("/geosite.dat", {200, newer, {{"ETag", "\"v2\""}}});
  ASSERT_TRUE(UpdateGeoSite());
  EXPECT_EQ(Read(home_ / "GeoSite.dat"), newer);
  srv_.Set("/geosite.dat", {304, "", {{"ETag", "\"v2\""}}});
  auto r = UpdateGeoSite();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Read(home_ / "GeoSite.dat"), newer);
}

TEST_F(GeoUpdaterTest, CorruptMMDBIsRefusedAndLiveReaderKept) {
  Write(home_ / "Country.mmdb", Fixture("country.mmdb"));
  mmdb::ReloadIP();
  auto addr = netip::Addr::Parse("1.0.1.1");
  ASSERT_TRUE(addr);
  const auto before = mmdb::LookupCode(*addr);

  std::string corrupt = Fixture("vell.mmdb");
  corrupt.resize(corrupt.size() / 2);
  for (auto* path : {"", "with path"}) {
    SCOPED_TRACE(path);
    srv_.Set("/country.mmdb", {200, corrupt});
    auto r = *path ? UpdateMMDBWithPath((home_ / "Country.mmdb").string()) : UpdateMMDB();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("invalid MMDB database file: "))
        << r.error().Message();
    EXPECT_EQ(Read(home_ / "Country.mmdb"), Fixture("country.mmdb"));
    EXPECT_EQ(mmdb::LookupCode(*addr), before);
  }

  // A sound database replaces the file and the reader reopens it.
  srv_.Set("/country.mmdb", {200, Fixture("vell.mmdb")});
  auto r = UpdateMMDB();
  ASSERT_TRUE(r) << r.error().Message();
  auto inst = mmdb::IPInstance();
  ASSERT_TRUE(inst);
  EXPECT_EQ((*inst)->DatabaseType(), "Vell-geoip0");
}

TEST_F(GeoUpdaterTest, TargetPathUpdater) {
  srv_.Set("/asn.mmdb", {200, Fixture("asn.mmdb")});
  const fs::path target = home_ / "sub" / "asn-copy.mmdb";

  auto r = UpdateASNWithPath(target.string());  // folder missing: not created
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("can't save ASN database file: "))
      << r.error().Message();

  fs::create_directories(target.parent_path());
  r = UpdateASNWithPath("sub/asn-copy.mmdb");  // relative to the home directory
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Read(target), Fixture("asn.mmdb"));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // An error page is not taken for the database, whatever it contains.
  srv_.Set("/geosite.dat", {404, Fixture("GeoSite.dat")});
  r = UpdateGeoSiteWithPath((home_ / "site.dat").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "can't download GeoSite database file: 404 Not Found");
  EXPECT_FALSE(fs::exists(home_ / "site.dat"));

  srv_.Set("/geoip.dat", {200, Fixture("GeoIP.dat")});
  const fs::path outside = ScratchDir("geo-outside") / "GeoIP.dat";
  r = UpdateGeoIpWithPath(outside.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(constant::ErrPathNotSafe)) << r.error().Message();
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(srv_.Hits("/geoip.dat"), 0);
  fs::remove_all(outside.parent_path());
}

TEST_F(GeoUpdaterTest, NothingInUseDownloadsNothing) {
  ASSERT_FALSE(geodata::GeoIPInUse() || geodata::GeoSiteInUse() || geodata::ASNInUse());
  EXPECT_TRUE(UpdateGeoDatabases());
  EXPECT_EQ(srv_.TotalHits(), 0);
  EXPECT_FALSE(GeoUpdating());
}

}  // namespace
}  // namespace quarl::updater
