// Constructors of the protocol families, for the registry.
#pragma once

#include "proxycore/transport/ssr/protocol/protocol.h"

namespace quarl::ssr::protocol {

ProtocolPtr NewAuthSHA1V4(const Base& b);
ProtocolPtr NewAuthAES128MD5(const Base& b);
ProtocolPtr NewAuthAES128SHA1(const Base& b);
ProtocolPtr NewAuthChainA(const Base& b);
ProtocolPtr NewAuthChainB(const Base& b);

uint32_t UnixNow();

}  // namespace quarl::ssr::protocol
