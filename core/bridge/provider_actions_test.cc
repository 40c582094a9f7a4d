// External providers, geodata updates and the engine's events, driven as a
// host drives them. Every test runs in a process of its own.
#include "core/bridge/provider_actions.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bridge/actions_testing.h"
#include "core/quarl.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::EngineTest;
using testing::FakeHost;
using testing::HttpServer;
using ::testing::HasSubstr;

constexpr const char* kTwoProxies =
    "proxies:\n"
    "  - {name: p1, type: socks5, server: 127.0.0.1, port: 3}\n"
    "  - {name: p2, type: socks5, server: 127.0.0.1, port: 4}\n";
constexpr const char* kThreeProxies =
    "proxies:\n"
    "  - {name: p1, type: socks5, server: 127.0.0.1, port: 3}\n"
    "  - {name: p2, type: socks5, server: 127.0.0.1, port: 4}\n"
    "  - {name: p3, type: socks5, server: 127.0.0.1, port: 5}\n";

constexpr const char* kProviders =
    "proxy-providers:\n"
    "  pp: {type: file, path: ./pp.yaml, health-check: {enable: false}}\n"
    "  inl: {type: inline, payload: [{name: i1, type: socks5, server: 127.0.0.1, port: 6}]}\n"
    "rule-providers:\n"
    "  rp: {type: file, behavior: domain, path: ./rp.yaml}\n"
    "proxy-groups:\n"
    "  - {name: main, type: select, use: [pp, inl]}\n"
    "rules:\n"
    "  - RULE-SET,rp,REJECT\n"
    "  - MATCH,DIRECT\n";

class ProviderActionsTest : public EngineTest {
 protected:
  void SetUpProviders() {
    std::ofstream(home_ / "pp.yaml") << kTwoProxies;
    std::ofstream(home_ / "rp.yaml") << "payload:\n  - example.com\n  - '+.example.org'\n";
    Setup(kProviders);
  }
  json List() { return json::parse(host.Data("getExternalProviders").get<std::string>()); }
  json One(const std::string& name) {
    std::string text = host.Data("getExternalProvider", name);
    return text.empty() ? json() : json::parse(text);
  }
  std::string SideLoad(const std::string& name, const std::string& data) {
    return host.Data("sideLoadExternalProvider",
                     json{{"providerName", name}, {"data", data}}.dump());
  }
};

