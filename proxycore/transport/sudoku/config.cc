#include "proxycore/transport/sudoku/config.h"

#include <fmt/format.h>

#include "proxycore/transport/sudoku/obfs/sudoku/text.h"

namespace quarl::sudoku {

Result<void> ProtocolConfig::Validate() const {
  auto fail = [](std::string text) -> Result<void> { return Unexpected(Error(std::move(text))); };
  if (!Table && Tables.empty()) return fail("table cannot be nil (or provide tables)");
  for (size_t i = 0; i < Tables.size(); ++i) {
    if (!Tables[i]) return fail(fmt::format("tables[{}] cannot be nil", i));
  }
  if (Key.empty()) return fail("key cannot be empty");
  if (AEADMethod != "aes-128-gcm" && AEADMethod != "chacha20-poly1305" && AEADMethod != "none") {
    return fail(fmt::format(
        "invalid aead-method: {}, must be one of: aes-128-gcm, chacha20-poly1305, none", AEADMethod));
  }
  if (PaddingMin < 0 || PaddingMin > 100) {
    return fail(fmt::format("padding-min must be between 0 and 100, got {}", PaddingMin));
  }
  if (PaddingMax < 0 || PaddingMax > 100) {
    return fail(fmt::format("padding-max must be between 0 and 100, got {}", PaddingMax));
  }
  if (PaddingMax < PaddingMin) {
    return fail(fmt::format("padding-max ({}) must be >= padding-min ({})", PaddingMax, PaddingMin));
  }
  if (!EnablePureDownlink && AEADMethod == "none") {
    return fail("bandwidth optimized downlink requires AEAD");
  }
  if (HandshakeTimeoutSeconds < 0) {
    return fail(fmt::format("handshake-timeout must be >= 0, got {}", HandshakeTimeoutSeconds));
  }
  std::string mode = obfs::ToLowerASCII(obfs::TrimWhiteSpace(HTTPMaskMode));
  if (!mode.empty() && mode != "legacy" && mode != "stream" && mode != "poll" && mode != "auto") {
    return fail(fmt::format(
        "invalid http-mask-mode: {}, must be one of: legacy, stream, poll, auto", HTTPMaskMode));
  }
  std::string_view root = obfs::TrimWhiteSpace(HTTPMaskPathRoot);
  if (!root.empty()) {
    if (root.find('/') != std::string_view::npos) {
      return fail("invalid http-mask-path-root: must be a single path segment");
    }
    for (char c : root) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) {
        return fail(fmt::format("invalid http-mask-path-root: contains invalid character {}",
                                obfs::QuoteChar(static_cast<unsigned char>(c))));
      }
    }
  }
  std::string mux = obfs::ToLowerASCII(obfs::TrimWhiteSpace(HTTPMaskMultiplex));
  if (!mux.empty() && mux != "off" && mux != "auto" && mux != "on") {
    return fail(fmt::format("invalid http-mask-multiplex: {}, must be one of: off, auto, on",
                            HTTPMaskMultiplex));
  }
  return {};
}

Result<void> ProtocolConfig::ValidateClient() const {
  if (auto v = Validate(); !v) return v;
  if (ServerAddress.empty()) return Unexpected(Error("server address cannot be empty"));
  if (TargetAddress.empty()) return Unexpected(Error("target address cannot be empty"));
  return {};
}

}  // namespace quarl::sudoku
