#include "proxycore/common/path/path.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace quarl::constant {
namespace {

namespace fs = std::filesystem;

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/path_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  void Touch(const std::string& name) const { std::ofstream(path_ + "/" + name) << "x"; }

 private:
  std::string path_;
};

TEST(PathRecordTest, StartUpFromEnvironment) {
  TempDir user;  // a user home without .config/pandro
  TempDir with_config;
  fs::create_directories(with_config.path() + "/.config/pandro");

  struct Case {
    std::map<std::string, std::string> env;
    std::string home;
    bool allow;
    std::vector<std::string> roots;
  } cases[] = {
      {{{"HOME", user.path()}}, user.path() + "/.config/pandro", false, {}},
      // The default does not exist: XDG_CONFIG_HOME wins, even when empty.
      {{{"HOME", user.path()}, {"XDG_CONFIG_HOME", "/xdg/"}}, "/xdg/pandro", false, {}},
      {{{"HOME", user.path()}, {"XDG_CONFIG_HOME", ""}}, "pandro", false, {}},
      {{{"HOME", with_config.path()}, {"XDG_CONFIG_HOME", "/xdg"}},
       with_config.path() + "/.config/pandro", false, {}},
      {{{"HOME", "/h"}, {"SAFE_PATHS", " /data/a : :/data/b "}},
       "/h/.config/pandro", false, {"/data/a", "/data/b"}},
      {{{"HOME", "/h"}, {"SAFE_PATHS", ""}, {"SKIP_SAFE_PATH_CHECK", "1"}},
       "/h/.config/pandro", true, {}},
      {{{"HOME", "/h"}, {"SKIP_SAFE_PATH_CHECK", "True"}}, "/h/.config/pandro", true, {}},
      {{{"HOME", "/h"}, {"SKIP_SAFE_PATH_CHECK", "yes"}}, "/h/.config/pandro", false, {}},
  };
  for (const auto& c : cases) {
    auto rec = PathRecord::FromEnvironment(MapEnv(c.env));
    EXPECT_EQ(rec->HomeDir(), c.home);
    EXPECT_EQ(rec->AllowUnsafePath(), c.allow) << c.home;
    std::vector<std::string> want_roots = {c.home};
    want_roots.insert(want_roots.end(), c.roots.begin(), c.roots.end());
    EXPECT_EQ(rec->SafePaths(), want_roots);
  }
  // Without HOME the working directory stands in.
  auto rec = PathRecord::FromEnvironment(MapEnv({}));
  EXPECT_EQ(rec->HomeDir(), fs::current_path().string() + "/.config/pandro");
}

TEST(PathRecordTest, SafePathsAreLexicalSubpaths) {
  PathRecord rec("/home/u/.config/pandro", false, {"/data/a", "rel"});
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {"providers/a.yaml", true},
      {"/home/u/.config/pandro", true},
      {"/home/u/.config/pandro/", true},
      {"/home/u/.config/pandro/x/../y", true},
      {"/home/u/.config/pandro/../etc", false},
      {"../secret", false},
      {"a/../../secret", false},
      {"/home/u/.config/pandroX/file", false},  // a name prefix is not a subpath
      {"/data/a/b/c", true},
      {"/data/ab", false},
      {"/rel/x", false},  // a relative root never holds an absolute path
      {"/etc/hosts", false},
      {"", true},  // resolves to the home directory itself
  };
  for (const auto& c : cases) EXPECT_EQ(rec.IsSafePath(c.path), c.safe) << c.path;

  PathRecord open("/h", true, {});
  EXPECT_TRUE(open.IsSafePath("/etc/hosts"));

  Error e = rec.ErrNotSafePath("/etc/hosts");
  EXPECT_EQ(e.Message(),
            "path is not subpath of home directory or SAFE_PATHS: /etc/hosts \n allowed paths: "
            "[/home/u/.config/pandro /data/a rel]");
  EXPECT_TRUE(e.Is(ErrPathNotSafe));
}

TEST(PathRecordTest, ResolveAndNamedFiles) {
  PathRecord rec("/h/p", false, {});
  EXPECT_EQ(rec.Resolve("/a/../b"), "/a/../b");  // absolute: untouched
  EXPECT_EQ(rec.Resolve("x/./../y"), "/h/p/y");
  EXPECT_EQ(rec.Config(), "/h/p/config.yaml");
  EXPECT_EQ(rec.Cache(), "/h/p/cache.db");
  EXPECT_EQ(rec.GetAssetLocation("ui"), "/h/p/ui");
  EXPECT_EQ(rec.GetPathByHash("proxies", "abc"), "/h/p/proxies/900150983cd24fb0d6963f7d28e17f72");
  rec.SetHomeDir("/other");
  EXPECT_EQ(rec.Resolve("f"), "/other/f");
}

TEST(PathRecordTest, GeodataNamesIgnoreCase) {
  TempDir home;
  PathRecord rec(home.path(), false, {});
  EXPECT_EQ(rec.MMDB(), home.path() + "/geoip.velldb");  // nothing there: the default
  EXPECT_EQ(rec.GeoIP(), home.path() + "/GeoIP.dat");

  home.Touch("geoip.velldb");
  home.Touch("COUNTRY.MMDB");  // sorts before geoip.velldb
  home.Touch("geoip.DAT");
  home.Touch("asn.MMDB");
  fs::create_directory(home.path() + "/GeoSite.dat");  // a directory never matches
  EXPECT_EQ(rec.MMDB(), home.path() + "/COUNTRY.MMDB");
  EXPECT_EQ(rec.GeoIP(), home.path() + "/geoip.DAT");
  EXPECT_EQ(GeoIPFileName(), "geoip.DAT");
  EXPECT_EQ(rec.ASN(), home.path() + "/asn.MMDB");
  EXPECT_EQ(ASNFileName(), "asn.MMDB");
  EXPECT_EQ(rec.GeoSite(), home.path() + "/GeoSite.dat");
  EXPECT_EQ(GeoSiteFileName(), "GeoSite.dat");

  PathRecord missing(home.path() + "/nope", false, {});
  EXPECT_EQ(missing.MMDB(), "");
  EXPECT_EQ(missing.GeoIP(), "");
}

TEST(PathHelpersTest, CleanAndRel) {
  struct Case {
    std::string in, want;
  } cleans[] = {{"", "."}, {"/", "/"}, {"a//b/./c/..", "a/b"}, {"/../a", "/a"}, {"../../a", "../../a"}};
  for (const auto& c : cleans) EXPECT_EQ(internal::Clean(c.in), c.want) << c.in;
  EXPECT_EQ(internal::Rel("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(internal::Rel("/a/b", "/a/x"), "../x");
  EXPECT_EQ(internal::Rel("/a", "/a"), ".");
  EXPECT_EQ(internal::Rel("a", "/a"), std::nullopt);
  EXPECT_EQ(internal::Rel("../a", "b"), std::nullopt);
}

}  // namespace
}  // namespace quarl::constant
