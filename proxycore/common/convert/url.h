// Lenient URL and query parsing for share links, following the rules most
// share-link producers are written against: raw UTF-8 is accepted in names,
// percent escapes must be well formed, user information is unescaped.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::convert::internal {

// Query values in key order; every key keeps all its values in link order.
class Query {
 public:
  static Query Parse(std::string_view raw);
  // The first value of `key`, empty when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const { return values_.contains(std::string(key)); }
  void Del(std::string_view key) { values_.erase(std::string(key)); }
  // "k=v&..." with keys in sorted order, values escaped.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

struct Url {
  std::string scheme;  // lower case
  std::string opaque;
  bool has_user = false;
  std::string username;
  bool has_password = false;
  std::string password;
  std::string host;      // host[:port], unescaped
  std::string raw_path;  // as written
  std::string raw_query;
  std::string fragment;  // unescaped

  // The host without brackets and port; the port text ("" when none).
  std::string Hostname() const;
  std::string Port() const;
  // The user information in its escaped form ("user" or "user:pass").
  std::string UserString() const;
  Query QueryValues() const { return Query::Parse(raw_query); }
};

Result<Url> ParseUrl(std::string_view raw);

// Percent-decoding of a query component ("+" is a space).
Result<std::string> QueryUnescape(std::string_view s);
std::string QueryEscape(std::string_view s);

// Base64 with Go-style rules: CR and LF are skipped; `padded` alphabets need
// whole quanta with correct "=" padding, unpadded ones refuse "=". On failure
// `out` holds what decoded before the bad quantum.
struct Base64Result {
  std::string out;
  bool ok = false;
};
Base64Result Base64Decode(std::string_view in, bool url_alphabet, bool padded);

}  // namespace quarl::convert::internal
