#include "proxycore/component/geodata/loader.h"

#include <gtest/gtest.h>

#include "proxycore/component/geodata/testing.h"

namespace quarl::geodata {
namespace {

namespace fs = std::filesystem;

class LoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { home_ = new fs::path(testing::MakeFixtureHome("loader")); }
  static void TearDownTestSuite() {
    fs::remove_all(*home_);
    delete home_;
  }
  void SetUp() override { constant::SetHomeDir(home_->string()); }
  static fs::path* home_;
};
fs::path* LoaderTest::home_ = nullptr;

TEST_F(LoaderTest, BothLoadersFindEntriesInAnyCase) {
  for (const char* name : {"standard", "memconservative"}) {
    auto l = GetGeoDataLoader(name);
    ASSERT_TRUE(l);
    auto ip = (*l)->LoadGeoIP("cn");  // written "CN"
    ASSERT_TRUE(ip) << name << ": " << ip.error().Message();
    EXPECT_EQ(ip->size(), 2u);
    auto site = (*l)->LoadGeoSite("CN");  // written "cn"
    ASSERT_TRUE(site) << name;
    EXPECT_EQ(site->size(), 4u);
    // The second entry's length needs two varint bytes.
    auto google = (*l)->LoadSiteByPath("GeoSite.dat", "google");
    ASSERT_TRUE(google) << name;
    EXPECT_EQ(google->size(), 40u);
    auto last = (*l)->LoadGeoSite("BADREGEX");
    ASSERT_TRUE(last) << name;
  }
}

TEST_F(LoaderTest, MissingCodeMessages) {
  auto std_l = GetGeoDataLoader("standard");
  EXPECT_EQ((*std_l)->LoadGeoIP("zz").error().Message(), "country zz not found");
  EXPECT_EQ((*std_l)->LoadGeoSite("zz").error().Message(), "list zz not found");
  auto mem = GetGeoDataLoader("memconservative");
  EXPECT_EQ((*mem)->LoadGeoIP("zz").error().Message(),
            "failed to decode geodata file: GeoIP.dat, base error: country code zz not found in "
            "GeoIP.dat");
  EXPECT_EQ((*mem)->LoadGeoSite("zz").error().Message(),
            "failed to decode geodata file: GeoSite.dat, base error: list zz not found in "
            "GeoSite.dat");
  EXPECT_EQ((*mem)->LoadSiteByBytes("x", "cn").error().Message(),
            "memConservative do not support LoadSiteByBytes");
  EXPECT_EQ((*mem)->LoadIPByBytes("x", "cn").error().Message(),
            "memConservative do not support LoadIPByBytes");
  EXPECT_EQ(GetGeoDataLoader("fast").error().Message(), "unable to locate GeoData loader fast");
  EXPECT_EQ((*std_l)->LoadSiteByPath("nope.dat", "cn").error().Message().rfind(
                "failed to open file: nope.dat, base error: ", 0),
            0u);
}

TEST_F(LoaderTest, ReorderedEntryFallsBackToWholeDecode) {
  std::string path = (*home_ / "GeoSite-reordered.dat").string();
  EXPECT_TRUE(Decode(path, "cn").error().Is(ErrInvalidGeodataFile));
  auto mem = GetGeoDataLoader("memconservative");
  auto got = (*mem)->LoadSiteByPath("GeoSite-reordered.dat", "cn");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].value(), "odd.cn");
}

// Lengths in a hostile file are checked against the file before any buffer
// of that size is made; every case ends with an error, never a hang.
TEST_F(LoaderTest, HostileFilesFailCleanly) {
  struct Case {
    const char* name;
    std::string bytes;
    Error scan;
  } cases[] = {
      // entry length 2^62, code "cn": the forward move leaves the file
      {"huge entry", std::string("\x0a\x80\x80\x80\x80\x80\x80\x80\x80\x40\x0a\x02xx", 14),
       ErrCodeNotFound},
      // code length 2^62 read next
      {"huge code", std::string("\x0a\x05\x0a\x80\x80\x80\x80\x80\x80\x80\x80\x40" "cn", 14),
       ErrFailedToReadExpectedLenBytes},
      // matching code but the entry runs past the end
      {"truncated entry", std::string("\x0a\x7f\x0a\x02" "cn", 6), ErrFailedToReadExpectedLenBytes},
      // an entry shorter than its own code header would step backwards
      {"backwards", std::string("\x0a\x01\x0a\x02xx\x0a\x01\x0a\x02xx", 12), ErrInvalidGeodataFile},
      {"endless varint", std::string("\x0a") + std::string(20, '\xff'),
       ErrInvalidGeodataVarIntLength},
      {"cut in header", std::string("\x0a\x10\x0a", 3), ErrCodeNotFound},
  };
  auto mem = GetGeoDataLoader("memconservative");
  for (const auto& c : cases) {
    fs::path p = *home_ / "hostile.dat";
    testing::WriteFile(p, c.bytes);
    auto scan = Decode(p.string(), "cn");
    ASSERT_FALSE(scan) << c.name;
    EXPECT_TRUE(scan.error().Is(c.scan)) << c.name << ": " << scan.error().Message();
    EXPECT_FALSE((*mem)->LoadSiteByPath("hostile.dat", "cn")) << c.name;
    EXPECT_FALSE((*mem)->LoadIPByPath("hostile.dat", "cn")) << c.name;
    auto std_l = GetGeoDataLoader("standard");
    EXPECT_FALSE((*std_l)->LoadSiteByPath("hostile.dat", "cn")) << c.name;
  }
}

}  // namespace
}  // namespace quarl::geodata
