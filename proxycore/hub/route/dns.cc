// GET /dns/query, the DNS-over-HTTPS path, and the fake-IP and DNS cache
// flushes.
#include <ctime>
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

// Reads the fields of one record's data; any read past the end marks the
// whole record malformed, which is then shown in the generic form.
class RdataReader {
 public:
  explicit RdataReader(std::span<const uint8_t> d) : d_(d) {}
  bool ok() const { return ok_; }
  bool done() const { return off_ >= d_.size(); }
  void Invalidate() { ok_ = false; }
  uint64_t Int(size_t bytes) {
    if (!ok_ || off_ + bytes > d_.size()) return Fail();
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | d_[off_ + i];
    off_ += bytes;
    return v;
  }
  std::string Name() {
    if (!ok_) return {};
    auto n = dns::ReadUncompressedName(d_, off_);
    if (!n) Fail();
    return n.value_or("");
  }
  std::span<const uint8_t> Bytes(size_t n) {
    if (!ok_ || off_ + n > d_.size()) {
      Fail();
      return {};
    }
    auto out = d_.subspan(off_, n);
    off_ += n;
    return out;
  }
  std::span<const uint8_t> Rest() { return Bytes(d_.size() - std::min(off_, d_.size())); }
  // One length-prefixed character string, quoted with escapes.
  std::string CharString() {
    size_t n = Int(1);
    return Quoted(Bytes(n));
  }

  static std::string Quoted(std::span<const uint8_t> s) {
    std::string out = "\"";
    for (uint8_t c : s) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c > 0x7e) {
        out += fmt::format("\\{:03d}", c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out + "\"";
  }

 private:
  uint64_t Fail() {
    ok_ = false;
    return 0;
  }
  std::span<const uint8_t> d_;
  size_t off_ = 0;
  bool ok_ = true;
};

std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02X}", c);
  return out;
}

std::string Base64(std::span<const uint8_t> b) {
  std::string out(boost::beast::detail::base64::encoded_size(b.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), b.data(), b.size()));
  return out;
}

std::string Addr4(std::span<const uint8_t> b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string Addr6(std::span<const uint8_t> b) {
  std::array<uint8_t, 16> a;
  std::copy(b.begin(), b.end(), a.begin());
  return netip::Addr::From16(a).String();
}

// Signature times: YYYYMMDDHHmmSS in UTC.
std::string SigTime(uint64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &tm);
  return buf;
}

// The type list of an NSEC or NSEC3 record: window blocks of bitmaps.
std::string TypeBitmap(RdataReader& r) {
  std::string out;
  while (r.ok() && !r.done()) {
    uint64_t window = r.Int(1);
    size_t len = r.Int(1);
    auto bits = r.Bytes(len);
    if (len == 0 || len > 32) r.Invalidate();
    for (size_t i = 0; i < bits.size(); ++i)
      for (int bit = 0; bit < 8; ++bit)
        if (bits[i] & (0x80 >> bit))
          out += " " + dns::TypeName(static_cast<uint16_t>(window * 256 + i * 8 + bit));
  }
  return out;
}

std::string SvcKeyName(uint16_t key) {
  static const char* names[] = {"mandatory", "alpn", "no-default-alpn", "port",
                                "ipv4hint",  "ech",  "ipv6hint"};
  return key < 7 ? names[key] : fmt::format("key{}", key);
}

std::string SvcValue(uint16_t key, std::span<const uint8_t> v) {
  std::string out;
  switch (key) {
    case 0:  // mandatory: key names
      for (size_t i = 0; i + 1 < v.size(); i += 2) {
        if (!out.empty()) out += ",";
        out += SvcKeyName(static_cast<uint16_t>(v[i] << 8 | v[i + 1]));
      }
      return out;
    case 1:  // alpn: length-prefixed ids
      for (size_t i = 0; i < v.size();) {
        size_t n = v[i++];
        if (!out.empty()) out += ",";
        for (size_t j = i; j < i + n && j < v.size(); ++j) {
          char c = static_cast<char>(v[j]);
          if (c == ',' || c == '\\') out += '\\';
          out += c;
        }
        i += n;
      }
      return out;
    case 3:
      return v.size() == 2 ? std::to_string(v[0] << 8 | v[1]) : "";
    case 4:
      for (size_t i = 0; i + 4 <= v.size(); i += 4)
        out += (out.empty() ? "" : ",") + Addr4(v.subspan(i, 4));
      return out;
    case 5:
      return Base64(v);
    case 6:
      for (size_t i = 0; i + 16 <= v.size(); i += 16)
        out += (out.empty() ? "" : ",") + Addr6(v.subspan(i, 16));
      return out;
    default: {
      std::string q = RdataReader::Quoted(v);
      return q.substr(1, q.size() - 2);
    }
  }
}


