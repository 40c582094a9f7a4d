// Start-up from a settings file of any content: the model reads every stored
// setting, runs the start task's rule check and builds both cores' options,
// with a stand-in engine. Whatever the file holds, the settings must come
// out within their rules.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/model/app_state.h"
#include "app/services/text.h"

using namespace quarl::app;

namespace {

class Engine final : public CoreEngine {
 public:
  asio::awaitable<std::string> QuickSetup(std::string, std::string) override { co_return std::string(); }
  asio::awaitable<std::string> Shutdown() override { co_return std::string(); }
  void StopProxyProviders() override {}
  std::expected<std::string, std::string> PatchConfig(const std::string&, const std::string& options) override {
    if (!ParseJson(options)) std::abort();  // the options are always JSON
    return std::string(R"({"proxies":[{"name":"a","server":"A.example"},{"name":"relay"}],)"
                       R"("proxy-groups":[{"name":"Main","type":"select"}]})");
  }
  std::optional<std::string> ValidateRule(const std::string& type, const std::string& payload,
                                          const std::string&) override {
    if (type.empty() || payload.empty()) return std::string("empty payload");
    if (payload.find(',') != std::string::npos) return std::string("payload must not contain a comma");
    return std::nullopt;
  }
};

// A private folder for the settings file and the model's folders, removed at
// exit (its name lives in a plain buffer, which outlasts static destructors).
char g_home[] = "/tmp/app-model-fuzz-XXXXXX";

const std::filesystem::path& Home() {
  static const std::filesystem::path home = [] {
    std::filesystem::path p = ::mkdtemp(g_home);
    ::setenv("XDG_CONFIG_HOME", (p / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (p / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (p / "cache").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_home, ec);
    });
    return p;
  }();
  return home;
}

// One runtime for every input (its threads outlive the run on purpose), on
// virtual time.
Runtime& SharedRuntime() {
  static auto* main = new asio::io_context;
  static auto* rt = new Runtime(main->get_executor(), std::make_shared<VirtualClock>());
  return *rt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::filesystem::path file = Home() / "settings.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(reinterpret_cast<const char*>(data), size);
  {
    Settings settings(file);
    Engine engine;
    ModelServices services;
    services.settings = &settings;
    services.engine = &engine;
    services.runtime = &SharedRuntime();
    services.default_fake_ip_in_use = [] { return false; };
    AppState app(services, BuildSettings{});

    int port = app.localProxyPort();
    if (port < 1024 || port > 65535 || port == 9688 || port == 9788) std::abort();
    app.RevalidateRules();
    for (auto& [id, text] : app.invalidRules()) {
      bool known = false;
      for (auto& r : app.customRules()) known = known || r.id == id;
      if (!known || text.empty()) std::abort();
    }
    auto offline = app.BuildCoreConfig("proxies: []", true);
    if (!offline) std::abort();
    auto selections = app.CoreSelections();
    for (auto& [group, member] : app.groupSelections()) {
      if (!selections.count(group)) std::abort();
    }
    if (app.selectedNode() && selections["Main"] != *app.selectedNode()) std::abort();
    app.ruleTargets();
    app.missingRelays();
    app.visibleGroups();
    app.currentNode();
    for (auto& [tagged, plain] : app.plainNames()) app.displayName(tagged);
  }
  std::error_code ec;
  std::filesystem::remove(file, ec);
  std::filesystem::remove(Home() / "settings.json.bad", ec);
  return 0;
}
