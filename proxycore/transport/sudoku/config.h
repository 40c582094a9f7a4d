// The settings every sudoku operation receives, from tables to the HTTP
// camouflage. Built once per endpoint and read-only afterwards; the client
// copies it per connection to set the target.
#pragma once

#include <string>
#include <vector>

#include "proxycore/common/error/error.h"
#include "proxycore/transport/sudoku/obfs/sudoku/table.h"

namespace quarl::sudoku {

struct ProtocolConfig {
  std::string ServerAddress;  // client: host:port of the server
  std::string Key;            // plain key text or key pair; server: the seed text
  std::string AEADMethod;     // "aes-128-gcm", "chacha20-poly1305" or "none"
  obfs::TablePtr Table;
  std::vector<obfs::TablePtr> Tables;  // takes precedence over Table when non-empty
  int PaddingMin = 0;                  // percent
  int PaddingMax = 0;                  // percent
  bool EnablePureDownlink = false;     // off: the packed server-to-client form
  std::string TargetAddress;           // client: host:port of this connection's destination
  int HandshakeTimeoutSeconds = 0;     // server: 0 means 5 seconds
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;  // "legacy", "stream", "poll", "auto" or empty
  bool HTTPMaskTLSEnabled = false;
  std::string HTTPMaskHost;
  std::string HTTPMaskPathRoot;   // a single path segment
  std::string HTTPMaskMultiplex;  // "off", "auto", "on" or empty

  // Checks shared by both sides; the first failure.
  Result<void> Validate() const;
  // Validate, then the client's server and target addresses.
  Result<void> ValidateClient() const;
};

}  // namespace quarl::sudoku
