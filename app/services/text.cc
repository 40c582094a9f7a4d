#include "app/services/text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

namespace quarl::app {

std::string JsonString(const Json& value) {
  try {
    return value.dump();
  } catch (...) {
    return "{}";
  }
}

std::string Utf8String(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  static const char kReplacement[] = "\xEF\xBF\xBD";
  while (i < n) {
    unsigned char c = p[i];
    size_t len = 0;
    uint32_t min = 0, cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      ++i;
      // Skip the continuation bytes of this broken sequence.
      while (i < n && (p[i] & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

std::optional<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string Encode(std::string_view text, std::string_view also_allowed) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (Unreserved(c) || also_allowed.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string PercentEncodedPathComponent(std::string_view text) {
  // The path characters (sub-delims, ":" and "@") without "/".
  return Encode(text, "!$&'()*+,;=:@");
}

std::string PercentEncodedQuery(std::string_view text) { return Encode(text, "!$&'()*+,;=:@/?"); }

namespace {

struct Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() {
    if (code) pcre2_code_free(code);
  }
};

pcre2_code* Compile(const std::string& pattern, bool caseless) {
  static std::mutex mu;
  static std::map<std::pair<std::string, bool>, std::unique_ptr<Compiled>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[{pattern, caseless}];
  if (!slot) {
    slot = std::make_unique<Compiled>();
    int err = 0;
    PCRE2_SIZE off = 0;
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (caseless) options |= PCRE2_CASELESS;
    slot->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                               &err, &off, nullptr);
    if (slot->code) pcre2_jit_compile(slot->code, PCRE2_JIT_COMPLETE);
  }
  return slot->code;
}

}  // namespace

std::string ReplaceMatches(std::string_view text, const std::string& pattern, bool caseless,
                           const std::function<std::optional<std::string>(
                               const std::vector<std::string>& groups)>& replace) {
  pcre2_code* code = Compile(pattern, caseless);
  if (!code) return std::string(text);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
  std::string out;
  size_t pos = 0, copied = 0;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  while (pos <= text.size()) {
    int rc = pcre2_match(code, subject, text.size(), pos, 0, md.get(), nullptr);
    if (rc <= 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    size_t start = ov[0], end = ov[1];
    std::vector<std::string> groups;
    for (int g = 0; g < rc; ++g) {
      if (ov[2 * g] == PCRE2_UNSET) groups.emplace_back();
      else groups.emplace_back(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
    groups.resize(pcre2_get_ovector_count(md.get()));
    if (auto r = replace(groups)) {
      out.append(text.substr(copied, start - copied));
      out += *r;
      copied = end;
    }
    if (end == start) {
      // Step over one whole character after an empty match.
      pos = end + 1;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    } else {
      pos = end;
    }
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

std::string CompactBody(std::string_view text) {
  std::string s = Utf8String(text);
  s = ReplaceMatches(s, "^\\s+|\\s+$", false, [](const auto&) { return std::string(); });
  s = ReplaceMatches(s, "\\s+", false, [](const auto&) { return std::string(" "); });
  if (s.empty()) return "empty response";
  std::string head;
  ReplaceMatches(s, "^\\X{0,120}", false, [&](const auto& g) {
    head = g[0];
    return std::nullopt;
  });
  return head;
}

const Json* Find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> TextAt(const Json& obj, std::string_view key) {
  const Json* v = Find(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

namespace {

std::optional<int64_t> ParseDecimal(const std::string& s) {
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::string digits = (neg ? "-" : "") + std::string(v);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return out;
}

std::optional<int64_t> FromNumber(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> JsonInt(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number()) return FromNumber(*value);
  if (value->is_string()) return ParseDecimal(value->get<std::string>());
  return std::nullopt;
}

int64_t Int64Value(const Json* value) {
  if (!value) return 0;
  if (value->is_number()) return FromNumber(*value).value_or(0);
  if (value->is_string()) return ParseDecimal(value->get<std::string>()).value_or(0);
  return 0;
}

std::optional<std::string> SecureRandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  int failures = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (++failures > 3) return std::nullopt;
      continue;
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::optional<std::string> NewUuid() {
  auto b = SecureRandomBytes(16);
  if (!b) return std::nullopt;
  auto& r = *b;
  r[6] = static_cast<char>((r[6] & 0x0F) | 0x40);
  r[8] = static_cast<char>((r[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[(static_cast<unsigned char>(r[i]) >> 4) & 15]);
    out.push_back(kHex[static_cast<unsigned char>(r[i]) & 15]);
  }
  return out;
}

std::optional<std::string> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace quarl::app
