// The Shadowsocks server with our own outbound as its client (the black-box
// clients meet it in tests/e2e/servers_e2e.py): method choice, the 2022
// identity headers, refused clients and connections that never speak.
#include "proxycore/listener/shadowsocks/shadowsocks.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "proxycore/adapter/adapter.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/ca/testing.h"
#include "proxycore/common/structure/structure.h"
#include "proxycore/listener/config/config.h"
#include "proxycore/listener/inbound/inbound.h"
#include "proxycore/listener/testing.h"
#include "proxycore/transport/shadowsocks/core/core.h"
#include "proxycore/transport/shadowsocks/method/method.h"
#include "proxycore/transport/shadowsocks/shadowaead/shadowaead.h"
#include "tests/interop/netconn/process.h"
#include "tests/testing/require.h"

namespace quarl::listener {
namespace {

namespace asio = boost::asio;

template <typename T>
T RunOn(asio::any_io_executor ex, asio::awaitable<T> aw) {
  return asio::co_spawn(ex, std::move(aw), asio::use_future).get();
}

constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kUser1 = "ZGVmZ2hpamtsbW5vcHFycw==";
constexpr const char* kUser2 = "c3R1dnd4eXp7fH1+f4CBgg==";

class ShadowsocksServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::quarl::inbound::SetDefaultExecutor(io_.Executor());
    tunnel_ = std::make_shared<testing::DirectTunnel>();
    origin_ = std::make_unique<testing::Origin>(io_.Executor());
  }
  void TearDown() override {
    for (auto& l : open_) (void)l->Close();
    ::quarl::inbound::SetHandshakeTimeout(saved_timeout_);
  }

  Result<constant::InboundListenerPtr> Open(const std::string& cipher, const std::string& password,
                                            const std::string& extra = "") {
    auto l = ParseListener(structure::FromJson(nlohmann::ordered_json::parse(fmt::format(
        R"({{"type": "shadowsocks", "name": "ss-in", "listen": "127.0.0.1", "port": 0,
             "cipher": "{}", "password": "{}"{}}})",
        cipher, password, extra))));
    if (!l) return Unexpected(l.error());
    if (auto r = (*l)->Listen(tunnel_); !r) return Unexpected(r.error());
    open_.push_back(*l);
    return *l;
  }

  static uint16_t TcpPort(const constant::InboundListener& l) {
    auto first = l.Address().substr(0, l.Address().find(','));
    return net::Socksaddr::Parse(first)->port;
  }

  // One HTTP request to the origin through an `ss` outbound; its answer.
  // `extra`: more keys of the outbound (a plugin).
  std::string Fetch(uint16_t port, const std::string& cipher, const std::string& password,
                    bool read_first = false, const std::string& extra = "") {
    auto p = adapter::ParseProxy(structure::FromJson(nlohmann::ordered_json::parse(fmt::format(
        R"({{"name": "c", "type": "ss", "server": "127.0.0.1", "port": {}, "cipher": "{}",
             "password": "{}", "udp": true{}}})",
        port, cipher, password, extra))));
    if (!p) return "parse: " + p.error().Message();
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *netip::Addr::Parse("127.0.0.1");
    m->DstPort = origin_->Port();
    return RunOn(io_.Executor(), FetchOn(*p, m, read_first));
  }

  // With `read_first` the client reads before it writes, so its request
  // header goes out with padding and the request as a chunk of its own.
  static asio::awaitable<std::string> FetchOn(constant::ProxyPtr p, constant::MetadataPtr m,
                                              bool read_first) {
    {
      auto c = co_await p->DialContext(Background(), m);
      if (!c) co_return "dial: " + c.error().Message();
      std::string got;
      if (read_first) {
        auto reader = std::make_shared<std::string>();
        auto conn = *c;
        Spawn(conn->GetExecutor(), ReadAll(conn, reader));
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        std::string req = "GET /ss HTTP/1.1\r\nHost: o\r\n\r\n";
        if (!co_await conn->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()})) {
          co_return "write failed";
        }
        for (int i = 0; i < 100 && reader->find("body=") == std::string::npos; ++i) {
          asio::steady_timer w(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
          co_await w.async_wait(asio::use_awaitable);
        }
        (void)conn->Close();
        if (reader->find("body=") == std::string::npos) co_return "read: " + *reader;
        co_return reader->substr(reader->rfind("\r\n\r\n") + 4, 14);
      }
      std::string req = "GET /ss HTTP/1.1\r\nHost: o\r\n\r\n";
      if (!co_await (*c)->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()})) {
        co_return "write failed";
      }
      std::vector<uint8_t> buf(4096);
      while (got.find("body=") == std::string::npos) {
        auto n = co_await (*c)->Read(buf);
        if (!n) co_return "read: " + n.error().Message();
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      (void)(*c)->Close();
      co_return got.substr(got.rfind("\r\n\r\n") + 4, 14);
    }
  }

  static asio::awaitable<void> ReadAll(net::ConnPtr c, std::shared_ptr<std::string> out) {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) {
        out->append("[" + n.error().Message() + "]");
        co_return;
      }
      out->append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }

  testing::IoThread io_;
  std::shared_ptr<testing::DirectTunnel> tunnel_;
  std::unique_ptr<testing::Origin> origin_;
  std::vector<constant::InboundListenerPtr> open_;
  std::chrono::milliseconds saved_timeout_ = ::quarl::inbound::HandshakeTimeout();
};

