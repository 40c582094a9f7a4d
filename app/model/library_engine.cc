// The offline core's engine: libquarl.so through the bridge client.
#include "app/model/app_state.h"
#include "app/services/core_bridge.h"

namespace quarl::app {
namespace {

class LibraryEngine final : public CoreEngine {
 public:
  LibraryEngine() { core::InstallCoreCallbacks(); }
  asio::awaitable<std::string> QuickSetup(std::string init, std::string setup) override {
    co_return co_await core::QuickSetup(std::move(init), std::move(setup));
  }
  asio::awaitable<std::string> Shutdown() override {
    co_return co_await core::InvokeCoreAction("shutdown", Json());
  }
  void StopProxyProviders() override { core::StopProxyProviders(); }
  std::expected<std::string, std::string> PatchConfig(const std::string& profile,
                                                      const std::string& options) override {
    auto r = core::PatchConfig(profile, options);
    if (!r) return std::unexpected(r.error().message);
    return *r;
  }
  std::optional<std::string> ValidateRule(const std::string& type, const std::string& payload,
                                          const std::string& target) override {
    return core::ValidateRuleWithCore(type, payload, target).error;
  }
  std::expected<std::string, std::string> CheckRule(const std::string& type, const std::string& payload,
                                                    const std::string& target) override {
    auto check = core::ValidateRuleWithCore(type, payload, target);
    if (check.error) return std::unexpected(*check.error);
    return check.payload;
  }
  asio::awaitable<std::optional<std::string>> CheckProxy(std::string yaml) override {
    std::string reply = co_await core::InvokeCoreAction("validateProxy", Json(std::move(yaml)));
    auto answer = ParseJson(reply);
    if (!answer || !answer->is_object()) co_return "bad validateProxy response";
    const Json& data = (*answer)["data"];
    if ((*answer)["code"] != 0 || !data.is_string()) co_return data.is_string() ? data.get<std::string>() : reply;
    if (data.get<std::string>().empty()) co_return std::nullopt;
    co_return data.get<std::string>();
  }
};

}  // namespace

std::unique_ptr<CoreEngine> MakeLibraryEngine() { return std::make_unique<LibraryEngine>(); }

}  // namespace quarl::app
