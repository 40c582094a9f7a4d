#include "proxycore/component/sniffer/sniffer.h"

#include <array>
#include <charconv>
#include <string_view>

#include "proxycore/common/netip/netip.h"
#include "proxycore/component/sniffer/quic.h"
#include "proxycore/common/utils/utils.h"

namespace quarl::sniffer {

namespace {

// Joined next to the cause so that both `Is(ErrNeedAtLeastData)` and
// `Is(cause)` hold while the printed text stays the one line.
constexpr std::string_view kNeedAtLeast = ", need at least length: ";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

using utils::TrimSpace;

Result<void> BeginsWithHTTPMethod(std::string_view b) {
  static constexpr std::array<std::string_view, 9> kMethods = {
      "get", "post", "head", "put", "delete", "options", "connect", "patch", "trace"};
  for (std::string_view m : kMethods) {
    if (b.size() < m.size()) return Unexpected(ErrNoClue);
    if (EqualFold(b.substr(0, m.size()), m)) return {};
  }
  return Unexpected(ErrNotHTTPMethod);
}

struct HostPortSplit {
  std::string_view host;
  std::string_view port;
};
const Error ErrMissingPort = Error::Sentinel("missing port in address");

// Splits "host:port" (an IPv6 host in brackets) with the usual address
// errors; a value without a port fails with ErrMissingPort.
Result<HostPortSplit> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why, const Error* sentinel = nullptr) {
    std::string msg = fmt::format("address {}: {}", hp, why);
    return Unexpected(sentinel ? Error(std::move(msg), *sentinel) : Error(std::move(msg)));
  };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address", &ErrMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address", &ErrMissingPort);
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address", &ErrMissingPort);
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPortSplit{host, hp.substr(i + 1)};
}

bool IsIP(std::string_view s) { return netip::Addr::Parse(s).has_value(); }

Result<std::string> HostFromValue(std::string value) {
  auto split = SplitHostPort(value);
  if (!split) {
    if (!split.error().Is(ErrMissingPort)) return Unexpected(split.error());
    std::string_view v = value;
    if (IsIP(v)) return Unexpected(ErrHostIsIP);
    if (v.size() >= 2 && v.front() == '[' && v.back() == ']' && IsIP(v.substr(1, v.size() - 2))) {
      return Unexpected(ErrHostIsIP);
    }
    return value;
  }
  if (IsIP(split->host)) return Unexpected(ErrHostIsIP);
  return std::string(split->host);
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

Error NeedAtLeastData(size_t length, const Error& err) {
  return Error(fmt::format("{}{}{}", err.Message(), kNeedAtLeast, length),
               Error::Join({ErrNeedAtLeastData, err}));
}

std::optional<size_t> NeedAtLeastLength(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    const Error* cause = e->Cause();
    if (cause == nullptr || cause->Joined().empty() || !(cause->Joined()[0] == ErrNeedAtLeastData)) {
      continue;
    }
    std::string_view msg = e->Message();
    size_t at = msg.rfind(kNeedAtLeast);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view digits = msg.substr(at + kNeedAtLeast.size());
    size_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

Result<std::string> SniffHTTP(std::span<const uint8_t> data) {
  std::string_view b(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto m = BeginsWithHTTPMethod(b); !m) return Unexpected(m.error());
  size_t pos = b.find('\n');
  // The request line is never a header.
  while (pos != std::string_view::npos) {
    size_t start = pos + 1;
    size_t next = b.find('\n', start);
    std::string_view line = b.substr(start, next == std::string_view::npos ? next : next - start);
    pos = next;
    // The blank line ends the headers, with or without its carriage return:
    // a body line must never be taken for the Host header.
    if (line.empty() || line == "\r") break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!EqualFold(line.substr(0, colon), "host")) continue;
    std::string value(TrimSpace(line.substr(colon + 1)));
    for (char& c : value) c = Lower(c);
    return HostFromValue(std::move(value));
  }
  return Unexpected(ErrNoClue);
}

Result<std::string> SniffTLS(std::span<const uint8_t> data) {
  if (data.size() < 5) return Unexpected(ErrNoClue);
  if (data[0] != 22 || data[1] != 3) return Unexpected(ErrNotTLSHeader);
  size_t len = Be16(&data[3]);
  if (data.size() < len + 5) return Unexpected(NeedAtLeastData(len + 5, ErrNoClue));
  return ReadClientHello(data.subspan(5, len));
}

Result<std::string> ReadClientHello(std::span<const uint8_t> msg) {
  if (msg.size() < 42) return Unexpected(ErrNoClue);
  size_t session_id_len = msg[38];
  if (session_id_len > 32) return Unexpected(ErrNoClue);
  if (msg.size() < 39 + session_id_len) return Unexpected(ErrNoClue);
  std::span<const uint8_t> d = msg.subspan(39 + session_id_len);
  if (d.size() < 2) return Unexpected(ErrNoClue);
  size_t cipher_len = Be16(d.data());
  if (cipher_len % 2 == 1 || d.size() < cipher_len + 2) return Unexpected(ErrNotClientHello);
  d = d.subspan(2 + cipher_len);
  if (d.empty()) return Unexpected(ErrNoClue);
  size_t comp_len = d[0];
  if (d.size() < comp_len + 1) return Unexpected(ErrNoClue);
  d = d.subspan(1 + comp_len);
  if (d.size() < 2) return Unexpected(ErrNotClientHello);
  size_t ext_len = Be16(d.data());
  d = d.subspan(2);
  if (ext_len != d.size()) return Unexpected(ErrNotClientHello);
  while (!d.empty()) {
    if (d.size() < 4) return Unexpected(ErrNotClientHello);
    uint16_t type = Be16(d.data());
    size_t len = Be16(d.data() + 2);
    d = d.subspan(4);
    if (len > d.size()) return Unexpected(ErrNotClientHello);
    std::span<const uint8_t> ext = d.subspan(0, len);
    d = d.subspan(len);
    if (type != 0) continue;
    if (ext.size() < 2) return Unexpected(ErrNotClientHello);
    size_t list_len = Be16(ext.data());
    if (list_len != ext.size() - 2) return Unexpected(ErrNotClientHello);
    std::span<const uint8_t> list = ext.subspan(2);
    while (!list.empty()) {
      if (list.size() < 3) return Unexpected(ErrNotClientHello);
      uint8_t name_type = list[0];
      size_t name_len = Be16(list.data() + 1);
      list = list.subspan(3);
      if (name_len > list.size()) return Unexpected(ErrNotClientHello);
      std::string_view name(reinterpret_cast<const char*>(list.data()), name_len);
      list = list.subspan(name_len);
      if (name_type != 0) continue;
      if (!name.empty() && name.back() == '.') return Unexpected(ErrNotClientHello);
      return std::string(name);
    }
  }
  return Unexpected(ErrNotTLSHeader);
}

std::string HTTPSniffer::Protocol() const {
  switch (version_) {
    case 0:
      return "http1";
    case 1:
      return "http2";
  }
  return "unknown";
}

Result<constant::sniffer::SnifferPtr> NewSniffer(constant::sniffer::Type kind, PortRanges ports) {
  using constant::sniffer::Type;
  switch (kind) {
    case Type::kTLS:
      return std::make_shared<TLSSniffer>(std::move(ports));
    case Type::kHTTP:
      return std::make_shared<HTTPSniffer>(std::move(ports));
    case Type::kQUIC:
      return std::make_shared<QuicSniffer>(std::move(ports));
  }
  return Unexpected(ErrUnsupportedSniffer);
}

}  // namespace quarl::sniffer
