// Encrypted Client Hello settings.
//
// Client side: a `Config` knows where a server name's ECHConfigList comes
// from; `ClientHandleUTLS` puts it into a fingerprinting client configuration
// right before the handshake:
//
//   if (auto r = co_await ech::ClientHandleUTLS(ech_cfg, ctx, ucfg); !r) ...
//
// Server side: the keys of an "ECH KEYS" PEM block, one or more (HPKE private
// key, ECHConfig) pairs:
//
//   auto keys = ech::loadECHKey(pem_text);  // "invalid ECH keys pem", "parse ECH keys: ..."
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/error/error.h"
#include "proxycore/component/tls/uclient.h"

namespace quarl::ech {

struct Config {
  // The encoded ECHConfigList to use for a server name.
  std::function<boost::asio::awaitable<Result<std::vector<uint8_t>>>(ContextPtr, std::string)>
      GetEncryptedClientHelloConfigList;
};
using ConfigPtr = std::shared_ptr<const Config>;

// Stores the list for `server_name` in `list`; a missing `Config` (ECH off)
// changes nothing. A failed look-up is answered as "resolve ECH config
// error: ..." and leaves `list` unchanged. The QUIC dial takes its list so.
boost::asio::awaitable<Result<void>> ClientHandle(ConfigPtr c, ContextPtr ctx,
                                                  std::string server_name,
                                                  std::vector<uint8_t>& list);
// Stores the list for the configuration's server name in `cfg`; a missing
// `Config` (ECH off) changes nothing. A failed look-up is answered as
// "resolve ECH config error: ..." and leaves `cfg` unchanged.
boost::asio::awaitable<Result<void>> ClientHandleUTLS(ConfigPtr c, ContextPtr ctx,
                                                      tls::UTLSConfig& cfg);

struct EncryptedClientHelloKey {
  std::vector<uint8_t> Config;      // one encoded ECHConfig, header included
  std::vector<uint8_t> PrivateKey;  // its HPKE private key
  bool SendAsRetry = false;
};

// The pairs of an "ECH KEYS" payload.
Result<std::vector<EncryptedClientHelloKey>> UnmarshalECHKeys(std::span<const uint8_t> data);
// Decodes the first PEM block of `text` (text before it is ignored, nothing
// may follow it) and parses its payload.
Result<std::vector<EncryptedClientHelloKey>> loadECHKey(std::string_view text);

}  // namespace quarl::ech