// Names are matched exactly by the service lists; the classic cipher table
// takes other letter cases and the stream ciphers; unknown names fail.
TEST_F(ShadowsocksServerTest, MethodChoice) {
  struct Case {
    const char* cipher;
    const char* password;
    const char* error;  // nullptr: serves our client
  } cases[] = {
      {"aes-128-gcm", "pw", nullptr},
      {"AES-128-GCM", "pw", nullptr},
      {"rc4-md5", "pw", nullptr},
      {"chacha20-ietf", "pw", nullptr},
      {"none", "", nullptr},
      {"2022-blake3-aes-128-gcm", kKey16, nullptr},
      {"no-such-method", "pw", "cipher not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    auto l = Open(c.cipher, c.password);
    if (c.error) {
      ASSERT_FALSE(l);
      EXPECT_NE(l.error().Message().find(c.error), std::string::npos) << l.error().Message();
      continue;
    }
    ASSERT_TRUE(l) << l.error().Message();
    // The client names its method in lower case: the wire is the same.
    std::string client = c.cipher;
    std::transform(client.begin(), client.end(), client.begin(), ::tolower);
    for (bool read_first : {false, true}) {
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Fetch(TcpPort(**l), client, c.password, read_first), "GET /ss body=0")
            << read_first;
      }
    }
    auto m = tunnel_->Last();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, constant::Type::kShadowsocks);
    EXPECT_EQ(m->InName, "ss-in");
  }
  // A 2022 key of the wrong length is refused when the server starts.
  EXPECT_FALSE(Open("2022-blake3-aes-256-gcm", kKey16));
}

// "iPSK:uPSK...": each client names its user key in the identity header; a
// key the server does not list gets nothing through.
TEST_F(ShadowsocksServerTest, IdentityHeadersPickTheUser) {
  auto l = Open("2022-blake3-aes-128-gcm", fmt::format("{}:{}:{}", kKey16, kUser1, kUser2));
  ASSERT_TRUE(l) << l.error().Message();
  const auto port = TcpPort(**l);
  for (const char* user : {kUser1, kUser2}) {
    for (bool read_first : {false, true}) {
      EXPECT_EQ(Fetch(port, "2022-blake3-aes-128-gcm", fmt::format("{}:{}", kKey16, user),
                      read_first),
                "GET /ss body=0")
          << read_first;
    }
  }
  const size_t before = tunnel_->Seen().size();
  EXPECT_NE(Fetch(port, "2022-blake3-aes-128-gcm", fmt::format("{}:{}", kKey16, kKey16)),
            "GET /ss body=0");
  EXPECT_NE(Fetch(port, "2022-blake3-aes-128-gcm", kUser1), "GET /ss body=0");
  EXPECT_EQ(tunnel_->Seen().size(), before);
}

