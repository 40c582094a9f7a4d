// The "wechat-video" packet form: every datagram starts with a fixed
// 13-byte header that looks like a video call's (0xA1 0x08, a 32-bit
// big-endian packet counter from a random start below 65536, then
// 00 10 11 18 30 22 30), followed by the obfuscated payload.
//
//   auto pc = hysteria::NewObfsWeChatUDPConn(udp, obfuscator);  // dummy when none
#pragma once

#include "proxycore/common/net/conn.h"
#include "proxycore/transport/hysteria/obfs/obfs.h"

namespace quarl::hysteria {

inline constexpr size_t kWeChatHeaderSize = 13;

// `first_sn` below 0 draws the random start.
net::PacketConnPtr NewObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs, int64_t first_sn = -1);

}  // namespace quarl::hysteria
