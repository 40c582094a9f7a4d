#include "proxycore/component/sniffer/sniffer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarl::sniffer {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct HTTPCase {
  std::string input;
  std::string host;       // expected host, or empty when an error is expected
  std::string error;      // expected error text (prefix), when host is empty
};

TEST(SniffHTTP, Table) {
  const std::vector<HTTPCase> cases = {
      {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", "example.com", ""},
      {"get / HTTP/1.1\r\nHOST:  Example.COM:8080\r\n\r\n", "example.com", ""},
      {"PoSt /x HTTP/1.1\r\nAccept: */*\r\nhost: a.b\r\n\r\n", "a.b", ""},
      {"OPTIONS * HTTP/1.1\nHost: last.line", "last.line", ""},  // last line without LF
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", "", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1:8080\r\n\r\n", "", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: [weird]\r\n\r\n", "[weird]", ""},
      {"GET / HTTP/1.1\r\nHost: a:b:c\r\n\r\n", "", "address a:b:c: too many colons in address"},
      {"GE", "", "not enough information for making a decision"},
      {"HELLO WORLD", "", "not an HTTP method"},
      {"GET / HTTP/1.1\r\nAccept: */*\n\nHost: late.example\r\n", "",
       "not enough information for making a decision"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", "", "not enough information for making a decision"},
      {"POST / HTTP/1.0\r\nAccept: */*\r\n\r\nHost: body.example\r\n", "",
       "not enough information for making a decision"},
  };
  for (const auto& c : cases) {
    auto got = SniffHTTP(Bytes(c.input));
    if (!c.host.empty()) {
      ASSERT_TRUE(got.has_value()) << c.input << " -> " << got.error().Message();
      EXPECT_EQ(*got, c.host) << c.input;
    } else {
      ASSERT_FALSE(got.has_value()) << c.input << " -> " << *got;
      EXPECT_EQ(got.error().Message(), c.error) << c.input;
    }
  }
}

// A ClientHello handshake message, built field by field so each case can
// break exactly one field.
struct Hello {
  uint8_t session_id_len = 32;
  uint16_t cipher_len = 4;
  int ext_len_delta = 0;
  bool with_sni = true;
  std::string name = "x.test";

  std::vector<uint8_t> Message() const {
    std::vector<uint8_t> body = {0x03, 0x03};
    body.insert(body.end(), 32, 0xaa);  // random
    body.push_back(session_id_len);
    body.insert(body.end(), std::min<int>(session_id_len, 32), 0xbb);
    body.push_back(cipher_len >> 8);
    body.push_back(cipher_len & 0xff);
    body.insert(body.end(), cipher_len, 0x13);
    body.push_back(1);  // one compression method
    body.push_back(0);
    std::vector<uint8_t> ext = {0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04};  // versions
    if (with_sni) {
      size_t n = name.size();
      std::vector<uint8_t> sni = {0x00, 0x00, uint8_t((n + 5) >> 8), uint8_t((n + 5) & 0xff),
                                  uint8_t((n + 3) >> 8), uint8_t((n + 3) & 0xff),
                                  0x00, uint8_t(n >> 8), uint8_t(n & 0xff)};
      sni.insert(sni.end(), name.begin(), name.end());
      ext.insert(ext.end(), sni.begin(), sni.end());
    }
    size_t el = ext.size() + ext_len_delta;
    body.push_back(el >> 8);
    body.push_back(el & 0xff);
    body.insert(body.end(), ext.begin(), ext.end());
    std::vector<uint8_t> msg = {0x01, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8),
                                uint8_t(body.size())};
    msg.insert(msg.end(), body.begin(), body.end());
    return msg;
  }
  std::vector<uint8_t> Record() const {
    auto msg = Message();
    std::vector<uint8_t> rec = {22, 3, 1, uint8_t(msg.size() >> 8), uint8_t(msg.size())};
    rec.insert(rec.end(), msg.begin(), msg.end());
    return rec;
  }
};

TEST(SniffTLS, ClientHelloFields) {
  struct Case {
    const char* what;
    Hello hello;
    const char* want;  // host, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain", Hello{}, "x.test", true},
      {"empty session id", Hello{.session_id_len = 0}, "x.test", true},
      {"empty name", Hello{.name = ""}, "", true},
      {"no server name", Hello{.with_sni = false}, "not TLS header", false},
      {"name ends with dot", Hello{.name = "x.test."}, "not client hello", false},
      {"session id 33", Hello{.session_id_len = 33},
       "not enough information for making a decision", false},
      {"odd cipher length", Hello{.cipher_len = 3}, "not client hello", false},
      {"extensions length one short", Hello{.ext_len_delta = -1}, "not client hello", false},
      {"extensions length one long", Hello{.ext_len_delta = 1}, "not client hello", false},
  };
  for (const auto& c : cases) {
    auto got = SniffTLS(c.hello.Record());
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().Message(), c.want) << c.what;
    }
  }
}

