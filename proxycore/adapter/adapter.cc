#include "proxycore/adapter/adapter.h"

#include <nlohmann/json.hpp>

#include "proxycore/adapter/outbound/tls.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/log/log.h"

namespace quarl::adapter {

namespace {

std::mutex g_hook_mu;
URLTestHook g_hook;
std::mutex g_timeouts_mu;
URLTestTimeouts g_timeouts;

URLTestTimeouts Timeouts() {
  std::lock_guard lock(g_timeouts_mu);
  return g_timeouts;
}

struct TestURL {
  bool https = false;
  std::string host;  // as in the URL, brackets removed
  std::string hostport;
  std::string path;  // request target
};

Result<TestURL> ParseTestURL(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return Unexpected(Errorf("parse \"{}\": missing protocol scheme", url));
  }
  std::string scheme(url.substr(0, scheme_end));
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string_view rest = url.substr(scheme_end + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  TestURL t;
  t.https = scheme == "https";
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (auto hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
  if (t.path.empty() || t.path[0] == '?') t.path = "/" + t.path;
  std::string port;
  if (auto hp = netip::SplitHostPort(authority)) {
    t.host = hp->host;
    port = hp->port;
  } else {
    t.host = std::string(authority);
    if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
      t.host = t.host.substr(1, t.host.size() - 2);
    }
  }
  if (port.empty()) {
    if (scheme == "http") {
      port = "80";
    } else if (scheme == "https") {
      port = "443";
    } else {
      return Unexpected(Errorf("{} scheme not Support", url));
    }
  }
  t.hostport = netip::JoinHostPort(t.host, port);
  return t;
}

// Sends one HEAD request and reads the response head; gives the status code.
asio::awaitable<Result<int>> Head(net::Conn& c, const std::string& request) {
  if (auto w = co_await c.Write(std::span(reinterpret_cast<const uint8_t*>(request.data()),
                                          request.size()));
      !w) {
    co_return Unexpected(w.error());
  }
  std::string head;
  uint8_t b;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > 65536) co_return Unexpected(Error("http: response head too long"));
    auto n = co_await c.Read(std::span(&b, 1));
    if (!n) co_return Unexpected(n.error().Is(ErrEOF) ? ErrUnexpectedEOF : n.error());
    head.push_back(static_cast<char>(b));
  }
  // "HTTP/1.1 204 No Content"
  if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') {
    co_return Unexpected(Errorf("malformed HTTP response \"{}\"", head.substr(0, head.find('\r'))));
  }
  int code = 0;
  for (int i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') co_return Unexpected(Error("malformed HTTP status code"));
    code = code * 10 + (head[i] - '0');
  }
  co_return code;
}

void LogSecondFailure(const std::string& name, const std::string& url, const Error& err) {
  log::Errorln("{} failed to get the second response from {}: {}", name, url, err);
  log::Warnln(
      "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure "
      "better reliability. Due to some proxy providers hijacking test addresses and not being "
      "compatible with repeated HEAD requests, using HTTP may result in failed tests.");
}

uint16_t Millis(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // 0 means "failed" in a history; a good answer faster than 1 ms is 1.
  return static_cast<uint16_t>(std::clamp<int64_t>(ms, 1, 65534));
}

}  // namespace

std::atomic<bool>& UnifiedDelay() {
  static std::atomic<bool> v{false};
  return v;
}

void SetURLTestHook(URLTestHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
}

void SetURLTestTimeouts(URLTestTimeouts t) {
  std::lock_guard lock(g_timeouts_mu);
  g_timeouts = t;
}

Proxy::Proxy(constant::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

void Proxy::State::Record(bool ok, constant::DelayHistory h) {
  alive.store(ok);
  std::unique_lock lock(mu);
  history.push_back(h);
  while (history.size() > kDefaultHistoriesNum) history.pop_front();
}

std::vector<constant::DelayHistory> Proxy::State::Copy() const {
  std::shared_lock lock(mu);
  return {history.begin(), history.end()};
}

std::shared_ptr<Proxy::State> Proxy::Extra(std::string_view url) const {
  std::shared_lock lock(extra_mu_);
  auto it = extra_.find(url);
  return it == extra_.end() ? nullptr : it->second;
}

std::shared_ptr<Proxy::State> Proxy::ExtraOrCreate(const std::string& url) {
  if (auto s = Extra(url)) return s;
  std::unique_lock lock(extra_mu_);
  auto& s = extra_[url];
  if (!s) s = std::make_shared<State>();
  return s;
}

bool Proxy::AliveForTestUrl(std::string_view url) const {
  if (auto s = Extra(url)) return s->alive.load();
  return state_.alive.load();
}

std::vector<constant::DelayHistory> Proxy::DelayHistory() const { return state_.Copy(); }

std::vector<constant::DelayHistory> Proxy::DelayHistoryForTestUrl(std::string_view url) const {
  if (auto s = Extra(url)) return s->Copy();
  return {};
}

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  std::shared_lock lock(extra_mu_);
  for (const auto& [url, s] : extra_) out[url] = {s->alive.load(), s->Copy()};
  return out;
}

uint16_t Proxy::LastDelayForTestUrl(std::string_view url) const {
  auto s = Extra(url);
  if (!s || !s->alive.load()) return constant::kMaxDelay;
  auto h = s->Copy();
  if (h.empty() || h.back().Delay == 0) return constant::kMaxDelay;
  return h.back().Delay;
}

