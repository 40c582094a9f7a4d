#include "proxycore/transport/sudoku/http_mask.h"

#include "proxycore/transport/sudoku/obfs/httpmask/mask.h"
#include "proxycore/transport/sudoku/obfs/sudoku/text.h"

namespace quarl::sudoku {

namespace {

namespace hm = httpmask;

// The smaller word tables of the "post" and "websocket" heads.
constexpr std::string_view kUserAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
};
constexpr std::string_view kLanguages[] = {"en-US,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7"};
constexpr std::string_view kEncodings[] = {"gzip, deflate, br", "gzip, deflate"};
constexpr std::string_view kPaths[] = {"/api/v1/upload", "/data/sync", "/v1/telemetry", "/session",
                                       "/ws"};
constexpr std::string_view kContentTypes[] = {"application/octet-stream", "application/json"};

const hm::HeaderWords& SmallWords() {
  static const hm::HeaderWords w{kUserAgents, hm::TunnelWords().accepts, kLanguages, kEncodings};
  return w;
}

}  // namespace

std::string normalizeHTTPMaskStrategy(std::string_view strategy) {
  std::string s = obfs::ToLowerASCII(obfs::TrimWhiteSpace(strategy));
  if (s.empty()) return "random";
  if (s == "ws") return "websocket";
  return s;
}

Result<std::string> HTTPMaskHeader(std::string_view host, std::string_view path_root,
                                   std::string_view strategy) {
  std::string s = normalizeHTTPMaskStrategy(strategy);
  if (s == "random") return hm::RandomRequestHeader(host, path_root);
  auto& rng = hm::HeadRand();
  std::string buf;
  buf.reserve(1024);
  if (s == "post") {
    std::string path = hm::joinPathRoot(path_root, kPaths[hm::Draw(rng, std::size(kPaths))]);
    std::string_view ctype = kContentTypes[hm::Draw(rng, std::size(kContentTypes))];
    hm::appendPostHead(buf, path, host, ctype, rng, SmallWords(), /*extras=*/false);
    return buf;
  }
  if (s == "websocket") {
    std::string path = hm::joinPathRoot(path_root, kPaths[hm::Draw(rng, std::size(kPaths))]);
    hm::appendWebSocketHead(buf, path, host, rng, SmallWords());
    return buf;
  }
  return Unexpected(Errorf("unsupported http-mask-strategy: {}", strategy));
}

boost::asio::awaitable<Result<void>> WriteHTTPMaskHeader(net::Conn& w, std::string_view host,
                                                         std::string_view path_root,
                                                         std::string_view strategy) {
  auto head = HTTPMaskHeader(host, path_root, strategy);
  if (!head) co_return Unexpected(head.error());
  auto r = co_await w.Write(
      std::span(reinterpret_cast<const uint8_t*>(head->data()), head->size()));
  if (!r) co_return Unexpected(r.error());
  co_return Result<void>{};
}

}  // namespace quarl::sudoku
