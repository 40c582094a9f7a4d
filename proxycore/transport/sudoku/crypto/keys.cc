#include "proxycore/transport/sudoku/crypto/keys.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace quarl::sudoku {

namespace {

using Scalar = std::array<uint8_t, 32>;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  auto invalid = [](unsigned char c) {
    if (c >= 0x20 && c < 0x7F) return Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, static_cast<char>(c)));
    return Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", c));
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (HexValue(s[i]) < 0) return Unexpected(invalid(static_cast<unsigned char>(s[i])));
  }
  if (s.size() % 2) return Unexpected(Error("encoding/hex: odd length hex string"));
  for (size_t i = 0; i < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(HexValue(s[i]) << 4 | HexValue(s[i + 1])));
  }
  return out;
}

// The scalar when it is below the group order.
Result<Scalar> CanonicalScalar(const uint8_t* b) {
  uint8_t wide[64] = {};
  std::copy_n(b, 32, wide);
  Scalar reduced;
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide);
  if (!std::equal(reduced.begin(), reduced.end(), b)) {
    return Unexpected(Error("edwards25519: invalid scalar encoding"));
  }
  std::copy_n(b, 32, reduced.begin());
  return reduced;
}

Point BaseTimes(const Scalar& s) {
  Point p{};
  if (crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data()) != 0) {
    // Only the zero scalar fails here: its product is the identity point.
    p.fill(0);
    p[0] = 1;
  }
  return p;
}

}  // namespace

Result<Point> RecoverPublicKey(std::string_view hex_key) {
  auto raw = DecodeHex(hex_key);
  if (!raw) return Unexpected(Wrap(raw.error(), "invalid hex"));
  if (raw->size() == 32) {
    auto s = CanonicalScalar(raw->data());
    if (!s) return Unexpected(Wrap(s.error(), "invalid scalar"));
    return BaseTimes(*s);
  }
  if (raw->size() == 64) {
    auto r = CanonicalScalar(raw->data());
    if (!r) return Unexpected(Wrap(r.error(), "invalid scalar r"));
    auto k = CanonicalScalar(raw->data() + 32);
    if (!k) return Unexpected(Wrap(k.error(), "invalid scalar k"));
    Scalar sum;
    crypto_core_ed25519_scalar_add(sum.data(), r->data(), k->data());
    return BaseTimes(sum);
  }
  return Unexpected(Error("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)"));
}

std::string EncodePoint(const Point& p) {
  std::string out;
  for (uint8_t b : p) out += fmt::format("{:02x}", b);
  return out;
}

std::string ClientAEADSeed(std::string_view key) {
  auto p = RecoverPublicKey(key);
  if (!p) return std::string(key);
  return EncodePoint(*p);
}

std::optional<std::vector<uint8_t>> KeyPairBytes(std::string_view key) {
  if (!RecoverPublicKey(key)) return std::nullopt;
  auto raw = DecodeHex(key);
  if (!raw) return std::nullopt;
  return *raw;
}

}  // namespace quarl::sudoku
