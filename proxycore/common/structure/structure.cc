#include "proxycore/common/structure/structure.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace quarl::structure {

const Normalizer& UnderscoreToHyphen() {
  static const Normalizer n = [](std::string_view key) {
    std::string out(key);
    for (char& c : out) {
      if (c == '_') c = '-';
    }
    return out;
  };
  return n;
}

const Value* Decoder::Lookup(const ValueMap& src, const std::string& key,
                             std::string* used_key) const {
  if (const Value* v = src.Find(key)) return v;
  std::string want = settings_.KeyNormalizer ? settings_.KeyNormalizer(key) : key;
  *used_key = want;
  for (const auto& e : src) {
    if (settings_.KeyNormalizer) {
      if (internal::EqualFold(settings_.KeyNormalizer(e.key), want)) return &e.value;
    } else if (internal::EqualFold(e.key, want)) {
      return &e.value;
    }
  }
  return nullptr;
}

namespace internal {
namespace {

constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";

Error NumError(const std::string& path, std::string_view func, std::string_view text,
               std::string_view reason) {
  return Errorf("cannot parse '{}' as int: strconv.{}: parsing \"{}\": {}", path, func, text,
                reason);
}

// Parses the magnitude of an integer literal (no sign): 0x, 0o, 0b or a
// leading 0 choose the base; "_" may stand between digits and after a prefix.
// Returns false on bad syntax; `overflow` reports a magnitude beyond 64 bits.
bool ParseMagnitude(std::string_view s, uint64_t* out, bool* overflow) {
  *overflow = false;
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, prefixed = true;
    else if (p == 'o')
      base = 8, prefixed = true;
    else if (p == 'b')
      base = 2, prefixed = true;
    else
      base = 8;
  }
  if (prefixed) s.remove_prefix(2);
  if (s.empty()) return false;
  uint64_t v = 0;
  // After a prefix an underscore may follow at once; otherwise only a digit.
  bool last_was_digit_or_prefix = prefixed;
  bool any_digit = false;
  bool last_underscore = false;
  for (char c : s) {
    if (c == '_') {
      if (!last_was_digit_or_prefix) return false;
      last_was_digit_or_prefix = false;
      last_underscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) *overflow = true;
    v = v * base + d;
    any_digit = true;
    last_was_digit_or_prefix = true;
    last_underscore = false;
  }
  if (!any_digit || last_underscore) return false;
  *out = v;
  return true;
}

Result<int64_t> ParseSigned(const std::string& path, std::string_view text, int bits) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t mag = 0;
  bool overflow = false;
  if (!ParseMagnitude(s, &mag, &overflow)) {
    return Unexpected(NumError(path, "ParseInt", text, kSyntax));
  }
  uint64_t limit = uint64_t{1} << (bits - 1);
  if (overflow || (!neg && mag >= limit) || (neg && mag > limit)) {
    return Unexpected(NumError(path, "ParseInt", text, kRange));
  }
  return neg ? static_cast<int64_t>(-mag) : static_cast<int64_t>(mag);
}

Result<uint64_t> ParseUnsigned(const std::string& path, std::string_view text, int bits) {
  uint64_t mag = 0;
  bool overflow = false;
  if (!ParseMagnitude(text, &mag, &overflow)) {
    return Unexpected(NumError(path, "ParseUint", text, kSyntax));
  }
  if (overflow || (bits < 64 && mag >= (uint64_t{1} << bits))) {
    return Unexpected(NumError(path, "ParseUint", text, kRange));
  }
  return mag;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

Result<double> ParseFloatText(const std::string& path, std::string_view text, int bits) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto special = [&](std::string_view word) { return EqualFold(s, word); };
  if (special("inf") || special("infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (special("nan")) return std::numeric_limits<double>::quiet_NaN();
  std::string digits;
  bool hex = s.size() > 2 && s[0] == '0' && Lower(s[1]) == 'x';
  if (hex) s.remove_prefix(2);
  // Underscores are only allowed between digits of a prefixed literal.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && hex && i > 0 && i + 1 < s.size()) continue;
    digits.push_back(s[i]);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') {
    return Unexpected(NumError(path, "ParseFloat", text, kSyntax));
  }
  double v = 0;
  auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, fmt);
  if (ptr != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Unexpected(NumError(path, "ParseFloat", text, kSyntax));
  }
  if (ec == std::errc::result_out_of_range && std::abs(v) > 1) {
    return Unexpected(NumError(path, "ParseFloat", text, kRange));
  }
  if (bits == 32 && std::isfinite(v) && std::abs(v) > std::numeric_limits<float>::max()) {
    return Unexpected(NumError(path, "ParseFloat", text, kRange));
  }
  if (bits == 32) v = static_cast<float>(v);
  return neg ? -v : v;
}

// Shortest exponent form: 1.5 -> 1.5E+00, 100 -> 1E+02.
std::string FormatFloatE(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string out(buf, ec == std::errc() ? ptr : buf);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

Error Unconvertible(const std::string& path, std::string_view type, const Value& src) {
  return Errorf("'{}' expected type '{}', got unconvertible type '{}'", path, type, src.KindWord());
}

Error ExpectedMap(const std::string& path, const Value& src) {
  return Errorf("'{}' expected a map, got '{}'", path, src.KindWord());
}

Error JoinMessages(const std::vector<Error>& errors) {
  if (errors.size() == 1) return errors[0];
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ",";
    out += errors[i].Message();
  }
  return Error(std::move(out));
}

