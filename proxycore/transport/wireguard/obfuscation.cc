#include "proxycore/transport/wireguard/obfuscation.h"

#include <charconv>

namespace quarl::wireguard {
namespace {

std::optional<uint32_t> ParseU32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr uint32_t kMaxCpsCount = 1000;

}  // namespace

Result<HeaderRange> HeaderRange::Parse(std::string_view text) {
  auto dash = text.find('-');
  auto lo = ParseU32(text.substr(0, dash));
  auto hi = dash == std::string_view::npos ? lo : ParseU32(text.substr(dash + 1));
  if (!lo || !hi || *lo > *hi) return Unexpected(Error(fmt::format("invalid magic header {:?}", text)));
  return HeaderRange{*lo, *hi};
}

Result<CpsPacket> ParseCps(std::string_view text) {
  CpsPacket out;
  auto bad = [&](std::string_view why) {
    return Unexpected(Error(fmt::format("invalid signature packet {:?}: {}", text, why)));
  };
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] != '<') return bad("expected '<'");
    size_t end = text.find('>', pos);
    if (end == std::string_view::npos) return bad("missing '>'");
    std::string_view body = text.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    size_t sp = body.find(' ');
    std::string_view name = body.substr(0, sp);
    std::string_view arg = sp == std::string_view::npos ? "" : body.substr(sp + 1);
    CpsTag tag;
    if (name == "b") {
      if (arg.size() < 2 || arg[0] != '0' || (arg[1] != 'x' && arg[1] != 'X'))
        return bad("bytes need 0x");
      arg.remove_prefix(2);
      if (arg.empty() || arg.size() % 2 != 0) return bad("odd or empty hex");
      for (size_t k = 0; k < arg.size(); k += 2) {
        int a = HexDigit(arg[k]), b = HexDigit(arg[k + 1]);
        if (a < 0 || b < 0) return bad("not hex");
        tag.bytes.push_back(uint8_t(a << 4 | b));
      }
    } else if (name == "r" || name == "rd" || name == "rc") {
      auto n = ParseU32(arg);
      if (!n || *n > kMaxCpsCount) return bad("count must be 0 to 1000");
      tag.kind = name == "r" ? CpsTag::Kind::kRandom
                 : name == "rd" ? CpsTag::Kind::kDigits
                                : CpsTag::Kind::kLetters;
      tag.count = *n;
    } else if (name == "t" && arg.empty()) {
      tag.kind = CpsTag::Kind::kTime;
    } else {
      return bad(fmt::format("unknown tag <{}>", body));
    }
    out.push_back(std::move(tag));
  }
  return out;
}

std::vector<uint8_t> BuildCps(const CpsPacket& packet,
                              const std::function<void(std::span<uint8_t>)>& random,
                              uint32_t unix_time) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<uint8_t> out;
  for (const CpsTag& t : packet) {
    size_t at = out.size();
    switch (t.kind) {
      case CpsTag::Kind::kBytes:
        out.insert(out.end(), t.bytes.begin(), t.bytes.end());
        break;
      case CpsTag::Kind::kTime:
        for (int k = 3; k >= 0; --k) out.push_back(uint8_t(unix_time >> (8 * k)));
        break;
      default:
        out.resize(at + t.count);
        random(std::span(out).subspan(at));
        for (size_t k = at; k < out.size(); ++k) {
          if (t.kind == CpsTag::Kind::kDigits) out[k] = uint8_t('0' + out[k] % 10);
          if (t.kind == CpsTag::Kind::kLetters) out[k] = uint8_t(kLetters[out[k] % 52]);
        }
    }
  }
  return out;
}

bool Obfuscation::Plain() const {
  for (size_t t = 0; t < 4; ++t)
    if (s[t] != 0 || h[t].lo != t + 1 || h[t].hi != t + 1) return false;
  return true;
}

Result<void> Obfuscation::Validate() const {
  if (jmin > jmax) return Unexpected(Error("jmin must not exceed jmax"));
  if (jc > 0 && jmax == 0) return Unexpected(Error("junk packets need jmax"));
  if (jmax > 65000) return Unexpected(Error("jmax too large"));
  for (uint32_t v : s)
    if (v > 65000) return Unexpected(Error("random prefix too large"));
  if (s[0] + kInitiationSize == s[1] + kResponseSize)
    return Unexpected(Error("s1 + 56 must not equal s2"));
  for (size_t a = 0; a < 4; ++a)
    for (size_t b = a + 1; b < 4; ++b)
      if (h[a].lo <= h[b].hi && h[b].lo <= h[a].hi)
        return Unexpected(Error(fmt::format("magic headers h{} and h{} overlap", a + 1, b + 1)));
  return {};
}

std::optional<Classified> Classify(const Obfuscation& o, std::span<const uint8_t> d) {
  static constexpr std::pair<MessageType, size_t> kExact[] = {
      {MessageType::kInitiation, kInitiationSize},
      {MessageType::kResponse, kResponseSize},
      {MessageType::kCookieReply, kCookieReplySize}};
  for (auto [type, size] : kExact) {
    size_t off = o.Prefix(type);
    if (d.size() == off + size && o.Header(type).Contains(LoadLe32(&d[off])))
      return Classified{type, off};
  }
  size_t off = o.Prefix(MessageType::kTransport);
  if (d.size() >= off + kMinTransportSize &&
      o.Header(MessageType::kTransport).Contains(LoadLe32(&d[off])))
    return Classified{MessageType::kTransport, off};
  return std::nullopt;
}

}  // namespace quarl::wireguard
