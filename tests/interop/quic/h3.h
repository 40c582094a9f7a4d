// The least of HTTP/3 a transport interop test needs against a peer that
// speaks only HTTP/3: the client's control stream with empty SETTINGS, a
// GET whose QPACK field section uses the static table and literals only
// (no dynamic table, so no encoder or decoder stream), and a response read
// as frames, counting the DATA bytes.
#pragma once

#include <memory>
#include <string>

#include "proxycore/transport/quic/endpoint/endpoint.h"

namespace quarl::quic::h3test {

struct Response {
  bool status_200 = false;
  uint64_t body = 0;
};

// Opens the control stream; the handle must live as long as the connection.
inline asio::awaitable<Result<net::ConnPtr>> OpenControl(QuicConn& c) {
  auto s = co_await c.OpenStream(false);
  if (!s) co_return s;
  const Bytes settings = {0x00, 0x04, 0x00};  // control stream, SETTINGS, empty
  if (auto w = co_await (*s)->Write(settings); !w) co_return Unexpected(w.error());
  co_return s;
}

inline void Literal(Bytes& out, uint8_t static_name, const std::string& value) {
  out.push_back(static_cast<uint8_t>(0x50 | static_name));  // name from the static table
  out.push_back(static_cast<uint8_t>(value.size()));        // no Huffman, < 127 bytes
  out.insert(out.end(), value.begin(), value.end());
}

inline asio::awaitable<Result<Response>> Get(QuicConn& c, const std::string& path) {
  auto s = co_await c.OpenStream(true);
  if (!s) co_return Unexpected(s.error());
  Bytes fields = {0x00, 0x00, 0xd1 /* :method GET */, 0xd7 /* :scheme https */};
  Literal(fields, 0, "localhost");  // :authority
  Literal(fields, 1, path);         // :path
  Bytes frame = {0x01};
  wire::AppendVarint(frame, fields.size());
  frame.insert(frame.end(), fields.begin(), fields.end());
  if (auto w = co_await (*s)->Write(frame); !w) co_return Unexpected(w.error());
  (void)(*s)->CloseWrite();
  Response r;
  Bytes pending;  // an unfinished frame header, or a HEADERS frame
  uint64_t skip = 0;  // DATA payload still to pass over
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n) {
      if (n.error().Is(ErrEOF) && skip == 0 && pending.empty()) co_return r;
      co_return Unexpected(n.error());
    }
    size_t at = 0;
    while (at < *n) {
      if (skip > 0) {
        uint64_t take = std::min<uint64_t>(skip, *n - at);
        skip -= take;
        r.body += take;
        at += take;
        continue;
      }
      pending.push_back(buf[at++]);
      wire::Reader rd(pending);
      uint64_t type = 0, len = 0;
      if (!rd.Varint(&type) || !rd.Varint(&len)) continue;
      if (type == 0x00) {
        skip = len;
        pending.clear();
        if (len == 0) continue;
      } else if (rd.Remaining() >= len) {
        if (type == 0x01 && len >= 3) r.status_200 = pending[rd.Offset() + 2] == 0xd9;  // :status 200
        pending.clear();
      }
    }
  }
}

}  // namespace quarl::quic::h3test
