// The service's account API: sign-in (e-mail and password, e-mailed device
// code and its resending), the subscription lookup and opening, and the
// profile download. Account-API requests go through ApiRoute; the profile
// download goes straight to the subscription URL.
//
// Passwords, tokens and subscription URLs never reach a log line or an error
// text; a redirect never goes from https to http, and a request carrying a
// token or password never leaves its origin.
//
//   PanelClient panel(rt, http, route, settings, device, {});
//   auto step = co_await panel.Login(email, password);
//   if (step && step->kind == LoginStep::kDone) keychain.Save("session", ...);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/services/api_route.h"
#include "app/services/device.h"
#include "app/services/errors.h"
#include "app/services/http.h"
#include "app/services/settings.h"
#include "app/services/values.h"
#include "app/services/version.h"

namespace quarl::app {

struct LoginStep {
  enum Kind { kDone, kTwoFactor, kEmailCode, kTwoFactorSetup };
  Kind kind = kDone;
  Session session;               // kDone
  std::optional<PlanInfo> plan;  // kDone
  std::string ticket;            // kTwoFactor, kEmailCode
  std::string maskedEmail;       // kEmailCode
  int64_t resendAfter = 60;      // kEmailCode
};

struct PanelOptions {
  std::string app_version = AppVersion();
  // "en" or "zh" when the settings hold no "lang".
  std::string system_language = "en";
};

class PanelClient {
 public:
  static constexpr size_t kAnswerLimit = 1 << 20;
  static constexpr size_t kProfileLimit = 64 << 20;

  // `http` follows redirects (within the rules above).
  PanelClient(Runtime& rt, HttpClient& http, ApiRoute& route, Settings& settings, DeviceIdentity& device,
              PanelOptions options);

  std::string UserAgent() const;
  // "en-US" when the language is "en", else "zh-CN"; read anew every time.
  std::string ContentLanguage() const;

  asio::awaitable<ApiResult<Json>> ApiRequest(std::string method, std::string path, std::optional<Json> body,
                                              std::optional<std::string> token, bool idempotent);

  asio::awaitable<ApiResult<std::pair<std::string, PlanInfo>>> GetSubscribe(std::string token);
  asio::awaitable<ApiResult<LoginStep>> Login(std::string email, std::string password);
  asio::awaitable<ApiResult<LoginStep>> VerifyDeviceCode(std::string email, std::string ticket, std::string code);
  asio::awaitable<ApiResult<int64_t>> ResendDeviceCode(std::string ticket);
  asio::awaitable<ApiResult<void>> OpenSubscribe(std::string token);
  asio::awaitable<ApiResult<LoginStep>> ParseLoginResponse(Json answer, std::string email);
  // The profile text; transport failures come back unchanged.
  asio::awaitable<ServiceResult<std::string>> DownloadSubscription(std::string url);

 private:
  Runtime& rt_;
  HttpClient& http_;
  ApiRoute& route_;
  Settings& settings_;
  DeviceIdentity& device_;
  PanelOptions options_;
};

// The message of a JSON error answer: "message", else the first entry of each
// "errors" key, else the object's text, else "no error detail".
std::string BackendErrorMessage(const Json& obj);

}  // namespace quarl::app
