// Encrypted Client Hello on the server: the keys a TLS listener (or the
// controller's TLS port) is given, and opening an outer hello sealed to one
// of them.
//
//   auto keys = tls13::LoadECHKey(opt.EchKey);    // PEM "ECH KEYS" or a file
//   if (!keys) return Unexpected(keys.error());
//   if (*keys) cfg.OpenECH = (*keys)->Opener();   // quic::tls::ServerConfig
//
// The "ECH KEYS" block holds, one after another, a private key and the
// ECHConfig it belongs to, each behind a 2-byte length. A key file is read
// again when it changes (size or modification time), on the next hello.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/component/ech/echparser/echparser.h"
#include "proxycore/transport/quic/tls/handshake.h"

namespace quarl::listener::tls13 {

using Bytes = std::vector<uint8_t>;

struct ECHKey {
  Bytes private_key;
  ech::echparser::ECHConfig config;
};

// The pairs of an "ECH KEYS" block's content; "parse ECH keys: ..." when
// malformed.
Result<std::vector<ECHKey>> ParseECHKeys(std::span<const uint8_t> der);

// The inner hello message (header included) of an outer hello message
// that one of `keys` opens, with the opener of a second outer hello under
// the same HPKE context (after a HelloRetryRequest), or nothing: no ECH
// extension, an unknown configuration or a payload that does not open. A
// payload that opens but does not decode as an inner hello comes back with
// the illegal_parameter alert and no inner hello.
std::optional<quic::tls::ECHOpened> OpenECH(const std::vector<ECHKey>& keys,
                                            std::span<const uint8_t> outer);

class ECHKeySource : public std::enable_shared_from_this<ECHKeySource> {
 public:
  // Inline keys, or a file that is read again when it changes.
  ECHKeySource(std::vector<ECHKey> keys, std::string path = {});
  // The current keys (a failed reload keeps the previous ones).
  std::shared_ptr<const std::vector<ECHKey>> Keys();
  // For quic::tls::ServerConfig::OpenECH; keeps the source alive.
  std::function<std::optional<quic::tls::ECHOpened>(std::span<const uint8_t>)> Opener();
  // Puts the opener into `cfg`. None of these keys is offered as a retry
  // configuration: a client whose ECH does not open is served on its outer
  // hello and told no configurations.
  template <typename ServerConfig>
  void Apply(ServerConfig& cfg) {
    cfg.OpenECH = Opener();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const std::vector<ECHKey>> keys_;
  std::string path_;
  int64_t mtime_ns_ = 0;
  int64_t size_ = -1;
};
using ECHKeySourcePtr = std::shared_ptr<ECHKeySource>;

// Empty text: nullptr. Otherwise a PEM block of type "ECH KEYS", or a path
// in the home directory (which must be a safe path) to a file holding one.
// Failures: "parse ECH keys failed, maybe format error:%s, or path error:
// %s"; a PEM block of another type "invalid ECH keys pem"; keys that do not
// decode "parse ECH keys: %w".
Result<ECHKeySourcePtr> LoadECHKey(std::string_view text);

}  // namespace quarl::listener::tls13
