#include "app/services/api_route.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>

#include "app/services/applog.h"

namespace quarl::app {

namespace {

constexpr double kZoneMaxAge = 86400;
constexpr auto kProbeTimeout = std::chrono::seconds(3);
constexpr auto kUnconfirmedCap = std::chrono::seconds(8);

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

double Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

std::optional<std::string> NormalizeApiBase(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto u = ParseUrl(Trim(*text));
  if (!u) return std::nullopt;
  if (u->scheme != "https") return std::nullopt;
  std::string host = Lower(u->host);
  if (host.empty() || host.find('.') == std::string::npos) return std::nullopt;
  if (u->has_userinfo) return std::nullopt;
  if (!u->path.empty() && u->path != "/") return std::nullopt;
  if (u->has_query || u->has_fragment) return std::nullopt;
  std::string out = "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (!u->port.empty()) {
    // The port in decimal, without leading zeros.
    size_t i = u->port.find_first_not_of('0');
    out += ":" + (i == std::string::npos ? std::string("0") : u->port.substr(i));
  }
  return out;
}

ApiRoute::ApiRoute(Runtime& rt, HttpClient& probe_http, Settings& settings, std::string default_base,
                   std::string user_agent)
    : rt_(rt),
      probe_http_(probe_http),
      settings_(settings),
      default_base_(std::move(default_base)),
      user_agent_(std::move(user_agent)),
      strand_(asio::make_strand(rt.io_executor())),
      base_(default_base_),
      prepared_(strand_, asio::steady_timer::time_point::max()) {}

asio::awaitable<void> ApiRoute::EnsurePrepared() {
  return asio::co_spawn(strand_, PrepareOnStrand(), asio::use_awaitable);
}

asio::awaitable<void> ApiRoute::PrepareOnStrand() {
  if (prep_ == Prep::kNone) {
    prep_ = Prep::kRunning;
    asio::co_spawn(
        strand_,
        [this]() -> asio::awaitable<void> {
          co_await ResolveZone();
          prep_ = Prep::kDone;
          prepared_.cancel();
        },
        asio::detached);
  }
  while (prep_ != Prep::kDone) {
    co_await prepared_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> ApiRoute::ResolveZone() {
  if (overridden_) co_return;
  std::optional<std::string> stored = settings_.GetString("apiZoneBase");
  std::optional<std::string> cached;
  if (stored) cached = NormalizeApiBase(*stored);
  double checked_at = settings_.GetDouble("apiZoneCheckedAt").value_or(0);
  double now = Seconds(rt_.clock().Now());
  if (cached && checked_at > 0 && now - checked_at < kZoneMaxAge) {
    base_ = *cached;
    co_return;
  }
  auto probe = co_await ProbeZone();
  if (probe) {
    auto& [zone, api] = *probe;
    base_ = api;
    settings_.Set("apiZoneBase", api);
    settings_.Set("apiZoneCheckedAt", Seconds(rt_.clock().Now()));
    AppendTunnelLog("[api] zone=" + zone + " api=" + api);
    co_return;
  }
  base_ = cached ? *cached : default_base_;
  AppendTunnelLog("[api] zone probe failed (" + DescribeUrlError(probe.error()) + "), using " +
                  (cached ? "cached" : "default") + " " + base_);
}

asio::awaitable<std::expected<std::pair<std::string, std::string>, UrlError>> ApiRoute::ProbeZone() {
  HttpRequest req;
  req.method = "GET";
  req.url = default_base_ + "/zone";
  if (!ParseUrl(req.url)) co_return std::unexpected(UrlError{UrlCode::kBadURL, "bad URL", {}});
  req.timeout = kProbeTimeout;
  req.headers.emplace_back("User-Agent", user_agent_);
  req.follow_redirects = false;
  auto r = co_await probe_http_.Send(std::move(req));
  if (!r) co_return std::unexpected(r.error());
  if (r->status != 200)
    co_return std::unexpected(UrlError{UrlCode::kBadServerResponse, "bad server response", r->status});
  auto body = ParseJson(r->body);
  std::optional<std::string> api;
  if (body && body->is_object()) {
    if (auto text = TextAt(*body, "api")) api = NormalizeApiBase(*text);
  }
  if (!api) co_return std::unexpected(UrlError{UrlCode::kCannotParseResponse, "cannot parse response", {}});
  std::string zone = TextAt(*body, "zone").value_or("?");
  co_return std::make_pair(zone, *api);
}

asio::awaitable<ServiceResult<HttpResponse>> ApiRoute::PerformWithFailover(HttpClient& session, bool idempotent,
                                                                           Builder build) {
  co_await EnsurePrepared();
  co_return co_await asio::co_spawn(strand_, PerformOnStrand(session, idempotent, std::move(build)),
                                    asio::use_awaitable);
}

asio::awaitable<ServiceResult<HttpResponse>> ApiRoute::PerformOnStrand(HttpClient& session, bool idempotent,
                                                                       Builder build) {
  for (int retries = 0;; ++retries) {
    std::string used = base_;
    bool on_default = used == default_base_;
    auto req = build(used);
    if (!req) co_return std::unexpected(ServiceError(req.error()));
    if (!on_default && !confirmed_) req->timeout = std::min<Clock::Duration>(req->timeout, kUnconfirmedCap);
    auto r = co_await session.Send(std::move(*req));
    if (r) {
      if (base_ == used) failures_ = 0;
      if (!on_default) confirmed_ = true;
      co_return std::move(*r);
    }
    const UrlError& e = r.error();
    if (on_default || !IsFailoverError(e.code) || retries == 2 || (!idempotent && !IsFailoverErrorStrict(e.code)))
      co_return std::unexpected(ServiceError(e));
    if (base_ == used) {
      ++failures_;
      if (failures_ >= 2) FallBackToDefault(used, e);
    }
  }
}

void ApiRoute::FallBackToDefault(const std::string& failed, const UrlError& error) {
  base_ = default_base_;
  failures_ = 0;
  settings_.Remove("apiZoneBase");
  settings_.Remove("apiZoneCheckedAt");
  AppendTunnelLog("[api] " + failed + " failed twice (" + DescribeUrlError(error) + "), switched to default " +
                  default_base_ + " and cleared cache");
}

asio::awaitable<std::string> ApiRoute::Base() {
  return asio::co_spawn(
      strand_, [this]() -> asio::awaitable<std::string> { co_return base_; }, asio::use_awaitable);
}

asio::awaitable<ApiRoute::State> ApiRoute::Snapshot() {
  return asio::co_spawn(
      strand_, [this]() -> asio::awaitable<State> { co_return State{base_, failures_, confirmed_}; },
      asio::use_awaitable);
}

}  // namespace quarl::app
