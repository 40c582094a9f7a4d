#include "proxycore/adapter/provider/proxyset/proxyset.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <boost/beast/core/detail/base64.hpp>

#include "proxycore/common/path/path.h"
#include "proxycore/common/yaml/yaml.h"
#include "proxycore/component/http/testing.h"

namespace quarl::provider {
namespace {

namespace fs = std::filesystem;
using http::testing::MakeReply;

std::string B64(const std::string& s) {
  std::string out(boost::beast::detail::base64::encoded_size(s.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), s.data(), s.size()));
  return out;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> Names(const std::vector<ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

constexpr const char* kYaml = R"(proxies:
  - {name: hk-1, type: http, server: 127.0.0.1, port: 1}
  - {name: us-1, type: socks5, server: 127.0.0.1, port: 2}
  - {name: hk-2, type: http, server: 127.0.0.1, port: 3}
  - {name: 7, type: http, server: 127.0.0.1, port: 4}
)";
// Without exclude-type this entry fails to build, and with it, it is dropped.
constexpr const char* kNoType = "  - {name: notype, server: 127.0.0.1, port: 5}\n";

class ProxySetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = fs::temp_directory_path() / ("proxyset-test-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    constant::Path().SetHomeDir(home_.string());
  }
  static void TearDownTestSuite() { fs::remove_all(home_); }
  static Result<ProxyProviderPtr> Parse(const std::string& name, const std::string& entry) {
    auto v = yaml::Load(entry);
    EXPECT_TRUE(v) << entry;
    return ParseProxyProvider(name, *v);
  }
  static inline fs::path home_;
};

TEST_F(ProxySetTest, FiltersOverridesAndRenames) {
  struct Case {
    std::string name;
    std::string filter, exclude_filter, exclude_type;
    OverrideSchema o;
    std::vector<std::string> want;  // empty: an error
    std::string error;
  };
  OverrideSchema renamed;
  renamed.additional_prefix = "[sub] ";
  renamed.proxy_name = {{"^\\[sub\\] (\\w+)-(\\d)$", "$1 #$2"}};
  std::vector<Case> cases = {
      {"no filter", "", "", "", {}, {"hk-1", "us-1", "hk-2"}, ""},
      // Ordered by pattern first; a name matching both patterns appears once.
      {"two patterns", "us`hk", "", "", {}, {"us-1", "hk-1", "hk-2"}, ""},
      {"exclude filter", "", "2$", "", {}, {"hk-1", "us-1"}, ""},
      // exclude-type also drops the entry without a type.
      {"exclude type", "", "", "SOCKS5|vmess", {}, {"hk-1", "hk-2"}, ""},
      {"prefix then rename", "hk", "", "", renamed, {"hk #1", "hk #2"}, ""},
      {"nothing left", "jp", "", "", {}, {}, "doesn't match any proxy, please check your filter"},
      {"nothing at all", "", ".", "", {}, {}, "file doesn't have any proxy"},
  };
  for (const auto& c : cases) {
    auto parser = ProxiesParser::New("sub", c.filter, c.exclude_filter, c.exclude_type, "", c.o);
    ASSERT_TRUE(parser) << c.name;
    std::string content = std::string(kYaml) + (c.exclude_type.empty() ? "" : kNoType);
    auto got = (*parser)(Bytes(content));
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Names(*got), c.want) << c.name;
  }
}

TEST_F(ProxySetTest, ContentErrors) {
  auto parser = ProxiesParser::New("sub", "", "", "", "", {});
  ASSERT_TRUE(parser);
  auto no_field = (*parser)(Bytes("other: 1\n"));
  ASSERT_FALSE(no_field);
  EXPECT_EQ(no_field.error().Message(), "file must have a `proxies` field");
  // Neither YAML nor links: both reasons, YAML first.
  auto neither = (*parser)(Bytes("just words"));
  ASSERT_FALSE(neither);
  EXPECT_NE(neither.error().Message().find(", convert v2ray subscribe error"), std::string::npos)
      << neither.error().Message();
  auto bad_entry = (*parser)(Bytes("proxies:\n  - {name: x, type: nosuch}\n"));
  ASSERT_FALSE(bad_entry);
  EXPECT_EQ(bad_entry.error().Message().rfind("proxy 0 error: ", 0), 0u);
  auto bad_regex = ProxiesParser::New("sub", "(", "", "", "", {});
  ASSERT_FALSE(bad_regex);
  EXPECT_EQ(bad_regex.error().Message().rfind("invalid filter regex: ", 0), 0u);
}

