// The SSH outbound against OpenSSH's sshd (a black box) started from a
// private configuration on a loopback port, with its own host keys and a
// test user made for the run: password and every key kind, host keys listed
// and first seen, a server that forbids forwarding, many channels on one
// connection and a new connection after the old one breaks.
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/adapter/outbound/ssh.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/common/path/path.h"
#include "tests/interop/peer.h"
#include "tests/testing/require.h"

namespace quarl::outbound {
namespace {

namespace fs = std::filesystem;
using interop::Echo;
using interop::EchoThrough;
using interop::Meta;
using interop::Pattern;
using net::testing::RunCo;
using structure::Value;

const char* kSshd = "/usr/sbin/sshd";
const std::string kPassword = "interop-ssh-pw-7";
const std::string kPassphrase = "key passphrase 9";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The processes below `root` (sshd's per-connection ones), deepest last.
std::vector<pid_t> Descendants(pid_t root) {
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::ifstream stat(e.path() / "stat");
      std::string line;
      std::getline(stat, line);
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid;
      if (rest >> state >> ppid && ppid == out[i]) out.push_back(std::stoi(name));
    }
  }
  out.erase(out.begin());
  return out;
}

// One test user per process, with a password; removed at the end.
class SshServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(kSshd, X_OK) != 0 || !Shell("command -v ssh-keygen")) return;
    user_ = "qssh" + std::to_string(getpid());
    for (int i = 0; i < 20 && !getpwnam(user_.c_str()); ++i) {
      Shell("useradd -M -N -s /bin/sh -p \"$(openssl passwd -6 '" + kPassword + "')\" " + user_);
      if (!getpwnam(user_.c_str())) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    fs::create_directories("/run/sshd");  // sshd's privilege-separation directory
  }
  static void TearDownTestSuite() {
    for (int i = 0; i < 20 && !user_.empty() && getpwnam(user_.c_str()); ++i) {
      Shell("userdel " + user_);
      if (getpwnam(user_.c_str())) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  void SetUp() override {
    if (access(kSshd, X_OK) != 0) QUARL_SKIP_OR_FAIL() << "sshd (openssh-server) is not installed";
    if (!Shell("command -v ssh-keygen")) QUARL_SKIP_OR_FAIL() << "ssh-keygen is not installed";
    ASSERT_TRUE(getpwnam(user_.c_str())) << "could not make the test user " << user_;
    dir_ = fs::temp_directory_path() /
           ("ssh-interop-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    constant::SetHomeDir((dir_ / "home").string());
    ASSERT_TRUE(KeyGen("host_ed25519", "ed25519"));
  }
  void TearDown() override {
    adapters_.clear();
    io_.restart();
    io_.run_for(std::chrono::milliseconds(300));
    StopServer();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool KeyGen(const std::string& name, const std::string& type, const std::string& pass = "") {
    fs::remove(dir_ / name);
    fs::remove(dir_ / (name + ".pub"));
    return Shell("ssh-keygen -q -t " + type + " -N '" + pass + "' -C test -f " +
               (dir_ / name).string() + " </dev/null");
  }
  std::string Pub(const std::string& name) { return ReadFile(dir_ / (name + ".pub")); }
  void Authorize(const std::string& name) {
    std::ofstream(dir_ / "authorized_keys", std::ios::app) << Pub(name);
  }

  // sshd with `extra` lines after the usual ones, on a fresh port unless
  // `port` is given.
  void StartServer(const std::string& extra = "", uint16_t port = 0) {
    std::ofstream(dir_ / "authorized_keys", std::ios::app);
    auto argv = [&](uint16_t p) {
      std::ofstream cfg(dir_ / "sshd_config");
      cfg << "Port " << p << "\nListenAddress 127.0.0.1\n"
          << "HostKey " << (dir_ / "host_ed25519").string() << "\n"
          << "PidFile none\nUsePAM no\nStrictModes no\n"
          << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
          << "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
          << "AllowUsers " << user_ << "\nLogLevel INFO\nMaxStartups 100\n"
          << extra;
      cfg.close();
      return std::vector<std::string>{kSshd, "-D", "-f", (dir_ / "sshd_config").string(), "-E",
                                      (dir_ / "sshd.log").string()};
    };
    if (port) {
      port_ = port;
      server_ = std::make_unique<interop::Peer>(argv(port), port);
      if (!server_->listening) server_.reset();
    } else {
      server_ = interop::StartPeer(argv, &port_);
    }
    ASSERT_TRUE(server_) << "sshd did not start: " << ReadFile(dir_ / "sshd.log");
  }
  // Ends every connection the server serves, the way a crash or a network
  // fault would; the listener stays.
  void BreakConnections() {
    for (pid_t p : Descendants(server_->pid)) kill(p, SIGKILL);
  }
  void StopServer() {
    if (!server_) return;
    BreakConnections();
    server_.reset();
  }
  int Logins() {
    std::string log = ReadFile(dir_ / "sshd.log");
    int n = 0;
    for (size_t at = 0; (at = log.find("Accepted ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  Result<std::shared_ptr<Ssh>> Build(std::vector<std::pair<std::string, Value>> extra) {
    structure::ValueMap m;
    m.Set("name", Value("ssh"));
    m.Set("server", Value("127.0.0.1"));
    m.Set("port", Value(int(port_)));
    m.Set("username", Value(user_));
    for (auto& [k, v] : extra) m.Set(k, std::move(v));
    structure::Decoder d({.TagFamily = "proxy",
                          .WeakTyping = true,
                          .KeyNormalizer = structure::UnderscoreToHyphen()});
    SshOption o;
    if (auto r = d.Decode(Value(std::move(m)), &o); !r) return Unexpected(r.error());
    auto a = NewSsh(o);
    if (a) adapters_.push_back(*a);
    return a;
  }

  Result<constant::ConnPtr> Dial(Ssh& a, uint16_t port) {
    return RunCo(io_, a.DialContext(Context::Background(), Meta("127.0.0.1:" + std::to_string(port))));
  }
  // A channel to the echo server carries `n` bytes there and back.
  Result<void> Echoes(Ssh& a, size_t n = 100000) {
    auto c = Dial(a, echo_.port());
    if (!c) return Unexpected(c.error());
    auto r = RunCo(io_, EchoThrough(*c, Pattern(n, 7)));
    (void)(*c)->Close();
    return r;
  }

  asio::io_context io_;
  Echo echo_{io_};
  fs::path dir_;
  uint16_t port_ = 0;
  std::unique_ptr<interop::Peer> server_;
  std::vector<std::shared_ptr<Ssh>> adapters_;
  static inline std::string user_;
};

TEST_F(SshServer, PasswordAndEveryKeyKind) {
  struct Case {
    std::string name, type, pass;
  } keys[] = {{"id_ed25519", "ed25519", ""},     {"id_rsa", "rsa", ""},
              {"id_ecdsa", "ecdsa", ""},         {"id_ed25519_enc", "ed25519", kPassphrase},
              {"id_rsa_enc", "rsa", kPassphrase}, {"id_ecdsa_enc", "ecdsa", kPassphrase}};
  for (const auto& k : keys) {
    ASSERT_TRUE(KeyGen(k.name, k.type, k.pass));
    Authorize(k.name);
  }
  ASSERT_TRUE(KeyGen("stranger", "ed25519"));  // not authorized
  fs::copy_file(dir_ / "id_ed25519", dir_ / "home" / "id_ed25519");
  StartServer();

  struct Login {
    std::string what;
    std::vector<std::pair<std::string, Value>> extra;
    std::string err;  // empty: logs in
  } logins[] = {
      {"password", {{"password", Value(kPassword)}}, ""},
      {"wrong password", {{"password", Value("nope")}}, "unable to authenticate"},
      {"key file under the home directory", {{"private-key", Value("id_ed25519")}}, ""},
      {"unknown key, then the password",
       {{"private-key", Value(ReadFile(dir_ / "stranger"))}, {"password", Value(kPassword)}},
       ""},
      {"unknown key alone", {{"private-key", Value(ReadFile(dir_ / "stranger"))}},
       "attempted methods [publickey]"},
  };
  for (auto& l : logins) {
    auto a = Build(l.extra);
    ASSERT_TRUE(a) << l.what << ": " << a.error().Message();
    auto r = Echoes(**a);
    if (l.err.empty()) {
      EXPECT_TRUE(r) << l.what << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << l.what;
      EXPECT_NE(r.error().Message().find(l.err), std::string::npos) << r.error().Message();
      EXPECT_EQ(r.error().Message().find(kPassword), std::string::npos);
    }
  }
  for (const auto& k : keys) {
    std::vector<std::pair<std::string, Value>> extra{
        {"private-key", Value(ReadFile(dir_ / k.name))}};
    if (!k.pass.empty()) extra.push_back({"private-key-passphrase", Value(k.pass)});
    auto a = Build(extra);
    ASSERT_TRUE(a) << k.name << ": " << a.error().Message();
    auto r = Echoes(**a);
    EXPECT_TRUE(r) << k.name << ": " << r.error().Message();
  }
  EXPECT_NE(ReadFile(dir_ / "sshd.log").find("Accepted publickey for " + user_ + " from 127.0.0.1"),
            std::string::npos);
}

// Entries refused before any connection is made.
TEST_F(SshServer, EntryErrors) {
  ASSERT_TRUE(KeyGen("id_enc", "ed25519", kPassphrase));
  std::ofstream(dir_ / "outside") << ReadFile(dir_ / "id_enc");
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, Value>> extra;
    std::string err;
  } cases[] = {
      {"key outside the home directory", {{"private-key", Value("../outside")}},
       "path is not subpath of home directory"},
      {"missing key file", {{"private-key", Value("no_such_key")}}, "open "},
      {"wrong passphrase",
       {{"private-key", Value(ReadFile(dir_ / "id_enc"))},
        {"private-key-passphrase", Value("not it")}},
       "parse private key"},
      {"no passphrase", {{"private-key", Value(ReadFile(dir_ / "id_enc"))}}, "parse private key"},
      {"bad host key", {{"host-key", Value(Value::List{Value("ssh-ed25519 %%%%")})}},
       "parse host key :"},
      {"unknown host key algorithm",
       {{"host-key-algorithms", Value(Value::List{Value("ssh-bogus")})}},
       "ssh-bogus"},
  };
  for (auto& c : cases) {
    auto a = Build(c.extra);
    ASSERT_FALSE(a) << c.what;
    EXPECT_NE(a.error().Message().find(c.err), std::string::npos)
        << c.what << ": " << a.error().Message();
    EXPECT_EQ(a.error().Message().find(kPassphrase), std::string::npos) << c.what;
  }
  structure::Decoder d({.TagFamily = "proxy", .WeakTyping = true, .KeyNormalizer = {}});
  structure::ValueMap m;
  m.Set("name", Value("ssh"));
  m.Set("server", Value("127.0.0.1"));
  m.Set("port", Value(22));
  SshOption o;
  auto r = d.Decode(Value(std::move(m)), &o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "key 'username' missing");
}

TEST_F(SshServer, HostKeys) {
  ASSERT_TRUE(KeyGen("other_host", "ed25519"));
  ASSERT_TRUE(KeyGen("third_host", "ecdsa"));
  StartServer();
  auto line = [](std::string pub) { return Value(pub.substr(0, pub.find_last_not_of("\n") + 1)); };
  const std::string server_key = Pub("host_ed25519");
  auto listed = Build({{"password", Value(kPassword)},
                       {"host-key", Value(Value::List{line(Pub("other_host")),
                                                               line(server_key)})}});
  ASSERT_TRUE(listed);
  auto ok = Echoes(**listed);
  EXPECT_TRUE(ok) << ok.error().Message();

  auto wrong = Build({{"password", Value(kPassword)},
                      {"host-key", Value(Value::List{line(Pub("third_host"))})}});
  ASSERT_TRUE(wrong);
  auto refused = Echoes(**wrong);
  ASSERT_FALSE(refused);
  std::istringstream fields(server_key);
  std::string type, b64;
  fields >> type >> b64;
  EXPECT_EQ(refused.error().Message(), "host key mismatch, server send :" + type + " " + b64);
  EXPECT_EQ(Logins(), 1) << "no credential goes to a server whose key is refused";

  // No key listed: the first one is remembered, and a server that shows
  // another one later on the same address is refused.
  auto tofu = Build({{"password", Value(kPassword)}});
  ASSERT_TRUE(tofu);
  ASSERT_TRUE(Echoes(**tofu));
  std::string known = ReadFile(dir_ / "home" / kSshKnownHostsFile);
  EXPECT_EQ(known, "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + b64 + "\n");
  uint16_t port = port_;
  StopServer();
  ASSERT_TRUE(KeyGen("host_ed25519", "ed25519"));
  StartServer("", port);
  auto again = Build({{"password", Value(kPassword)}});
  ASSERT_TRUE(again);
  auto changed = Echoes(**again);
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().Message().find("host key of 127.0.0.1:" + std::to_string(port) +
                                           " changed"),
            std::string::npos)
      << changed.error().Message();
  EXPECT_EQ(ReadFile(dir_ / "home" / kSshKnownHostsFile), known);
}

TEST_F(SshServer, ForwardingForbidden) {
  StartServer("AllowTcpForwarding no\n");
  auto a = Build({{"password", Value(kPassword)}});
  ASSERT_TRUE(a);
  auto r = Echoes(**a);
  ASSERT_FALSE(r);
  const std::string msg = r.error().Message();
  EXPECT_NE(msg.find("cannot open a channel to 127.0.0.1:" + std::to_string(echo_.port())),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find("administratively prohibited"), std::string::npos) << msg;
  // The refusal concerns the channel only: the connection stays up.
  ASSERT_TRUE((*a)->client());
  EXPECT_TRUE((*a)->client()->Alive());
  EXPECT_EQ((*a)->client()->Channels(), 0u);
}

// Ten dials at once on an adapter without a connection make one login; many
// channels then carry data at the same time on that one connection.
TEST_F(SshServer, ManyChannelsShareOneConnection) {
  StartServer();
  auto a = Build({{"password", Value(kPassword)}});
  ASSERT_TRUE(a);
  auto ssh = *a;
  constexpr int kChannels = 24;
  auto all = [&]() -> asio::awaitable<Result<void>> {
    struct Shared {
      int done = 0;
      std::optional<Error> err;
      net::Event finished;
    };
    auto st = std::make_shared<Shared>();
    for (int i = 0; i < kChannels; ++i) {
      asio::co_spawn(
          io_,
          [&, st, i]() -> asio::awaitable<void> {
            auto c = co_await ssh->DialContext(Context::Background(),
                                               Meta("127.0.0.1:" + std::to_string(echo_.port())));
            Result<void> r = Unexpected(Error(""));
            if (c) {
              r = co_await EchoThrough(*c, Pattern(300000 + i * 1000, uint8_t(i)));
            } else {
              r = Unexpected(c.error());
            }
            if (c) (void)(*c)->Close();
            if (!r && !st->err) st->err = r.error();
            if (++st->done == kChannels) st->finished.Fire();
          },
          asio::detached);
    }
    co_await net::WaitAny(&st->finished);
    if (st->err) co_return Unexpected(*st->err);
    co_return Result<void>{};
  };
  auto r = RunCo(io_, all(), std::chrono::seconds(60));
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Logins(), 1);
  // Closed channels are let go.
  for (int i = 0; i < 100 && ssh->client()->Channels() != 0; ++i) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ssh->client()->Channels(), 0u);
  EXPECT_TRUE(Echoes(*ssh, 10 * 1024 * 1024));
  EXPECT_EQ(Logins(), 1);
}

// A stream that ends: the server closes the channel's target, and a
// half-close from our side reaches the target as end of stream.
TEST_F(SshServer, EndOfStreamBothWays) {
  StartServer();
  auto a = Build({{"password", Value(kPassword)}});
  ASSERT_TRUE(a);
  auto c = Dial(**a, echo_.port());
  ASSERT_TRUE(c) << c.error().Message();
  auto r = RunCo(io_, [&]() -> asio::awaitable<Result<void>> {
    std::vector<uint8_t> hello{'h', 'i'};
    if (auto w = co_await (*c)->Write(hello); !w) co_return Unexpected(w.error());
    if (auto w = (*c)->CloseWrite(); !w) co_return Unexpected(w.error());
    std::vector<uint8_t> buf(16);
    size_t got = 0;
    for (;;) {
      auto n = co_await (*c)->Read(std::span(buf).subspan(got));
      if (!n) {
        if (!n.error().Is(ErrEOF)) co_return Unexpected(n.error());
        break;
      }
      got += *n;
    }
    if (got != 2) co_return Unexpected(Errorf("got {} bytes back", got));
    co_return Result<void>{};
  }());
  EXPECT_TRUE(r) << r.error().Message();
}

// After the connection breaks, open streams fail, the adapter forgets the
// connection, and the next dial logs in again.
TEST_F(SshServer, RenewedAfterTheConnectionBreaks) {
  StartServer();
  auto a = Build({{"password", Value(kPassword)}});
  ASSERT_TRUE(a);
  auto ssh = *a;
  auto c = Dial(*ssh, echo_.port());
  ASSERT_TRUE(c) << c.error().Message();
  auto first = ssh->client();
  ASSERT_TRUE(first);
  BreakConnections();
  auto r = RunCo(io_, [&]() -> asio::awaitable<Result<size_t>> {
    std::vector<uint8_t> buf(16);
    co_return co_await (*c)->Read(buf);
  }());
  EXPECT_FALSE(r);
  for (int i = 0; i < 100 && ssh->client(); ++i) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(ssh->client()) << "the watcher forgets an ended connection";
  EXPECT_FALSE(first->Alive());
  auto again = Echoes(*ssh);
  EXPECT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Logins(), 2);
  EXPECT_NE(ssh->client(), first);

  // Close ends the connection; the next dial makes a new one.
  ASSERT_TRUE(ssh->Close());
  EXPECT_FALSE(ssh->client());
  EXPECT_TRUE(Echoes(*ssh));
  EXPECT_EQ(Logins(), 3);
}

// A stream layer with no socket of its own below the client (as a stream
// through another proxy is): the client only reads and writes it, in
// small pieces here.
class Trickle final : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    return inner_->Read(buf.first(std::min<size_t>(buf.size(), 1000)));
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }
};

