// A UDP socket whose every datagram goes through a Hysteria obfuscator;
// received datagrams that do not deobfuscate are skipped.
//
//   auto pc = hysteria::NewObfsUDPConn(udp, std::make_shared<obfs::XPlusObfuscator>("key"));
#pragma once

#include "proxycore/common/net/conn.h"
#include "proxycore/transport/hysteria/obfs/obfs.h"

namespace quarl::hysteria {

net::PacketConnPtr NewObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs);

}  // namespace quarl::hysteria
