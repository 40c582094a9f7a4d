#include "proxycore/common/convert/convert.h"

#include <algorithm>
#include <charconv>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proxycore/common/convert/url.h"
#include "proxycore/common/utils/uuid.h"
#include "proxycore/log/log.h"

namespace quarl::convert {

using structure::Value;
using internal::Base64Decode;
using internal::Query;
using internal::Url;
using Map = Value::Map;
using Names = std::unordered_map<std::string, int>;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ::tolower);
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

Value TextList(const std::vector<std::string>& items) {
  Value::List l;
  for (const auto& s : items) l.emplace_back(s);
  return l;
}

bool ParseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Decimal with an optional sign, as strconv.Atoi reads it.
std::optional<int64_t> Atoi(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Why a link was skipped. Never holds the link or its secrets.
struct Skip {
  std::string reason;
};
using Entry = std::expected<Map, Skip>;

std::unexpected<Skip> Reject(std::string reason) { return std::unexpected(Skip{std::move(reason)}); }

// ---- V-links: vless and the link form of vmess ----

Entry HandleVShareLink(Names& names, const Url& u, std::string_view scheme, Map m) {
  m.Set("name", internal::UniqueName(names, u.fragment));
  if (u.Hostname().empty()) return Reject("url.Hostname() is empty");
  if (u.Port().empty()) return Reject("url.Port() is empty");
  Query q = u.QueryValues();
  m.Set("type", std::string(scheme));
  m.Set("server", u.Hostname());
  m.Set("port", u.Port());
  m.Set("uuid", u.username);
  m.Set("udp", true);
  std::string security = Lower(q.Get("security"));
  if (security.ends_with("tls") || security == "reality") {
    m.Set("tls", true);
    std::string fp = q.Get("fp");
    m.Set("client-fingerprint", fp.empty() ? "chrome" : fp);
    if (auto alpn = q.Get("alpn"); !alpn.empty()) m.Set("alpn", TextList(Split(alpn, ',')));
  }
  if (auto sni = q.Get("sni"); !sni.empty()) m.Set("servername", sni);
  if (auto pbk = q.Get("pbk"); !pbk.empty()) {
    Map reality;
    reality.Set("public-key", pbk);
    reality.Set("short-id", q.Get("sid"));
    m.Set("reality-opts", std::move(reality));
  }
  std::string encoding = q.Get("packetEncoding");
  if (encoding == "packet") {
    m.Set("packet-addr", true);
  } else if (encoding != "none") {
    m.Set("xudp", true);
  }
  std::string network = Lower(q.Get("type"));
  if (network.empty()) network = "tcp";
  std::string header_type = Lower(q.Get("headerType"));
  if (header_type == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  m.Set("network", network);

  std::string path = q.Get("path");
  std::string host = q.Get("host");
  auto http_opts = [&] {
    Map opts;
    opts.Set("path", TextList({path.empty() ? "/" : path}));
    if (auto method = q.Get("method"); !method.empty()) opts.Set("method", method);
    Map headers;
    if (!host.empty()) headers.Set("Host", TextList({host}));
    opts.Set("headers", std::move(headers));
    return opts;
  };
  if (network == "tcp") {
    if (header_type != "none") m.Set("http-opts", http_opts());
  } else if (network == "http") {
    // The HTTP/1.1 camouflage reads http-opts (a path list); h2-opts takes a
    // single path and would refuse the list.
    m.Set("http-opts", http_opts());
  } else if (network == "h2") {
    Map opts;
    opts.Set("path", path.empty() ? "/" : path);
    if (!host.empty()) opts.Set("host", TextList({host}));
    m.Set("h2-opts", std::move(opts));
  } else if (network == "grpc") {
    Map opts;
    opts.Set("grpc-service-name", q.Get("serviceName"));
    m.Set("grpc-opts", std::move(opts));
  } else if (network == "ws" || network == "httpupgrade") {
    Map opts;
    opts.Set("path", path);
    Map headers;
    headers.Set("User-Agent", RandUserAgent());
    headers.Set("Host", host);
    opts.Set("headers", std::move(headers));
    if (auto ed = q.Get("ed"); !ed.empty()) {
      auto n = Atoi(ed);
      if (!n) {
        return Reject(fmt::format("bad WebSocket max early data size: strconv.Atoi: parsing {:?}: "
                                  "invalid syntax", ed));
      }
      if (network == "ws") {
        opts.Set("max-early-data", *n);
        opts.Set("early-data-header-name", "Sec-WebSocket-Protocol");
      } else {
        opts.Set("v2ray-http-upgrade-fast-open", true);
      }
    }
    if (auto eh = q.Get("eh"); !eh.empty()) opts.Set("early-data-header-name", eh);
    m.Set("ws-opts", std::move(opts));
  }
  return m;
}

// ---- one handler per scheme ----

Entry ConvertSS(Names& names, std::string_view line) {
  auto u = internal::ParseUrl(line);
  if (!u) return Reject("not a URL");
  std::string name = internal::UniqueName(names, u->fragment);
  if (u->Port().empty()) {
    // ss://base64(method:password@host:port)
    auto decoded = Base64Decode(u->host, false, false);
    if (!decoded.ok) return Reject("bad base64 body");
    auto inner = internal::ParseUrl("ss://" + decoded.out);
    if (!inner) return Reject("not a URL");
    *u = std::move(*inner);
  }
  std::string method = u->username, password = u->password;
  if (!u->has_password) {
    auto dec = Base64Decode(u->username, true, false);
    if (!dec.ok) dec = Base64Decode(u->username, false, true);
    size_t colon = dec.out.find(':');
    if (colon == std::string::npos) return Reject("no method and password");
    method = dec.out.substr(0, colon);
    password = dec.out.substr(colon + 1);
    if (!VerifyMethod(method, password)) {
      std::string again = Base64Decode(u->username, false, false).out;
      colon = again.find(':');
      method = again.substr(0, colon);
      password = colon == std::string::npos ? "" : again.substr(colon + 1);
    }
  }
  Query q = u->QueryValues();
  Map m;
  m.Set("name", name);
  m.Set("type", "ss");
  m.Set("server", u->Hostname());
  m.Set("port", u->Port());
  m.Set("cipher", method);
  m.Set("password", password);
  m.Set("udp", true);
  if (q.Get("udp-over-tcp") == "true" || q.Get("uot") == "1") m.Set("udp-over-tcp", true);
  std::string plugin = q.Get("plugin");
  if (plugin.find(';') != std::string::npos) {
    std::string text = plugin;
    std::replace(text.begin(), text.end(), ';', '&');
    Query p = Query::Parse("pluginName=" + text);
    std::string plugin_name = p.Get("pluginName");
    if (plugin_name.find("obfs") != std::string::npos) {
      Map opts;
      opts.Set("mode", p.Get("obfs"));
      opts.Set("host", p.Get("obfs-host"));
      m.Set("plugin", "obfs");
      m.Set("plugin-opts", std::move(opts));
    } else if (plugin_name.find("v2ray-plugin") != std::string::npos) {
      Map opts;
      opts.Set("mode", p.Get("mode"));
      opts.Set("host", p.Get("host"));
      opts.Set("path", p.Get("path"));
      opts.Set("tls", plugin.find("tls") != std::string::npos);
      m.Set("plugin", "v2ray-plugin");
      m.Set("plugin-opts", std::move(opts));
    }
  }
  return m;
}

std::string DecodeUrlSafe(std::string_view s) {
  auto r = Base64Decode(s, true, false);
  return r.ok ? r.out : "";
}
std::string UrlSafe(std::string s) {
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

Entry ConvertSSR(Names& names, std::string_view body) {
  auto decoded = TryDecodeBase64(body);
  if (!decoded) return Reject("bad base64 body");
  size_t sep = decoded->find("/?");
  if (sep == std::string::npos) return Reject("no parameters");
  auto parts = Split(std::string_view(*decoded).substr(0, sep), ':');
  if (parts.size() != 6) return Reject("bad address part");
  std::string password = DecodeUrlSafe(UrlSafe(parts[5]));
  // The parameters are read as a query; a bad escape refuses the link.
  std::string params = UrlSafe(decoded->substr(sep + 2));
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i] == '%' && (i + 2 >= params.size() || !std::isxdigit(params[i + 1]) ||
                             !std::isxdigit(params[i + 2]))) {
      return Reject("bad parameters");
    }
  }
  Query q = Query::Parse(params);
  std::string remarks = DecodeUrlSafe(q.Get("remarks"));
  std::string obfs_param = DecodeUrlSafe(q.Get("obfsparam"));
  std::string proto_param = DecodeUrlSafe(q.Get("protoparam"));
  Map m;
  m.Set("name", internal::UniqueName(names, remarks));
  m.Set("type", "ssr");
  m.Set("server", parts[0]);
  m.Set("port", parts[1]);
  m.Set("cipher", parts[3]);
  m.Set("password", password);
  m.Set("obfs", parts[4]);
  m.Set("protocol", parts[2]);
  m.Set("udp", true);
  if (!obfs_param.empty()) m.Set("obfs-param", obfs_param);
  if (!proto_param.empty()) m.Set("protocol-param", proto_param);
  return m;
}

