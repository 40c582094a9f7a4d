#include "app/services/controller.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <simdjson.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace quarl::app {

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(8);

bool IsGroupType(const std::string& t) {
  return t == "Selector" || t == "URLTest" || t == "Fallback" || t == "LoadBalance" || t == "Relay";
}

std::vector<std::string> TextList(const Json* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& x : *v) {
    if (!x.is_string()) return {};
    out.push_back(x.get<std::string>());
  }
  return out;
}

}  // namespace

ProxyServerHosts& ProxyServerHosts::Shared() {
  static ProxyServerHosts hosts;
  return hosts;
}

void ProxyServerHosts::Replace(std::set<std::string> hosts) {
  std::lock_guard lock(mu_);
  hosts_ = std::move(hosts);
}

std::set<std::string> ProxyServerHosts::Copy() const {
  std::lock_guard lock(mu_);
  return hosts_;
}

std::vector<ProxyGroup> ParseProxyGroups(const Json& answer) {
  std::vector<ProxyGroup> out;
  const Json* proxies = Find(answer, "proxies");
  if (!proxies || !proxies->is_object()) return out;
  std::vector<std::string> order;
  const Json* global = Find(*proxies, "GLOBAL");
  const Json* global_all = global && global->is_object() ? Find(*global, "all") : nullptr;
  bool texts = global_all && global_all->is_array() &&
               std::all_of(global_all->begin(), global_all->end(), [](const Json& x) { return x.is_string(); });
  if (texts) {
    for (const auto& x : *global_all) order.push_back(x.get<std::string>());
  } else {
    for (const auto& [k, v] : proxies->items()) order.push_back(k);
    std::sort(order.begin(), order.end());
  }
  for (const auto& name : order) {
    const Json* entry = Find(*proxies, name);
    if (!entry || !entry->is_object()) continue;
    auto type = TextAt(*entry, "type");
    if (!type || !IsGroupType(*type)) continue;
    out.push_back({name, *type, TextAt(*entry, "now").value_or(""), TextList(Find(*entry, "all"))});
  }
  return out;
}