Result<bool> DecodeBool(bool weak, const std::string& path, std::string_view type,
                        const Value& src) {
  switch (src.kind()) {
    case Value::Kind::kBool:
      return src.AsBool();
    case Value::Kind::kInt:
      if (weak) return src.AsInt() != 0;
      break;
    case Value::Kind::kUint:
      if (weak) return src.AsUint() != 0;
      break;
    default:
      break;
  }
  return Unexpected(Unconvertible(path, type, src));
}

Result<int64_t> DecodeInt(bool weak, const std::string& path, std::string_view type, int bits,
                          const Value& src) {
  switch (src.kind()) {
    case Value::Kind::kInt:
      return src.AsInt();
    case Value::Kind::kUint:
      if (weak) return static_cast<int64_t>(src.AsUint());
      break;
    case Value::Kind::kFloat:
      if (weak) {
        double f = src.AsFloat();
        // Out-of-range floats have no defined integer; saturate instead of UB.
        if (std::isnan(f)) return int64_t{0};
        if (f >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
        if (f <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(f);
      }
      break;
    case Value::Kind::kString:
      if (weak) return ParseSigned(path, src.AsString(), bits);
      break;
    default:
      break;
  }
  return Unexpected(Unconvertible(path, type, src));
}

Result<uint64_t> DecodeUint(bool weak, const std::string& path, std::string_view type, int bits,
                            const Value& src) {
  switch (src.kind()) {
    case Value::Kind::kUint:
      return src.AsUint();
    case Value::Kind::kInt:
      if (weak) return static_cast<uint64_t>(src.AsInt());
      break;
    case Value::Kind::kFloat:
      if (weak) {
        auto i = DecodeInt(true, path, type, 64, src);
        return static_cast<uint64_t>(*i);
      }
      break;
    case Value::Kind::kString:
      if (weak) return ParseUnsigned(path, src.AsString(), bits);
      break;
    default:
      break;
  }
  return Unexpected(Unconvertible(path, type, src));
}

Result<double> DecodeFloat(bool weak, const std::string& path, std::string_view type, int bits,
                           const Value& src) {
  switch (src.kind()) {
    case Value::Kind::kFloat:
      return src.AsFloat();
    case Value::Kind::kUint:
      return static_cast<double>(src.AsUint());
    case Value::Kind::kInt:
      if (weak) return static_cast<double>(src.AsInt());
      break;
    case Value::Kind::kString:
      if (weak) return ParseFloatText(path, src.AsString(), bits);
      break;
    default:
      break;
  }
  return Unexpected(Unconvertible(path, type, src));
}

Result<std::string> DecodeString(bool weak, const std::string& path, std::string_view type,
                                 const Value& src) {
  if (auto t = ToText(weak, src)) return std::move(*t);
  return Unexpected(Unconvertible(path, type, src));
}

std::optional<std::string> ToText(bool weak, const Value& src) {
  switch (src.kind()) {
    case Value::Kind::kString:
      return src.AsString();
    case Value::Kind::kInt:
      if (weak) return std::to_string(src.AsInt());
      break;
    case Value::Kind::kUint:
      if (weak) return std::to_string(src.AsUint());
      break;
    case Value::Kind::kFloat:
      if (weak) return FormatFloatE(src.AsFloat());
      break;
    default:
      break;
  }
  return std::nullopt;
}

Result<std::vector<uint8_t>> DecodeBase64(const std::string& path, std::string_view text) {
  auto fail = [&](size_t at) {
    return Unexpected(
        Errorf("try decode '{}' by base64 error: illegal base64 data at input byte {}", path, at));
  };
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  if (text.size() % 4 != 0) return fail(text.size() / 4 * 4);
  for (size_t i = 0; i < text.size(); i += 4) {
    int s[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      bool last_group = i + 4 == text.size();
      if (c == '=' && last_group && k >= 2) {
        // Fill may only close the final group, and only at its tail.
        if (k == 2 && text[i + 3] != '=') return fail(i + 3);
        s[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return fail(i + k);
      s[k] = sextet(c);
      if (s[k] < 0) return fail(i + k);
    }
    uint32_t n = (s[0] << 18) | (s[1] << 12) | (s[2] << 6) | s[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

std::optional<std::string> LookupTag(std::string_view tags, std::string_view family) {
  // Go struct-tag grammar: key:"value" pairs separated by blanks.
  size_t i = 0;
  while (i < tags.size()) {
    while (i < tags.size() && tags[i] == ' ') ++i;
    size_t name_start = i;
    while (i < tags.size() && tags[i] != ':' && tags[i] != ' ') ++i;
    if (i + 1 >= tags.size() || tags[i] != ':' || tags[i + 1] != '"') return std::nullopt;
    std::string_view name = tags.substr(name_start, i - name_start);
    i += 2;
    size_t value_start = i;
    while (i < tags.size() && tags[i] != '"') ++i;
    if (i >= tags.size()) return std::nullopt;
    std::string_view value = tags.substr(value_start, i - value_start);
    ++i;
    if (name == family) return std::string(value);
  }
  return std::nullopt;
}

std::pair<std::string, std::string> SplitTag(std::string_view tag) {
  size_t comma = tag.find(',');
  if (comma == std::string_view::npos) return {std::string(tag), std::string()};
  return {std::string(tag.substr(0, comma)), std::string(tag.substr(comma + 1))};
}

bool HasOption(std::string_view options, std::string_view option) {
  while (!options.empty()) {
    size_t comma = options.find(',');
    if (options.substr(0, comma) == option) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace internal
}  // namespace quarl::structure
