#include "proxycore/transport/vmess/http.h"

#include <gtest/gtest.h>

#include "proxycore/common/net/testing.h"
#include "proxycore/transport/shadowsocks/shadowaead/testing.h"

namespace quarl::vmess {
namespace {

using Bytes = std::vector<uint8_t>;
using net::testing::RunCo;
namespace asio = boost::asio;

TEST(HTTPCarrier, RequestHead) {
  struct Case {
    HTTPConfig cfg;
    std::vector<std::string> want;  // lines expected in the head
  } cases[] = {
      {{.Method = "", .Host = "example.org", .Path = {}, .Headers = {}},
       {"GET / HTTP/1.1", "Host: example.org:80", "Content-Length: 3"}},
      {{.Method = "POST", .Host = "::1", .Path = {"/a"}, .Headers = {}},
       {"POST /a HTTP/1.1", "Host: [::1]:80"}},
      {{.Method = "GET",
        .Host = "ignored",
        .Path = {"/x"},
        .Headers = {{"host", {"front.example"}}, {"user-agent", {"ua"}}, {"x-a", {"1"}}}},
       {"Host: front.example:80", "User-Agent: ua", "X-A: 1"}},
  };
  for (const auto& tc : cases) {
    std::string head = RequestHead(tc.cfg, 3);
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    for (const auto& line : tc.want) {
      EXPECT_NE(head.find(line + "\r\n"), std::string::npos) << line << " in\n" << head;
    }
  }
}

// The first write leaves behind the head, later ones unchanged; the first
// read skips the answer head, whatever it says.
TEST(HTTPCarrier, Stream) {
  asio::io_context io;
  auto mem = std::make_shared<shadowaead::testing::MemConn>(io.get_executor());
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: x\r\n\r\nabc";
  mem->input.assign(answer.begin(), answer.end());
  mem->read_limit = 5;
  auto c = NewHTTPConn(mem, {.Method = "GET", .Host = "h", .Path = {"/p"}, .Headers = {}});
  Bytes first = {1, 2, 3}, second = {4, 5};
  ASSERT_EQ(RunCo(io, c->Write(first)).value_or(0), 3u);
  ASSERT_EQ(RunCo(io, c->Write(second)).value_or(0), 2u);
  std::string req(mem->writes[0].begin(), mem->writes[0].end());
  EXPECT_TRUE(req.starts_with("GET /p HTTP/1.1\r\n")) << req;
  EXPECT_TRUE(req.ends_with(std::string("\r\n\r\n\x01\x02\x03", 7))) << req;
  EXPECT_EQ(mem->writes[1], second);
  std::string got;
  Bytes buf(16);
  for (;;) {
    auto n = RunCo(io, c->Read(buf));
    if (!n) break;
    got.append(buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(got, "abc");
}

}  // namespace
}  // namespace quarl::vmess
