// The REALITY front in front of a loopback HTTPS site (openssl s_server):
// `openssl s_client` and `curl` reach the site through the front and see its
// own certificate and content byte for byte; our REALITY client is served.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxycore/common/crypto/base64.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/tls/reality.h"
#include "proxycore/listener/tls13/reality.h"
#include "tests/interop/netconn/process.h"
#include "tests/testing/require.h"

namespace quarl::listener::reality {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// stdout of a shell command line.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps every byte read through it.
struct Sink {
  std::mutex mu;
  Bytes got;
  Bytes Get() {
    std::lock_guard l(mu);
    return got;
  }
};
class Reads final : public net::WrapperConn {
 public:
  Reads(net::ConnPtr c, std::shared_ptr<Sink> sink) : WrapperConn(std::move(c)), sink_(std::move(sink)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await inner_->Read(b);
    if (n) {
      std::lock_guard l(sink_->mu);
      sink_->got.insert(sink_->got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    co_return co_await inner_->Write(b);
  }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }

 private:
  std::shared_ptr<Sink> sink_;
};

struct RealityInteropTest : ::testing::Test {
  fs::path dir;
  uint16_t dest_port = 0;
  std::unique_ptr<interop::Process> site;
  asio::io_context io;  // the front's
  std::thread th;
  asio::ip::tcp::acceptor front{io, {asio::ip::address_v4::loopback(), 0}};
  std::array<uint8_t, 32> pub{};
  BuilderPtr builder;
  std::string page;

  // What dest sent the front on the last connection the front made.
  std::mutex mu;
  std::shared_ptr<Sink> dest_reads;

  void SetUp() override {
    for (auto bin : {"openssl", "curl"}) {
      if (interop::FindBinary(bin).empty()) QUARL_SKIP_OR_FAIL() << bin << " is not installed";
    }
  }