TEST_F(SshServer, ClientOverAnyStream) {
  StartServer();
  auto cfg = std::make_shared<ssh::Config>();
  cfg->user = user_;
  cfg->password = kPassword;
  auto r = RunCo(io_, [&]() -> asio::awaitable<Result<void>> {
    auto tcp = co_await net::testing::DialLoopback(port_);
    if (!tcp) co_return Unexpected(Error("no sshd"));
    auto c = co_await ssh::Client::Handshake(Context::Background(),
                                             std::make_shared<Trickle>(*tcp), cfg,
                                             "127.0.0.1:" + std::to_string(port_), nullptr);
    if (!c) co_return Unexpected(c.error());
    auto ch = co_await (*c)->Dial(Context::Background(), "127.0.0.1", echo_.port());
    if (!ch) co_return Unexpected(ch.error());
    auto e = co_await EchoThrough(*ch, Pattern(1 << 20, 3));
    (void)(*c)->Close();
    co_return e;
  }());
  EXPECT_TRUE(r) << r.error().Message();
}

// A server that accepts and never speaks: the dial's context ends the
// handshake with its own error, and no connection is kept.
TEST_F(SshServer, SilentServerEndsWithTheContext) {
  asio::ip::tcp::acceptor silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> held;
  std::function<void()> accept = [&] {
    silent.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  };
  accept();
  port_ = silent.local_endpoint().port();
  auto a = Build({{"password", Value(kPassword)}});
  ASSERT_TRUE(a);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto r = RunCo(io_, (*a)->DialContext(ctx, Meta("127.0.0.1:80")));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextDeadline)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE((*a)->client());
  silent.close();
}

}  // namespace
}  // namespace quarl::outbound
