// Snappy framing-format streams: the compressed byte stream kcptun runs
// between KCP and smux, and a connection that speaks it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proxycore/common/net/conn.h"

namespace quarl::kcptun {

namespace asio = boost::asio;

// Encodes writes as framing-format chunks (the stream identifier first).
class SnappyWriter {
 public:
  // Appends the chunks for `data` to `out`.
  void Write(std::span<const uint8_t> data, std::vector<uint8_t>& out);

 private:
  bool started_ = false;
};

// Decodes a framing-format stream fed in pieces of any size.
class SnappyReader {
 public:
  // Takes `in` and appends decoded bytes to `out`; an error text once the
  // stream is broken (it stays broken).
  std::optional<std::string> Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out);

 private:
  std::vector<uint8_t> buf_;
  bool started_ = false;
  std::optional<std::string> err_;
};

uint32_t Crc32c(std::span<const uint8_t> b);
uint32_t MaskedCrc32c(std::span<const uint8_t> b);

// The byte stream `inner` compressed: every write goes out at once.
net::ConnPtr NewCompStream(net::ConnPtr inner);

}  // namespace quarl::kcptun