// A loopback UDP socket with a receive time-out of 2 s; its port.
int UdpSocket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Datagrams of the registry's AEAD methods, small and past the sizes where
// the ciphers take their wide code paths, come back from an echo whole.
TEST_F(ShadowsocksServerTest, AeadDatagramsComeBackWhole) {
  tunnel_->SetUDPExecutor(io_.Executor());
  uint16_t echo_port = 0;
  const int echo = UdpSocket(&echo_port);
  std::thread echo_thread([echo] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(echo, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                             &len);
      if (n < 0) return;  // the time-out after the last case
      ::sendto(echo, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  const auto target = *net::Socksaddr::Parse(fmt::format("127.0.0.1:{}", echo_port));
  for (const char* cipher : {"xchacha20-ietf-poly1305", "chacha20-ietf-poly1305", "aes-256-gcm",
                             "xchacha8-ietf-poly1305"}) {
    auto l = Open(cipher, "udp pw");
    ASSERT_TRUE(l) << l.error().Message();
    const auto& addrs = (*l)->Address();
    const auto server = *net::Socksaddr::Parse(addrs.substr(addrs.find(',') + 1));
    auto c = core::PickCipher(cipher, {}, "udp pw");
    if (!c) c = core::PickMethodAEAD(cipher, "udp pw");
    ASSERT_TRUE(c) << cipher;
    const auto* aead = dynamic_cast<const core::AeadCipher*>(c->get());
    ASSERT_NE(aead, nullptr);
    uint16_t client_port = 0;
    const int client = UdpSocket(&client_port);
    for (size_t size : {16, 511, 1024, 1400, 8000}) {
      SCOPED_TRACE(fmt::format("{} {} bytes", cipher, size));
      std::vector<uint8_t> payload(size);
      for (size_t i = 0; i < size; ++i) payload[i] = uint8_t(i * 31 + size);
      auto plain = *::quarl::shadowsocks::EncodeAddr(target);
      plain.insert(plain.end(), payload.begin(), payload.end());
      std::vector<uint8_t> wire(plain.size() + 64);
      auto packed = shadowaead::Pack(wire, plain, *aead->cipher);
      ASSERT_TRUE(packed);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(server.port);
      ::sendto(client, packed->data(), packed->size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
      std::vector<uint8_t> reply(65536), opened(65536);
      ssize_t n = ::recv(client, reply.data(), reply.size(), 0);
      ASSERT_GT(n, 0) << "no reply";
      auto pt = shadowaead::Unpack(opened, std::span(reply).first(size_t(n)), *aead->cipher);
      ASSERT_TRUE(pt);
      auto a = ::quarl::shadowsocks::DecodeAddr(*pt);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->first.String(), target.String());
      EXPECT_TRUE(std::equal(pt->begin() + a->second, pt->end(), payload.begin(), payload.end()));
    }
    ::close(client);
  }
  echo_thread.join();
  ::close(echo);
}

TEST_F(ShadowsocksServerTest, UdpOffOpensOnlyTcp) {
  auto on = Open("aes-128-gcm", "pw");
  ASSERT_TRUE(on);
  EXPECT_NE((*on)->Address().find(','), std::string::npos);
  auto off = Open("aes-128-gcm", "pw", R"(, "udp": false)");
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)->Address().find(','), std::string::npos);
}

// Connections that open and then send nothing, or half a request, are
// closed by the server once the handshake time is up, for every kind of
// method.
TEST_F(ShadowsocksServerTest, SilentConnectionsAreClosedAtTheHandshakeDeadline) {
  ::quarl::inbound::SetHandshakeTimeout(std::chrono::milliseconds(300));
  for (const auto& [cipher, password] :
       std::vector<std::pair<std::string, std::string>>{{"aes-256-gcm", "pw"},
                                                        {"rc4-md5", "pw"},
                                                        {"2022-blake3-aes-128-gcm", kKey16}}) {
    SCOPED_TRACE(cipher);
    auto l = Open(cipher, password);
    ASSERT_TRUE(l);
    const auto port = TcpPort(**l);
    std::vector<asio::ip::tcp::socket> socks;
    for (int i = 0; i < 64; ++i) {
      asio::ip::tcp::socket s(io_.Io());
      s.connect({asio::ip::make_address("127.0.0.1"), port});
      // Every other one sends a few bytes of a request that never ends.
      if (i % 2) asio::write(s, asio::buffer("\x01\x02\x03\x04\x05", 5));
      socks.push_back(std::move(s));
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& s : socks) {
      std::array<uint8_t, 64> buf;
      boost::system::error_code ec;
      while (!ec) s.read_some(asio::buffer(buf), ec);  // until the server closes
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(tunnel_->Seen().empty());
  }
}


// `openssl s_server` as the ShadowTLS front's handshake server.
class Decoy {
 public:
  Decoy(const std::string& openssl, const char* tls) : port_(net::testing::FreeLoopbackPort()) {
    char tmpl[] = "/tmp/ss-decoy-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto chain = ca::testing::MakeChain();
    std::ofstream(dir_ / "cert.pem") << chain.leaf.CertPEM() << chain.inter.CertPEM();
    std::ofstream(dir_ / "key.pem") << chain.leaf.KeyPEM();
    proc_ = std::make_unique<interop::Process>(
        std::vector<std::string>{openssl, "s_server", "-accept", std::to_string(port_), "-cert",
                                 (dir_ / "cert.pem").string(), "-key", (dir_ / "key.pem").string(),
                                 "-quiet", "-www", tls},
        (dir_ / "server.log").string());
    int fd = interop::ConnectLoopback(port_, std::chrono::seconds(10));
    if (fd >= 0) ::close(fd);
  }
  ~Decoy() {
    proc_.reset();
    std::filesystem::remove_all(dir_);
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  std::filesystem::path dir_;
  std::unique_ptr<interop::Process> proc_;
};

// The ShadowTLS front, every version, with our client's shadow-tls plugin;
// version 3 reports the user whose password the client used. The same
// front over KCP streams.
TEST_F(ShadowsocksServerTest, ShadowTLSFront) {
  const std::string openssl = interop::FindBinary("openssl");
  if (openssl.empty()) QUARL_SKIP_OR_FAIL() << "openssl is not installed";
  struct Case {
    int version;
    const char* tls;
    bool kcp;
  } cases[] = {{3, "-tls1_3", false}, {2, "-tls1_3", false}, {1, "-tls1_2", false},
               {3, "-tls1_3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("v{} kcp {}", c.version, c.kcp));
    Decoy decoy(openssl, c.tls);
    // What fails the front is closed at the handshake deadline.
    ::quarl::inbound::SetHandshakeTimeout(std::chrono::milliseconds(500));
    const std::string kcp = c.kcp ? R"(, "kcp-tun": {"enable": true, "key": "k"})" : "";
    auto l = Open("aes-128-gcm", "pw",
                  fmt::format(R"(, "shadow-tls": {{"enable": true, "version": {},
                                  "password": "stls", "users": [{{"name": "alice", "password": "a"}},
                                  {{"name": "bob", "password": "stls"}}],
                                  "handshake": {{"dest": "127.0.0.1:{}"}}}}{})",
                              c.version, decoy.port(), kcp));
    ASSERT_TRUE(l) << l.error().Message();
    const std::string plugin = fmt::format(
        R"(, "plugin": "shadow-tls", "client-fingerprint": "chrome",
           "plugin-opts": {{"host": "localhost", "password": "stls", "version": {},
                            "skip-cert-verify": true}})",
        c.version);
    const std::string client =
        c.kcp ? R"(, "plugin": "kcptun", "plugin-opts": {"key": "k"})" : plugin;
    if (c.kcp) {
      // The KCP streams pass the front: a plain KCP client gets nothing.
      EXPECT_NE(Fetch(TcpPort(**l), "aes-128-gcm", "pw", false, client), "GET /ss body=0");
      continue;
    }
    EXPECT_EQ(Fetch(TcpPort(**l), "aes-128-gcm", "pw", false, client), "GET /ss body=0");
    auto m = tunnel_->Last();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, constant::Type::kShadowsocks);
    EXPECT_EQ(m->InUser, c.version == 3 ? "bob" : "");
    // The handshake server was reached through the engine.
    const auto seen = tunnel_->Seen();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& s) {
      return s->Type == constant::Type::kInner && s->DstPort == decoy.port();
    }));
  }
}

