#include "proxycore/common/utils/utils.h"

#include <sys/random.h>

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

namespace quarl::utils {
namespace {

uint64_t Mix(uint64_t a, uint64_t b) {
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

uint64_t Seed() {
  static const uint64_t seed = [] {
    uint64_t s = 0;
    while (s == 0) {
      if (getrandom(&s, sizeof s, 0) != sizeof s) s = 0;
    }
    return s;
  }();
  return seed;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendRune(std::string& out, std::string_view s, size_t& i) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  bool ok = len > 0 && i + len <= s.size();
  for (size_t k = 1; ok && k < len; ++k) ok = (u(i + k) & 0xc0) == 0x80;
  if (ok && len > 1) {
    // Reject overlong forms, surrogates and values above U+10FFFF.
    uint32_t cp = c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) cp = cp << 6 | (u(i + k) & 0x3f);
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
  }
  if (!ok) {
    out.append("\xef\xbf\xbd");
    i += 1;
    return;
  }
  out.append(s.substr(i, len));
  i += len;
}

}  // namespace

std::string HashType::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (uint8_t b : md5_) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0xf]);
  }
  return s;
}

Result<void> HashType::UnmarshalText(std::string_view text) {
  if (text.size() / 2 != kLen) return Unexpected(ErrInvalidHashLength);
  if (text.size() % 2 != 0) return Unexpected(Error("encoding/hex: odd length hex string"));
  std::array<uint8_t, kLen> out{};
  for (size_t i = 0; i < kLen; ++i) {
    for (size_t k = 0; k < 2; ++k) {
      char c = text[2 * i + k];
      if (HexVal(c) < 0) {
        return Unexpected(Errorf("encoding/hex: invalid byte: U+{:04X} '{}'",
                                 static_cast<unsigned>(static_cast<unsigned char>(c)), c));
      }
    }
    out[i] = static_cast<uint8_t>(HexVal(text[2 * i]) << 4 | HexVal(text[2 * i + 1]));
  }
  md5_ = out;
  return {};
}

Result<void> HashType::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != kLen) return Unexpected(ErrInvalidHashLength);
  std::memcpy(md5_.data(), data.data(), kLen);
  return {};
}

bool HashType::IsValid() const {
  for (uint8_t b : md5_) {
    if (b != 0) return true;
  }
  return false;
}

HashType MakeHash(std::span<const uint8_t> data) {
  HashType h;
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), h.md5_.data(), &n, EVP_md5(), nullptr);
  return h;
}

HashType MakeHash(std::string_view data) {
  return MakeHash(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string Md5Hex(std::string_view data) { return MakeHash(data).String(); }

uint64_t MapHash(std::string_view s) {
  constexpr uint64_t kP0 = 0xa0761d6478bd642fULL, kP1 = 0xe7037ed1a0b428dbULL,
                     kP2 = 0x8ebc6af09c88c6e3ULL, kP3 = 0x589965cc75374cc3ULL;
  uint64_t h = Seed() ^ Mix(s.size() ^ kP0, kP1);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = Mix(h ^ w ^ kP2, kP1 ^ kP3);
  }
  uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  h = Mix(h ^ tail ^ kP3, kP0 ^ s.size());
  return Mix(h, kP2);
}

Result<std::vector<std::string>> ToStringSlice(const nlohmann::json& v) {
  if (v.is_string()) return std::vector<std::string>{v.get<std::string>()};
  if (!v.is_array()) return Unexpected(ErrValueFormat);
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  }
  return out;
}

Result<std::vector<std::string>> ToStringSlice(const YAML::Node& v) {
  if (v.IsScalar()) return std::vector<std::string>{v.Scalar()};
  if (!v.IsSequence()) return Unexpected(ErrValueFormat);
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (e.IsScalar()) {
      out.push_back(e.Scalar());
    } else {
      YAML::Emitter em;
      em << YAML::Flow << e;
      out.emplace_back(em.c_str());
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string Reverse(std::string_view s) {
  std::vector<std::pair<size_t, size_t>> runes;  // offsets into `decoded`
  std::string decoded;
  decoded.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = decoded.size();
    AppendRune(decoded, s, i);
    runes.emplace_back(start, decoded.size() - start);
  }
  std::string out;
  out.reserve(decoded.size());
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) out.append(decoded, it->first, it->second);
  return out;
}

}  // namespace quarl::utils