namespace {

namespace sj = simdjson;

std::optional<std::string_view> SjText(sj::dom::element obj, const char* key) {
  sj::dom::element v;
  if (obj.at_key(key).get(v) != sj::SUCCESS) return std::nullopt;
  std::string_view out;
  if (v.get_string().get(out) != sj::SUCCESS) return std::nullopt;
  return out;
}

// A JSON number as a signed 64-bit value (fractions cut off), else nullopt.
std::optional<int64_t> SjNumber(sj::dom::element obj, const char* key) {
  sj::dom::element v;
  if (obj.at_key(key).get(v) != sj::SUCCESS) return std::nullopt;
  int64_t i;
  uint64_t u;
  double d;
  if (v.get_int64().get(i) == sj::SUCCESS) return i;
  if (v.get_uint64().get(u) == sj::SUCCESS) return INT64_MAX;
  if (v.get_double().get(d) == sj::SUCCESS) {
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The texts of a list of texts; nullopt when it is missing or holds anything else.
std::optional<std::vector<std::string_view>> SjTexts(sj::dom::element obj, const char* key) {
  sj::dom::array a;
  if (obj.at_key(key).get_array().get(a) != sj::SUCCESS) return std::nullopt;
  std::vector<std::string_view> out;
  for (sj::dom::element x : a) {
    std::string_view t;
    if (x.get_string().get(t) != sj::SUCCESS) return std::nullopt;
    out.push_back(t);
  }
  return out;
}

std::string LowerView(std::string_view v) {
  std::string s(v);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The same reading as ParseConnection, on the fast parser's tree.
ConnectionInfo SjConnection(sj::dom::element item) {
  ConnectionInfo c;
  sj::dom::element meta;
  bool has_meta = item.at_key("metadata").get(meta) == sj::SUCCESS && meta.is_object();
  auto mt = [&](const char* key) -> std::string {
    if (!has_meta) return {};
    return std::string(SjText(meta, key).value_or(""));
  };
  for (const char* key : {"host", "sniffHost", "destinationIP"}) {
    std::string v = mt(key);
    if (!v.empty()) {
      c.host = std::move(v);
      break;
    }
  }
  if (auto id = SjText(item, "id")) c.id = std::string(*id);
  else c.id = NewUuid().value_or("");
  c.network = mt("network");
  c.destination = mt("destinationIP") + ":" + mt("destinationPort");
  c.source = mt("sourceIP") + ":" + mt("sourcePort");
  c.process = mt("process");
  c.upload = SjNumber(item, "upload").value_or(0);
  c.download = SjNumber(item, "download").value_or(0);
  if (auto chains = SjTexts(item, "chains"))
    for (auto x : *chains) c.chains.emplace_back(x);
  for (const char* key : {"rule", "rulePayload"}) {
    auto v = SjText(item, key);
    if (v && !v->empty()) {
      if (!c.rule.empty()) c.rule += " ";
      c.rule += *v;
    }
  }
  c.start = std::string(SjText(item, "start").value_or(""));
  return c;
}

}  // namespace

ConnectionListing ParseConnectionListing(std::string_view body, const std::set<std::string>& proxy_hosts,
                                         bool include_hidden, bool keep_list) {
  ConnectionListing out;
  // One parser per thread: its buffers are reused across polls.
  thread_local sj::dom::parser parser;
  sj::padded_string padded(body);
  sj::dom::element doc;
  if (parser.parse(padded).get(doc) != sj::SUCCESS || !doc.is_object()) return out;
  out.summary.uploadTotal = SjNumber(doc, "uploadTotal").value_or(0);
  out.summary.downloadTotal = SjNumber(doc, "downloadTotal").value_or(0);
  sj::dom::array conns;
  if (doc.at_key("connections").get_array().get(conns) != sj::SUCCESS) return out;
  std::set<std::string, std::less<>> proxied(proxy_hosts.begin(), proxy_hosts.end());
  for (sj::dom::element c : conns) {
    if (!c.is_object()) continue;
    auto chains = SjTexts(c, "chains");
    if (!chains || chains->empty() || (*chains)[0] == "DIRECT" || (*chains)[0].starts_with("REJECT")) continue;
    sj::dom::element md;
    if (c.at_key("metadata").get(md) != sj::SUCCESS || !md.is_object()) continue;
    auto remote = SjText(md, "remoteDestination");
    if (!remote || remote->empty()) continue;
    std::string r = LowerView(*remote);
    while (!r.empty() && (r.front() == '[' || r.front() == ']')) r.erase(r.begin());
    while (!r.empty() && (r.back() == '[' || r.back() == ']')) r.pop_back();
    proxied.insert(std::move(r));
  }
  auto hidden = [&](sj::dom::element c) {
    sj::dom::element md;
    if (!c.is_object() || c.at_key("metadata").get(md) != sj::SUCCESS || !md.is_object()) return false;
    if (SjText(md, "type") == "Inner") return true;
    for (const char* key : {"host", "sniffHost", "destinationIP"}) {
      auto v = SjText(md, key);
      if (v && !v->empty() && proxied.contains(LowerView(*v))) return true;
    }
    return false;
  };
  for (sj::dom::element c : conns) {
    if (!include_hidden && hidden(c)) continue;
    ++out.summary.count;
    if (keep_list) out.connections.push_back(SjConnection(c));
  }
  return out;
}

ControllerClient::ControllerClient(Runtime& rt, HttpClient& http) : rt_(rt), http_(http) {}

void ControllerClient::SetController(uint16_t port, std::string secret) {
  std::lock_guard lock(mu_);
  port_ = port;
  secret_ = std::move(secret);
}

uint16_t ControllerClient::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::pair<uint16_t, std::string> ControllerClient::Target() const {
  std::lock_guard lock(mu_);
  return {port_, secret_};
}

asio::awaitable<ServiceResult<HttpResponse>> ControllerClient::Send(std::string method, std::string path,
                                                                    std::optional<Json> body) {
  auto [port, secret] = Target();
  HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  if (!ParseUrl(req.url)) co_return std::unexpected(ServiceError(ApiError{"bad controller url", {}, false, ""}));
  req.headers.emplace_back("Authorization", "Bearer " + secret);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = JsonString(*body);
  }
  req.timeout = kRequestTimeout;
  req.max_body = 64 << 20;
  auto r = co_await http_.Send(std::move(req));
  if (!r) co_return std::unexpected(ServiceError(r.error()));
  if (r->status < 200 || r->status > 299)
    co_return std::unexpected(
        ServiceError(ApiError{"controller " + method + " " + path + " failed", r->status, false, ""}));
  co_return std::move(*r);
}

asio::awaitable<ServiceResult<Json>> ControllerClient::Request(std::string method, std::string path,
                                                               std::optional<Json> body) {
  auto r = co_await Send(std::move(method), std::move(path), std::move(body));
  if (!r) co_return std::unexpected(r.error());
  if (r->body.empty()) co_return Json::object();
  auto parsed = ParseJson(r->body);
  if (!parsed || !parsed->is_object()) co_return Json::object();
  co_return std::move(*parsed);
}

namespace {

ServiceResult<void> Done(const ServiceResult<Json>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

asio::awaitable<ServiceResult<void>> ControllerClient::PatchMixedPort(int port) {
  Json body = {{"mixed-port", port}};
  co_return Done(co_await Request("PATCH", "/configs", std::move(body)));
}

asio::awaitable<ServiceResult<void>> ControllerClient::PatchAllowLan(bool allowed) {
  Json body = {{"allow-lan", allowed}, {"bind-address", allowed ? "*" : "127.0.0.1"}};
  co_return Done(co_await Request("PATCH", "/configs", std::move(body)));
}

asio::awaitable<ServiceResult<void>> ControllerClient::PatchMode(std::string mode) {
  Json body = {{"mode", mode}};
  co_return Done(co_await Request("PATCH", "/configs", std::move(body)));
}

asio::awaitable<ServiceResult<std::vector<ProxyGroup>>> ControllerClient::FetchProxyGroups() {
  auto r = co_await Request("GET", "/proxies");
  if (!r) co_return std::unexpected(r.error());
  co_return ParseProxyGroups(*r);
}

namespace {

asio::awaitable<ConnectionListing> ParseOnIo(std::string body, std::set<std::string> hosts, bool include_hidden,
                                             bool keep_list) {
  co_return ParseConnectionListing(body, hosts, include_hidden, keep_list);
}

}  // namespace

asio::awaitable<ServiceResult<ConnectionsSummary>> ControllerClient::FetchConnectionsSummary() {
  auto r = co_await Send("GET", "/connections", std::nullopt);
  if (!r) co_return std::unexpected(r.error());
  auto listing = co_await rt_.OnIo(ParseOnIo(std::move(r->body), ProxyServerHosts::Shared().Copy(), false, false));
  co_return listing.summary;
}

asio::awaitable<ServiceResult<ConnectionListing>> ControllerClient::FetchConnections(bool include_hidden) {
  auto r = co_await Send("GET", "/connections", std::nullopt);
  if (!r) co_return std::unexpected(r.error());
  co_return co_await rt_.OnIo(ParseOnIo(std::move(r->body), ProxyServerHosts::Shared().Copy(), include_hidden, true));
}

asio::awaitable<ServiceResult<void>> ControllerClient::SelectProxy(std::string group, std::string name) {
  Json body = {{"name", name}};
  co_return Done(co_await Request("PUT", "/proxies/" + PercentEncodedPathComponent(group), std::move(body)));
}

asio::awaitable<ServiceResult<std::optional<int64_t>>> ControllerClient::TestDelay(std::string name, std::string url,
                                                                                   int timeout_ms) {
  std::string path = "/proxies/" + PercentEncodedPathComponent(name) + "/delay?url=" + PercentEncodedQuery(url) +
                     "&timeout=" + std::to_string(timeout_ms);
  auto r = co_await Request("GET", std::move(path));
  if (!r) co_return std::unexpected(r.error());
  const Json* d = Find(*r, "delay");
  if (!d || !d->is_number()) co_return std::optional<int64_t>();
  co_return std::optional<int64_t>(Int64Value(d));
}

asio::awaitable<ServiceResult<void>> ControllerClient::ReloadConfig(std::string config) {
  Json body = {{"payload", config}};
  co_return Done(co_await Request("PUT", "/configs?force=true", std::move(body)));
}

asio::awaitable<ServiceResult<std::vector<RuleEntry>>> ControllerClient::FetchRules() {
  auto r = co_await Request("GET", "/rules");
  if (!r) co_return std::unexpected(r.error());
  std::vector<RuleEntry> out;
  const Json* rules = Find(*r, "rules");
  if (!rules || !rules->is_array()) co_return out;
  int64_t i = 0;
  for (const auto& x : *rules) {
    if (!x.is_object()) {
      out.clear();
      break;
    }
    out.push_back({i++, TextAt(x, "type").value_or(""), TextAt(x, "payload").value_or(""),
                   TextAt(x, "proxy").value_or("")});
  }
  co_return out;
}

// ---- traffic stream ----

namespace {

struct Item {
  bool end = false;
  std::optional<ServiceError> error;
  TrafficSample sample;
};

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;

class TrafficStreamImpl final : public TrafficStream {
 public:
  TrafficStreamImpl(Runtime& rt, HttpClient& http, HttpRequest req)
      : rt_(rt), channel_(std::make_shared<Channel>(rt.io_executor(), 256)),
        cancel_(std::make_shared<asio::cancellation_signal>()) {
    auto channel = channel_;
    auto producer = Produce(http, std::move(req), channel);
    // The producer's cancellation state lives in the signal's slot: the
    // signal goes only once the producer has wholly ended, not when this
    // stream is dropped while the producer still unwinds.
    auto io = rt.io_executor();
    auto done = [cancel = cancel_, io](std::exception_ptr) mutable {
      asio::post(io, [keep = std::move(cancel)] {});
    };
    asio::co_spawn(rt.io_executor(), std::move(producer),
                   asio::bind_cancellation_slot(cancel_->slot(), std::move(done)));
  }
  ~TrafficStreamImpl() override { Close(); }

  asio::awaitable<std::optional<ServiceResult<TrafficSample>>> Next() override {
    if (ended_) co_return std::nullopt;
    auto [ec, item] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || item.end) {
      ended_ = true;
      if (!ec && item.error) co_return ServiceResult<TrafficSample>(std::unexpected(*item.error));
      co_return std::nullopt;
    }
    co_return ServiceResult<TrafficSample>(item.sample);
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    auto cancel = cancel_;
    auto channel = channel_;
    asio::post(rt_.io_executor(), [cancel, channel] {
      cancel->emit(asio::cancellation_type::terminal);
      channel->close();
    });
  }

 private:
  static asio::awaitable<void> Produce(HttpClient& http, HttpRequest req, std::shared_ptr<Channel> channel) {
    auto line = std::make_shared<std::string>();
    auto status_error = std::make_shared<std::optional<ServiceError>>();
    std::function<bool(const HttpResponse&)> on_head = [status_error, path = std::string("/traffic")](
                                                           const HttpResponse& head) {
      if (head.status >= 200 && head.status <= 299) return true;
      *status_error = ServiceError(ApiError{"controller GET " + path + " failed", head.status, false, ""});
      return false;
    };
    std::function<bool(std::string_view)> on_data = [line, channel](std::string_view data) {
      for (char ch : data) {
        if (ch != '\n') {
          line->push_back(ch);
          continue;
        }
        auto parsed = ParseJson(*line);
        line->clear();
        if (!parsed || !parsed->is_object()) continue;
        Item item;
        item.sample.up = Int64Value(Find(*parsed, "up"));
        item.sample.down = Int64Value(Find(*parsed, "down"));
        if (!channel->is_open()) return false;
        channel->try_send(boost::system::error_code(), std::move(item));
      }
      return true;
    };
    auto r = co_await http.Stream(std::move(req), kRequestTimeout, std::move(on_head), std::move(on_data));
    Item end;
    end.end = true;
    if (*status_error) end.error = **status_error;
    else if (!r) end.error = ServiceError(r.error());
    if (channel->is_open())
      co_await channel->async_send(boost::system::error_code(), std::move(end), asio::as_tuple(asio::use_awaitable));
  }

  Runtime& rt_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<asio::cancellation_signal> cancel_;
  std::atomic<bool> closed_{false};
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<TrafficStream> ControllerClient::OpenTrafficStream() {
  auto [port, secret] = Target();
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/traffic";
  req.headers.emplace_back("Authorization", "Bearer " + secret);
  req.timeout = kRequestTimeout;
  return std::make_unique<TrafficStreamImpl>(rt_, http_, std::move(req));
}

}  // namespace quarl::app
