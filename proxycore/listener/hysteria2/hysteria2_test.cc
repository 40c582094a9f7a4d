// Our Hysteria2 outbound against our Hysteria2 listener (a `listeners`
// entry with a generated certificate), with the server's streams relayed by
// a direct test engine; the entry's refusals; the file and reverse-proxy
// masquerades.
#include "proxycore/listener/hysteria2/hysteria2.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "proxycore/adapter/outbound/hysteria2.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/ca/testing.h"
#include "proxycore/common/structure/structure.h"
#include "proxycore/listener/inbound/inbound.h"
#include "proxycore/listener/testing.h"

namespace quarl::listener {
namespace {

namespace asio = boost::asio;
namespace http3 = quic::http3;

template <typename T>
T RunOn(asio::any_io_executor ex, asio::awaitable<T> aw) {
  return asio::co_spawn(ex, std::move(aw), asio::use_future).get();
}

asio::awaitable<std::string> Get(net::ConnPtr c, std::string path) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: o\r\n\r\n";
  if (auto w = co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}); !w) {
    co_return "write: " + w.error().Message();
  }
  std::string got;
  std::vector<uint8_t> buf(4096);
  while (got.find("body=") == std::string::npos) {
    auto n = co_await c->Read(buf);
    if (!n) co_return "read: " + n.error().Message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got.substr(got.rfind("\r\n\r\n") + 4, path.size() + 11);
}

class Hysteria2ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::quarl::inbound::SetDefaultExecutor(io_.Executor());
    tunnel_ = std::make_shared<testing::DirectTunnel>();
    origin_ = std::make_unique<testing::Origin>(io_.Executor());
  }
  void TearDown() override {
    for (auto& c : clients_) (void)c->Close();
    for (auto& l : open_) (void)l->Close();
  }

  Result<constant::InboundListenerPtr> Open(const std::string& extra) {
    auto l = ParseListener(structure::FromJson(nlohmann::ordered_json::parse(
        R"({"type": "hysteria2", "name": "hy", "listen": "127.0.0.1", "port": 0,
            "users": {"alice": "pw"})" + extra + "}")));
    if (!l) return Unexpected(l.error());
    if (auto r = (*l)->Listen(tunnel_); !r) return Unexpected(r.error());
    open_.push_back(*l);
    return *l;
  }

  std::shared_ptr<outbound::Hysteria2> Client(uint16_t port, const std::string& extra = "") {
    auto v = structure::FromJson(nlohmann::ordered_json::parse(
        R"({"name": "h", "server": "127.0.0.1", "port": )" + std::to_string(port) +
        R"(, "skip-cert-verify": true)" + extra + "}"));
    structure::Decoder d({.TagFamily = "proxy", .WeakTyping = true,
                          .KeyNormalizer = structure::UnderscoreToHyphen()});
    outbound::Hysteria2Option o;
    EXPECT_TRUE(d.Decode(v, &o));
    auto a = outbound::NewHysteria2(o);
    EXPECT_TRUE(a) << a.error().Message();
    clients_.push_back(*a);
    return *a;
  }

  std::string Fetch(outbound::Hysteria2& a, const std::string& path) {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *netip::Addr::Parse("127.0.0.1");
    m->DstPort = origin_->Port();
    return RunOn(io_.Executor(), [](outbound::Hysteria2* a, constant::MetadataPtr m,
                                    std::string path) -> asio::awaitable<std::string> {
      auto c = co_await a->DialContext(Background(), m);
      if (!c) co_return "dial: " + c.error().Message();
      auto out = co_await Get(*c, path);
      (void)(*c)->Close();
      co_return out;
    }(&a, m, path));
  }

  static uint16_t PortOf(const constant::InboundListenerPtr& l) { return net::Socksaddr::Parse(l->Address())->port; }

  testing::IoThread io_;
  std::shared_ptr<testing::DirectTunnel> tunnel_;
  std::unique_ptr<testing::Origin> origin_;
  std::vector<constant::InboundListenerPtr> open_;
  std::vector<std::shared_ptr<outbound::Hysteria2>> clients_;
};

