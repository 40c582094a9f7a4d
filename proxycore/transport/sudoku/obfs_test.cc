#include "proxycore/transport/sudoku/obfs.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxycore/common/net/readfull.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"
#include "proxycore/transport/sudoku/testing.h"

namespace quarl::sudoku {
namespace {

using Bytes = std::vector<uint8_t>;
using shadowaead::testing::MemConn;
using net::testing::RunCo;

obfs::TablePtr TableFor(const char* mode, const char* pattern = "") {
  static std::map<std::string, obfs::TablePtr> cache;
  auto& t = cache[std::string(mode) + "/" + pattern];
  if (!t) t = *obfs::NewTableWithCustom("obfs test key", mode, pattern);
  return t;
}

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

using testing::ReadAll;

class SudokuObfs : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<MemConn> mem = std::make_shared<MemConn>(io.get_executor());
};

TEST_F(SudokuObfs, PureWriteSizes) {
  for (auto [min, max, lo, hi] : {std::tuple{0, 0, 4u, 4u}, std::tuple{10, 30, 4u, 10u},
                                  std::tuple{100, 100, 10u, 10u}}) {
    auto t = TableFor("prefer_entropy");
    for (int round = 0; round < 50; ++round) {
      mem->writes.clear();
      auto w = newSudokuObfsWriter(mem, t, min, max);
      Bytes one = {static_cast<uint8_t>(round * 7)};
      ASSERT_EQ(RunCo(io, w->Write(one)).value(), 1u);
      ASSERT_EQ(mem->writes.size(), 1u);
      const Bytes& out = mem->writes[0];
      EXPECT_GE(out.size(), lo);
      EXPECT_LE(out.size(), hi);
      size_t hints = 0;
      for (uint8_t b : out) {
        if (t->layout.isHint(b)) {
          ++hints;
        } else {
          EXPECT_NE(std::find(t->PaddingPool.begin(), t->PaddingPool.end(), b), t->PaddingPool.end());
        }
      }
      EXPECT_EQ(hints, 4u);
    }
  }
  mem->writes.clear();
  EXPECT_EQ(RunCo(io, newSudokuObfsWriter(mem, TableFor("prefer_ascii"), 10, 30)->Write({})).value(), 0u);
  EXPECT_TRUE(mem->writes.empty());
}

// Noise anywhere and reads of one byte at a time: only hint bytes count, and
// a group split across reads is completed by the next.
TEST_F(SudokuObfs, PureDecodeIgnoresNoiseAndSplitReads) {
  std::mt19937 rng(7);
  for (const char* mode : {"prefer_ascii", "prefer_entropy"}) {
    SCOPED_TRACE(mode);
    auto t = TableFor(mode);
    mem->writes.clear();
    Bytes payload = RandomBytes(rng, 500);
    auto w = newSudokuObfsWriter(mem, t, 20, 40);
    ASSERT_TRUE(RunCo(io, w->Write(payload)));
    Bytes noisy;
    for (uint8_t b : mem->Written()) {
      while (rng() % 3 == 0) {
        uint8_t n = static_cast<uint8_t>(rng());
        if (!t->layout.isHint(n)) noisy.push_back(n);
      }
      noisy.push_back(b);
    }
    auto in = std::make_shared<MemConn>(io.get_executor());
    in->input = noisy;
    in->read_limit = 1;
    auto got = RunCo(io, ReadAll(*obfs::NewConn(in, t, 0, 0), 7));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, payload);
  }
}

TEST_F(SudokuObfs, PackedWriteShapes) {
  struct Case {
    size_t n;
    size_t groups;
    bool marker;
  };
  auto t = TableFor("prefer_entropy");
  for (Case c : {Case{1, 2, true}, Case{2, 3, true}, Case{3, 4, false}, Case{4, 6, true},
                 Case{12, 16, false}, Case{14, 19, true}}) {
    SCOPED_TRACE(c.n);
    mem->writes.clear();
    auto p = obfs::NewPackedConn(mem, t, 0, 0);
    ASSERT_EQ(RunCo(io, p->Write(Bytes(c.n, 0xA5))).value(), c.n);
    ASSERT_EQ(mem->writes.size(), 1u);
    const Bytes& out = mem->writes[0];
    ASSERT_EQ(out.size(), c.groups + c.marker);
    for (size_t i = 0; i < c.groups; ++i) EXPECT_TRUE(t->layout.isHint(out[i]));
    if (c.marker) {
      EXPECT_EQ(out.back(), t->layout.padMarker);
    }
  }
}

