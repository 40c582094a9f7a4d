#include "proxycore/component/ech/ech.h"

#include <openssl/evp.h>

#include <optional>
#include <string>

namespace quarl::ech {
namespace {

bool ReadPrefixed(std::span<const uint8_t>& in, std::vector<uint8_t>& out) {
  if (in.size() < 2) return false;
  size_t n = static_cast<size_t>(in[0] << 8 | in[1]);
  if (in.size() - 2 < n) return false;
  out.assign(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(n));
  in = in.subspan(2 + n);
  return true;
}

// Standard base64 with whitespace ignored; none on a malformed body.
std::optional<std::vector<uint8_t>> DecodeBody(std::string_view body) {
  std::string clean;
  for (char c : body) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out(clean.size() / 4 * 3);
  if (clean.empty()) return out;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (clean.back() == '=') ++pad;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

boost::asio::awaitable<Result<void>> ClientHandle(ConfigPtr c, ContextPtr ctx,
                                                  std::string server_name,
                                                  std::vector<uint8_t>& list) {
  if (!c || !c->GetEncryptedClientHelloConfigList) co_return Result<void>{};
  auto got = co_await c->GetEncryptedClientHelloConfigList(std::move(ctx), std::move(server_name));
  if (!got) {
    co_return Unexpected(
        Wrapf(got.error(), "resolve ECH config error: {}", got.error().Message()));
  }
  list = std::move(*got);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> ClientHandleUTLS(ConfigPtr c, ContextPtr ctx,
                                                      tls::UTLSConfig& cfg) {
  std::string name = cfg.TLS ? cfg.TLS->ServerName : std::string();
  co_return co_await ClientHandle(std::move(c), std::move(ctx), std::move(name),
                                  cfg.EncryptedClientHelloConfigList);
}

Result<std::vector<EncryptedClientHelloKey>> UnmarshalECHKeys(std::span<const uint8_t> data) {
  std::vector<EncryptedClientHelloKey> keys;
  while (!data.empty()) {
    EncryptedClientHelloKey k;
    if (!ReadPrefixed(data, k.PrivateKey)) return Unexpected(Error("error parsing private key"));
    if (!ReadPrefixed(data, k.Config)) return Unexpected(Error("error parsing config"));
    keys.push_back(std::move(k));
  }
  if (keys.empty()) return Unexpected(Error("empty ECH keys"));
  return keys;
}

Result<std::vector<EncryptedClientHelloKey>> loadECHKey(std::string_view text) {
  const Error bad("invalid ECH keys pem");
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  size_t b = text.find(kBegin);
  // The BEGIN line starts a line.
  while (b != std::string_view::npos && b != 0 && text[b - 1] != '\n') {
    b = text.find(kBegin, b + 1);
  }
  if (b == std::string_view::npos) return Unexpected(bad);
  size_t type_at = b + kBegin.size();
  size_t type_end = text.find(kDashes, type_at);
  if (type_end == std::string_view::npos) return Unexpected(bad);
  std::string_view type = text.substr(type_at, type_end - type_at);
  size_t line_end = text.find('\n', type_end);
  if (line_end == std::string_view::npos) return Unexpected(bad);
  std::string end_line = std::string(kEnd) + std::string(type) + std::string(kDashes);
  size_t e = text.find(end_line, line_end);
  if (e == std::string_view::npos) return Unexpected(bad);
  std::string_view rest = text.substr(e + end_line.size());
  if (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with("\n")) {
    rest.remove_prefix(1);
  }
  if (type != "ECH KEYS" || !rest.empty()) return Unexpected(bad);
  auto body = DecodeBody(text.substr(line_end + 1, e - line_end - 1));
  if (!body) return Unexpected(bad);
  auto keys = UnmarshalECHKeys(*body);
  if (!keys) return Unexpected(Wrapf(keys.error(), "parse ECH keys: {}", keys.error().Message()));
  return keys;
}

}  // namespace quarl::ech
