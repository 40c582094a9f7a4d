#include "proxycore/transport/sudoku/config.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace quarl::sudoku {
namespace {

ProtocolConfig Valid() {
  static obfs::TablePtr t = *obfs::NewTableWithCustom("cfg", "prefer_ascii", "");
  ProtocolConfig c;
  c.Table = t;
  c.Key = "k";
  c.AEADMethod = "chacha20-poly1305";
  c.PaddingMin = 10;
  c.PaddingMax = 30;
  c.EnablePureDownlink = true;
  c.ServerAddress = "example.com:443";
  c.TargetAddress = "1.2.3.4:80";
  return c;
}

TEST(SudokuConfig, ValidateInOrder) {
  struct Case {
    const char* what;
    std::function<void(ProtocolConfig&)> edit;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](ProtocolConfig&) {}, ""},
      {"no table", [](ProtocolConfig& c) { c.Table = nullptr; }, "table cannot be nil (or provide tables)"},
      {"tables win", [](ProtocolConfig& c) { c.Tables = {c.Table}; c.Table = nullptr; }, ""},
      {"nil entry", [](ProtocolConfig& c) { c.Tables = {c.Table, nullptr}; }, "tables[1] cannot be nil"},
      {"no key", [](ProtocolConfig& c) { c.Key.clear(); c.AEADMethod = "x"; }, "key cannot be empty"},
      {"method case", [](ProtocolConfig& c) { c.AEADMethod = "AES-128-GCM"; },
       "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {"padding 100", [](ProtocolConfig& c) { c.PaddingMin = c.PaddingMax = 100; }, ""},
      {"min -1", [](ProtocolConfig& c) { c.PaddingMin = -1; }, "padding-min must be between 0 and 100, got -1"},
      {"max 101", [](ProtocolConfig& c) { c.PaddingMax = 101; }, "padding-max must be between 0 and 100, got 101"},
      {"max < min", [](ProtocolConfig& c) { c.PaddingMin = 40; }, "padding-max (30) must be >= padding-min (40)"},
      {"packed needs aead", [](ProtocolConfig& c) { c.EnablePureDownlink = false; c.AEADMethod = "none"; },
       "bandwidth optimized downlink requires AEAD"},
      {"pure without aead", [](ProtocolConfig& c) { c.AEADMethod = "none"; }, ""},
      {"timeout", [](ProtocolConfig& c) { c.HandshakeTimeoutSeconds = -1; }, "handshake-timeout must be >= 0, got -1"},
      {"mode trimmed", [](ProtocolConfig& c) { c.HTTPMaskMode = " Stream "; }, ""},
      {"mode bad", [](ProtocolConfig& c) { c.HTTPMaskMode = "websocket"; },
       "invalid http-mask-mode: websocket, must be one of: legacy, stream, poll, auto"},
      {"root ok", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = " api_v-2 "; }, ""},
      {"root two", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "api/x"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {"root dot", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a.b"; },
       "invalid http-mask-path-root: contains invalid character '.'"},
      {"mux", [](ProtocolConfig& c) { c.HTTPMaskMultiplex = " AUTO"; }, ""},
      {"mux bad", [](ProtocolConfig& c) { c.HTTPMaskMultiplex = "yes"; },
       "invalid http-mask-multiplex: yes, must be one of: off, auto, on"},
  };
  for (const auto& c : cases) {
    ProtocolConfig cfg = Valid();
    c.edit(cfg);
    auto r = cfg.Validate();
    EXPECT_EQ(r ? "" : r.error().Message(), c.error) << c.what;
  }
}

TEST(SudokuConfig, ClientAddresses) {
  ProtocolConfig c = Valid();
  EXPECT_TRUE(c.ValidateClient());
  c.TargetAddress.clear();
  EXPECT_EQ(c.ValidateClient().error().Message(), "target address cannot be empty");
  c.ServerAddress.clear();
  EXPECT_EQ(c.ValidateClient().error().Message(), "server address cannot be empty");
  c.Key.clear();
  EXPECT_EQ(c.ValidateClient().error().Message(), "key cannot be empty");
}

}  // namespace
}  // namespace quarl::sudoku
