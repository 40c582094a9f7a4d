// Hysteria (version 1) helpers: the port list of port hopping ("443",
// "443,8443", "1000-1002", a range either way round, duplicates kept) and
// host/port splitting with a 16-bit decimal port.
//
//   auto ports = hysteria::ParsePorts("443,1000-1002");   // 443 1000 1001 1002
//   auto hp = hysteria::SplitHostPort("[::1]:53");          // {"::1", 53}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxycore/common/error/error.h"

namespace quarl::hysteria {

inline const Error ErrInvalidPort = Error::Sentinel("invalid port");
inline const Error ErrInvalidPortRange = Error::Sentinel("invalid port range");

Result<std::vector<uint16_t>> ParsePorts(std::string_view text);
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

}  // namespace quarl::hysteria
