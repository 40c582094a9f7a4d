// Server side of the WebSocket carrier: the upgrade request and answer.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "proxycore/common/net/relay.h"
#include "proxycore/transport/vmess/websocket.h"

namespace quarl::vmess {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Early data: base64 in the URL-safe alphabet without padding, after the
// standard alphabet's "+" and "/" are mapped onto it and "=" dropped.
std::optional<std::vector<uint8_t>> DecodeEd(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-' || c == '+') {
      v = 62;
    } else if (c == '_' || c == '/') {
      v = 63;
    } else if (c == '=') {
      continue;
    } else {
      return std::nullopt;
    }
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  // A lone 6-bit group, or stray set bits, is not base64 of any bytes.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string UpgradeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool UpgradeRequest::HasHeader(std::string_view name) const {
  return std::any_of(Headers.begin(), Headers.end(),
                     [&](const auto& h) { return EqualFold(h.first, name); });
}

Result<std::optional<std::pair<UpgradeRequest, size_t>>> ParseRequestHead(std::string_view data) {
  auto end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (data.size() >= kMaxRequestHead) return Unexpected(Error("http: request head too long"));
    return std::nullopt;
  }
  if (end + 4 > kMaxRequestHead) return Unexpected(Error("http: request head too long"));
  std::string_view head = data.substr(0, end + 2);
  UpgradeRequest req;
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head.remove_prefix(eol + 2);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return Unexpected(Error("http: malformed request line"));
  }
  req.Method = line.substr(0, sp1);
  req.Target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view h = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Unexpected(Error("http: malformed header line"));
    }
    req.Headers.emplace_back(std::string(Trim(h.substr(0, colon))),
                             std::string(Trim(h.substr(colon + 1))));
  }
  return std::make_optional(std::make_pair(std::move(req), end + 4));
}

asio::awaitable<Result<UpgradeRequest>> ReadUpgradeRequest(ContextPtr ctx,
                                                           const net::BufferedConnPtr& conn) {
  auto reg = ctx->OnDone([c = conn] { (void)c->Close(); });
  std::string head;
  Result<UpgradeRequest> out = Unexpected(Error("http: request head incomplete"));
  for (;;) {
    auto b = co_await conn->ReadByte();
    if (!b) {
      out = Unexpected(b.error().Is(ErrEOF) && !head.empty() ? ErrUnexpectedEOF : b.error());
      break;
    }
    head.push_back(char(*b));
    if (*b != '\n') {
      if (head.size() >= kMaxRequestHead) {
        out = Unexpected(Error("http: request head too long"));
        break;
      }
      continue;
    }
    auto r = ParseRequestHead(head);
    if (!r) {
      out = Unexpected(r.error());
      break;
    }
    if (*r) {
      out = std::move((*r)->first);
      break;
    }
  }
  bool stopped = reg.Stop();
  if (!stopped && ctx->Err()) co_return Unexpected(*ctx->Err());
  co_return out;
}

bool IsV2rayHttpUpdate(const UpgradeRequest& req) {
  return req.Header("Upgrade") == "websocket" && !req.HasHeader("Sec-WebSocket-Key");
}

asio::awaitable<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(net::ConnPtr conn,
                                                                  const UpgradeRequest& req) {
  bool plain = IsV2rayHttpUpdate(req);
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n";
  if (!plain) {
    answer += fmt::format("Sec-WebSocket-Accept: {}\r\n",
                          net::GetWebSocketSecAccept(req.Header("Sec-WebSocket-Key")));
  }
  answer += "\r\n";
  auto w = co_await conn->Write(
      std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  if (!w) co_return Unexpected(Wrapf(w.error(), "flush response: {}", w.error()));

  net::ConnPtr out = plain ? conn : NewWebsocketConn(conn, /*server=*/true);
  if (auto ed = req.Header("Sec-WebSocket-Protocol"); !ed.empty()) {
    if (auto data = DecodeEd(ed); data && !data->empty()) {
      out = net::NewCachedConn(out, std::move(*data));
    }
  }
  co_return out;
}

}  // namespace quarl::vmess
