#include "app/services/bypass.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "app/services/applog.h"
#include "app/services/text.h"

namespace quarl::app {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string TrimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

std::optional<uint64_t> Unsigned(std::string_view s) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string Quoted(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

template <typename T>
std::vector<T> Unique(const std::vector<T>& in) {
  std::vector<T> out;
  std::set<T> seen;
  for (const auto& x : in)
    if (seen.insert(x).second) out.push_back(x);
  return out;
}

}  // namespace

const std::vector<std::string>& LanBypassRoutes() {
  static const std::vector<std::string> kRoutes = {
      "10.0.0.0/8",     "172.16.0.0/15",  "172.18.0.0/16", "172.20.0.0/14",  "172.24.0.0/13",
      "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10", "224.0.0.0/4", "255.255.255.255/32"};
  return kRoutes;
}

std::optional<std::string> NormalizeIPv4CIDR(std::string_view entry) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t p = entry.find('/', start);
    parts.push_back(entry.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  if (parts.size() > 2) return std::nullopt;
  std::vector<uint64_t> nums;
  std::string_view addr = parts[0];
  for (size_t start = 0;;) {
    size_t p = addr.find('.', start);
    auto piece = addr.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    if (auto v = Unsigned(piece)) nums.push_back(*v);
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  if (nums.size() != 4 || std::any_of(nums.begin(), nums.end(), [](uint64_t n) { return n > 255; }))
    return std::nullopt;
  uint64_t prefix = 32;
  if (parts.size() == 2) {
    auto v = Unsigned(parts[1]);
    if (!v || *v > 32) return std::nullopt;
    prefix = *v;
  }
  uint32_t a = static_cast<uint32_t>((nums[0] << 24) | (nums[1] << 16) | (nums[2] << 8) | nums[3]);
  a = prefix == 0 ? 0 : a & (~uint32_t(0) << (32 - prefix));
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255) + "/" + std::to_string(prefix);
}

bool IsDomainName(std::string_view entry) {
  std::string s = TrimChars(entry, ".");
  if (s.find('.') == std::string::npos || s.size() > 253) return false;
  // Letters and numbers of any script, dots and hyphens; the last label holds a letter.
  bool ok = true;
  ReplaceMatches(s, R"([^\p{L}\p{N}.\-])", false, [&](const auto&) {
    ok = false;
    return std::nullopt;
  });
  if (!ok) return false;
  std::string last;
  size_t end = s.size();
  while (end > 0) {
    size_t p = s.rfind('.', end - 1);
    std::string label = s.substr(p == std::string::npos ? 0 : p + 1, end - (p == std::string::npos ? 0 : p + 1));
    if (!label.empty()) {
      last = label;
      break;
    }
    if (p == std::string::npos) break;
    end = p;
  }
  bool letter = false;
  ReplaceMatches(last, R"(\p{L})", false, [&](const auto&) {
    letter = true;
    return std::nullopt;
  });
  return letter;
}

ParsedBypass ParseCustomBypass(std::string_view text) {
  ParsedBypass out;
  std::string piece;
  auto flush = [&] {
    std::string entry = Lower(TrimChars(piece, " \t"));
    piece.clear();
    if (entry.empty() || entry[0] == '#') return;
    if (auto route = NormalizeIPv4CIDR(entry)) out.routes.push_back(*route);
    else if (IsDomainName(entry)) out.domains.push_back(TrimChars(entry, "."));
  };
  for (char c : text) {
    if (c == '\n' || c == ',' || c == ' ') flush();
    else piece.push_back(c);
  }
  flush();
  return out;
}

SystemDns ParseResolvConf(std::string_view text) {
  SystemDns out;
  std::vector<std::string> search;
  std::string domain;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    if (!(fields >> key) || key[0] == '#' || key[0] == ';') continue;
    std::string v;
    if (key == "nameserver" && fields >> v) out.servers.push_back(v);
    else if (key == "search") {
      search.clear();
      while (fields >> v) search.push_back(v);
    } else if (key == "domain" && fields >> v) domain = v;
  }
  out.domains = search;
  if (!domain.empty()) out.domains.push_back(domain);
  return out;
}

SystemDns ReadSystemDns(const std::string& resolv_conf, const std::string& resolved_conf) {
  SystemDns dns = ParseResolvConf(ReadFileBytes(resolv_conf).value_or(""));
  if (dns.servers == std::vector<std::string>{"127.0.0.53"}) {
    SystemDns upstream = ParseResolvConf(ReadFileBytes(resolved_conf).value_or(""));
    if (!upstream.servers.empty()) return upstream;
  }
  return dns;
}

SystemDns UsableSystemDns(const SystemDns& raw) {
  SystemDns out;
  for (const auto& s : raw.servers) {
    if (!NormalizeIPv4CIDR(s)) continue;
    if (s == "172.19.0.2" || s.starts_with("127.") || s == "0.0.0.0" || s.starts_with("198.18.") ||
        s.starts_with("198.19."))
      continue;
    out.servers.push_back(s);
  }
  out.servers = Unique(out.servers);
  for (const auto& d : raw.domains) {
    std::string x = TrimChars(Lower(d), ". ");
    if (x.empty() || x == "local" || !IsDomainName(x)) continue;
    out.domains.push_back(x);
  }
  out.domains = Unique(out.domains);
  return out;
}

std::vector<std::string> BypassRoutes(bool bypass_lan, std::string_view custom) {
  std::vector<std::string> out;
  if (bypass_lan) out = LanBypassRoutes();
  for (auto& r : ParseCustomBypass(custom).routes) out.push_back(std::move(r));
  return out;
}

std::optional<Json> LocalBypassOptions(bool bypass_lan, std::string_view custom, bool connected,
                                       const SystemDns& raw_system_dns, Settings& settings) {
  ParsedBypass parsed = ParseCustomBypass(custom);
  if (!bypass_lan && parsed.routes.empty() && parsed.domains.empty()) return std::nullopt;
  SystemDns dns = UsableSystemDns(raw_system_dns);
  if (!dns.servers.empty()) {
    settings.Set("lastSystemDNS", Json{{"servers", dns.servers}, {"domains", dns.domains}});
  } else if (connected) {
    auto cached = settings.Get("lastSystemDNS");
    auto texts = [](const Json* v) {
      return v && v->is_array() && std::all_of(v->begin(), v->end(), [](const Json& x) { return x.is_string(); });
    };
    if (cached && cached->is_object() && texts(Find(*cached, "servers")) && texts(Find(*cached, "domains"))) {
      dns.servers = (*cached)["servers"].get<std::vector<std::string>>();
      dns.domains = (*cached)["domains"].get<std::vector<std::string>>();
    }
  }
  std::vector<std::string> domains;
  if (bypass_lan) domains = dns.domains;
  for (auto& d : parsed.domains) domains.push_back(d);
  AppLog("local bypass: lan=" + std::string(bypass_lan ? "true" : "false") + " dns=" + Quoted(dns.servers) +
         " domains=" + Quoted(domains) + " routes=" + std::to_string(BypassRoutes(bypass_lan, custom).size()));
  Json out = Json::object();
  out["lan"] = bypass_lan;
  out["servers"] = dns.servers;
  out["domains"] = domains;
  return out;
}

}  // namespace quarl::app