bool IsText(const nlohmann::ordered_json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string();
}
std::string Text(const nlohmann::ordered_json& j, std::string_view key) {
  return IsText(j, key) ? j.at(std::string(key)).get<std::string>() : "";
}
Value Held(const nlohmann::ordered_json& j, std::string_view key) {
  auto it = j.find(key);
  return it == j.end() ? Value() : structure::FromJson(*it);
}

Entry ConvertVMessJson(Names& names, std::string_view doc) {
  auto j = nlohmann::ordered_json::parse(doc, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Reject("not a JSON object");
  if (!IsText(j, "ps")) return Reject("no text name");
  Map m;
  m.Set("name", internal::UniqueName(names, Text(j, "ps")));
  m.Set("type", "vmess");
  m.Set("server", Held(j, "add"));
  m.Set("port", Held(j, "port"));
  m.Set("uuid", Held(j, "id"));
  m.Set("alterId", j.contains("aid") ? Held(j, "aid") : Value(0));
  m.Set("udp", true);
  m.Set("xudp", true);
  m.Set("tls", false);
  m.Set("skip-cert-verify", false);
  std::string scy = Text(j, "scy");
  m.Set("cipher", scy.empty() ? "auto" : scy);
  if (auto sni = Text(j, "sni"); !sni.empty()) m.Set("servername", sni);
  if (!IsText(j, "net")) return m;
  std::string network = Lower(Text(j, "net"));
  if (IsText(j, "type") && Text(j, "type") == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  m.Set("network", network);
  if (IsText(j, "tls")) {
    bool tls = Lower(Text(j, "tls")).ends_with("tls");
    m.Set("tls", tls);
    if (tls && IsText(j, "alpn")) m.Set("alpn", TextList(Split(Text(j, "alpn"), ',')));
  }
  std::string host = Text(j, "host");
  if (network == "h2") {
    Map opts, headers;
    if (!host.empty()) headers.Set("Host", TextList({host}));
    opts.Set("headers", std::move(headers));
    opts.Set("path", Held(j, "path"));
    m.Set("h2-opts", std::move(opts));
  } else if (network == "ws" || network == "httpupgrade") {
    Map opts, headers;
    opts.Set("path", "/");
    if (!host.empty()) headers.Set("Host", host);
    opts.Set("headers", std::move(headers));
    if (std::string path = Text(j, "path"); !path.empty()) {
      if (auto pu = internal::ParseUrl(path)) {
        Query q = pu->QueryValues();
        if (auto ed = q.Get("ed"); !ed.empty()) {
          if (auto n = Atoi(ed)) {
            if (network == "ws") {
              opts.Set("max-early-data", *n);
              opts.Set("early-data-header-name", "Sec-WebSocket-Protocol");
            } else {
              opts.Set("v2ray-http-upgrade-fast-open", true);
            }
            q.Del("ed");
            std::string rest = q.Encode();
            size_t qpos = path.find('?');
            path = path.substr(0, qpos) + (rest.empty() ? "" : "?" + rest);
          }
        }
        if (auto eh = q.Get("eh"); !eh.empty()) opts.Set("early-data-header-name", eh);
      }
      opts.Set("path", path);
    }
    m.Set("ws-opts", std::move(opts));
  } else if (network == "grpc") {
    Map opts;
    opts.Set("grpc-service-name", Held(j, "path"));
    m.Set("grpc-opts", std::move(opts));
  } else if (network == "http") {
    Map opts, headers;
    std::string path = Text(j, "path");
    opts.Set("path", TextList({path.empty() ? "/" : path}));
    if (!host.empty()) headers.Set("Host", TextList({host}));
    opts.Set("headers", std::move(headers));
    m.Set("http-opts", std::move(opts));
  }
  return m;
}

Entry ConvertVMess(Names& names, std::string_view line, std::string_view body) {
  if (auto doc = tryDecodeBase64(body)) return ConvertVMessJson(names, *doc);
  auto u = internal::ParseUrl(line);
  if (!u) return Reject("not a URL");
  auto m = HandleVShareLink(names, *u, "vmess", Map());
  if (!m) return m;
  m->Set("alterId", 0);
  std::string enc = u->QueryValues().Get("encryption");
  m->Set("cipher", enc.empty() ? "auto" : enc);
  return m;
}

Entry ConvertVLESS(Names& names, std::string_view line) {
  auto u = internal::ParseUrl(line);
  if (!u) return Reject("not a URL");
  if (auto decoded = tryDecodeBase64(u->host)) u->host = *decoded;
  auto m = HandleVShareLink(names, *u, "vless", Map());
  if (!m) return m;
  Query q = u->QueryValues();
  if (auto flow = q.Get("flow"); !flow.empty()) m->Set("flow", Lower(flow));
  if (auto enc = q.Get("encryption"); !enc.empty()) m->Set("encryption", enc);
  return m;
}

Entry ConvertTrojan(Names& names, std::string_view line) {
  auto u = internal::ParseUrl(line);
  if (!u) return Reject("not a URL");
  Query q = u->QueryValues();
  Map m;
  m.Set("name", internal::UniqueName(names, u->fragment));
  m.Set("type", "trojan");
  m.Set("server", u->Hostname());
  m.Set("port", u->Port());
  m.Set("password", u->username);
  m.Set("udp", true);
  m.Set("skip-cert-verify", ParseBool(q.Get("allowInsecure")));
  if (auto sni = q.Get("sni"); !sni.empty()) m.Set("sni", sni);
  if (auto alpn = q.Get("alpn"); !alpn.empty()) m.Set("alpn", TextList(Split(alpn, ',')));
  if (std::string network = Lower(q.Get("type")); !network.empty()) {
    m.Set("network", network);
    if (network == "ws") {
      Map opts, headers;
      opts.Set("path", q.Get("path"));
      headers.Set("User-Agent", RandUserAgent());
      opts.Set("headers", std::move(headers));
      m.Set("ws-opts", std::move(opts));
    } else if (network == "grpc") {
      Map opts;
      opts.Set("grpc-service-name", q.Get("serviceName"));
      m.Set("grpc-opts", std::move(opts));
    }
  }
  std::string fp = q.Get("fp");
  m.Set("client-fingerprint", fp.empty() ? "chrome" : fp);
  return m;
}

Entry ConvertHysteria(Names& names, std::string_view line) {
  auto u = internal::ParseUrl(line);
  if (!u) return Reject("not a URL");
  Query q = u->QueryValues();
  Map m;
  m.Set("name", internal::UniqueName(names, u->fragment));
  m.Set("type", "hysteria");
  m.Set("server", u->Hostname());
  m.Set("port", u->Port());
  m.Set("sni", q.Get("peer"));
  m.Set("obfs", q.Get("obfs"));
  if (auto alpn = q.Get("alpn"); !alpn.empty()) m.Set("alpn", TextList(Split(alpn, ',')));
  m.Set("auth_str", q.Get("auth"));
  m.Set("protocol", q.Get("protocol"));
  std::string up = q.Get("up"), down = q.Get("down");
  m.Set("up", up.empty() ? q.Get("upmbps") : up);
  m.Set("down", down.empty() ? q.Get("downmbps") : down);
  m.Set("skip-cert-verify", ParseBool(q.Get("insecure")));
  return m;
}

Entry ConvertHysteria2(Names& names, std::string_view line) {
  auto u = internal::ParseUrl(line);
  if (!u) return Reject("not a URL");
  Query q = u->QueryValues();
  Map m;
  m.Set("name", internal::UniqueName(names, u->fragment));
  m.Set("type", "hysteria2");
  m.Set("server", u->Hostname());
  std::string port = u->Port();
  m.Set("port", port.empty() ? "443" : port);
  m.Set("obfs", q.Get("obfs"));
  m.Set("obfs-password", q.Get("obfs-password"));
  m.Set("sni", q.Get("sni"));
  m.Set("skip-cert-verify", ParseBool(q.Get("insecure")));
  if (auto alpn = q.Get("alpn"); !alpn.empty()) m.Set("alpn", TextList(Split(alpn, ',')));
  if (auto auth = u->UserString(); !auth.empty()) m.Set("password", auth);
  m.Set("fingerprint", q.Get("pinSHA256"));
  m.Set("down", q.Get("down"));
  m.Set("up", q.Get("up"));
  return m;
}

Entry ConvertTUIC(Names& names, std::string_view line) {
  auto u = internal::ParseUrl(line);
  if (!u) return Reject("not a URL");
  Query q = u->QueryValues();
  Map m;
  m.Set("name", internal::UniqueName(names, u->fragment));
  m.Set("type", "tuic");
  m.Set("server", u->Hostname());
  m.Set("port", u->Port());
  m.Set("udp", true);
  if (u->has_password) {
    m.Set("uuid", u->username);
    m.Set("password", u->password);
  } else {
    m.Set("token", u->username);
  }
  if (auto v = q.Get("congestion_control"); !v.empty()) m.Set("congestion-controller", v);
  if (auto v = q.Get("sni"); !v.empty()) m.Set("sni", v);
  if (auto v = q.Get("udp_relay_mode"); !v.empty()) m.Set("udp-relay-mode", v);
  if (auto v = q.Get("alpn"); !v.empty()) m.Set("alpn", TextList(Split(v, ',')));
  if (q.Get("disable_sni") == "1") m.Set("disable-sni", true);
  return m;
}

Entry ConvertHttpSocks(Names& names, std::string_view line, std::string_view scheme) {
  auto u = internal::ParseUrl(line);
  if (!u) return Reject("not a URL");
  std::string host = u->Hostname(), port = u->Port();
  if (host.empty() || port.empty()) return Reject("no host or port");
  std::string name = u->fragment.empty() ? host + ":" + port : u->fragment;
  name = internal::UniqueName(names, name);
  std::string username, password;
  if (std::string info = u->UserString(); !info.empty()) {
    auto decoded = tryDecodeBase64(info);
    auto pieces = Split(decoded ? *decoded : info, ':');
    username = pieces[0];
    if (pieces.size() == 2) password = pieces[1];
  }
  bool http = scheme == "http" || scheme == "https";
  Map m;
  m.Set("name", name);
  m.Set("type", http ? "http" : "socks5");
  m.Set("server", host);
  m.Set("port", port);
  m.Set("username", username);
  m.Set("password", password);
  m.Set("skip-cert-verify", true);
  if (scheme == "https") m.Set("tls", true);
  return m;
}

Entry ConvertAnyTLS(Names& names, std::string_view line) {
  auto u = internal::ParseUrl(line);
  if (!u) return Reject("not a URL");
  std::string host = u->Hostname(), port = u->Port();
  if (host.empty() || port.empty()) return Reject("no host or port");
  std::string password = u->has_password ? u->password : u->username;
  Query q = u->QueryValues();
  Map m;
  m.Set("name", internal::UniqueName(names, u->fragment.empty() ? host + ":" + port : u->fragment));
  m.Set("type", "anytls");
  m.Set("server", host);
  m.Set("port", port);
  m.Set("username", u->username);
  m.Set("password", password);
  m.Set("sni", q.Get("sni"));
  m.Set("fingerprint", q.Get("hpkp"));
  m.Set("skip-cert-verify", q.Get("insecure") == "1");
  m.Set("udp", true);
  return m;
}

// The scheme as it may appear in a log line: a well-formed short scheme
// word, else nothing that could be part of a secret.
std::string LoggableScheme(std::string_view scheme) {
  bool ok = !scheme.empty() && scheme.size() <= 16 &&
            std::all_of(scheme.begin(), scheme.end(), [](char c) {
              return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                     c == '.';
            });
  return ok ? std::string(scheme) : "unrecognised";
}

}  // namespace

Result<std::vector<Value>> ConvertsV2Ray(std::string_view content) {
  std::string text = DecodeBase64(content);
  Names names;
  names.reserve(200);
  std::vector<Value> out;
  for (std::string_view line : Split(text, '\n')) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    size_t sep = line.find("://");
    if (sep == std::string_view::npos) continue;
    std::string scheme = Lower(line.substr(0, sep));
    std::string_view body = line.substr(sep + 3);
    Entry e = Reject("unsupported scheme");
    if (scheme == "ss") {
      e = ConvertSS(names, line);
    } else if (scheme == "ssr") {
      e = ConvertSSR(names, body);
    } else if (scheme == "vmess") {
      e = ConvertVMess(names, line, body);
    } else if (scheme == "vless") {
      e = ConvertVLESS(names, line);
    } else if (scheme == "trojan") {
      e = ConvertTrojan(names, line);
    } else if (scheme == "hysteria") {
      e = ConvertHysteria(names, line);
    } else if (scheme == "hysteria2" || scheme == "hy2") {
      e = ConvertHysteria2(names, line);
    } else if (scheme == "tuic") {
      e = ConvertTUIC(names, line);
    } else if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" ||
               scheme == "socks5h") {
      e = ConvertHttpSocks(names, line, scheme);
    } else if (scheme == "anytls") {
      e = ConvertAnyTLS(names, line);
    }
    if (!e) {
      log::Warnln("[Provider] skip {} share link: {}", LoggableScheme(scheme), e.error().reason);
      continue;
    }
    out.emplace_back(std::move(*e));
  }
  if (out.empty()) return Unexpected(ErrFormatInvalid);
  return out;
}

