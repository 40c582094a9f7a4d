#include "proxycore/listener/http/http.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "proxycore/common/net/tcp_conn.h"

namespace quarl::http {
namespace {

TEST(HTTPHelpersTest, BasicCredentials) {
  auto req = [](const char* v) {
    Head h;
    h.headers = {{"Proxy-Authorization", v}};
    return h;
  };
  EXPECT_EQ(ParseBasicProxyAuthorization(req("basic dTpwOnc=")), "dTpwOnc=");
  EXPECT_EQ(ParseBasicProxyAuthorization(req("Basic ")), "");
  EXPECT_EQ(ParseBasicProxyAuthorization(req("Bearer abcdef")), "");
  auto ok = DecodeBasicProxyAuthorization("dTpwOnc=");  // u:p:w
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "u");
  EXPECT_EQ(ok->second, "p:w");
  EXPECT_EQ(DecodeBasicProxyAuthorization("dXNlcg==").error().Message(), "invalid login");
  EXPECT_FALSE(DecodeBasicProxyAuthorization("dTpw*A=="));
  EXPECT_FALSE(DecodeBasicProxyAuthorization("dTp"));
}

TEST(HTTPHelpersTest, HostPortAndHopByHop) {
  EXPECT_EQ(RemoveExtraHTTPHostPort("example.com:80"), "example.com");
  EXPECT_EQ(RemoveExtraHTTPHostPort("[::1]:80"), "[::1]");
  EXPECT_EQ(RemoveExtraHTTPHostPort("example.com:8080"), "example.com:8080");
  EXPECT_EQ(RemoveExtraHTTPHostPort("example.com"), "example.com");

  Head h;
  h.headers = {{"Host", "x"},          {"Connection", "keep-alive, X-A"},
               {"x-a", "1"},           {"Proxy-Authorization", "Basic x"},
               {"Transfer-Encoding", "chunked"}, {"Upgrade", "h2c"},
               {"TE", "trailers"},     {"X-B", "2"}};
  EXPECT_FALSE(IsUpgradeRequest(h));
  RemoveHopByHopHeaders(h);
  EXPECT_EQ(h.headers, (Headers{{"Host", "x"}, {"X-B", "2"}}));

  Head u;
  u.headers = {{"Connection", "keep-alive, upgrade"}};
  EXPECT_TRUE(IsUpgradeRequest(u));
}

// A connection handed to a worker keeps the bytes its client already sent,
// lives on the worker from then on, and is not handed on a second time.
TEST(HTTPSpreadTest, MovesAcceptedConnOnce) {
  namespace asio = boost::asio;
  asio::io_context main_io(1), worker(1);
  asio::ip::tcp::acceptor acc(main_io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(main_io);
  client.connect(acc.local_endpoint());
  asio::ip::tcp::socket server(main_io);
  acc.accept(server);
  asio::write(client, asio::buffer(std::string_view("GET /")));
  auto conn = net::NewTCPConn(std::move(server));
  auto remote = conn->RemoteAddr();

  EXPECT_EQ(SpreadConn(conn), nullptr);  // no workers set
  SetConnExecutors({worker.get_executor()});
  auto moved = SpreadConn(conn);
  SetConnExecutors({worker.get_executor(), main_io.get_executor()});
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(SpreadConn(moved), nullptr);
  SetConnExecutors({});
  EXPECT_TRUE(moved->GetExecutor() == asio::any_io_executor(worker.get_executor()));
  EXPECT_EQ(moved->RemoteAddr().String(), remote.String());

  auto read = [](net::ConnPtr c) -> asio::awaitable<std::string> {
    std::array<uint8_t, 16> buf{};
    auto n = co_await c->Read(buf);
    co_return n ? std::string(buf.begin(), buf.begin() + *n) : std::string("error");
  };
  auto fut = asio::co_spawn(worker, read(moved), asio::use_future);
  worker.run();
  EXPECT_EQ(fut.get(), "GET /");
}

}  // namespace
}  // namespace quarl::http
