#include "proxycore/common/net/early.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"

namespace quarl::net {
namespace {

using testing::RunCo;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(EarlyConn, ResponseReadOnceOnFirstReadWritesNeverWait) {
  asio::io_context io;
  auto [a, b] = testing::ConnPair(io);
  int runs = 0;
  auto early = std::make_shared<EarlyConn>(a, [&, a = a]() -> asio::awaitable<Result<void>> {
    ++runs;
    std::array<uint8_t, 2> hdr;
    auto n = co_await a->Read(hdr);  // the peer's two-byte answer
    if (!n) co_return Unexpected(n.error());
    co_return Result<void>{};
  });
  EXPECT_TRUE(early->ReaderPossiblyReplaceable());
  EXPECT_FALSE(early->ReaderReplaceable());
  // A write goes out before anything was answered.
  ASSERT_TRUE(RunCo(io, early->Write(Bytes("req"))));
  EXPECT_EQ(runs, 0);

  ASSERT_TRUE(RunCo(io, b->Write(Bytes("OKdata"))));
  auto two_reads = [&]() -> asio::awaitable<std::pair<Result<void>, Result<void>>> {
    using namespace asio::experimental::awaitable_operators;
    auto [x, y] = co_await (early->Response() && early->Response());
    co_return std::pair{x, y};
  };
  auto both = RunCo(io, two_reads());
  EXPECT_TRUE(both.first && both.second);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(early->Success());
  EXPECT_TRUE(early->ReaderReplaceable());
  std::array<uint8_t, 8> buf;
  auto n = RunCo(io, early->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "data");
}

TEST(EarlyConn, FailedResponseIsEveryReadsError) {
  asio::io_context io;
  auto [a, b] = testing::ConnPair(io);
  int runs = 0;
  auto early = NewEarlyConn(a, [&]() -> asio::awaitable<Result<void>> {
    ++runs;
    co_return Unexpected(Error("bad response"));
  });
  std::array<uint8_t, 8> buf;
  for (int i = 0; i < 2; ++i) {
    auto r = RunCo(io, early->Read(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "bad response");
  }
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(early->ReaderPossiblyReplaceable());
}

TEST(RefConn, OwnerLivesAsLongAsTheWrapper) {
  asio::io_context io;
  auto [a, b] = testing::ConnPair(io);
  auto owner = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owner;
  auto c = NewRefConn(a, std::move(owner));
  ASSERT_TRUE(c->Close());
  EXPECT_FALSE(watch.expired());
  c.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quarl::net
