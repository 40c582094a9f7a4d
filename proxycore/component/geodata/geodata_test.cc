#include "proxycore/component/geodata/geodata.h"

#include <gtest/gtest.h>

#include "proxycore/component/geodata/testing.h"

namespace quarl::geodata {
namespace {

namespace fs = std::filesystem;

netip::Addr IP(const char* s) { return *netip::Addr::Parse(s); }

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class GeodataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { home_ = new fs::path(testing::MakeFixtureHome("geodata")); }
  static void TearDownTestSuite() {
    fs::remove_all(*home_);
    delete home_;
  }
  void SetUp() override {
    constant::SetHomeDir(home_->string());
    SetSettings(Settings{});
    ClearGeoSiteCache();
    ClearGeoIPCache();
  }
  static fs::path* home_;
};
fs::path* GeodataTest::home_ = nullptr;

TEST_F(GeodataTest, GeoSiteMatchersOfBothKinds) {
  for (const char* kind : {"succinct", "mph"}) {
    Settings s;
    s.geosite_matcher = kind;
    SetSettings(s);
    ClearGeoSiteCache();
    auto cn = LoadGeoSiteMatcher("cn");
    ASSERT_TRUE(cn) << kind << ": " << cn.error().Message();
    EXPECT_EQ((*cn)->Count(), 4);
    struct {
      const char* host;
      bool want;
    } cases[] = {{"example.cn", true},  {"www.example.cn", true}, {"exact.cn", true},
                 {"a.exact.cn", false}, {"map.baidu.com", true},  {"cn42.test", true},
                 {"other.org", false}};
    for (const auto& c : cases) EXPECT_EQ((*cn)->ApplyDomain(c.host), c.want) << kind << c.host;
    // "!" shares the built matcher and answers the opposite.
    auto not_cn = LoadGeoSiteMatcher("!CN");
    ASSERT_TRUE(not_cn);
    for (const auto& c : cases) EXPECT_NE((*not_cn)->ApplyDomain(c.host), c.want) << c.host;
    // The perfect-hash matcher lower-cases the name it is asked about.
    if (std::string(kind) == "mph") {
      EXPECT_TRUE((*cn)->ApplyDomain("WWW.EXAMPLE.CN"));
    }
  }
}

TEST_F(GeodataTest, GeoSiteCodes) {
  auto a = LoadGeoSiteMatcher("cn");
  auto b = LoadGeoSiteMatcher(" CN ");  // blanks around the list name are dropped
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  auto ads = LoadGeoSiteMatcher("cn@ADS");
  ASSERT_TRUE(ads);
  EXPECT_EQ((*ads)->Count(), 2);
  EXPECT_TRUE((*ads)->ApplyDomain("exact.cn"));
  EXPECT_FALSE((*ads)->ApplyDomain("example.cn"));
  auto both = LoadGeoSiteMatcher("cn@extra@ads");
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)->Count(), 1);
  auto none = LoadGeoSiteMatcher("cn@missing");  // builds from the empty list
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->Count(), 0);
  auto trailing = LoadGeoSiteMatcher("cn@");  // no attribute: the plain list
  ASSERT_TRUE(trailing);
  EXPECT_EQ((*trailing)->Count(), 4);
  auto inner = LoadGeoSiteMatcher("geolocation-!cn");  // "!" inside is part of the name
  ASSERT_TRUE(inner);
  EXPECT_TRUE((*inner)->ApplyDomain("abroad.example"));

  EXPECT_EQ(LoadGeoSiteMatcher("").error().Message(), "country code could not be empty");
  EXPECT_EQ(LoadGeoSiteMatcher("!").error().Message(), "country code could not be empty");
  EXPECT_EQ(LoadGeoSiteMatcher("@ads").error().Message(), "empty listname in rule: @ads");
  EXPECT_FALSE(LoadGeoSiteMatcher("badregex"));
  EXPECT_FALSE(LoadGeoSiteMatcher("nosuchlist"));
}

