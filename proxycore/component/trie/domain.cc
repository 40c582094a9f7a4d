#include "proxycore/component/trie/domain.h"

#include <algorithm>

namespace quarl::trie {

namespace {

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Length of the UTF-8 sequence starting at s[i], 1 for anything malformed.
size_t RuneLen(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (n == 1 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ReverseRunes(std::string_view s) {
  // Names are nearly always ASCII, where a rune is a byte.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(s.rbegin(), s.rend());
  }
  std::string out(s.size(), '\0');
  size_t end = s.size();
  for (size_t i = 0; i < s.size();) {
    size_t n = RuneLen(s, i);
    end -= n;
    std::copy_n(s.data() + i, n, out.data() + end);
    i += n;
  }
  return out;
}

std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  if (domain.empty() || domain.back() == '.') return std::nullopt;
  if (IsSpace(domain.front()) || IsSpace(domain.back())) return std::nullopt;
  std::vector<std::string> labels;
  size_t start = 0;
  while (true) {
    size_t dot = domain.find('.', start);
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() && !labels.empty()) return std::nullopt;
    labels.push_back(ToLowerASCII(label));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() == 1 && labels[0].empty()) return std::nullopt;
  return labels;
}

int SplitDomainInto(std::string_view domain, std::span<char> buf, std::span<std::string_view> labels) {
  if (domain.empty() || domain.back() == '.') return 0;
  if (IsSpace(domain.front()) || IsSpace(domain.back())) return 0;
  if (domain.size() > buf.size()) return -1;
  for (size_t i = 0; i < domain.size(); ++i) {
    char c = domain[i];
    buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view text(buf.data(), domain.size());
  size_t n = 0, start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() && n > 0) return 0;
    if (n == labels.size()) return -1;
    labels[n++] = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n == 1 && labels[0].empty()) return 0;
  return static_cast<int>(n);
}

}  // namespace quarl::trie
