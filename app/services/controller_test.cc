// The controller client against a real pandro: groups in GLOBAL's order,
// selection, a delay test through a microsocks node to a loopback 204 origin,
// connections, rules, configuration changes and the traffic stream.
#include "app/services/controller.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "app/services/probe.h"
#include "app/services/testing/helpers.h"
#include "app/services/testing/http_server.h"
#include "proxycore/common/net/testing.h"

namespace quarl::app {
namespace {

using net::testing::FreeLoopbackPort;
using net::testing::RunCo;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Answers every request with 204 on its own thread.
class Origin204 final : public testing::LoopbackHttpServer {
 public:
  ~Origin204() override { Stop(); }

 private:
  asio::awaitable<void> Handle(std::shared_ptr<tcp::socket> s) override {
    asio::streambuf buf;
    while (co_await ReadRequest(*s, buf)) {
      std::string out = "HTTP/1.1 204 No Content\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl_ = FreeLoopbackPort();
    mixed_ = FreeLoopbackPort();
    socks_ = FreeLoopbackPort();
    socks_proc_ = std::make_unique<testing::Child>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_)});
    std::ofstream f(home_.path() / "config.yaml");
    f << "mixed-port: " << mixed_ << "\nexternal-controller: 127.0.0.1:" << ctl_ << "\nsecret: " << kSecret
      << "\nmode: rule\nlog-level: silent\n"
      << "proxies:\n"
      << "  - {name: socks-a, type: socks5, server: 127.0.0.1, port: " << socks_ << "}\n"
      << "  - {name: socks-b, type: socks5, server: 127.0.0.1, port: 1}\n"
      << "proxy-groups:\n"
      << "  - {name: Main, type: select, proxies: [socks-a, socks-b, DIRECT]}\n"
      << "  - {name: Auto, type: select, proxies: [DIRECT, socks-a]}\n"
      << "rules:\n  - MATCH,Main\n";
    f.close();
    core_ = std::make_unique<testing::Child>(
        std::vector<std::string>{PANDRO, "-d", home_.path().string()});
    controller_.SetController(ctl_, kSecret);
    // The controller comes up shortly after start, before the configuration
    // is applied; wait for the groups and the mixed port's listener.
    for (int i = 0; i < 80; ++i) {
      auto groups = RunCo(io_, controller_.FetchProxyGroups());
      if (groups && groups->size() == 2 && RunCo(io_, IsListening(rt_, mixed_))) return;
      RunCo(io_, [&]() -> asio::awaitable<void> { co_await rt_.clock().SleepFor(250ms); }());
    }
    FAIL() << "controller did not come up";
  }

  static constexpr const char* kSecret = "controller-secret-0123456789abcd";
  testing::TempDir home_;
  uint16_t ctl_, mixed_, socks_;
  std::unique_ptr<testing::Child> socks_proc_, core_;
  asio::io_context io_;
  Runtime rt_{io_.get_executor()};
  HttpClient http_{rt_};
  ControllerClient controller_{rt_, http_};
};

