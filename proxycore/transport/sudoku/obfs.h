// The two directions of an obfuscated sudoku connection: client to server
// always in the pure form (one hint group of four bytes per payload byte),
// server to client pure or, with pure downlink off, packed.
//
//   net::ConnPtr c = sudoku::buildClientObfsConn(tcp, cfg, table);  // then AEAD records on top
#pragma once

#include <functional>
#include <vector>

#include "proxycore/common/net/conn.h"
#include "proxycore/transport/sudoku/config.h"
#include "proxycore/transport/sudoku/obfs/sudoku/conn.h"

namespace quarl::sudoku {

namespace asio = boost::asio;

// Writes the pure form; reads pass through.
class sudokuObfsWriter final : public net::WrapperConn {
 public:
  sudokuObfsWriter(net::ConnPtr c, obfs::TablePtr table, int padding_min, int padding_max);

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  // One write on the connection per call.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;

 private:
  obfs::TablePtr table;
  obfs::PadState pad;  // the generator, the padding rate's gaps and the table's pool
  std::vector<uint8_t> outBuf;
};

std::shared_ptr<sudokuObfsWriter> newSudokuObfsWriter(net::ConnPtr c, obfs::TablePtr table,
                                                      int padding_min, int padding_max);

// Reads from one wrapper and writes through another, both over `inner`.
class directionalConn final : public net::WrapperConn {
 public:
  using Closer = std::function<Result<void>()>;
  directionalConn(net::ConnPtr inner, net::ConnPtr reader, net::ConnPtr writer,
                  std::vector<Closer> closers = {})
      : WrapperConn(std::move(inner)),
        reader(std::move(reader)),
        writer(std::move(writer)),
        closers(std::move(closers)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { return reader->Read(buf); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return writer->Write(buf);
  }
  // The closers in order, then the connection; the first error.
  Result<void> Close() override;

 private:
  net::ConnPtr reader;
  net::ConnPtr writer;
  std::vector<Closer> closers;
};

net::ConnPtr buildClientObfsConn(net::ConnPtr c, const ProtocolConfig& cfg, obfs::TablePtr table);
net::ConnPtr buildServerObfsConn(net::ConnPtr c, const ProtocolConfig& cfg, obfs::TablePtr table);

}  // namespace quarl::sudoku