TEST_F(Hysteria2ServerTest, RelaysForAuthenticatedUsers) {
  for (const char* extra : {"", R"(, "obfs": "salamander", "obfs-password": "o")"}) {
    SCOPED_TRACE(extra);
    auto l = Open(extra);
    ASSERT_TRUE(l) << l.error().Message();
    auto a = Client(PortOf(*l), std::string(R"(, "password": "pw", "up": "50", "down": "100")") + extra);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch(*a, "/seq"), "GET /seq body=0");
    auto m = tunnel_->Last();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, constant::Type::kHysteria2);
    EXPECT_EQ(m->InName, "hy");
    EXPECT_EQ(m->InUser, "alice");
  }
  auto l = Open("");
  ASSERT_TRUE(l);
  const size_t before = tunnel_->Seen().size();
  auto wrong = Client(PortOf(*l), R"(, "password": "nope")");
  EXPECT_EQ(Fetch(*wrong, "/w"), "dial: authentication failed, status code: 404");
  EXPECT_EQ(tunnel_->Seen().size(), before);
}

// "require-and-verify" with the client roots: a client whose certificate
// those roots issued gets through, one without a certificate does not.
TEST_F(Hysteria2ServerTest, ClientCertificates) {
  const auto chain = ca::testing::MakeChain();
  auto l = Open(R"(, "client-auth-type": "require-and-verify", "client-auth-cert": )" +
                nlohmann::json(chain.root.CertPEM()).dump());
  ASSERT_TRUE(l) << l.error().Message();
  auto with = Client(PortOf(*l), R"(, "password": "pw", "certificate": )" +
                                     nlohmann::json(chain.leaf.CertPEM() + chain.inter.CertPEM()).dump() +
                                     R"(, "private-key": )" + nlohmann::json(chain.leaf.KeyPEM()).dump());
  EXPECT_EQ(Fetch(*with, "/c"), "GET /c body=0");
  auto without = Client(PortOf(*l), R"(, "password": "pw")");
  EXPECT_EQ(Fetch(*without, "/n").rfind("dial: ", 0), 0u);
}

