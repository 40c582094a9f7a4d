// Small text and JSON helpers every service uses: JSON text from an object,
// lenient UTF-8 decoding, percent-encoding of one path segment or a query
// value, the compacted body of an error answer, the lenient integer readers,
// regular-expression replacement (PCRE2, Unicode properties), and secret
// random draws from getrandom(2), and whole-file reads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarl::app {

using Json = nlohmann::ordered_json;

// Compact JSON text of `value`; "{}" when it cannot be written (invalid UTF-8).
std::string JsonString(const Json& value);
// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string Utf8String(std::string_view bytes);
// Parses JSON text; nullopt when it does not parse.
std::optional<Json> ParseJson(std::string_view text);

// Percent-encodes everything outside the URL path characters, and "/".
std::string PercentEncodedPathComponent(std::string_view text);
// Percent-encodes everything outside the URL query characters (keeps "/",
// ":", "?", "=", "&" and the like, as a query value written inline).
std::string PercentEncodedQuery(std::string_view text);

// An error body for a message: blanks collapsed, at most 120 characters
// (user-perceived), "empty response" when nothing is left.
std::string CompactBody(std::string_view text);

// A JSON number (truncated; true gives 1) or a whole decimal text.
std::optional<int64_t> JsonInt(const Json* value);
// A JSON number (truncated) or a decimal text of 64 bits; anything else 0.
int64_t Int64Value(const Json* value);
// The value under `key` when `obj` is an object holding it, else null.
const Json* Find(const Json& obj, std::string_view key);
// The text under `key`, or nullopt when missing or not text.
std::optional<std::string> TextAt(const Json& obj, std::string_view key);

// Each match of `pattern` (PCRE2, UTF and Unicode properties; `caseless`)
// is offered with its groups (a group that did not take part reads empty);
// a returned text replaces the match. A pattern that does not compile leaves
// the text unchanged. Patterns are compiled once per distinct text.
std::string ReplaceMatches(std::string_view text, const std::string& pattern, bool caseless,
                           const std::function<std::optional<std::string>(
                               const std::vector<std::string>& groups)>& replace);

// Fills `n` bytes from getrandom(2), retrying interrupted and short draws;
// nullopt when the system's generator cannot be read.
std::optional<std::string> SecureRandomBytes(size_t n);
// A random version-4 UUID in upper-case 36-character form (getrandom).
std::optional<std::string> NewUuid();

// The whole file's bytes; nullopt when it cannot be opened or read.
std::optional<std::string> ReadFileBytes(const std::filesystem::path& path);

}  // namespace quarl::app