TEST_F(ControllerTest, GroupsSelectionDelayAndConfiguration) {
  auto groups = RunCo(io_, controller_.FetchProxyGroups());
  ASSERT_TRUE(groups.has_value()) << DescribeServiceError(groups.error());
  ASSERT_EQ(groups->size(), 2u);  // GLOBAL's own entry is not among its members
  EXPECT_EQ((*groups)[0], (ProxyGroup{"Main", "Selector", "socks-a", {"socks-a", "socks-b", "DIRECT"}}));
  EXPECT_EQ((*groups)[1].name, "Auto");

  ASSERT_TRUE(RunCo(io_, controller_.SelectProxy("Auto", "socks-a")).has_value());
  EXPECT_EQ(RunCo(io_, controller_.FetchProxyGroups())->at(1).now, "socks-a");
  auto refused = RunCo(io_, controller_.SelectProxy("Auto", "no-such"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(std::get<ApiError>(refused.error()), (ApiError{"controller PUT /proxies/Auto failed", 400, false, ""}));

  Origin204 origin;
  std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/generate_204";
  auto delay = RunCo(io_, controller_.TestDelay("socks-a", url, 5000));
  ASSERT_TRUE(delay.has_value()) << DescribeServiceError(delay.error());
  ASSERT_TRUE(delay->has_value());
  EXPECT_GE(**delay, 0);
  auto failed = RunCo(io_, controller_.TestDelay("socks-b", url, 2000));
  ASSERT_FALSE(failed.has_value());
  auto status = std::get<ApiError>(failed.error()).statusCode;
  EXPECT_TRUE(status == 503 || status == 504) << *status;

  auto rules = RunCo(io_, controller_.FetchRules());
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].target, "Main");

  ASSERT_TRUE(RunCo(io_, controller_.PatchMode("global")).has_value());
  auto configs = RunCo(io_, controller_.Request("GET", "/configs"));
  EXPECT_EQ((*configs)["mode"], "global");
  uint16_t moved = FreeLoopbackPort();
  ASSERT_TRUE(RunCo(io_, controller_.PatchMixedPort(moved)).has_value());
  EXPECT_EQ((*RunCo(io_, controller_.Request("GET", "/configs")))["mixed-port"], moved);

  std::ifstream in(home_.path() / "config.yaml");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(RunCo(io_, controller_.ReloadConfig(text)).has_value());
  auto bad = RunCo(io_, controller_.ReloadConfig("proxies: [\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(std::get<ApiError>(bad.error()).statusCode, 400);
}

TEST_F(ControllerTest, ConnectionsThroughTheMixedPort) {
  Origin204 origin;
  // A CONNECT tunnel through the core that stays open while it is listed.
  tcp::socket s(io_);
  s.connect({asio::ip::make_address("127.0.0.1"), mixed_});
  std::string connect = "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(connect));
  asio::streambuf buf;
  asio::read_until(s, buf, "\r\n\r\n");
  buf.consume(buf.size());
  // An answer through the tunnel: the core has dialled and tracks it now.
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: o\r\n\r\n")));
  asio::read_until(s, buf, "204");
  ProxyServerHosts::Shared().Replace({});
  auto all = RunCo(io_, controller_.FetchConnections(true));
  ASSERT_TRUE(all.has_value()) << DescribeServiceError(all.error());
  ASSERT_EQ(all->connections.size(), 1u);
  const auto& c = all->connections[0];
  EXPECT_EQ(c.destination, "127.0.0.1:" + std::to_string(origin.port()));
  EXPECT_EQ(c.network, "tcp");
  EXPECT_EQ(c.chains.front(), "socks-a");
  EXPECT_EQ(all->summary.count, 1);
  // A connection whose destination is a proxy server in use is left out.
  ProxyServerHosts::Shared().Replace({"127.0.0.1"});
  auto summary = RunCo(io_, controller_.FetchConnectionsSummary());
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->count, 0);
  EXPECT_EQ(RunCo(io_, controller_.FetchConnections(false))->connections.size(), 0u);
  ProxyServerHosts::Shared().Replace({});
  // Closing it through the controller.
  auto closed = RunCo(io_, controller_.Request("DELETE", "/connections/" + PercentEncodedPathComponent(c.id)));
  EXPECT_TRUE(closed.has_value());
}

TEST_F(ControllerTest, TrafficStreamAndFailures) {
  auto stream = controller_.OpenTrafficStream();
  for (int i = 0; i < 2; ++i) {
    auto item = RunCo(io_, stream->Next());
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(item->has_value()) << DescribeServiceError(item->error());
  }
  // Closing stops the reading at once.
  stream->Close();
  auto start = std::chrono::steady_clock::now();
  auto end = RunCo(io_, stream->Next());
  EXPECT_FALSE(end.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // A refused stream ends with the error, without a sample of zeros.
  controller_.SetController(ctl_, "wrong");
  auto refused = controller_.OpenTrafficStream();
  auto first = RunCo(io_, refused->Next());
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(std::get<ApiError>(first->error()), (ApiError{"controller GET /traffic failed", 401, false, ""}));
  EXPECT_FALSE(RunCo(io_, refused->Next()).has_value());
  auto unauthorized = RunCo(io_, controller_.FetchProxyGroups());
  ASSERT_FALSE(unauthorized.has_value());
  EXPECT_EQ(std::get<ApiError>(unauthorized.error()).statusCode, 401);

  // No core on the port: the transport's failure, not an ApiError.
  controller_.SetController(FreeLoopbackPort(), kSecret);
  auto nothing = RunCo(io_, controller_.Request("GET", "/version"));
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(std::get<UrlError>(nothing.error()).code, UrlCode::kCannotConnectToHost);
}

}  // namespace
}  // namespace quarl::app

namespace quarl::app {
namespace {

// A controller that accepts connections and never answers: requests and the
// traffic stream give up after 8 s of silence, on virtual time.
TEST(SilentControllerTest, RequestsAndStreamEndAfterEightSeconds) {
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::shared_ptr<tcp::socket>> held;
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      held.push_back(std::make_shared<tcp::socket>(std::move(s)));
      accept();
    });
  };
  accept();
  std::thread server([&] { server_io.run(); });

  auto clock = std::make_shared<VirtualClock>();
  asio::io_context io;
  Runtime rt(io.get_executor(), clock);
  HttpClient http(rt);
  ControllerClient controller(rt, http);
  controller.SetController(acceptor.local_endpoint().port(), "s");
  // Keeps moving time by 8 s whenever something waits, until the test is done.
  std::atomic<bool> finished{false};
  std::vector<Clock::Duration> waits;
  std::thread driver([&] {
    while (!finished) {
      if (!clock->WaitPending(1, std::chrono::milliseconds(50))) continue;
      auto pending = clock->Pending();
      if (pending.empty()) continue;
      waits.push_back(pending.front());
      clock->Advance(std::chrono::seconds(8));
    }
  });
  auto r = RunCo(io, controller.FetchProxyGroups());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::get<UrlError>(r.error()).code, UrlCode::kTimedOut);
  auto stream = controller.OpenTrafficStream();
  auto item = RunCo(io, stream->Next());
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(item->has_value());
  EXPECT_EQ(std::get<UrlError>(item->error()).code, UrlCode::kTimedOut);
  finished = true;
  driver.join();
  for (auto w : waits) EXPECT_EQ(w, std::chrono::seconds(8));
  server_io.stop();
  server.join();
}

}  // namespace
}  // namespace quarl::app
