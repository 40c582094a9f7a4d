#include "proxycore/transport/sudoku/tunnel_front.h"

#include "proxycore/transport/sudoku/obfs/sudoku/text.h"

namespace quarl::sudoku {

bool httpTunnelMode(std::string_view mode) {
  std::string m = obfs::ToLowerASCII(obfs::TrimWhiteSpace(mode));
  return m == "stream" || m == "poll" || m == "auto";
}

std::shared_ptr<HTTPMaskTunnelServer> NewHTTPMaskTunnelServer(const ProtocolConfig* cfg) {
  httpmask::TunnelServerPtr ts;
  if (cfg && !cfg->DisableHTTPMask && httpTunnelMode(cfg->HTTPMaskMode)) {
    ts = httpmask::NewTunnelServer(
        {.Mode = cfg->HTTPMaskMode, .PathRoot = cfg->HTTPMaskPathRoot, .AuthKey = cfg->Key});
  }
  return std::make_shared<HTTPMaskTunnelServer>(cfg, std::move(ts));
}

boost::asio::awaitable<Result<HTTPMaskTunnelServer::Wrapped>> HTTPMaskTunnelServer::WrapConn(
    net::ConnPtr c) const {
  if (!c) co_return Unexpected(Error("nil conn"));
  if (!ts) co_return Wrapped{c, std::nullopt, false};
  auto h = co_await ts->HandleConn(c);
  if (!h) co_return Unexpected(h.error());
  switch (h->result) {
    case httpmask::HandleResult::kPassThrough:
      co_return Wrapped{h->conn, std::nullopt, false};
    case httpmask::HandleResult::kStartTunnel: {
      ProtocolConfig copy = *cfg;
      copy.DisableHTTPMask = true;
      co_return Wrapped{h->conn, std::move(copy), false};
    }
    case httpmask::HandleResult::kDone:
      break;
  }
  co_return Wrapped{nullptr, std::nullopt, true};
}

}  // namespace quarl::sudoku