  // The site with a small certificate of its own (P-256, self-signed), or a
  // big chain (an RSA leaf under an intermediate and a root, both sent).
  void StartSite(bool big_chain = false) {
    char tmpl[] = "/tmp/reality-interop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The site: its own certificate and a page with every byte value.
    std::string chain_arg;
    if (!big_chain) {
      ASSERT_EQ(std::system(("cd " + dir.string() +
                             " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                             " -keyout key.pem -out cert.pem -days 2 -subj /CN=localhost"
                             " -addext subjectAltName=DNS:localhost 2>/dev/null")
                                .c_str()),
                0);
    } else {
      std::ofstream(dir / "ca.ext") << "basicConstraints=critical,CA:TRUE\n";
      std::ofstream(dir / "leaf.ext") << "subjectAltName=DNS:localhost\n";
      ASSERT_EQ(std::system(("cd " + dir.string() +
                             " && openssl req -x509 -newkey rsa:3072 -nodes -keyout ca.key -out ca.pem"
                             " -days 2 -subj /CN=Root 2>/dev/null"
                             " && openssl req -newkey rsa:3072 -nodes -keyout int.key -out int.csr"
                             " -subj /CN=Intermediate 2>/dev/null"
                             " && openssl x509 -req -in int.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                             " -out int.pem -days 2 -extfile ca.ext 2>/dev/null"
                             " && openssl req -newkey rsa:2048 -nodes -keyout key.pem -out leaf.csr"
                             " -subj /CN=localhost 2>/dev/null"
                             " && openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -CAcreateserial"
                             " -out cert.pem -days 2 -extfile leaf.ext 2>/dev/null"
                             " && cat int.pem ca.pem > chain.pem")
                                .c_str()),
                0);
      chain_arg = " -cert_chain chain.pem";
    }
    for (int i = 0; i < 3000; ++i) page.push_back(static_cast<char>(i * 7 % 256));
    std::ofstream(dir / "page.bin", std::ios::binary) << page;
    dest_port = net::testing::FreeLoopbackPort();
    site = std::make_unique<interop::Process>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "cd " + dir.string() + " && exec " + interop::FindBinary("openssl") +
                                     " s_server -quiet -accept 127.0.0.1:" + std::to_string(dest_port) +
                                     " -cert cert.pem -key key.pem -WWW" + chain_arg},
        (dir / "site.log").string());
    int probe = interop::ConnectLoopback(dest_port, 10s);
    ASSERT_GE(probe, 0) << ReadFile(dir / "site.log");
    ::close(probe);

    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    uint8_t priv[32];
    size_t n = 32;
    EVP_PKEY_get_raw_private_key(k, priv, &n);
    n = 32;
    EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
    EVP_PKEY_free(k);
    Config cfg;
    cfg.Dest = "127.0.0.1:" + std::to_string(dest_port);
    cfg.PrivateKey = crypto::Base64Encode(priv, true);
    while (cfg.PrivateKey.back() == '=') cfg.PrivateKey.pop_back();
    cfg.ShortID = {"a1b2"};
    cfg.ServerNames = {"localhost"};
    auto b = Builder::New(cfg, [this](std::string addr) -> asio::awaitable<Result<net::ConnPtr>> {
      auto c = co_await net::testing::DialLoopback(dest_port);
      if (!c) co_return Unexpected(Error("dial " + addr + " failed"));
      auto sink = std::make_shared<Sink>();
      {
        std::lock_guard l(mu);
        dest_reads = sink;
      }
      co_return std::make_shared<Reads>(*c, sink);
    });
    ASSERT_TRUE(b) << b.error().Message();
    builder = *b;
    asio::co_spawn(io, Serve(), asio::detached);
    th = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  void TearDown() override {
    io.stop();
    if (th.joinable()) th.join();
    site.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  asio::awaitable<void> Serve() {
    for (;;) {
      auto s = co_await front.async_accept(asio::use_awaitable);
      asio::co_spawn(io, ServeOne(net::NewTCPConn(std::move(s))), asio::detached);
    }
  }
  asio::awaitable<void> ServeOne(net::ConnPtr c) {
    auto r = co_await Handshake(c, builder);
    if (!r) co_return;
    // The inner protocol: one line in, "served: " and the line back.
    std::array<uint8_t, 256> buf;
    auto n = co_await (*r)->Read(buf);
    if (!n) co_return;
    std::string reply = "served: " + std::string(reinterpret_cast<char*>(buf.data()), *n);
    (void)co_await (*r)->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
    (void)(*r)->Close();
  }

  std::string Front() const { return std::to_string(front.local_endpoint().port()); }

  // Our REALITY client through the front: what the inner protocol
  // answered, and every byte the client read.
  Result<std::string> OurClient(Bytes* read = nullptr) {
    asio::io_context cio;
    auto seen = std::make_shared<Sink>();
    auto r = net::testing::RunCo(
        cio,
        [](uint16_t port, std::array<uint8_t, 32> pub,
           std::shared_ptr<Sink> seen) -> asio::awaitable<Result<std::string>> {
          auto c = co_await net::testing::DialLoopback(port);
          if (!c) co_return Unexpected(Error("dial failed"));
          auto rec = std::make_shared<Reads>(*c, seen);
          tls::RealityConfig cfg;
          cfg.PublicKey = pub;
          cfg.ShortID = {0xa1, 0xb2};
          auto u = co_await tls::GetRealityConn(Context::Background(), rec,
                                                tls::GetFingerprint("chrome").first, "localhost", cfg);
          if (!u) co_return Unexpected(u.error());
          const char hi[] = "hello";
          (void)co_await (*u)->Write({reinterpret_cast<const uint8_t*>(hi), 5});
          std::string got;
          std::array<uint8_t, 256> buf;
          for (;;) {
            auto n = co_await (*u)->Read(buf);
            if (!n) break;
            got.append(reinterpret_cast<char*>(buf.data()), *n);
          }
          co_return got;
        }(front.local_endpoint().port(), pub, seen),
        10s);
    if (read) *read = seen->Get();
    return r;
  }
};

TEST_F(RealityInteropTest, TLSClientsSeeTheSitesOwnCertificateAndContent) {
  StartSite();
  std::string cert = ReadFile(dir / "cert.pem");
  // openssl s_client: the certificate it was shown.
  for (auto ver : {"-tls1_3", "-tls1_2"}) {
    std::string shown = Shell("echo | openssl s_client -connect 127.0.0.1:" + Front() +
                            " -servername localhost " + ver +
                            " 2>/dev/null | sed -n '/BEGIN CERT/,/END CERT/p'");
    EXPECT_EQ(shown, cert) << ver;
  }
  // curl: the page through the front, byte for byte, and the certificate
  // checked against the site's own.
  std::string got = Shell("curl -sS --cacert " + (dir / "cert.pem").string() +
                        " --resolve localhost:" + Front() + ":127.0.0.1 https://localhost:" + Front() +
                        "/page.bin");
  EXPECT_EQ(got.size(), page.size());
  EXPECT_TRUE(got == page);
}

// Our client is served, and its server flight has the shape of the site's
// own flight to the front for that connection: the same suite, ServerHello
// extensions, change_cipher_spec and encrypted record lengths.
class RealityInteropFlightTest : public RealityInteropTest,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(RealityInteropFlightTest, OurClientIsServedWithTheSitesFlightShape) {
  StartSite(/*big_chain=*/GetParam());
  // Twice: the site's signature lengths differ between connections.
  for (int i = 0; i < 2; ++i) {
    Bytes read;
    auto r = OurClient(&read);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, "served: hello");
    Bytes sent;
    {
      std::lock_guard l(mu);
      ASSERT_TRUE(dest_reads);
      sent = dest_reads->Get();
    }
    auto site = ParseDestFlight(sent);
    auto ours = ParseDestFlight(read);
    ASSERT_TRUE(site) << site.error().Message();
    ASSERT_TRUE(ours) << ours.error().Message();
    ASSERT_TRUE(site->finished);
    EXPECT_EQ(ours->suite, site->suite);
    EXPECT_EQ(ours->group, site->group);
    EXPECT_EQ(ours->extensions, site->extensions);
    EXPECT_EQ(ours->ccs, site->ccs);
    EXPECT_EQ(ours->records, site->records);
    if (GetParam()) {
      size_t total = 0;
      for (size_t n : site->records) total += n;
      EXPECT_GT(total, 3000u);  // the chain is big indeed
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, RealityInteropFlightTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "BigChain" : "SmallCertificate"; });

}  // namespace
}  // namespace quarl::listener::reality
