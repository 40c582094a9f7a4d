#include "proxycore/common/utils/uuid.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>

namespace quarl::utils {
namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens at 8, 13, 18 and 23 when `hyphens`.
bool DecodeHex(std::string_view s, bool hyphens, UUID& out) {
  size_t j = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (hyphens && (j == 8 || j == 13 || j == 18 || j == 23)) {
      if (s[j] != '-') return false;
      ++j;
    }
    int hi = HexVal(s[j]), lo = HexVal(s[j + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    j += 2;
  }
  return true;
}

bool ParseBare(std::string_view s, UUID& out) {
  if (s.size() == 32) return DecodeHex(s, false, out);
  if (s.size() == 36) return DecodeHex(s, true, out);
  return false;
}

// The fast generator behind UnsafeRandRead: wyrand, one state per thread,
// seeded from the kernel.
uint64_t NextFast() {
  thread_local uint64_t state = [] {
    uint64_t seed = 0;
    while (getrandom(&seed, sizeof seed, 0) != sizeof seed) {
    }
    return seed;
  }();
  state += 0xa0761d6478bd642fULL;
  __uint128_t r = static_cast<__uint128_t>(state) * (state ^ 0xe7037ed1a0b428dbULL);
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

UUID RandomUUID() {
  UUID u;
  UnsafeRandRead(u.bytes);
  return u;
}

void SetVersion(UUID& u, int version) {
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | (version << 4));
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
}

}  // namespace

size_t UnsafeRandRead(std::span<uint8_t> buf) {
  uint64_t v = NextFast();
  for (size_t off = 0; off < buf.size(); off += 8) {
    v = (v ^ 0xa0761d6478bd642fULL) * 0xe7037ed1a0b428dbULL;
    size_t n = std::min<size_t>(8, buf.size() - off);
    for (size_t i = 0; i < n; ++i) buf[off + i] ^= static_cast<uint8_t>(v >> (8 * i));
    v = (v >> 32) | (v << 32);
  }
  return buf.size();
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 0xf]);
  }
  return s;
}

bool UUID::IsNil() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

Result<UUID> UUID::Parse(std::string_view text) {
  UUID u;
  std::string_view s = text;
  if (s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
  }
  if (!ParseBare(s, u)) return Unexpected(Wrap(ErrInvalidUUID, text));
  return u;
}

UUID NewV4() {
  UUID u = RandomUUID();
  SetVersion(u, 4);
  return u;
}

UUID NewV6() {
  // 100 ns ticks since the Gregorian reform (1582-10-15).
  constexpr uint64_t kEpochOffset = 122192928000000000ULL;
  static std::mutex mu;
  static uint64_t last_ticks = 0;
  static uint16_t clock_seq = [] {
    uint8_t b[2] = {};
    UnsafeRandRead(b);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
  }();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t ticks =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100) +
      kEpochOffset;
  uint16_t seq;
  {
    std::lock_guard lk(mu);
    if (ticks <= last_ticks) ++clock_seq;  // keep ids from one tick distinct
    last_ticks = ticks;
    seq = clock_seq;
  }
  UUID u = RandomUUID();  // node bytes 10..15 stay random
  u.bytes[0] = static_cast<uint8_t>(ticks >> 52);
  u.bytes[1] = static_cast<uint8_t>(ticks >> 44);
  u.bytes[2] = static_cast<uint8_t>(ticks >> 36);
  u.bytes[3] = static_cast<uint8_t>(ticks >> 28);
  u.bytes[4] = static_cast<uint8_t>(ticks >> 20);
  u.bytes[5] = static_cast<uint8_t>(ticks >> 12);
  u.bytes[6] = static_cast<uint8_t>((ticks >> 8) & 0x0f);
  u.bytes[7] = static_cast<uint8_t>(ticks);
  u.bytes[8] = static_cast<uint8_t>(seq >> 8);
  u.bytes[9] = static_cast<uint8_t>(seq);
  SetVersion(u, 6);
  return u;
}

UUID NewV5(const UUID& ns, std::string_view name) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  UUID u;
  std::memcpy(u.bytes.data(), digest, 16);
  SetVersion(u, 5);
  return u;
}

UUID UUIDMap(std::string_view text) {
  if (auto u = UUID::Parse(text)) return *u;
  return NewV5(UUID{}, text);
}

}  // namespace quarl::utils
