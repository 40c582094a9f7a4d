// gost-plugin client: the Shadowsocks stream inside a WebSocket (over TLS
// when asked), and with `Mux` inside the one stream of an smux session
// (version 1) of its own on that WebSocket.
//
//   gost::Option o{.Host = "example.org", .Path = "/ws", .Mux = true};
//   auto c = co_await gost::NewGostWebsocket(ctx, tcp, o);
#pragma once

#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/conn.h"
#include "proxycore/transport/vmess/tls.h"
#include "proxycore/component/http/http.h"
#include "proxycore/transport/mux/smux.h"

namespace quarl::gost {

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
};

// The smux settings of the session under a multiplexed connection.
inline constexpr smux::Config kMuxConfig{.version = 1,
                                         .max_frame_size = 32768,
                                         .max_receive_buffer = 4194304,
                                         .max_stream_buffer = 65536};

// Header names go out in canonical form.
using http::CanonicalHeaderKey;

asio::awaitable<Result<net::ConnPtr>> NewGostWebsocket(ContextPtr ctx, net::ConnPtr conn,
                                                       Option o);

// `stream` of `session`; closing it closes the session too.
net::ConnPtr NewMuxConn(net::ConnPtr stream, mux::SessionPtr session);

}  // namespace quarl::gost