TEST(SniffTLS, RecordHeader) {
  std::vector<uint8_t> partial = {22, 3, 1, 0x02, 0x00};  // announces 512 bytes
  partial.resize(100, 0);
  auto got = SniffTLS(partial);
  ASSERT_FALSE(got);
  EXPECT_EQ(NeedAtLeastLength(got.error()), 517u);
  EXPECT_TRUE(got.error().Is(ErrNoClue));
  EXPECT_TRUE(got.error().Is(ErrNeedAtLeastData));
  EXPECT_EQ(got.error().Message(),
            "not enough information for making a decision, need at least length: 517");
  // Found through further wrapping too.
  EXPECT_EQ(NeedAtLeastLength(Wrap(got.error(), "sniff")), 517u);
  EXPECT_FALSE(NeedAtLeastLength(ErrNoClue));

  EXPECT_TRUE(SniffTLS(std::vector<uint8_t>{22, 3, 1, 0}).error().Is(ErrNoClue));
  EXPECT_TRUE(SniffTLS(std::vector<uint8_t>{23, 3, 1, 0, 0}).error().Is(ErrNotTLSHeader));
  EXPECT_TRUE(SniffTLS(std::vector<uint8_t>{22, 2, 1, 0, 0}).error().Is(ErrNotTLSHeader));
  // Every truncation of a valid hello fails cleanly (never reads past the end).
  auto msg = Hello{}.Message();
  for (size_t n = 0; n < msg.size(); ++n) {
    EXPECT_FALSE(ReadClientHello(std::span<const uint8_t>(msg.data(), n))) << n;
  }
}

// The first bytes `openssl s_client -servername x.test` sends, captured on a
// loopback listener.
std::vector<uint8_t> CaptureSClientHello() {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 1) != 0) {
    close(lfd);
    return {};
  }
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string connect = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("openssl", "openssl", "s_client", "-connect", connect.c_str(), "-servername", "x.test",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<uint8_t> got;
  pollfd p{lfd, POLLIN, 0};
  if (poll(&p, 1, 10000) == 1) {
    int c = accept(lfd, nullptr, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Stop once the first record is complete.
      if (got.size() >= 5 && got.size() >= 5u + (got[3] << 8 | got[4])) break;
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 1000) != 1) continue;
      uint8_t buf[4096];
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    close(c);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(lfd);
  return got;
}

TEST(SniffTLS, OpenSSLClientHello) {
  auto hello = CaptureSClientHello();
  ASSERT_GT(hello.size(), 5u) << "openssl s_client sent nothing";
  auto got = SniffTLS(hello);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "x.test");
  // The first 5 bytes alone ask for the whole record.
  auto head = SniffTLS(std::span<const uint8_t>(hello.data(), 5));
  ASSERT_FALSE(head);
  EXPECT_EQ(NeedAtLeastLength(head.error()), 5u + (hello[3] << 8 | hello[4]));
}

TEST(NewSniffer, Kinds) {
  PortRanges ports{utils::Range<uint16_t>(443, 443), utils::Range<uint16_t>(8000, 8080)};
  auto tls = NewSniffer(constant::sniffer::Type::kTLS, ports);
  ASSERT_TRUE(tls);
  EXPECT_EQ((*tls)->Protocol(), "tls");
  EXPECT_EQ((*tls)->SupportNetwork(), constant::NetWork::kTCP);
  for (uint16_t p : {443, 8000, 8080}) EXPECT_TRUE((*tls)->SupportPort(p)) << p;
  for (uint16_t p : {442, 444, 7999, 8081}) EXPECT_FALSE((*tls)->SupportPort(p)) << p;

  auto http = NewSniffer(constant::sniffer::Type::kHTTP, {});
  ASSERT_TRUE(http);
  EXPECT_EQ((*http)->Protocol(), "http1");
  EXPECT_TRUE((*http)->SupportPort(1));
  EXPECT_TRUE((*http)->SupportPort(65535));

  auto quic = NewSniffer(constant::sniffer::Type::kQUIC, {});
  ASSERT_TRUE(quic);
  EXPECT_EQ((*quic)->Protocol(), "quic");
  EXPECT_EQ((*quic)->SupportNetwork(), constant::NetWork::kUDP);
  EXPECT_TRUE((*quic)->SniffData(Bytes("anything")).error().Is(ErrUnsupportedSniffer));

  auto bad = NewSniffer(static_cast<constant::sniffer::Type>(7), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported sniffer");
}

}  // namespace
}  // namespace quarl::sniffer
