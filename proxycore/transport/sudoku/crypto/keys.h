// Client key pairs: a master scalar, or a split pair r || k summing to it
// (mod the group order); the public point (scalar times the Edwards25519
// base point) in hex is what seeds the client's records and tables, and so
// the key its server is configured with.
#pragma once

#include <array>
#include <optional>
#include <vector>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxycore/common/error/error.h"

namespace quarl::sudoku {

// A point in its standard 32-byte compressed encoding.
using Point = std::array<uint8_t, 32>;

// Hex of 32 bytes (master scalar) or 64 bytes (r || k), each a canonical
// little-endian scalar.
Result<Point> RecoverPublicKey(std::string_view hex_key);
// 64 lower-case hexadecimal digits.
std::string EncodePoint(const Point& p);

// The public text when `key` parses as a key pair, otherwise `key` itself.
std::string ClientAEADSeed(std::string_view key);
// The decoded bytes of `key` when it parses as a key pair, else nothing.
std::optional<std::vector<uint8_t>> KeyPairBytes(std::string_view key);

}  // namespace quarl::sudoku
