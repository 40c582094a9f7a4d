#include "proxycore/common/net/callback.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"

namespace quarl::net {
namespace {

using testing::RunCo;

// An outbound connection over a plain one that counts its closes.
class Outbound final : public constant::Conn {
 public:
  explicit Outbound(ConnPtr c) : c_(std::move(c)) {}
  int closes = 0;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Result<void> Close() override {
    ++closes;
    return c_->Close();
  }
  Socksaddr LocalAddr() const override { return c_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return c_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return "dest"; }

 private:
  ConnPtr c_;
};

std::span<const uint8_t> Bytes(const char* s) {
  return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)};
}

TEST(FirstWriteCallBackConn, FiresOnceWithTheFirstResult) {
  asio::io_context io;
  auto [a, b] = testing::ConnPair(io);
  std::vector<std::optional<Error>> calls;
  auto c = NewFirstWriteCallBackConn(std::make_shared<Outbound>(a),
                                     [&](std::optional<Error> e) { calls.push_back(e); });
  EXPECT_FALSE(c->WriterReplaceable());
  EXPECT_EQ(c->RemoteDestination(), "dest");
  ASSERT_TRUE(RunCo(io, c->Write(Bytes("one"))));
  ASSERT_TRUE(RunCo(io, c->Write(Bytes("two"))));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0]);
  EXPECT_TRUE(c->WriterReplaceable());

  // A failing first write hands the same error to both; reading alone, or
  // closing, never fires.
  auto [x, y] = testing::ConnPair(io);
  std::vector<std::optional<Error>> failed;
  auto f = NewFirstWriteCallBackConn(std::make_shared<Outbound>(x),
                                     [&](std::optional<Error> e) { failed.push_back(e); });
  ASSERT_TRUE(RunCo(io, y->Write(Bytes("r"))));
  std::array<uint8_t, 1> buf;
  ASSERT_TRUE(RunCo(io, f->Read(buf)));
  EXPECT_TRUE(failed.empty());
  ASSERT_TRUE(x->Close());
  auto w = RunCo(io, f->Write(Bytes("late")));
  ASSERT_FALSE(w);
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_TRUE(failed[0]);
  EXPECT_EQ(*failed[0], w.error());
}

TEST(CloseCallbackConn, FunctionRunsOnceBeforeTheWrappedClose) {
  asio::io_context io;
  auto [a, b] = testing::ConnPair(io);
  auto inner = std::make_shared<Outbound>(a);
  int runs = 0;
  int closes_seen = -1;
  auto c = NewCloseCallbackConn(inner, [&] {
    ++runs;
    closes_seen = inner->closes;
  });
  ASSERT_TRUE(c->Close());
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(closes_seen, 0);
  EXPECT_EQ(inner->closes, 2);
}

}  // namespace
}  // namespace quarl::net