std::string DecodeBase64(std::string_view data) {
  auto r = tryDecodeBase64(data);
  return r ? *r : std::string(data);
}

Result<std::string> tryDecodeBase64(std::string_view data) {
  if (auto r = Base64Decode(data, false, false); r.ok) return r.out;
  if (auto r = Base64Decode(data, false, true); r.ok) return r.out;
  return Unexpected(Error("illegal base64 data"));
}

Result<std::string> TryDecodeBase64(std::string_view text) {
  bool padded = text.size() % 4 == 0;
  if (auto r = Base64Decode(text, false, padded); r.ok) return r.out;
  if (auto r = Base64Decode(text, true, padded); r.ok) return r.out;
  return Unexpected(Error("invalid base64-encoded string"));
}

Result<void> VerifyMethod(std::string_view method, std::string_view password) {
  static const std::vector<std::string_view> kPlain = {
      "none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
      "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305",
      "rabbit128-poly1305", "aes-128-ccm", "aes-192-ccm", "aes-256-ccm", "aes-128-gcm-siv",
      "aes-256-gcm-siv", "aegis-128l", "aegis-256", "aez-384", "deoxys-ii-256-128", "lea-128-gcm",
      "lea-192-gcm", "lea-256-gcm", "ascon128", "ascon128a", "aes-128-ctr", "aes-192-ctr",
      "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf",
      "xchacha20", "chacha20"};
  static const std::vector<std::pair<std::string_view, size_t>> k2022 = {
      {"2022-blake3-aes-128-gcm", 16}, {"2022-blake3-aes-256-gcm", 32},
      {"2022-blake3-chacha20-poly1305", 32}, {"2022-blake3-chacha8-poly1305", 32},
      {"2022-blake3-aes-128-ccm", 16}, {"2022-blake3-aes-256-ccm", 32}};
  if (std::find(kPlain.begin(), kPlain.end(), method) != kPlain.end()) return {};
  for (auto [name, key_len] : k2022) {
    if (name != method) continue;
    // The password is one key, or identity keys and the user key joined by ":".
    for (const auto& key : Split(password, ':')) {
      auto decoded = Base64Decode(key, false, true);
      if (!decoded.ok) return Unexpected(Error("decode psk: illegal base64 data"));
      if (decoded.out.size() != key_len) return Unexpected(Error("bad key length"));
    }
    return {};
  }
  return Unexpected(Errorf("unknown method: {}", method));
}