TEST_F(GeodataTest, GeoIPMatchers) {
  auto cn = LoadGeoIPMatcher("CN");
  ASSERT_TRUE(cn) << cn.error().Message();
  EXPECT_EQ((*cn)->Count(), 2);
  EXPECT_TRUE((*cn)->Match(IP("1.0.1.9")));
  EXPECT_TRUE((*cn)->Match(IP("2001:db8::1")));
  EXPECT_FALSE((*cn)->Match(IP("8.8.8.8")));
  auto not_cn = LoadGeoIPMatcher("!cn");
  ASSERT_TRUE(not_cn);
  EXPECT_TRUE((*not_cn)->Match(IP("8.8.8.8")));
  EXPECT_EQ(LoadGeoIPMatcher("bad5").error().Message(),
            "error when loading GeoIP: invalid IP: [1 2 3 4 5]");
  EXPECT_FALSE(LoadGeoIPMatcher("bad33"));
  EXPECT_FALSE(LoadGeoIPMatcher(""));

  // A missing code fails, and a later request tries the file again.
  EXPECT_FALSE(LoadGeoIPMatcher("zz"));
  Settings s;
  s.loader_name = "nonesuch";
  SetSettings(s);
  EXPECT_EQ(LoadGeoIPMatcher("zz").error().Message(), "unable to locate GeoData loader nonesuch");
  EXPECT_TRUE(LoadGeoIPMatcher("cn"));  // already built: the loader is not asked
}

TEST_F(GeodataTest, VerifyNamesOnlyDataFiles) {
  EXPECT_TRUE(Verify("GeoSite.dat"));
  EXPECT_TRUE(Verify("GeoIP.dat"));
  EXPECT_EQ(Verify("other.dat").error().Message(), "not support name");
}

// Preparation downloads a missing file, and replaces an invalid one; a
// download is checked before it is renamed into place, and a failure names
// the file and the URL without its credentials.
TEST_F(GeodataTest, InitDownloadsMissingAndInvalidFiles) {
  fs::path home = *home_ / "init";
  fs::create_directories(home);
  constant::SetHomeDir(home.string());
  const std::string good_site = Read(*home_ / "GeoSite.dat");
  const std::string url = "http://user:secret@geo.test/site?token=abc";
  int calls = 0;
  Result<std::string> answer = Unexpected(Error("404 Not Found"));
  SetDownloader([&](const std::string& got) -> Result<std::string> {
    ++calls;
    EXPECT_EQ(got, url);  // the request itself keeps its credentials
    return answer;
  });
  Settings s;
  s.geosite_url = url;
  SetSettings(s);
  const std::string prefix = "can't download GeoSite.dat: " + (home / "GeoSite.dat").string() +
                             " from http://geo.test/site: ";
  auto no_files = [&] { return fs::is_empty(home); };

  auto r = InitGeoSite();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), prefix + "404 Not Found");
  EXPECT_TRUE(no_files());
  EXPECT_TRUE(GeoSiteInUse());

  // A 2xx answer that is no list (an error page, a captive portal) never
  // becomes the data file.
  answer = std::string("<html>sign in first</html>");
  r = InitGeoSite();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(prefix + "invalid database: "))
      << r.error().Message();
  EXPECT_TRUE(no_files());

  // A file that is there and does not parse is replaced.
  testing::WriteFile(home / "GeoSite.dat", "garbage that is no list");
  answer = good_site;
  ASSERT_TRUE(InitGeoSite());
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(LoadGeoSiteMatcher("cn"));
  ASSERT_TRUE(InitGeoSite());  // verified once per process
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1);
  SetDownloader(nullptr);
}

TEST_F(GeodataTest, CheckBytes) {
  std::string site = Read(*home_ / "GeoSite.dat"), ip = Read(*home_ / "GeoIP.dat");
  EXPECT_TRUE(CheckBytes(Database::kGeoSite, site));
  EXPECT_TRUE(CheckBytes(Database::kGeoIP, ip));
  EXPECT_FALSE(CheckBytes(Database::kGeoSite, site.substr(0, site.size() / 2)));
  EXPECT_FALSE(CheckBytes(Database::kMMDB, site));
  EXPECT_FALSE(CheckBytes(Database::kASN, ""));
}

}  // namespace
}  // namespace quarl::geodata