asio::awaitable<Result<uint16_t>> Proxy::URLTest(ContextPtr ctx, std::string url,
                                                 utils::IntRanges<uint16_t> expected) {
  const bool unified = UnifiedDelay().load();
  uint16_t t = 0;
  bool satisfied = false;
  auto run = [&]() -> asio::awaitable<Result<void>> {
    auto u = ParseTestURL(url);
    if (!u) co_return Unexpected(u.error());
    auto m = std::make_shared<constant::Metadata>();
    if (auto r = m->SetRemoteAddress(u->hostport); !r) co_return Unexpected(r.error());
    auto timeouts = Timeouts();
    auto start = std::chrono::steady_clock::now();
    auto dialed = co_await adapter_->DialContext(ctx, m);
    if (!dialed) co_return Unexpected(dialed.error());
    net::ConnPtr conn = *dialed;
    struct Closer {
      net::ConnPtr c;
      ~Closer() { (void)c->Close(); }
    } closer{conn};
    std::string host_header = netip::JoinHostPort(u->host, "");
    host_header.pop_back();  // no port: the request names the default one
    if (u->hostport != netip::JoinHostPort(u->host, u->https ? "443" : "80")) {
      host_header = u->hostport;
    }
    std::string request = "HEAD " + u->path + " HTTP/1.1\r\nHost: " + host_header +
                          "\r\nUser-Agent: quarl.vell\r\n\r\n";
    // One client time-out per request; the caller's context ends it sooner.
    auto [rctx, cancel] = WithTimeout(ctx, timeouts.client);
    auto reg = rctx->OnDone([conn] { (void)conn->Close(); });
    auto finish = [&](Result<void> r) -> Result<void> {
      bool stopped = reg.Stop();
      cancel();
      if (!r && !stopped && rctx->Err()) return Unexpected(*rctx->Err());
      return r;
    };
    if (u->https) {
      auto cfg = ca::GetTLSConfig({});
      if (!cfg) co_return finish(Unexpected(cfg.error()));
      auto tlscfg = std::make_shared<ca::TLSConfig>(**cfg);
      tlscfg->ServerName = u->host;
      auto [hctx, hcancel] = WithTimeout(rctx, timeouts.tls_handshake);
      std::vector<std::string> alpn;
      alpn.emplace_back("http/1.1");
      auto tls = co_await outbound::TLSClient(hctx, conn, tlscfg, std::move(alpn));
      hcancel();
      if (!tls) co_return finish(Unexpected(tls.error()));
      conn = *tls;
    }
    auto code = co_await Head(*conn, request);
    if (!code) co_return finish(Unexpected(code.error()));
    if (auto r = finish({}); !r) co_return r;
    if (unified) {
      auto start2 = std::chrono::steady_clock::now();
      auto [rctx2, cancel2] = WithTimeout(ctx, timeouts.client);
      auto reg2 = rctx2->OnDone([conn] { (void)conn->Close(); });
      auto code2 = co_await Head(*conn, request);
      reg2.Stop();
      cancel2();
      if (code2) {
        start = start2;
        code = code2;
      } else if (url.starts_with("http://")) {
        LogSecondFailure(Name(), url, code2.error());
      }
    }
    satisfied = expected.Check(static_cast<uint16_t>(*code));
    t = Millis(std::chrono::steady_clock::now() - start);
    co_return Result<void>{};
  };
  auto r = co_await run();

  {
    URLTestHook hook;
    {
      std::lock_guard lock(g_hook_mu);
      hook = g_hook;
    }
    if (hook) hook(url, Name(), t);
  }
  bool alive = r.has_value();
  auto now = std::chrono::system_clock::now();
  state_.Record(alive, {now, alive ? t : uint16_t{0}});
  ExtraOrCreate(url)->Record(alive && satisfied, {now, alive && satisfied ? t : uint16_t{0}});
  if (!r) co_return Unexpected(r.error());
  co_return t;
}

Result<nlohmann::ordered_json> Proxy::MarshalJSON() const {
  auto inner = adapter_->MarshalJSON();
  if (!inner) return Unexpected(inner.error());
  nlohmann::ordered_json j = *inner;
  if (!j.is_object()) j = nlohmann::ordered_json::object();
  nlohmann::ordered_json history = nlohmann::ordered_json::array();
  for (const auto& h : DelayHistory()) history.push_back(h);
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  for (const auto& [url, s] : ExtraDelayHistories()) extra[url] = s;
  auto info = ProxyInfo();
  j["history"] = std::move(history);
  j["extra"] = std::move(extra);
  j["alive"] = state_.alive.load();
  j["name"] = Name();
  j["udp"] = SupportUDP();
  j["uot"] = SupportUOT();
  j["xudp"] = info.XUDP;
  j["tfo"] = info.TFO;
  j["mptcp"] = info.MPTCP;
  j["smux"] = info.SMUX;
  j["interface"] = info.Interface;
  j["routing-mark"] = info.RoutingMark;
  j["provider-name"] = info.ProviderName;
  j["dialer-proxy"] = info.DialerProxy;
  return j;
}

}  // namespace quarl::adapter