std::string RandUserAgent() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto& list = internal::UserAgents();
  return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)];
}

void SetUserAgent(std::map<std::string, std::vector<std::string>>& header) {
  auto it = header.find("User-Agent");
  if (it != header.end() && !it->second.empty() && !it->second.front().empty()) return;
  header["User-Agent"] = {RandUserAgent()};
}

std::string RandHost() {
  auto id = utils::NewV4();
  std::string s;
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : id.bytes) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 6) {
      s.push_back(kAlphabet[(acc >> (bits - 6)) & 63]);
      bits -= 6;
    }
  }
  if (bits > 0) s.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  s = Lower(s);
  std::erase_if(s, [](char c) { return c == '-' || c == '_'; });
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto& suffixes = internal::HostSuffixes();
  std::string suffix = suffixes[std::uniform_int_distribution<size_t>(0, suffixes.size() - 1)(rng)];
  // Removing "-" and "_" can shorten s arbitrarily in theory; slice safely.
  auto sub = [&](size_t pos, size_t n) { return pos < s.size() ? s.substr(pos, n) : ""; };
  std::string last8 = s.size() >= 8 ? s.substr(s.size() - 8) : s;
  return sub(0, 3) + "---" + sub(6, 2) + "-" + last8 + suffix;
}

namespace internal {

std::string UniqueName(std::unordered_map<std::string, int>& names, const std::string& name) {
  auto it = names.find(name);
  if (it == names.end()) {
    names.emplace(name, 0);
    return name;
  }
  ++it->second;
  return fmt::format("{}-{:02d}", name, it->second);
}

const std::vector<std::string>& HostSuffixes() {
  static const std::vector<std::string> kList = {
      ".cloudfront.net", ".akamaized.net", ".akamaihd.net", ".edgekey.net", ".edgesuite.net",
      ".fastly.net", ".fastlylb.net", ".cdn.cloudflare.net", ".azureedge.net", ".azurefd.net",
      ".b-cdn.net", ".llnwd.net", ".footprint.net", ".cdn77.org", ".kxcdn.com",
      ".stackpathdns.com", ".gcdn.co", ".vo.msecnd.net", ".r.worldssl.net", "-cdn.jsdelivr.net"};
  return kList;
}

const std::vector<std::string>& UserAgents() {
  // Chrome on Windows (191), Android (45), Linux (9) and macOS (5), built
  // from platform and version tables so every text differs.
  static const std::vector<std::string> kList = [] {
    std::vector<std::string> out;
    auto chrome = [](int major, int build, int patch) {
      return fmt::format("Chrome/{}.0.{}.{}", major, build, patch);
    };
    const char* kWindows[] = {"Windows NT 10.0; Win64; x64", "Windows NT 10.0; WOW64",
                              "Windows NT 6.3; Win64; x64", "Windows NT 6.1; Win64; x64",
                              "Windows NT 6.1; WOW64", "Windows NT 10.0"};
    // Major version -> build number of that release.
    const std::pair<int, int> kVersions[] = {
        {65, 3325}, {66, 3359}, {67, 3396}, {68, 3440}, {69, 3497}, {70, 3538}, {71, 3578},
        {72, 3626}, {73, 3683}, {74, 3729}, {75, 3770}, {76, 3809}, {77, 3865}, {78, 3904},
        {79, 3945}, {80, 3987}, {81, 4044}, {83, 4103}, {84, 4147}, {85, 4183}, {86, 4240},
        {87, 4280}, {88, 4324}, {89, 4389}, {90, 4430}, {91, 4472}, {92, 4515}, {93, 4577},
        {94, 4606}, {95, 4638}, {96, 4664}, {97, 4692}};
    out.push_back(
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/65.0.3325.162 Safari/537.36");
    for (int patch = 0; out.size() < 191; ++patch) {
      for (const auto& [major, build] : kVersions) {
        for (const char* os : kWindows) {
          if (out.size() == 191) break;
          std::string ua = fmt::format(
              "Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) {} Safari/537.36", os,
              chrome(major, build, 100 + patch * 7 + major % 5));
          if (std::find(out.begin(), out.end(), ua) == out.end()) out.push_back(std::move(ua));
        }
      }
    }
    const char* kAndroid[] = {"Android 7.0; Moto C Build/NRD90M.059", "Android 8.0.0; SM-G960F Build/R16NW",
                              "Android 9; Pixel 3", "Android 10; SM-A205U", "Android 11; Pixel 4a",
                              "Android 8.1.0; Redmi 5 Plus Build/OPM1.171019.019",
                              "Android 6.0.1; SM-G532G Build/MMB29T", "Android 9; Mi A2 Lite",
                              "Android 10; Nokia 7.2"};
    out.push_back(
        "Mozilla/5.0 (Linux; Android 7.0; Moto C Build/NRD90M.059) AppleWebKit/537.36 (KHTML, "
        "like Gecko) Chrome/69.0.3497.100 Mobile Safari/537.36");
    for (size_t i = 0; out.size() < 191 + 45; ++i) {
      const auto& [major, build] = kVersions[(i * 5 + 3) % std::size(kVersions)];
      std::string ua = fmt::format(
          "Mozilla/5.0 (Linux; {}) AppleWebKit/537.36 (KHTML, like Gecko) {} Mobile "
          "Safari/537.36",
          kAndroid[i % std::size(kAndroid)], chrome(major, build, 90 + i));
      if (std::find(out.begin(), out.end(), ua) == out.end()) out.push_back(std::move(ua));
    }
    for (size_t i = 0; out.size() < 191 + 45 + 9; ++i) {
      const auto& [major, build] = kVersions[(i * 3 + 10) % std::size(kVersions)];
      out.push_back(fmt::format(
          "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) {} "
          "Safari/537.36",
          chrome(major, build, 80 + i)));
    }
    const char* kMac[] = {"10_13_6", "10_14_6", "10_15_7", "11_6_0", "12_6_0"};
    for (size_t i = 0; out.size() < 250; ++i) {
      const auto& [major, build] = kVersions[(i * 7 + 20) % std::size(kVersions)];
      out.push_back(fmt::format(
          "Mozilla/5.0 (Macintosh; Intel Mac OS X {}) AppleWebKit/537.36 (KHTML, like Gecko) {} "
          "Safari/537.36",
          kMac[i], chrome(major, build, 110 + i)));
    }
    return out;
  }();
  return kList;
}

}  // namespace internal

}  // namespace quarl::convert
