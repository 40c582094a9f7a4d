// v2ray-plugin client: the Shadowsocks stream inside a WebSocket (over TLS
// when asked), and with `Mux` inside the one sub-stream of the plugin's
// multiplexing framing, which is what its server speaks by default.
//
//   v2rayplugin::Option o{.Host = "example.org", .Path = "/ws", .Mux = true};
//   auto c = co_await v2rayplugin::NewV2rayObfs(ctx, tcp, o);
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/transport/vmess/tls.h"

namespace quarl::v2rayplugin {

namespace asio = boost::asio;

struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  vmess::ECHConfigSource ECHConfig;  // with TLS; empty: no ECH
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

asio::awaitable<Result<net::ConnPtr>> NewV2rayObfs(ContextPtr ctx, net::ConnPtr conn, Option o);

// The sub-stream `id` of the multiplexing framing over `conn`, opened for
// TCP to `host`:`port` by its first write.
net::ConnPtr NewMux(net::ConnPtr conn, uint16_t id, uint16_t port, std::string_view host);

// Largest metadata length accepted in a frame head.
inline constexpr size_t kMaxMetaLen = 512;
// Largest payload of one Keep frame; longer writes become several frames.
inline constexpr size_t kMaxFramePayload = 0xFFFF;

}  // namespace quarl::v2rayplugin
