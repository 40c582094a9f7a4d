// The sudoku server: one listener per address, each accepting sudoku
// clients (plain, or behind an HTTP request head) and handing what they ask
// for to the routing engine: one TCP connection, a multiplexed session of
// them, or UDP datagrams over the stream.
//
//   sudokuin::SudokuServer s{.Enable = true, .Listen = "127.0.0.1:8443", .Key = "secret"};
//   auto l = sudokuin::New(tunnel, {}, s);     // accepting from here on
//   (*l)->Close();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "proxycore/adapter/inbound/inbound.h"
#include "proxycore/constant/tunnel.h"
#include "proxycore/listener/base/base.h"
#include "proxycore/listener/config/servers.h"
#include "proxycore/transport/sudoku/config.h"

namespace quarl::sudokuin {

struct SudokuServer {
  bool Enable = false;
  std::string Listen{};
  std::string Key{};
  std::string AEADMethod{};
  std::optional<int64_t> PaddingMin{};
  std::optional<int64_t> PaddingMax{};
  std::string TableType{};
  std::optional<int64_t> HandshakeTimeout{};
  std::optional<bool> EnablePureDownlink{};
  std::string CustomTable{};
  std::vector<std::string> CustomTables{};
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode{};
  std::string PathRoot{};
  listener::MuxOption MuxOption{};
  // JSON text, member names as keys.
  std::string String() const;
};

// The protocol settings of one listener: tables from the key, padding 10
// to 30 unless given (one bound alone pulls the other along), pure
// downlink on, 5-second handshake unless given.
Result<sudoku::ProtocolConfig> BuildConfig(const SudokuServer& s);

class Listener {
 public:
  ~Listener();
  Result<void> Close();
  // The local address as text; empty once closed.
  std::string Address() const;
  std::string RawAddress() const { return addr_; }
  const sudoku::ProtocolConfig& config() const;

 private:
  friend Result<std::shared_ptr<Listener>> New(constant::TunnelPtr, inbound::Additions,
                                               SudokuServer, boost::asio::any_io_executor);
  Listener() = default;
  struct State;
  std::shared_ptr<State> st_;
  std::shared_ptr<listener::StreamListener> l_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// Opens `server.Listen` (one address); with no additions the inbound name
// is "DEFAULT-SUDOKU".
Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions,
                        SudokuServer server, boost::asio::any_io_executor ex = {});

}  // namespace quarl::sudokuin