TEST_F(Hysteria2ServerTest, EntryRefusals) {
  struct Case {
    std::string extra, err;
  } cases[] = {
      {R"(, "obfs": "salamander")", "missing obfs password"},
      {R"(, "obfs": "Salamander", "obfs-password": "x")", "unknown obfs type: Salamander"},
      {R"(, "masquerade": "ftp://x/")", "unknown masquerade URL scheme: ftp"},
      {R"(, "masquerade": "http://%zz")", "parse masquerade URL"},
      {R"(, "ech-key": "not a key")", "parse ECH keys failed, maybe format error"},
  };
  for (const Case& c : cases) {
    auto l = Open(c.extra);
    ASSERT_FALSE(l) << c.extra;
    EXPECT_EQ(l.error().Message().rfind(c.err, 0), 0u) << l.error().Message();
  }
}

TEST_F(Hysteria2ServerTest, FileMasquerade) {
  char tmpl[] = "/tmp/hy2-masq-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  std::filesystem::create_directories(root + "/www/sub");
  std::ofstream(root + "/www/index.html") << "<h1>hello</h1>";
  std::ofstream(root + "/www/sub/a.txt") << "aaa";
  std::ofstream(root + "/secret") << "no";
  auto handler = hysteria2::NewMasquerade("file://" + root + "/www");
  ASSERT_TRUE(handler && *handler);
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/", 200, "<h1>hello</h1>"},
      {"/sub/a.txt?x=1", 200, "aaa"},
      {"/../secret", 404, ""},
      {"/sub/../../secret", 404, ""},
      {"/missing", 404, ""},
  };
  for (const Case& c : cases) {
    http3::Request r;
    r.path = c.path;
    auto resp = RunOn(io_.Executor(), (*handler)(r));
    EXPECT_EQ(resp.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(std::string(resp.body.begin(), resp.body.end()), c.body) << c.path;
    }
  }
  EXPECT_FALSE(*hysteria2::NewMasquerade("")) << "no URL: the built-in 404";

  // Through a listener: a plain HTTP/3 client sees the site, and a failed
  // authentication gets what the site answers a POST with.
  auto l = Open(R"(, "masquerade": "file://)" + root + R"(/www")");
  ASSERT_TRUE(l) << l.error().Message();
  const uint16_t port = PortOf(*l);
  auto got = RunOn(io_.Executor(), [](uint16_t port) -> asio::awaitable<std::vector<std::string>> {
    asio::ip::udp::socket s(co_await asio::this_coro::executor,
                            asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    quic::DialOptions d;
    auto tls = std::make_shared<ca::TLSConfig>();
    tls->ServerName = "localhost";
    tls->InsecureSkipVerify = true;
    d.tls.TLS = tls;
    d.tls.ALPN = {"h3"};
    auto q = co_await quic::Dial(net::NewEnhanceUDPConn(std::move(s)),
                                 *net::Socksaddr::Parse("127.0.0.1:" + std::to_string(port)), d);
    if (!q) co_return std::vector<std::string>{"dial: " + q.error().Message()};
    auto h3 = co_await http3::ClientConn::Start(*q);
    if (!h3) co_return std::vector<std::string>{"h3: " + h3.error().Message()};
    std::vector<std::string> out;
    http3::Request get;
    get.authority = "site.example";
    get.path = "/";
    http3::Request auth;
    auth.method = "POST";
    auth.authority = "hysteria";
    auth.path = "/auth";
    auth.headers = {{"hysteria-auth", "wrong"}, {"hysteria-cc-rx", "0"}};
    const std::vector<http3::Request> reqs{get, auth};
    for (const auto& req : reqs) {
      auto r = co_await (*h3)->RoundTrip(req);
      out.push_back(r ? std::to_string(r->status) + " " + std::string(r->body.begin(), r->body.end())
                      : "error: " + r.error().Message());
    }
    (*h3)->Close();
    co_return out;
  }(port));
  EXPECT_EQ(got, (std::vector<std::string>{"200 <h1>hello</h1>", "405 405 method not allowed\n"}));
  std::filesystem::remove_all(root);
}

// An HTTP/1.1 site on loopback that answers `n` requests, one per
// connection: "/redir" with a 302 to "/elsewhere", anything else with the
// Host header and the target it was asked for.
class HostEchoSite {
 public:
  explicit HostEchoSite(int n) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, n] {
      for (int i = 0; i < n; ++i) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[2048];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t got = ::read(c, buf, sizeof buf);
          if (got <= 0) break;
          req.append(buf, size_t(got));
        }
        const std::string target = req.substr(req.find(' ') + 1, req.find(" HTTP/") - req.find(' ') - 1);
        std::string host;
        if (auto h = req.find("\r\nHost: "); h != std::string::npos) {
          host = req.substr(h + 8, req.find("\r\n", h + 8) - h - 8);
        }
        std::string resp;
        if (target == "/redir") {
          resp = "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n";
        } else {
          const std::string body = "host=" + host + " target=" + target;
          resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;
        }
        (void)::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
  }
  ~HostEchoSite() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The reverse proxy keeps the client's Host, joins paths and queries onto
// the target, hands a redirect back as it came, and answers 502 when the
// target cannot be reached.
TEST_F(Hysteria2ServerTest, ReverseProxyMasquerade) {
  HostEchoSite site(2);
  auto handler = hysteria2::NewMasquerade("http://127.0.0.1:" + std::to_string(site.port()) +
                                          "/base/?t=1");
  ASSERT_TRUE(handler && *handler);
  http3::Request r;
  r.authority = "site.example";
  r.path = "/p?q=2";
  auto resp = RunOn(io_.Executor(), (*handler)(r));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(std::string(resp.body.begin(), resp.body.end()),
            "host=site.example target=/base/p?t=1&q=2");

  auto redirect = hysteria2::NewMasquerade("http://127.0.0.1:" + std::to_string(site.port()));
  r.path = "/redir";
  resp = RunOn(io_.Executor(), (*redirect)(r));
  EXPECT_EQ(resp.status, 302);
  auto location = std::find_if(resp.headers.begin(), resp.headers.end(),
                               [](const auto& h) { return h.name == "location"; });
  ASSERT_NE(location, resp.headers.end());
  EXPECT_EQ(location->value, "/elsewhere");

  auto gone = hysteria2::NewMasquerade("http://127.0.0.1:" +
                                       std::to_string(net::testing::FreeLoopbackPort()));
  r.path = "/";
  resp = RunOn(io_.Executor(), (*gone)(r));
  EXPECT_EQ(resp.status, 502);
  EXPECT_TRUE(resp.body.empty());
}

}  // namespace
}  // namespace quarl::listener
