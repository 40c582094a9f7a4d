// The sudoku outbound: TCP to the server (optionally behind an HTTP request
// head) or an HTTP tunnel (over TLS with `http-mask-tls`), the sudoku
// handshake, then the target address; UDP travels as datagrams over one
// such stream. With `http-mask-multiplex` "auto" or "on" one tunnel client
// per adapter keeps its HTTP connections for every dial ("on" also shares
// one multiplex session). The tables are built once from the key's AEAD
// seed when the adapter is made.
//
//   auto s = outbound::NewSudoku(option);                 // contacts nothing
//   auto c = co_await (*s)->DialContext(ctx, metadata);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/common/net/async_lock.h"
#include "proxycore/transport/sudoku/config.h"
#include "proxycore/transport/sudoku/mux.h"
#include "proxycore/transport/sudoku/tunnel_front.h"

namespace quarl::outbound {

struct SudokuOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Key;
  std::string AEADMethod;
  std::optional<int64_t> PaddingMin;
  std::optional<int64_t> PaddingMax;
  std::string TableType;
  std::optional<bool> EnablePureDownlink;
  bool HTTPMask = false;
  std::string HTTPMaskMode;
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost;
  std::string PathRoot;
  std::string HTTPMaskMultiplex;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  static const structure::Record<SudokuOption>& Fields();
};

// "on" and "auto" as they are (trimmed, lower-cased); anything else "off".
std::string normalizeHTTPMaskMultiplex(std::string_view mode);
// The mode (trimmed, lower-cased) is "stream", "poll" or "auto".
bool httpTunnelModeEnabled(std::string_view mode);
// The padding bounds of an entry: 10 to 30 unless given; one bound given
// alone pulls the other along when it would cross it.
std::pair<int, int> PaddingBounds(std::optional<int64_t> min, std::optional<int64_t> max);

class Sudoku final : public Base {
 public:
  Sudoku(BaseOption base, std::shared_ptr<constant::Dialer> d, SudokuOption opt,
         sudoku::ProtocolConfig conf);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Ends the shared multiplex session and the tunnel client's idle
  // connections.
  Result<void> Close() override;

  const sudoku::ProtocolConfig& baseConf() const { return baseConf_; }

 private:
  Result<sudoku::ProtocolConfig> buildConfig(const constant::Metadata& m) const;
  asio::awaitable<Result<net::ConnPtr>> dialAndHandshake(ContextPtr ctx,
                                                         const sudoku::ProtocolConfig& cfg);
  asio::awaitable<Result<net::ConnPtr>> dialMultiplex(ContextPtr ctx, const std::string& target);
  asio::awaitable<Result<sudoku::MultiplexClientPtr>> getOrCreateMuxClient(ContextPtr ctx);
  void resetMuxClient();
  bool muxEnabled() const;
  Result<sudoku::HTTPMaskTunnelClientPtr> getOrCreateHTTPMaskClient(const sudoku::ProtocolConfig& cfg);
  void resetHTTPMaskClient();
  sudoku::httpmask::DialFunc tunnelDial() const;

  SudokuOption option_;
  sudoku::ProtocolConfig baseConf_;
  net::AsyncLock muxMu_;  // held across establishing the session
  std::mutex muxPtrMu_;   // guards muxClient_ itself
  sudoku::MultiplexClientPtr muxClient_;
  std::mutex httpMaskMu_;
  sudoku::HTTPMaskTunnelClientPtr httpMaskClient_;
};

Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option);

}  // namespace quarl::outbound