// Writes of 1 and 2 bytes alternating, each ending in a zero-filled partial
// group and its marker, with padding between, and now and then a longer
// one: the reader drops the fill, in small reads and in reads of all.
TEST_F(SudokuObfs, PackedPartialGroupsRoundTrip) {
  std::mt19937 rng(11);
  struct Case {
    const char* mode;
    size_t read_limit;
  };
  for (Case c : {Case{"prefer_ascii", 5}, Case{"prefer_entropy", 5}, Case{"prefer_ascii", 1 << 20},
                 Case{"prefer_entropy", 1 << 20}}) {
    SCOPED_TRACE(std::string(c.mode) + " reads of " + std::to_string(c.read_limit));
    auto t = TableFor(c.mode);
    mem->writes.clear();
    auto p = obfs::NewPackedConn(mem, t, 30, 60);
    Bytes want;
    for (int i = 0; i < 200; ++i) {
      Bytes chunk = RandomBytes(rng, i % 2 ? 2 : 1);
      if (i % 17 == 0) chunk = RandomBytes(rng, rng() % 100 + 1);
      ASSERT_TRUE(RunCo(io, p->Write(chunk)));
      want.insert(want.end(), chunk.begin(), chunk.end());
    }
    auto in = std::make_shared<MemConn>(io.get_executor());
    in->input = mem->Written();
    in->read_limit = c.read_limit;
    auto got = RunCo(io, ReadAll(*obfs::NewPackedConn(in, t, 0, 0), 7));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST_F(SudokuObfs, PackedAsciiGroup3FTravelsAsNewline) {
  auto t = TableFor("prefer_ascii");
  auto p = obfs::NewPackedConn(mem, t, 100, 100);
  // 0xFF 0xFF 0xFF: four groups of 0x3F, no partial group, so no marker.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(RunCo(io, p->Write(Bytes{0xFF, 0xFF, 0xFF})));
  Bytes all = mem->Written();
  EXPECT_EQ(std::count(all.begin(), all.end(), 0x0A), 120);
  EXPECT_EQ(std::count(all.begin(), all.end(), 0x3F), 0) << "the marker is never padding";
  auto in = std::make_shared<MemConn>(io.get_executor());
  in->input = all;
  auto got = RunCo(io, ReadAll(*obfs::NewPackedConn(in, t, 0, 0), 7));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes(90, 0xFF));
}

TEST_F(SudokuObfs, UnknownGroupIsAMapMiss) {
  auto t = TableFor("prefer_ascii");
  // One cell named twice: no grid entry has such a group.
  mem->input = {0x20, 0x41, 0x41, 0x41, 0x41};
  Bytes buf(8);
  auto r = RunCo(io, obfs::NewConn(mem, t, 0, 0)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "INVALID_SUDOKU_MAP_MISS");
  EXPECT_TRUE(r.error().Is(obfs::ErrMapMiss));
}

// Both builders over a real connection pair, every downlink form, random
// write sizes in both directions at once.
TEST(SudokuObfsPair, RoundTripsBothDirections) {
  std::mt19937 rng(3);
  for (auto [mode, pattern] : {std::pair{"prefer_ascii", ""}, std::pair{"prefer_entropy", ""},
                               std::pair{"prefer_entropy", "vxpvxvpv"}}) {
    for (bool pure : {true, false}) {
      SCOPED_TRACE(std::string(mode) + pattern + (pure ? " pure" : " packed"));
      asio::io_context io;
      auto [a, b] = net::testing::ConnPair(io);
      ProtocolConfig cfg;
      cfg.PaddingMin = 5;
      cfg.PaddingMax = 50;
      cfg.EnablePureDownlink = pure;
      auto t = TableFor(mode, pattern);
      auto client = buildClientObfsConn(a, cfg, t);
      auto server = buildServerObfsConn(b, cfg, t);
      std::vector<Bytes> up, down;
      Bytes up_all, down_all;
      for (int i = 0; i < 30; ++i) {
        up.push_back(RandomBytes(rng, rng() % 3000 + 1));
        down.push_back(RandomBytes(rng, rng() % 5000 + 1));
        up_all.insert(up_all.end(), up.back().begin(), up.back().end());
        down_all.insert(down_all.end(), down.back().begin(), down.back().end());
      }
      auto send = [](net::ConnPtr c, std::vector<Bytes> chunks) -> asio::awaitable<void> {
        for (const auto& ch : chunks) {
          if (!co_await c->Write(ch)) co_return;
        }
      };
      auto recv = [](net::ConnPtr c, size_t n) -> asio::awaitable<Bytes> {
        Bytes got(n);
        auto r = co_await net::io::ReadFull(*c, got);
        if (!r) got.clear();
        co_return got;
      };
      asio::co_spawn(io, send(client, up), asio::detached);
      asio::co_spawn(io, send(server, down), asio::detached);
      auto both = [&]() -> asio::awaitable<std::pair<Bytes, Bytes>> {
        Bytes u = co_await recv(server, up_all.size());
        Bytes d = co_await recv(client, down_all.size());
        co_return std::pair{u, d};
      };
      auto [got_up, got_down] = RunCo(io, both());
      EXPECT_EQ(got_up, up_all);
      EXPECT_EQ(got_down, down_all);
      EXPECT_TRUE(client->Close());
      EXPECT_TRUE(server->Close());
    }
  }
}

}  // namespace
}  // namespace quarl::sudoku