TEST_F(ProxySetTest, EntryErrorsAndPaths) {
  auto outside = Parse("x", "{type: file, path: /etc/hosts}");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(constant::ErrPathNotSafe));
  auto bad_type = Parse("x", "{type: HTTP, url: 'http://127.0.0.1/'}");
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error().Message(), "unsupport vehicle type: HTTP");
  auto bad_status = Parse("x", "{type: inline, health-check: {expected-status: 'abc'}, payload: []}");
  EXPECT_FALSE(bad_status);

  auto http = Parse("x", "{type: http, url: 'http://127.0.0.1:1/s?token=t'}");
  ASSERT_TRUE(http);
  auto set = std::dynamic_pointer_cast<ProxySetProvider>(*http);
  EXPECT_EQ(set->Vehicle()->Path(),
            constant::Path().GetPathByHash("proxies", "http://127.0.0.1:1/s?token=t"));
  auto rel = Parse("x", "{type: file, path: mine/list.yaml}");
  ASSERT_TRUE(rel);
  EXPECT_EQ(std::dynamic_pointer_cast<ProxySetProvider>(*rel)->Vehicle()->Path(),
            (home_ / "mine/list.yaml").string());
}

TEST_F(ProxySetTest, InlineProvider) {
  auto p = Parse("in", R"({type: inline, health-check: {url: 'http://t.test/'},
                         payload: [{name: a, type: http, server: 127.0.0.1, port: 1}]})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->VehicleType(), constant::provider::VehicleType::kInline);
  EXPECT_EQ(Names((*p)->Proxies()), std::vector<std::string>{"a"});
  EXPECT_EQ((*p)->HealthCheckURL(), "http://t.test/");
  auto inl = std::dynamic_pointer_cast<InlineProvider>(*p);
  auto before = (*inl->MarshalJSON())["updatedAt"];
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE((*p)->Update());
  EXPECT_NE((*inl->MarshalJSON())["updatedAt"], before);
  EXPECT_EQ((*p)->Version(), 0u);
}

TEST_F(ProxySetTest, SubscriptionOverHttp) {
  resource::SetETag(true);
  std::atomic<int> mode{0};
  std::string links = B64("socks5://127.0.0.1:1080#link-a\nsocks5://127.0.0.1:1081#link-b\n");
  http::testing::Server srv([&](const http::testing::Request& req) {
    std::vector<std::pair<std::string, std::string>> h = {
        {"subscription-userinfo", "upload=1; download=2; total=3; expire=4"}, {"ETag", "\"y\""}};
    switch (mode.load()) {
      case 0:
        return MakeReply(200, kYaml, h);
      case 1:
        if (req["If-None-Match"] == "\"y\"") return MakeReply(304);
        return MakeReply(500);
      case 2:
        return MakeReply(200, links);
      default:
        return MakeReply(404);
    }
  });
  std::string url = srv.URL("/sub?token=abc");
  auto parsed = Parse("sub", "{type: http, url: '" + url + "', filter: 'hk|link'}");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  auto p = std::dynamic_pointer_cast<ProxySetProvider>(*parsed);
  ASSERT_TRUE(p->Initial());
  EXPECT_EQ(Names(p->Proxies()), (std::vector<std::string>{"hk-1", "hk-2"}));
  EXPECT_EQ(p->Version(), 1u);
  EXPECT_EQ(p->Proxies()[0]->ProxyInfo().ProviderName, "sub");
  ASSERT_TRUE(p->GetSubscriptionInfo());
  EXPECT_EQ(p->GetSubscriptionInfo()->Total, 3);
  EXPECT_EQ(cachefile::Cache()->GetSubscriptionInfo("sub"),
            "upload=1; download=2; total=3; expire=4");
  struct stat st {};
  ASSERT_EQ(::stat(p->Vehicle()->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto json = p->MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["vehicleType"], "HTTP");
  EXPECT_EQ((*json)["subscriptionInfo"]["Expire"], 4);

  mode = 1;  // 304: same proxies, same version
  ASSERT_TRUE(p->Update());
  EXPECT_EQ(p->Version(), 1u);

  mode = 2;  // the subscription turns into share links
  ASSERT_TRUE(p->Update());
  EXPECT_EQ(Names(p->Proxies()), (std::vector<std::string>{"link-a", "link-b"}));
  EXPECT_EQ(p->Version(), 2u);

  mode = 3;
  auto failed = p->Update();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "404 Not Found");
  EXPECT_EQ(p->Version(), 2u);
  EXPECT_EQ(Names(p->Proxies()), (std::vector<std::string>{"link-a", "link-b"}));

  // A restart loads the kept copy and the kept figures without a download.
  auto again = std::dynamic_pointer_cast<ProxySetProvider>(
      *Parse("sub", "{type: http, url: '" + url + "', filter: 'hk|link', interval: 3600}"));
  size_t requests = srv.Requests().size();
  ASSERT_TRUE(again->Initial());
  EXPECT_EQ(srv.Requests().size(), requests);
  EXPECT_EQ(again->Count(), 2);
  ASSERT_TRUE(again->GetSubscriptionInfo());
  EXPECT_EQ(again->GetSubscriptionInfo()->Upload, 1);
  ASSERT_TRUE(again->Close());
  ASSERT_TRUE(p->Close());
  resource::SetETag(false);
}

}  // namespace
}  // namespace quarl::provider
