// GET /dns/query, the DNS-over-HTTPS path, and the fake-IP and DNS cache
// flushes.
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <boost/beast/core/detail/base64.hpp>
#include <fmt/format.h>

#include "proxycore/dns/msg/msg.h"
#include "proxycore/hub/route/internal.h"

namespace quarl::route::internal {

namespace {

constexpr auto kDNSTimeout = std::chrono::seconds(5);
constexpr size_t kDoHReplyLimit = 2048;
constexpr size_t kDoHQueryLimit = 65535;

std::optional<uint16_t> TypeByName(const std::string& name) {
  static const auto* table = [] {
    auto* m = new std::unordered_map<std::string, uint16_t>();
    for (uint32_t t = 1; t < 65536; ++t) {
      std::string n = dns::TypeName(static_cast<uint16_t>(t));
      if (!n.starts_with("TYPE")) m->emplace(n, static_cast<uint16_t>(t));
    }
    return m;
  }();
  auto it = table->find(name);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

std::string RdataText(const dns::RR& rr) {
  const auto& d = rr.rdata;
  if (rr.type == dns::kTypeA && d.size() == 4)
    return fmt::format("{}.{}.{}.{}", d[0], d[1], d[2], d[3]);
  if (rr.type == dns::kTypeAAAA && d.size() == 16) {
    std::array<uint8_t, 16> b;
    std::copy(d.begin(), d.end(), b.begin());
    return netip::Addr::From16(b).String();
  }
  if (auto name = dns::RdataName(rr)) {
    if (rr.type == dns::kTypeMX && d.size() >= 2) return fmt::format("{} {}", d[0] << 8 | d[1], *name);
    return *name;
  }
  if (rr.type == dns::kTypeTXT) {
    std::string out;
    for (size_t i = 0; i < d.size();) {
      size_t n = d[i++];
      std::string s;
      for (size_t j = i; j < i + n && j < d.size(); ++j) {
        char c = static_cast<char>(d[j]);
        if (c == '"' || c == '\\') s.push_back('\\');
        s.push_back(c);
      }
      out += (out.empty() ? "" : " ") + ("\"" + s + "\"");
      i += n;
    }
    return out;
  }
  std::string hex;
  for (uint8_t b : d) hex += fmt::format("{:02X}", b);
  return fmt::format("\\# {} {}", d.size(), hex);
}

nlohmann::ordered_json Records(const std::vector<dns::RR>& rrs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& rr : rrs)
    list.push_back({{"name", rr.name}, {"type", rr.type}, {"TTL", rr.ttl}, {"data", RdataText(rr)}});
  return list;
}

asio::awaitable<void> PlainError(Exchange& ex, int status, std::string_view text) {
  (void)co_await ex.Respond(status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

}  // namespace

nlohmann::ordered_json DNSReplyJSON(const dns::Msg& m) {
  nlohmann::ordered_json j;
  j["Status"] = m.header.rcode;
  nlohmann::ordered_json q = nlohmann::ordered_json::array();
  for (auto& qq : m.question) q.push_back({{"Name", qq.name}, {"Qtype", qq.qtype}, {"Qclass", qq.qclass}});
  j["Question"] = std::move(q);
  j["TC"] = m.header.truncated;
  j["RD"] = m.header.recursion_desired;
  j["RA"] = m.header.recursion_available;
  j["AD"] = m.header.authenticated_data;
  j["CD"] = m.header.checking_disabled;
  if (!m.answer.empty()) j["Answer"] = Records(m.answer);
  if (!m.ns.empty()) j["Authority"] = Records(m.ns);
  if (!m.extra.empty()) j["Additional"] = Records(m.extra);
  return j;
}

void AddDNSRoutes(Router& r, const std::vector<Middleware>& guard, const std::string& doh_path) {
  r.Add("GET", "/dns/query", [](Exchange& ex) -> asio::awaitable<void> {
    auto backend = GetBackend();
    if (!backend->HasResolver()) {
      (void)co_await ex.Error(500, "DNS section is disabled");
      co_return;
    }
    std::string tname = ex.req().Query("type");
    if (tname.empty()) tname = "A";
    auto qtype = TypeByName(tname);
    if (!qtype) {
      (void)co_await ex.Error(400, "invalid query type");
      co_return;
    }
    auto query = dns::Pack(dns::NewQuery(dns::Fqdn(ex.req().Query("name")), *qtype));
    if (!query) {
      (void)co_await ex.Error(500, query.error().Message());
      co_return;
    }
    auto [ctx, cancel] = quarl::WithTimeout(quarl::Background(), kDNSTimeout);
    auto reply = co_await backend->ExchangeWire(ctx, std::move(*query));
    cancel();
    Result<dns::Msg> msg = reply ? dns::Unpack(*reply) : Unexpected(reply.error());
    if (!msg) {
      (void)co_await ex.Error(500, msg.error().Message());
      co_return;
    }
    (void)co_await ex.Json(DNSReplyJSON(*msg));
  }, guard);

  r.Add("POST", "/cache/fakeip/flush", [](Exchange& ex) -> asio::awaitable<void> {
    if (auto res = GetBackend()->FlushFakeIP(); !res) {
      (void)co_await ex.Error(400, res.error().Message());
      co_return;
    }
    (void)co_await ex.NoContent();
  }, guard);

  r.Add("POST", "/cache/dns/flush", [](Exchange& ex) -> asio::awaitable<void> {
    auto backend = GetBackend();
    asio::co_spawn(ex.stream().Executor(), RunBlocking([backend] { backend->ClearDNSCache(); }),
                   asio::detached);
    (void)co_await ex.NoContent();
  }, guard);

  if (doh_path.empty() || !doh_path.starts_with('/')) return;
  Handler doh = [](Exchange& ex) -> asio::awaitable<void> {
    auto backend = GetBackend();
    if (!backend->HasResolver()) co_return co_await PlainError(ex, 500, "DNS section is disabled");
    std::vector<uint8_t> query;
    if (ex.req().method == "GET") {
      std::string b64 = ex.req().Query("dns");
      for (auto& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
      while (b64.size() % 4) b64.push_back('=');
      query.resize(boost::beast::detail::base64::decoded_size(b64.size()));
      auto [n, used] = boost::beast::detail::base64::decode(query.data(), b64.data(), b64.size());
      if (used != b64.size() || ex.req().Query("dns").find_first_of("+/=") != std::string::npos)
        co_return co_await PlainError(ex, 500, "illegal base64 data");
      query.resize(n);
    } else {
      if (ex.req().Header("Content-Type") != "application/dns-message")
        co_return co_await PlainError(ex, 500, "invalid content-type");
      const std::string& body = ex.req().body;
      query.assign(body.begin(), body.begin() + std::min(body.size(), kDoHQueryLimit));
    }
    auto [ctx, cancel] = quarl::WithTimeout(quarl::Background(), kDNSTimeout);
    auto reply = co_await backend->RelayDnsPacket(ctx, std::move(query), kDoHReplyLimit);
    cancel();
    if (!reply) co_return co_await PlainError(ex, 500, reply.error().Message());
    (void)co_await ex.Respond(
        200, "application/dns-message",
        std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
  };
  r.Add("GET", doh_path, doh);
  r.Add("POST", doh_path, doh);
}

}  // namespace quarl::route::internal