// The presentation text of the record's data, as zone files and dig show it
// after the owner, TTL, class and type.
std::optional<std::string> KnownRdataText(const dns::RR& rr) {
  RdataReader r(rr.rdata);
  std::string out;
  switch (rr.type) {
    case dns::kTypeA:
      if (rr.rdata.size() != 4) return std::nullopt;
      return Addr4(rr.rdata);
    case dns::kTypeAAAA:
      if (rr.rdata.size() != 16) return std::nullopt;
      return Addr6(rr.rdata);
    case dns::kTypeNS:
    case dns::kTypeCNAME:
    case dns::kTypePTR:
    case 39:  // DNAME
      out = r.Name();
      break;
    case dns::kTypeMX:
    case 18: {  // AFSDB
      auto pref = r.Int(2);
      out = fmt::format("{} {}", pref, r.Name());
      break;
    }
    case dns::kTypeSOA: {
      auto ns = r.Name();
      auto mbox = r.Name();
      auto serial = r.Int(4), refresh = r.Int(4), retry = r.Int(4), expire = r.Int(4),
           minttl = r.Int(4);
      out = fmt::format("{} {} {} {} {} {} {}", ns, mbox, serial, refresh, retry, expire, minttl);
      break;
    }
    case dns::kTypeSRV: {
      auto prio = r.Int(2), weight = r.Int(2), port = r.Int(2);
      out = fmt::format("{} {} {} {}", prio, weight, port, r.Name());
      break;
    }
    case dns::kTypeTXT:
    case 99:  // SPF
    case 13:  // HINFO
      while (r.ok() && !r.done()) out += (out.empty() ? "" : " ") + r.CharString();
      break;
    case 35: {  // NAPTR
      auto order = r.Int(2), pref = r.Int(2);
      auto flags = r.CharString(), service = r.CharString(), regexp = r.CharString();
      out = fmt::format("{} {} {} {} {} {}", order, pref, flags, service, regexp, r.Name());
      break;
    }
    case 257: {  // CAA
      auto flag = r.Int(1);
      auto tag = r.Bytes(r.Int(1));
      out = fmt::format("{} {} {}", flag, std::string(tag.begin(), tag.end()),
                        RdataReader::Quoted(r.Rest()));
      break;
    }
    case 43: {  // DS
      auto tag = r.Int(2), alg = r.Int(1), dtype = r.Int(1);
      out = fmt::format("{} {} {} {}", tag, alg, dtype, Hex(r.Rest()));
      break;
    }
    case 48: {  // DNSKEY
      auto flags = r.Int(2), proto = r.Int(1), alg = r.Int(1);
      out = fmt::format("{} {} {} {}", flags, proto, alg, Base64(r.Rest()));
      break;
    }
    case 46: {  // RRSIG
      auto covered = r.Int(2), alg = r.Int(1), labels = r.Int(1), orig = r.Int(4),
           exp = r.Int(4), inc = r.Int(4), tag = r.Int(2);
      auto signer = r.Name();
      out = fmt::format("{} {} {} {} {} {} {} {} {}", dns::TypeName(static_cast<uint16_t>(covered)),
                        alg, labels, orig, SigTime(exp), SigTime(inc), tag, signer,
                        Base64(r.Rest()));
      break;
    }
    case 47: {  // NSEC
      out = r.Name();
      out += TypeBitmap(r);
      break;
    }
    case 52: {  // TLSA
      auto usage = r.Int(1), selector = r.Int(1), mtype = r.Int(1);
      out = fmt::format("{} {} {} {}", usage, selector, mtype, Hex(r.Rest()));
      break;
    }
    case 44: {  // SSHFP
      auto alg = r.Int(1), type = r.Int(1);
      out = fmt::format("{} {} {}", alg, type, Hex(r.Rest()));
      break;
    }
    case dns::kTypeSVCB:
    case dns::kTypeHTTPS: {
      auto params = dns::ParseSvcParams(rr);
      if (!params) return std::nullopt;
      auto prio = r.Int(2);
      out = fmt::format("{} {}", prio, r.Name());
      for (auto& p : *params)
        out += fmt::format(" {}=\"{}\"", SvcKeyName(p.key), SvcValue(p.key, p.value));
      return r.ok() ? std::optional(out) : std::nullopt;
    }
    default:
      return std::nullopt;
  }
  if (!r.ok() || !r.done()) return std::nullopt;
  return out;
}

}  // namespace

// Records of kinds without a text form, and malformed ones, show the
// generic form of unknown kinds: \# length hex.
std::string RdataText(const dns::RR& rr) {
  if (auto text = KnownRdataText(rr)) return *text;
  return fmt::format("\\# {} {}", rr.rdata.size(), Hex(rr.rdata));
}

namespace {

nlohmann::ordered_json Records(const std::vector<dns::RR>& rrs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& rr : rrs)
    list.push_back({{"name", rr.name}, {"type", rr.type}, {"TTL", rr.ttl}, {"data", RdataText(rr)}});
  return list;
}

asio::awaitable<void> PlainError(Exchange& ex, int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  (void)co_await ex.Respond(status, "text/plain; charset=utf-8", body);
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
    {
      nlohmann::ordered_json reply = DNSReplyJSON(*msg);
      (void)co_await ex.Json(reply);
    }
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
