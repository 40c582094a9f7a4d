#include "proxycore/common/convert/url.h"

#include <algorithm>
#include <cstring>

namespace quarl::convert::internal {

namespace {

enum class Mode { kPath, kHost, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ShouldEscape(char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost) {
    if (std::strchr("!$&'()*+,;=:[]<>\"", c) != nullptr && c != '\0') return false;
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        case Mode::kPath: return c == '?';
        case Mode::kHost: break;
      }
  }
  if (mode == Mode::kFragment && std::strchr("!()*", c) != nullptr && c != '\0') return false;
  return true;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return Unexpected(Error("invalid URL escape"));
      if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return Unexpected(Error("invalid URL escape"));
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Unexpected(Error("invalid URL escape in host"));
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
      continue;
    }
    if (mode == Mode::kHost && static_cast<unsigned char>(c) < 0x80 && ShouldEscape(c, mode)) {
      return Unexpected(Error("invalid character in host name"));
    }
    out.push_back(c);
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(c) || (c != '\0' && std::strchr("-._:~!$&'()*+,;=%@", c) != nullptr);
  });
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Unexpected(Error("missing ']' in host"));
    if (!ValidOptionalPort(host.substr(i + 1))) return Unexpected(Error("invalid port after host"));
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(i))) return Unexpected(Error("invalid port after host"));
  }
  return Unescape(host, Mode::kHost);
}

}  // namespace

Query Query::Parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (!k || !v) continue;
    q.values_[*k].push_back(*v);
  }
  return q;
}

std::string Query::Get(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string Query::Encode() const {
  std::string out;
  for (const auto& [k, vs] : values_) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

std::string Url::Hostname() const {
  std::string_view h = host;
  if (size_t c = h.rfind(':'); c != std::string_view::npos && ValidOptionalPort(h.substr(c))) {
    h = h.substr(0, c);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  if (size_t c = h.rfind(':'); c != std::string_view::npos && ValidOptionalPort(h.substr(c))) {
    return std::string(h.substr(c + 1));
  }
  return "";
}

std::string Url::UserString() const {
  if (!has_user) return "";
  std::string s = Escape(username, Mode::kUserPassword);
  if (has_password) s += ":" + Escape(password, Mode::kUserPassword);
  return s;
}

Result<Url> ParseUrl(std::string_view raw) {
  Url u;
  std::string_view rest = raw;
  if (size_t h = raw.find('#'); h != std::string_view::npos) {
    auto frag = Unescape(raw.substr(h + 1), Mode::kFragment);
    if (!frag) return Unexpected(frag.error());
    u.fragment = std::move(*frag);
    rest = raw.substr(0, h);
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Unexpected(Error("invalid control character in URL"));
    }
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Unexpected(Error("missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), ::tolower);
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
  }
  if (rest.starts_with("//") && !u.scheme.empty()) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return Unexpected(host.error());
    u.host = std::move(*host);
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      if (!ValidUserinfo(info)) return Unexpected(Error("invalid userinfo"));
      u.has_user = true;
      size_t colon = info.find(':');
      auto name = Unescape(info.substr(0, colon), Mode::kUserPassword);
      if (!name) return Unexpected(name.error());
      u.username = std::move(*name);
      if (colon != std::string_view::npos) {
        auto pass = Unescape(info.substr(colon + 1), Mode::kUserPassword);
        if (!pass) return Unexpected(pass.error());
        u.has_password = true;
        u.password = std::move(*pass);
      }
    }
  }
  if (auto path = Unescape(rest, Mode::kPath); !path) return Unexpected(path.error());
  u.raw_path = std::string(rest);
  return u;
}

Base64Result Base64Decode(std::string_view in, bool url_alphabet, bool padded) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  auto value = [&](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url_alphabet ? '-' : '+')) return 62;
    if (c == (url_alphabet ? '_' : '/')) return 63;
    return -1;
  };
  Base64Result r;
  size_t i = 0;
  while (i < s.size()) {
    size_t left = s.size() - i;
    uint32_t acc = 0;
    int have = 0;
    for (; have < 4 && i + have < s.size(); ++have) {
      char c = s[i + have];
      if (c == '=') break;
      int v = value(c);
      if (v < 0) return r;
      acc = acc << 6 | static_cast<uint32_t>(v);
    }
    if (have == 4) {
      r.out.push_back(static_cast<char>(acc >> 16));
      r.out.push_back(static_cast<char>(acc >> 8));
      r.out.push_back(static_cast<char>(acc));
      i += 4;
      continue;
    }
    // A short final quantum: padded input needs "=" to fill it exactly and
    // nothing after; unpadded input must simply end.
    if (have < 2) return r;
    if (padded) {
      size_t pads = 4 - have;
      if (left != 4 || s.substr(i + have) != std::string(pads, '=')) return r;
    } else if (i + have != s.size()) {
      return r;
    }
    acc <<= 6 * (4 - have);
    r.out.push_back(static_cast<char>(acc >> 16));
    if (have == 3) r.out.push_back(static_cast<char>(acc >> 8));
    break;
  }
  r.ok = true;
  return r;
}

}  // namespace quarl::convert::internal
