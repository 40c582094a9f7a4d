#include "proxycore/component/mmdb/mmdb.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "proxycore/common/path/path.h"

namespace quarl::mmdb {
namespace {

namespace fs = std::filesystem;

netip::Addr IP(const char* s) { return *netip::Addr::Parse(s); }

class MmdbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("quarl-mmdb-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    for (const char* kind : {"country", "vell", "vellone", "textcode", "asn", "ipinfo", "other"}) {
      std::string cmd = std::string("/usr/bin/perl ") + QUARL_MAKE_MMDB + " " + kind + " " +
                        (*dir_ / (std::string(kind) + ".mmdb")).string();
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::shared_ptr<Reader> Open(const char* kind) {
    auto r = Reader::Open((*dir_ / (std::string(kind) + ".mmdb")).string());
    EXPECT_TRUE(r) << kind << ": " << r.error().Message();
    return r ? *r : nullptr;
  }
  static fs::path* dir_;
};
fs::path* MmdbTest::dir_ = nullptr;

TEST_F(MmdbTest, CountryCodesByKind) {
  using V = std::vector<std::string>;
  struct Case {
    const char* db;
    Kind kind;
    const char* ip;
    V want;
  } cases[] = {
      {"country", Kind::kCountryRecord, "1.0.1.7", V{"cn"}},  // lower-cased
      {"country", Kind::kCountryRecord, "2001:db8::1", V{"jp"}},
      {"country", Kind::kCountryRecord, "9.9.9.9", V{}},  // record without a country
      {"country", Kind::kCountryRecord, "5.5.5.5", V{}},  // no record at all
      {"vell", Kind::kVellCodes, "8.8.8.8", V{"us", "GOOGLE"}},  // unchanged, in order
      {"vell", Kind::kVellCodes, "1.0.1.1", V{"cn"}},
      {"vell", Kind::kVellCodes, "4.4.4.4", V{}},
      {"vellone", Kind::kVellCodes, "1.0.1.1", V{"cn"}},
      {"textcode", Kind::kTextCode, "1.0.1.1", V{"CN"}},
      {"textcode", Kind::kTextCode, "7.7.7.7", V{}},
  };
  for (const auto& c : cases) {
    auto r = Open(c.db);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind(), c.kind) << c.db;
    EXPECT_EQ(r->LookupCode(IP(c.ip)), c.want) << c.db << " " << c.ip;
  }
}

TEST_F(MmdbTest, AsnLayouts) {
  using P = std::pair<std::string, std::string>;
  struct Case {
    const char* db;
    const char* ip;
    P want;
  } cases[] = {
      {"asn", "8.8.8.8", P{"15169", "Google LLC"}},
      {"asn", "2001:db8::5", P{"64500", "Doc"}},
      {"asn", "3.3.3.3", P{"0", ""}},
      {"ipinfo", "1.1.1.1", P{"13335", "Cloudflare, Inc."}},
      {"ipinfo", "1.1.2.2", P{"A", "short"}},  // too short for a prefix: kept
      {"ipinfo", "3.3.3.3", P{"", ""}},
      {"other", "8.8.8.8", P{"", ""}},  // unsupported type never matches
  };
  for (const auto& c : cases) {
    auto r = Open(c.db);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->LookupASN(IP(c.ip)), c.want) << c.db << " " << c.ip;
  }
}

TEST_F(MmdbTest, UnreadableDatabaseIsAnErrorNotAnExit) {
  fs::path home = *dir_ / "home";
  fs::create_directories(home);
  constant::SetHomeDir(home.string());
  {
    std::FILE* f = std::fopen((home / "geoip.velldb").c_str(), "w");
    std::fputs("not a database", f);
    std::fclose(f);
  }
  EXPECT_FALSE(Verify((home / "geoip.velldb").string()));
  ReloadIP();
  EXPECT_FALSE(IPInstance());
  EXPECT_TRUE(LookupCode(IP("1.0.1.1")).empty());
  ReloadASN();
  EXPECT_FALSE(ASNInstance());  // no ASN file at all
  EXPECT_EQ(LookupASN(IP("8.8.8.8")), (std::pair<std::string, std::string>{}));

  // A good file and a reload make the same process answer.
  fs::copy_file(*dir_ / "vell.mmdb", home / "geoip.velldb", fs::copy_options::overwrite_existing);
  fs::copy_file(*dir_ / "asn.mmdb", home / "ASN.mmdb", fs::copy_options::overwrite_existing);
  EXPECT_TRUE(LookupCode(IP("1.0.1.1")).empty());  // the failure is kept until a reload
  ReloadIP();
  ReloadASN();
  EXPECT_TRUE(Verify((home / "geoip.velldb").string()));
  EXPECT_EQ(LookupCode(IP("1.0.1.1")), std::vector<std::string>{"cn"});
  EXPECT_EQ(LookupASN(IP("8.8.8.8")).first, "15169");
}

}  // namespace
}  // namespace quarl::mmdb