// KCP carries the streams on the UDP sockets only, `udp` off or not; a
// classic stream cipher ignores both KCP and the ShadowTLS front.
TEST_F(ShadowsocksServerTest, KcpTransport) {
  auto l = Open("chacha20-ietf-poly1305", "pw",
                R"(, "udp": false, "kcp-tun": {"enable": true, "key": "kk", "crypt": "salsa20",
                   "mode": "fast3", "nocomp": true})");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ((*l)->Address().find(','), std::string::npos);
  const auto port = TcpPort(**l);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fetch(port, "chacha20-ietf-poly1305", "pw", i == 1,
                    R"(, "plugin": "kcptun",
                       "plugin-opts": {"key": "kk", "crypt": "salsa20", "mode": "fast3",
                                       "nocomp": true})"),
              "GET /ss body=0");
  }
  // No TCP listener on that port.
  asio::ip::tcp::socket s(io_.Io());
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);

  auto classic = Open("rc4-md5", "pw",
                      R"(, "kcp-tun": {"enable": true}, "shadow-tls": {"enable": true, "version": 9})");
  ASSERT_TRUE(classic) << classic.error().Message();
  EXPECT_EQ(Fetch(TcpPort(**classic), "rc4-md5", "pw"), "GET /ss body=0");
}

TEST_F(ShadowsocksServerTest, ShadowTLSRefusals) {
  struct Case {
    const char* stls;
    const char* error;
  } cases[] = {
      {R"({"enable": true, "password": "p", "handshake": {"dest": "127.0.0.1:1"}})",
       "unknown protocol version: 0"},
      {R"({"enable": true, "version": 3, "handshake": {"dest": "127.0.0.1:1"}})", "missing users"},
      {R"({"enable": true, "version": 2, "password": "p"})", "missing default handshake information"},
  };
  for (const auto& c : cases) {
    auto l = Open("aes-256-gcm", "pw", std::string(R"(, "shadow-tls": )") + c.stls);
    ASSERT_FALSE(l) << c.stls;
    EXPECT_NE(l.error().Message().find(c.error), std::string::npos) << l.error().Message();
  }
  // Wildcard mode needs no default handshake server.
  EXPECT_TRUE(Open("aes-256-gcm", "pw",
                   R"(, "shadow-tls": {"enable": true, "version": 2, "password": "p",
                                       "wildcard-sni": "all"})"));
}
}  // namespace
}  // namespace quarl::listener
