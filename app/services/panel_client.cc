#include "app/services/panel_client.h"

#include "app/services/version.h"

namespace quarl::app {

namespace {

constexpr auto kApiTimeout = std::chrono::seconds(60);

ApiError Plain(std::string message) { return ApiError{std::move(message), {}, false, ""}; }

std::string TextForm(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string BackendErrorMessage(const Json& obj) {
  if (auto m = TextAt(obj, "message"); m && !m->empty()) return *m;
  if (const Json* errors = Find(obj, "errors"); errors && errors->is_object()) {
    std::string out;
    for (const auto& [k, v] : errors->items()) {
      if (!out.empty()) out += "; ";
      out += k + ": " + (v.is_array() && !v.empty() ? TextForm(v.front()) : TextForm(v));
    }
    if (!out.empty()) return out;
  }
  if (obj.is_object() && !obj.empty()) {
    std::string out = "[";
    bool first = true;
    for (const auto& [k, v] : obj.items()) {
      out += (first ? "" : ", ") + k + ": " + TextForm(v);
      first = false;
    }
    return out + "]";
  }
  return "no error detail";
}

PanelClient::PanelClient(Runtime& rt, HttpClient& http, ApiRoute& route, Settings& settings,
                         DeviceIdentity& device, PanelOptions options)
    : rt_(rt), http_(http), route_(route), settings_(settings), device_(device), options_(std::move(options)) {}

std::string PanelClient::UserAgent() const { return UserAgentFor(options_.app_version); }

std::string PanelClient::ContentLanguage() const {
  std::string lang = settings_.GetString("lang").value_or(options_.system_language);
  return lang == "en" ? "en-US" : "zh-CN";
}

asio::awaitable<ApiResult<Json>> PanelClient::ApiRequest(std::string method, std::string path,
                                                         std::optional<Json> body,
                                                         std::optional<std::string> token, bool idempotent) {
  std::optional<std::string> bytes;
  if (body) bytes = JsonString(*body);
  std::string language = ContentLanguage();
  std::string agent = UserAgent();
  ApiRoute::Builder build = [&](const std::string& base) -> std::expected<HttpRequest, ApiError> {
    HttpRequest req;
    req.method = method;
    req.url = base + path;
    if (!ParseUrl(req.url)) return std::unexpected(Plain("bad url"));
    req.timeout = kApiTimeout;
    req.max_body = kAnswerLimit;
    req.follow_redirects = true;
    // Every account-API request carries a password, token, ticket or code.
    req.sensitive = true;
    req.headers.emplace_back("User-Agent", agent);
    if (token) req.headers.emplace_back("Authorization", *token);
    req.headers.emplace_back("Content-Language", language);
    if (bytes) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = *bytes;
    }
    return req;
  };
  auto r = co_await route_.PerformWithFailover(http_, idempotent, std::move(build));
  if (!r) {
    if (auto* api = std::get_if<ApiError>(&r.error())) co_return std::unexpected(*api);
    co_return std::unexpected(Plain("network error: " + std::get<UrlError>(r.error()).description));
  }
  int status = r->status;
  auto parsed = ParseJson(r->body);
  bool obj = parsed && parsed->is_object();
  bool ok = status >= 200 && status <= 299;
  if (ok && obj) co_return std::move(*parsed);
  if (ok) {
    co_return std::unexpected(
        ApiError{"server returned non-JSON response: " + CompactBody(Utf8String(r->body)), status, false, ""});
  }
  if (obj) co_return std::unexpected(ApiError{BackendErrorMessage(*parsed), status, true, path});
  co_return std::unexpected(ApiError{CompactBody(Utf8String(r->body)), status, false, path});
}

asio::awaitable<ApiResult<std::pair<std::string, PlanInfo>>> PanelClient::GetSubscribe(std::string token) {
  auto r = co_await ApiRequest("GET", "/api/v1/access/getSubscribe", std::nullopt, token, true);
  if (!r) co_return std::unexpected(r.error());
  const Json* data = Find(*r, "data");
  if (!data || !data->is_object()) co_return std::unexpected(Plain("unexpected getSubscribe response"));
  auto url = TextAt(*data, "subscribe_url");
  if (!url || url->empty()) co_return std::unexpected(Plain("no subscribe_url in response"));
  co_return std::make_pair(*url, ParsePlanInfo(*data));
}

asio::awaitable<ApiResult<LoginStep>> PanelClient::Login(std::string email, std::string password) {
  Json body = Json::object();
  body["email"] = email;
  body["password"] = password;
  body["two_factor"] = 1;
  Json device = device_.DeviceInfo();
  for (const auto& [k, v] : device.items())
    if (!body.contains(k)) body[k] = v;
  auto r = co_await ApiRequest("POST", "/api/v1/portal/auth/login", std::move(body), std::nullopt, false);
  if (!r) co_return std::unexpected(r.error());
  co_return co_await ParseLoginResponse(std::move(*r), std::move(email));
}

asio::awaitable<ApiResult<LoginStep>> PanelClient::VerifyDeviceCode(std::string email, std::string ticket,
                                                                    std::string code) {
  Json body = {{"ticket", ticket}, {"code", code}};
  auto r = co_await ApiRequest("POST", "/api/v1/portal/auth/deviceVerify", std::move(body), std::nullopt, false);
  if (!r) co_return std::unexpected(r.error());
  co_return co_await ParseLoginResponse(std::move(*r), std::move(email));
}

asio::awaitable<ApiResult<int64_t>> PanelClient::ResendDeviceCode(std::string ticket) {
  Json body = {{"ticket", ticket}};
  auto r = co_await ApiRequest("POST", "/api/v1/portal/auth/deviceVerify/resend", std::move(body), std::nullopt,
                               false);
  if (!r) co_return std::unexpected(r.error());
  const Json* data = Find(*r, "data");
  static const Json kEmpty = Json::object();
  const Json& d = data && data->is_object() ? *data : kEmpty;
  co_return JsonInt(Find(d, "resend_after")).value_or(60);
}

asio::awaitable<ApiResult<void>> PanelClient::OpenSubscribe(std::string token) {
  auto r = co_await ApiRequest("POST", "/api/v1/access/openSubscribe", std::nullopt, token, true);
  if (!r) co_return std::unexpected(r.error());
  co_return ApiResult<void>();
}

asio::awaitable<ApiResult<LoginStep>> PanelClient::ParseLoginResponse(Json answer, std::string email) {
  const Json* data = Find(answer, "data");
  const Json obj = data && data->is_object() ? *data : answer;
  if (auto token = TextAt(obj, "auth_data"); token && !token->empty()) {
    auto sub = co_await GetSubscribe(*token);
    if (!sub) co_return std::unexpected(sub.error());
    co_await OpenSubscribe(*token);  // its failure does not fail the sign-in
    LoginStep step;
    step.kind = LoginStep::kDone;
    step.session = Session{email, *token, sub->first};
    step.plan = sub->second;
    co_return step;
  }
  std::string ticket = TextAt(obj, "ticket").value_or("");
  if (auto tf = TextAt(obj, "two_factor")) {
    if (*tf == "verify" && !ticket.empty()) {
      LoginStep step;
      step.kind = LoginStep::kTwoFactor;
      step.ticket = ticket;
      co_return step;
    }
    if (*tf == "setup") {
      LoginStep step;
      step.kind = LoginStep::kTwoFactorSetup;
      co_return step;
    }
  }
  if (TextAt(obj, "device_verify") == "email" && !ticket.empty()) {
    LoginStep step;
    step.kind = LoginStep::kEmailCode;
    step.ticket = ticket;
    step.maskedEmail = TextAt(obj, "email").value_or("");
    step.resendAfter = JsonInt(Find(obj, "resend_after")).value_or(60);
    co_return step;
  }
  co_return std::unexpected(Plain("unexpected login response"));
}

asio::awaitable<ServiceResult<std::string>> PanelClient::DownloadSubscription(std::string url) {
  auto parts = ParseUrl(url);
  // Plain http is taken as the account API hands it out; a redirect still
  // never leaves https for http.
  bool scheme_ok = parts && (parts->scheme == "https" || parts->scheme == "http");
  if (!parts || !scheme_ok || parts->host.empty())
    co_return std::unexpected(ServiceError(Plain("bad subscribe url")));
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout = kApiTimeout;
  req.max_body = kProfileLimit;
  req.follow_redirects = true;
  req.headers.emplace_back("User-Agent", UserAgent());
  auto r = co_await http_.Send(std::move(req));
  if (!r) co_return std::unexpected(ServiceError(r.error()));
  std::string text = Utf8String(r->body);
  if (r->status < 200 || r->status > 299 || Trim(text).empty())
    co_return std::unexpected(ServiceError(ApiError{"subscription download failed", r->status, false, ""}));
  if (text.find("proxies") == std::string::npos)
    co_return std::unexpected(
        ServiceError(ApiError{"subscription content is not a quarl config", r->status, false, ""}));
  co_return text;
}

}  // namespace quarl::app
