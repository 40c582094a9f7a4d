#include "proxycore/rules/common/base.h"

#include <algorithm>
#include <charconv>

namespace quarl::rules::common {

namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view TrimSet(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string Join(const std::vector<std::string>& items, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(',');
    out += items[i];
  }
  return out;
}

}  // namespace

RulePayload ParseRulePayload(std::string_view rule, bool needTarget) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    size_t comma = rule.find(',', start);
    items.emplace_back(
        TrimSpaces(rule.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  RulePayload out;
  out.type = items[0];
  std::transform(out.type.begin(), out.type.end(), out.type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const size_t n = items.size();
  if (n < 2) return out;
  static constexpr std::string_view kCommaPayload[] = {
      "AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};
  if (std::find(std::begin(kCommaPayload), std::end(kCommaPayload), out.type) !=
      std::end(kCommaPayload)) {
    if (needTarget) {
      out.payload = Join(items, 1, n - 1);
      out.target = items[n - 1];
    } else {
      out.payload = Join(items, 1, n);
    }
    return out;
  }
  if (out.type == "MATCH") {
    out.target = items[1];
    return out;
  }
  out.payload = items[1];
  if (n == 2) return out;
  size_t params_from = 2;
  if (needTarget) {
    out.target = items[2];
    params_from = 3;
  }
  out.params.assign(items.begin() + params_from, items.end());
  return out;
}

bool MatchByString(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern == "*" || pattern == text) return true;
  size_t p = 0, t = 0, star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_t = t;
    } else if (star_p != std::string_view::npos) {
      p = star_p;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<std::vector<Range64>> ParseUnsignedRanges(std::string_view text, int bits) {
  text = TrimSet(text, " \t\r\n\v\f");
  std::vector<Range64> out;
  if (text.empty() || text == "*") return out;
  const uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  std::string norm(text);
  std::replace(norm.begin(), norm.end(), ',', '/');
  std::vector<std::string_view> items;
  for (size_t start = 0;;) {
    size_t slash = norm.find('/', start);
    std::string_view item =
        std::string_view(norm).substr(start, slash == std::string::npos ? slash : slash - start);
    if (!item.empty()) items.push_back(item);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (items.size() > 28) {
    return Unexpected(Errorf("{}, too many ranges to use, maximum support 28 ranges", text));
  }
  for (auto item : items) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
      size_t dash = item.find('-', start);
      parts.push_back(item.substr(start, dash == std::string_view::npos ? dash : dash - start));
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    if (parts.size() > 2) return Unexpected(Errorf("invalid range: {}", item));
    uint64_t v[2] = {0, 0};
    for (size_t i = 0; i < parts.size(); ++i) {
      auto s = TrimSet(parts[i], "[ ]");
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v[i]);
      // Numbers wider than the item are refused rather than silently cut to
      // their low bits: port 70000 must not become port 4464.
      if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v[i] > mask) {
        return Unexpected(Errorf("invalid number: {}", s));
      }
    }
    if (parts.size() == 1) v[1] = v[0];
    out.push_back({std::min(v[0], v[1]), std::max(v[0], v[1])});
  }
  return out;
}

}  // namespace quarl::rules::common
