#include "proxycore/tunnel/statistic/statistic.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proxycore/common/net/relay.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/rules/parser.h"

namespace quarl::statistic {
namespace {

namespace asio = boost::asio;
using Pair = std::pair<int64_t, int64_t>;

// An outbound over a plain connection, with a fixed chain.
class ChainConn final : public constant::Conn {
 public:
  ChainConn(net::ConnPtr inner, constant::Chain chain)
      : inner_(std::move(inner)), chain_(std::move(chain)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return inner_->Write(b);
  }
  Result<void> Close() override {
    ++closes;
    return inner_->Close();
  }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  net::Conn* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return constant::Chain(chain_.size(), ""); }
  std::string RemoteDestination() const override { return "192.0.2.7"; }
  int closes = 0;

 private:
  net::ConnPtr inner_;
  constant::Chain chain_;
};

constant::MetadataPtr Meta() {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 443;
  return m;
}

TEST(Manager, ProxiedAndDirectTotalsByFirstChainElement) {
  struct Case {
    constant::Chain chain;
    bool proxied;
  };
  for (const auto& c : std::vector<Case>{{{"DIRECT"}, false},
                                         {{"P", "G"}, true},
                                         {{"DIRECT", "G"}, false},
                                         {{}, true}}) {
    asio::io_context io;
    auto [a, b] = net::testing::ConnPair(io);
    auto m = std::make_shared<Manager>();
    auto t = NewTCPTracker(std::make_shared<ChainConn>(a, c.chain), m, Meta(), nullptr, 120, 0,
                           true);
    std::vector<uint8_t> buf(1000, 'x');
    net::testing::RunCo(io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await t->Write(buf));
      std::vector<uint8_t> in(1000);
      size_t got = 0;
      while (got < 1000) got += *co_await b->Read(std::span(in).subspan(got));
      EXPECT_TRUE(co_await b->Write(std::span(in).first(300)));
      size_t back = 0;
      while (back < 300) back += *co_await t->Read(std::span(in).subspan(back));
    }());
    EXPECT_EQ(m->Total(), (Pair(1120, 300)));
    EXPECT_EQ(m->TotalTraffic(true), (c.proxied ? Pair(1120, 300) : Pair(0, 0)));
    auto* tr = dynamic_cast<Tracker*>(t.get());
    EXPECT_EQ(tr->Info().UploadTotal.load(), 1120);
    EXPECT_EQ(tr->Info().DownloadTotal.load(), 300);
    t->Close();
  }
}

TEST(Manager, RelayCountsPastTheTrackerAndTickMovesFigures) {
  asio::io_context io;
  auto [client_in, client_out] = net::testing::ConnPair(io);
  auto [up_in, up_out] = net::testing::ConnPair(io);
  auto m = std::make_shared<Manager>();
  auto t = NewTCPTracker(std::make_shared<ChainConn>(up_in, constant::Chain{"DIRECT"}), m, Meta(),
                         nullptr, 0, 0, true);
  net::testing::RunCo(io, [&]() -> asio::awaitable<void> {
    bool relayed = false;
    asio::co_spawn(io, net::Relay(client_out, t), [&](std::exception_ptr) { relayed = true; });
    std::vector<uint8_t> data(5000, 'a');
    EXPECT_TRUE(co_await client_in->Write(data));
    std::vector<uint8_t> in(5000);
    size_t got = 0;
    while (got < 5000) got += *co_await up_out->Read(std::span(in).subspan(got));
    EXPECT_TRUE(co_await up_out->Write(std::span(in).first(700)));
    got = 0;
    while (got < 700) got += *co_await client_in->Read(std::span(in).subspan(got));
    client_in->CloseWrite();
    up_out->CloseWrite();
    asio::steady_timer wait(io);
    while (!relayed) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_EQ(m->Total(), (Pair(5000, 700)));
  EXPECT_EQ(m->Now(), (Pair(0, 0)));
  m->Tick();
  EXPECT_EQ(m->Now(), (Pair(5000, 700)));
  m->Tick();
  EXPECT_EQ(m->Now(), (Pair(0, 0)));
  EXPECT_EQ(m->Total(), (Pair(5000, 700)));
  m->ResetStatistic();
  EXPECT_EQ(m->Total(), (Pair(0, 0)));
  t->Close();
}

TEST(Manager, SnapshotJsonAndUncountedTrackers) {
  asio::io_context io;
  auto [a, b] = net::testing::ConnPair(io);
  auto m = std::make_shared<Manager>();
  EXPECT_EQ(m->Snapshot().ToJSON().dump(),
            R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");
  auto rule = *rules::ParseRule("DOMAIN-SUFFIX", "example.com", "P", {}, nullptr);
  auto t = NewTCPTracker(std::make_shared<ChainConn>(a, constant::Chain{"P"}), m, Meta(), rule, 0,
                         0, /*push_to_manager=*/false);
  net::testing::RunCo(io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(10, 'x');
    co_await t->Write(buf);
  }());
  auto j = m->Snapshot().ToJSON();
  ASSERT_EQ(j["connections"].size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, _] : j["connections"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start",
                                            "chains", "providerChains", "rule", "rulePayload"}));
  EXPECT_EQ(j["connections"][0]["upload"], 10);
  EXPECT_EQ(j["connections"][0]["rule"], "DomainSuffix");
  EXPECT_EQ(j["connections"][0]["rulePayload"], "example.com");
  EXPECT_EQ(j["connections"][0]["metadata"]["remoteDestination"], "192.0.2.7");
  EXPECT_EQ(j["uploadTotal"], 0);  // listed, but not counted
  EXPECT_EQ(m->Memory() > 0, true);
  // A listed tracker and its manager hold each other until the tracker closes.
  t->Close();
}

TEST(Manager, HooksSeeOneLeaveForTwoCloses) {
  asio::io_context io;
  auto [a, b] = net::testing::ConnPair(io);
  auto m = std::make_shared<Manager>();
  int joins = 0, leaves = 0;
  SetStatsHooks(StatsHooks{[&](const TrackerPtr&) { ++joins; }, [&](const TrackerPtr&) { ++leaves; }});
  auto t = NewTCPTracker(std::make_shared<ChainConn>(a, constant::Chain{"P"}), m, Meta(), nullptr,
                         0, 0, true);
  EXPECT_EQ(m->Count(), 1u);
  t->Close();
  t->Close();
  SetStatsHooks(std::nullopt);
  EXPECT_EQ(joins, 1);
  EXPECT_EQ(leaves, 1);
  EXPECT_EQ(m->Count(), 0u);
}

}  // namespace
}  // namespace quarl::statistic