TEST_F(ProviderActionsTest, ListsFileProvidersAfterTheirLoadedEvents) {
  host.ListenEvents();
  SetUpProviders();
  EXPECT_TRUE(host.WaitEvent("loaded", [](const json& d) { return d == "pp"; }));
  EXPECT_TRUE(host.WaitEvent("loaded", [](const json& d) { return d == "rp"; }));

  // Nothing is known before the first listing, even a provider that exists.
  EXPECT_EQ(host.Data("getExternalProvider", "pp"), "");

  std::string text = host.Data("getExternalProviders");
  json list = json::parse(text);
  ASSERT_EQ(list.size(), 2u) << text;  // the inline provider has no external form
  EXPECT_EQ(list[0]["name"], "pp");
  EXPECT_EQ(list[0]["type"], "Proxy");
  EXPECT_EQ(list[0]["vehicle-type"], "File");
  EXPECT_EQ(list[0]["count"], 2);
  EXPECT_EQ(list[0]["path"], (home_ / "pp.yaml").string());
  EXPECT_TRUE(list[0]["subscription-info"].is_null());
  EXPECT_NE(list[0]["update-at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(list[1]["name"], "rp");
  EXPECT_EQ(list[1]["type"], "Rule");
  EXPECT_EQ(list[1]["count"], 2);
  EXPECT_TRUE(list[1]["subscription-info"].is_null());
  // Members in their declared order.
  EXPECT_THAT(text, HasSubstr(R"({"name":"pp","type":"Proxy","vehicle-type":"File","count":2,"path":)"));

  EXPECT_EQ(One("pp"), list[0]);
  EXPECT_EQ(One("rp"), list[1]);
  EXPECT_EQ(One("inl"), json());
  EXPECT_EQ(One("nobody"), json());
}

TEST_F(ProviderActionsTest, UpdateAndSideLoad) {
  SetUpProviders();
  // Providers not listed yet are not known.
  EXPECT_EQ(host.Data("updateExternalProvider", "pp"), "external provider is not exist");
  EXPECT_EQ(SideLoad("pp", kThreeProxies), "external provider is not exist");
  List();
  EXPECT_EQ(host.Data("updateExternalProvider", "pp"), "");
  EXPECT_EQ(host.Data("updateExternalProvider", "nobody"), "external provider is not exist");

  // Content that does not parse leaves the provider as it was.
  std::string bad = SideLoad("pp", "proxies: [");
  EXPECT_NE(bad, "");
  EXPECT_EQ(One("pp")["count"], 2);

  EXPECT_EQ(SideLoad("pp", kThreeProxies), "");
  json loaded = One("pp");
  EXPECT_EQ(loaded["count"], 3);
  std::stringstream file;
  file << std::ifstream(home_ / "pp.yaml").rdbuf();
  EXPECT_EQ(file.str(), kThreeProxies);
  EXPECT_EQ(host.Data("getProxies")["proxies"].contains("p3"), true);

  // The same content again only refreshes the update time.
  EXPECT_EQ(SideLoad("pp", kThreeProxies), "");
  json again = One("pp");
  EXPECT_EQ(again["count"], 3);
  EXPECT_NE(again["update-at"], loaded["update-at"]);

  EXPECT_EQ(SideLoad("rp", "payload:\n  - a.example\n  - b.example\n  - c.example\n"), "");
  EXPECT_EQ(One("rp")["count"], 3);
  EXPECT_EQ(SideLoad("inl", kThreeProxies), "not external provider");
  EXPECT_EQ(SideLoad("nobody", kThreeProxies), "external provider is not exist");

  // Undecodable data answers the decoder's message.
  EXPECT_NE(host.Data("sideLoadExternalProvider", "{"), "");
  EXPECT_NE(host.Data("sideLoadExternalProvider", R"({"providerName":1})"), "");
}

TEST_F(ProviderActionsTest, UpdateGeoDataDownloadsByExactType) {
  fs::path fixture = home_ / "fixture.mmdb";
  std::string cmd = std::string("/usr/bin/perl ") + QUARL_MAKE_MMDB + " country " + fixture.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::stringstream bytes;
  bytes << std::ifstream(fixture, std::ios::binary).rdbuf();
  HttpServer web({{"/Country.mmdb", {"200 OK", bytes.str()}}});
  const std::string base = "http://127.0.0.1:" + std::to_string(web.port());
  Setup("geox-url: {mmdb: '" + base + "/Country.mmdb', asn: '" + base + "/missing.mmdb'}\n" +
        "rules:\n  - MATCH,DIRECT\n");

  // Types are matched exactly: lower case does nothing.
  EXPECT_EQ(host.Data("updateGeoData", R"({"geo-type":"mmdb","geo-name":"Country.mmdb"})"), "");
  EXPECT_EQ(web.Requests(), 0);
  EXPECT_FALSE(fs::exists(home_ / "Country.mmdb"));

  EXPECT_EQ(host.Data("getCountryCode", "1.0.1.1"), "");
  EXPECT_EQ(host.Data("updateGeoData", R"({"geo-type":"MMDB","geo-name":"Country.mmdb"})"), "");
  EXPECT_TRUE(fs::exists(home_ / "Country.mmdb"));
  EXPECT_EQ(host.Data("getCountryCode", "1.0.1.1"), "cn");

  std::string failed = host.Data("updateGeoData", R"({"geo-type":"ASN","geo-name":"ASN.mmdb"})");
  EXPECT_THAT(failed, HasSubstr("404"));
  EXPECT_FALSE(fs::exists(home_ / "ASN.mmdb"));
  EXPECT_NE(host.Data("updateGeoData", "not json"), "");
}

constexpr const char* kDirect = "rules:\n  - MATCH,DIRECT\n";

// Opens a CONNECT tunnel through the mixed port to `port`; the descriptor.
int Tunnel(uint16_t mixed, uint16_t port) {
  int fd = testing::Connect(mixed);
  if (fd < 0) return -1;
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head = testing::ReadHead(fd);
  EXPECT_THAT(head, HasSubstr(" 200 "));
  return fd;
}

TEST_F(ProviderActionsTest, RequestEventsOnlyWhileAListenerIsSet) {
  HttpServer web({});
  Setup(kDirect);
  host.ListenEvents();
  int fd = Tunnel(mixed_, web.port());
  auto ev = host.WaitEvent("request", [&](const json& d) {
    return d["metadata"]["destinationPort"] == std::to_string(web.port());
  });
  ASSERT_TRUE(ev);
  for (const char* key : {"id", "metadata", "upload", "download", "start", "chains",
                          "providerChains", "rule", "rulePayload"}) {
    EXPECT_TRUE((*ev)["data"].contains(key)) << key;
  }
  EXPECT_EQ((*ev)["data"]["chains"], json({"DIRECT"}));
  ::close(fd);

  setEventListener(nullptr);
  HostObject events = reinterpret_cast<HostObject>(FakeHost::kEventObject);
  const size_t before = host.Results(events).size();
  fd = Tunnel(mixed_, web.port());
  // Once listed, the new connection has passed the hook.
  bool listed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!listed && std::chrono::steady_clock::now() < deadline) {
    json conns = json::parse(host.Data("getConnections").get<std::string>());
    for (const auto& c : conns["connections"]) listed |= c["id"] != (*ev)["data"]["id"];
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(host.Results(events).size(), before);
  ::close(fd);
}

TEST_F(ProviderActionsTest, StopProxyProvidersSuspendsRouting) {
  SetUpProviders();
  ::stopProxyProviders();
  EXPECT_EQ(tunnel::Status(), tunnel::TunnelStatus::kSuspend);
  // The configuration stays: its providers are still listed.
  EXPECT_EQ(List().size(), 2u);
}

}  // namespace
}  // namespace quarl::bridge
