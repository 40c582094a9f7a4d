// The request head a sudoku client writes in front of its stream when the
// HTTP mask is on, by strategy: "random" (empty), "post", "websocket" ("ws").
//
//   co_await sudoku::WriteHTTPMaskHeader(*conn, cfg.ServerAddress, cfg.HTTPMaskPathRoot, "");
#pragma once

#include <string>
#include <string_view>

#include "proxycore/common/net/conn.h"

namespace quarl::sudoku {

// Lower-cased and trimmed; empty is "random", "ws" is "websocket".
std::string normalizeHTTPMaskStrategy(std::string_view strategy);
// The head for `strategy`, or "unsupported http-mask-strategy: <strategy>".
Result<std::string> HTTPMaskHeader(std::string_view host, std::string_view path_root,
                                   std::string_view strategy);
// The head in one write; nothing written for an unknown strategy.
boost::asio::awaitable<Result<void>> WriteHTTPMaskHeader(net::Conn& w, std::string_view host,
                                                         std::string_view path_root,
                                                         std::string_view strategy);

}  // namespace quarl::sudoku
