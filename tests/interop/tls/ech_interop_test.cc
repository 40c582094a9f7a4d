// Encrypted Client Hello against `bssl-tool server -www` (BoringSSL, run as
// a black box on a free loopback port): its status page tells whether the
// encrypted hello was accepted and which server name it carried.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/ca/testing.h"
#include "proxycore/component/tls/uclient.h"
#include "tests/interop/netconn/process.h"
#include "tests/testing/require.h"

namespace quarl::tls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::testing::RunCo;

constexpr const char* kInnerName = "secret-inner.test";
constexpr const char* kPublicName = "public.example";

// A self-signed ECDSA certificate for the inner and the public name.
ca::testing::Issued SelfSigned() {
  ca::testing::Issued out;
  out.key = ca::PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), ca::PKeyFree{});
  out.cert = ca::X509Ptr(X509_new(), ca::X509Free{});
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 11);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ech test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, out.key.get());
  ca::testing::AddExt(x, x, NID_subject_alt_name,
                      (std::string("DNS:") + kInnerName + ",DNS:" + kPublicName).c_str());
  X509_sign(x, out.key.get(), EVP_sha256());
  return out;
}

// Runs a tool to its end.
void RunTool(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::waitpid(pid, nullptr, 0);
}

// Keeps a copy of every byte the client writes.
class Recorder final : public net::Conn {
 public:
  explicit Recorder(net::ConnPtr c) : c_(std::move(c)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    sent.insert(sent.end(), b.begin(), b.end());
    return c_->Write(b);
  }
  Result<void> Close() override { return c_->Close(); }
  net::Socksaddr LocalAddr() const override { return c_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline d) override { return c_->SetDeadline(d); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }
  std::vector<uint8_t> sent;

 private:
  net::ConnPtr c_;
};

struct ECHInteropTest : ::testing::Test {
  asio::io_context io;
  std::filesystem::path dir;
  ca::testing::Issued cert = SelfSigned();
  std::string bssl = interop::FindBinary("bssl-tool");

  void SetUp() override {
    if (bssl.empty()) QUARL_SKIP_OR_FAIL() << "bssl-tool not installed";
    char tmpl[] = "/tmp/ech-interop-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir / "cert.pem") << cert.CertPEM();
    std::ofstream(dir / "cert.key") << cert.KeyPEM();
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
  std::vector<uint8_t> Read(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }

  // Generates an ECH key set under `prefix` (list, config, key).
  void Generate(const std::string& prefix, int config_id) {
    RunTool({bssl, "generate-ech", "-out-ech-config-list", Path(prefix + ".list"),
                        "-out-ech-config", Path(prefix + ".cfg"), "-out-private-key",
                        Path(prefix + ".key"), "-public-name", kPublicName, "-config-id",
                        std::to_string(config_id), "-max-name-length", "32"});
    ASSERT_FALSE(Read(prefix + ".list").empty());
  }

  struct Outcome {
    Result<std::string> page = std::string();
    bool accepted = false;
    std::vector<uint8_t> retry, sent;
  };

  Outcome Run(const std::vector<uint8_t>& list, const char* fingerprint,
              std::vector<std::string> extra = {}) {
    uint16_t port = net::testing::FreeLoopbackPort();
    std::vector<std::string> argv = {bssl, "server", "-accept", std::to_string(port), "-key",
                                     Path("cert.key"), "-cert", Path("cert.pem"), "-ech-key",
                                     Path("server.key"), "-ech-config", Path("server.cfg"), "-www"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    interop::Process p(argv, Path("server.log"));
    Outcome out;
    int fd = interop::ConnectLoopback(port, 10s);
    if (fd < 0) {
      out.page = Unexpected(Error("server did not listen"));
      return out;
    }
    asio::ip::tcp::socket s(io, asio::ip::tcp::v4(), fd);
    auto rec = std::make_shared<Recorder>(net::NewTCPConn(std::move(s)));
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->ServerName = kInnerName;
    cfg->RootCAs = std::make_shared<ca::CertPool>();
    cfg->RootCAs->AddCert(cert.cert.get());
    UTLSConfig ucfg = UConfig(cfg);
    ucfg.EncryptedClientHelloConfigList = list;
    auto u = UClient(rec, ucfg, GetFingerprint(fingerprint).first);
    EXPECT_TRUE(u);
    out.page = RunCo(
        io,
        [](std::shared_ptr<UConn> u) -> asio::awaitable<Result<std::string>> {
          if (auto r = co_await u->Handshake(Background()); !r) co_return Unexpected(r.error());
          std::string req = "GET / HTTP/1.0\r\n\r\n";
          auto w = co_await u->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
          if (!w) co_return Unexpected(w.error());
          std::string page;
          std::array<uint8_t, 4096> buf;
          while (true) {
            auto n = co_await u->Read(buf);
            if (!n) break;  // the page ends with the connection
            page.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
          co_return page;
        }(*u),
        10s);
    out.accepted = (*u)->ECHAccepted();
    out.retry = (*u)->ECHRetryConfigs();
    out.sent = rec->sent;
    (void)rec->Close();
    return out;
  }

  static bool Contains(const std::vector<uint8_t>& hay, std::string_view needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
  }
};

TEST_F(ECHInteropTest, ServerDecryptsTheInnerHello) {
  Generate("server", 7);
  auto list = Read("server.list");
  for (const char* fp : {"chrome", "chrome_pq", "firefox", "safari"}) {
    SCOPED_TRACE(fp);
    auto out = Run(list, fp);
    ASSERT_TRUE(out.page) << out.page.error().Message();
    EXPECT_TRUE(out.accepted);
    EXPECT_NE(out.page->find("Encrypted ClientHello: yes"), std::string::npos) << *out.page;
    EXPECT_NE(out.page->find(std::string("Client sent SNI: ") + kInnerName), std::string::npos)
        << *out.page;
    EXPECT_FALSE(Contains(out.sent, kInnerName));
    EXPECT_TRUE(Contains(out.sent, kPublicName));
  }
}

TEST_F(ECHInteropTest, RetryRequestKeepsTheEncryptedHello) {
  // The server wants a P-256 share, which no hello sends at first.
  Generate("server", 7);
  auto out = Run(Read("server.list"), "chrome", {"-curves", "P-256"});
  ASSERT_TRUE(out.page) << out.page.error().Message();
  EXPECT_TRUE(out.accepted);
  EXPECT_NE(out.page->find("Encrypted ClientHello: yes"), std::string::npos) << *out.page;
  EXPECT_NE(out.page->find("ECDHE curve: P-256"), std::string::npos) << *out.page;
  EXPECT_NE(out.page->find(std::string("Client sent SNI: ") + kInnerName), std::string::npos);
  EXPECT_FALSE(Contains(out.sent, kInnerName));

  // A configuration the server does not hold: rejected at the retry request.
  Generate("foreign", 9);
  auto foreign = Run(Read("foreign.list"), "chrome", {"-curves", "P-256"});
  ASSERT_FALSE(foreign.page);
  EXPECT_EQ(foreign.page.error().Message(), "tls: server rejected ECH");
  EXPECT_FALSE(Contains(foreign.sent, kInnerName));
}

TEST_F(ECHInteropTest, ForeignConfigurationIsRejectedWithoutLeakingTheName) {
  Generate("server", 7);
  Generate("foreign", 7);
  auto out = Run(Read("foreign.list"), "chrome");
  ASSERT_FALSE(out.page);
  EXPECT_EQ(out.page.error().Message(), "tls: server rejected ECH");
  EXPECT_FALSE(out.accepted);
  EXPECT_EQ(out.retry, Read("server.list"));
  EXPECT_FALSE(Contains(out.sent, kInnerName));
  EXPECT_TRUE(Contains(out.sent, kPublicName));
}

TEST_F(ECHInteropTest, NoUsableConfigurationSendsNothing) {
  // A configuration of an unknown KEM only.
  std::vector<uint8_t> list = {0x00, 0x1c, 0xfe, 0x0d, 0x00, 0x18, 0x01, 0x00, 0x10, 0x00,
                               0x01, 0x04, 0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00, 0x0e,
                               'p',  'u',  'b',  'l',  'i',  'c',  '.',  'e',  'x',  'a',
                               'm',  'p',  'l',  'e',  0x00, 0x00};
  list[1] = static_cast<uint8_t>(list.size() - 2);
  list[5] = static_cast<uint8_t>(list.size() - 6);
  Generate("server", 7);
  auto out = Run(list, "chrome");
  ASSERT_FALSE(out.page);
  EXPECT_EQ(out.page.error().Message(), "tls: no usable ECH configuration");
  EXPECT_TRUE(out.sent.empty());
}

}  // namespace
}  // namespace quarl::tls
