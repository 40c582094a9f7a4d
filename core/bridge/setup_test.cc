// Set-up and configuration actions, driven as a host drives them. Every test
// runs in a process of its own (one engine per process).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/bridge/setup_actions.h"
#include "core/bridge/task.h"
#include "core/bridge/actions_testing.h"
#include "core/bridge/testing.h"
#include "proxycore/adapter/outboundgroup/groups.h"
#include "proxycore/hub/route/route.h"
#include "proxycore/tunnel/tunnel.h"

namespace quarl::bridge {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;

using testing::Connect;
using net::testing::FreeLoopbackPort;

bool Listening(uint16_t port) {
  int fd = Connect(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether this process holds a listening TCP socket on `port`. Unlike a
// connection attempt it cannot be fooled by another process of the parallel
// test run that happens to listen on the port this test picked and let go.
bool ListensHere(uint16_t port) {
  std::set<std::string> own;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) own.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && own.contains(inode)) return true;
    }
  }
  return false;
}

// One HTTP/1.1 request on a new connection; the whole answer (the server
// closes after it).
std::string Http(uint16_t port, const std::string& head) {
  int fd = Connect(port);
  if (fd < 0) return "";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = head + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

// A loopback UDP echo on a thread of its own.
class UdpEcho {
 public:
  UdpEcho() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([fd = fd_] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return;
        ::sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Opens a SOCKS5 UDP association on `port` (its relay is the same port) and
// sends `payload` from `udp` through it to `target`; the association's
// stream (to close after use) and the payload that came back.
std::pair<int, std::string> SocksUdpRoundTrip(uint16_t port, int udp, uint16_t target,
                                              const std::string& payload) {
  int tcp = Connect(port);
  if (tcp < 0) return {-1, ""};
  timeval tv{10, 0};
  ::setsockopt(tcp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[2048];
  (void)::send(tcp, "\x05\x01\x00", 3, MSG_NOSIGNAL);
  if (::recv(tcp, buf, 2, MSG_WAITALL) != 2) return {tcp, ""};
  (void)::send(tcp, "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10, MSG_NOSIGNAL);
  if (::recv(tcp, buf, 10, MSG_WAITALL) != 10 || buf[1] != 0) return {tcp, ""};
  std::string hdr("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  hdr.push_back(static_cast<char>(target >> 8));
  hdr.push_back(static_cast<char>(target & 0xff));
  std::string dgram = hdr + payload;
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(port);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(udp, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = ::recv(udp, buf, sizeof buf, 0);
  if (n < static_cast<ssize_t>(hdr.size())) return {tcp, ""};
  return {tcp, std::string(buf + hdr.size(), n - hdr.size())};
}

// Opens a /traffic stream on the controller (a record a second): the
// connection, once the answer's head has come (-1 when it did not).
int OpenTrafficStream(uint16_t port) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req =
      "GET /traffic HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  if (head.find(" 200 ") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer ends the connection (within the receive timeout).
bool EndedByPeer(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

size_t CountDir(const char* path) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path)) ++n;
  return n;
}

// What the descriptors are, for a failure message.
std::string Descriptors() {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += e.path().filename().string() + " -> " + fs::read_symlink(e.path(), ec).string() + "\n";
  }
  return out;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("bridge-setup-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    mixed_ = FreeLoopbackPort();
    controller_ = FreeLoopbackPort();
  }
  void TearDown() override {
    host.Invoke("shutdown");
    // No core thread may still be leaving when the test process ends.
    RetireIdleWorkers();
    EXPECT_TRUE(WaitNoTaskThreads(std::chrono::seconds(30)));
    fs::remove_all(home_);
  }

  void WriteProfile(const std::string& extra = "") {
    std::ofstream(home_ / "config.yaml")
        << "mixed-port: " << mixed_ << "\n"
        << "external-controller: 127.0.0.1:" << controller_ << "\n"
        << "secret: s3cret\n"
        << "external-controller-cors:\n  allow-origins: [\"http://app.example\"]\n"
        << "  allow-private-network: false\n"
        << "log-level: silent\n"
        << "proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\n"
        << "  - {name: b, type: socks5, server: 127.0.0.1, port: 2}\n"
        << "proxy-groups:\n  - {name: main, type: select, proxies: [a, b]}\n"
        << "rules:\n  - MATCH,DIRECT\n"
        << extra;
  }
  std::string Init() const {
    return nlohmann::json{{"home-dir", home_.string()}, {"version", 7}}.dump();
  }
  std::string Controller(uint16_t port, const std::string& path, const std::string& extra = "") {
    return Http(port, "GET " + path + " HTTP/1.1\r\n" + extra);
  }

  FakeHost host;
  fs::path home_;
  uint16_t mixed_ = 0, controller_ = 0;
};

TEST_F(SetupTest, QuickSetupWithUndecodableInitAnswersInitFailedAndKeepsObject) {
  HostObject o = host.NewObject();
  int64_t freed = host.Freed();
  QuickSetup(o, FakeHost::Text("not json"), FakeHost::Text("{}"));
  EXPECT_EQ(host.WaitResult(o, std::chrono::seconds(30)), "init failed");
  EXPECT_EQ(host.Freed(), freed + 2);
  EXPECT_EQ(host.Releases(o), 0);
  EXPECT_EQ(host.Data("getIsInit"), false);
  EXPECT_EQ(host.Data("setupConfig", "{}"), "not initialized");
}

TEST_F(SetupTest, QuickSetupRunsProfileControllerAndMixedPort) {
  WriteProfile();
  EXPECT_EQ(host.QuickSetup(Init(), R"({"selected-map":{"main":"b","nogroup":"x"}})"), "");
  EXPECT_EQ(host.Data("getIsInit"), true);
  EXPECT_TRUE(Listening(mixed_));
  EXPECT_NE(Controller(controller_, "/version", "Authorization: Bearer s3cret\r\n")
                .find("\"version\""),
            std::string::npos);
  auto proxies = tunnel::Proxies();
  auto s = std::dynamic_pointer_cast<outboundgroup::Selector>(proxies->at("main")->Adapter());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Now(), "b");
}

TEST_F(SetupTest, MissingProfileRunsDefaultsAndAnswersTheReadError) {
  std::string answer = host.QuickSetup(Init(), "{}");
  EXPECT_NE(answer.find("no such file or directory"), std::string::npos) << answer;
  EXPECT_EQ(host.Data("getIsInit"), true);
}

TEST_F(SetupTest, UndecodableSetupParamsApplyDefaultsAndAnswerTheError) {
  WriteProfile();
  EXPECT_EQ(host.Data("initQuarl", Init()), true);
  auto answer = host.Data("setupConfig", "{\"selected-map\":[1]}");
  EXPECT_NE(answer.get<std::string>().find("selected-map"), std::string::npos) << answer;
  // The profile runs all the same (no listeners: they were never started).
  EXPECT_FALSE(ListensHere(mixed_));
  EXPECT_TRUE(Listening(controller_));
}

TEST_F(SetupTest, UpdateConfigModeKeepsOpenConnectionsAndPorts) {
  WriteProfile();
  ASSERT_EQ(host.QuickSetup(Init(), "{}"), "");
  int held = Connect(mixed_);
  ASSERT_GE(held, 0);
  EXPECT_EQ(host.Data("updateConfig", R"({"mode":"global"})"), "");
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::kGlobal);
  // The connection made before the patch still reaches the listener.
  std::string req = "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";
  ASSERT_EQ(::send(held, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char c;
  timeval tv{10, 0};
  ::setsockopt(held, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(held, &c, 1, 0), 1) << "the listener answers on the old connection";
  ::close(held);
}

TEST_F(SetupTest, UpdateConfigRejectsBadDataAndChangesNothing) {
  WriteProfile();
  ASSERT_EQ(host.QuickSetup(Init(), "{}"), "");
  for (const char* bad : {"{", R"({"mode":"sideways"})", R"({"mixed-port":"x"})"}) {
    auto a = host.Data("updateConfig", bad);
    EXPECT_NE(a, "") << bad;
  }
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::kRule);
  // A tun object lacking members keeps the rest (no listener: unsupported here).
  EXPECT_EQ(host.Data("updateConfig", R"({"tun":{"enable":false}})"), "");
}

TEST_F(SetupTest, MovedControllerKeepsSecretAndCorsOrigins) {
  WriteProfile();
  ASSERT_EQ(host.QuickSetup(Init(), "{}"), "");
  uint16_t moved = FreeLoopbackPort();
  EXPECT_EQ(host.Data("updateConfig",
                      nlohmann::json{{"external-controller", "127.0.0.1:" + std::to_string(moved)}}
                          .dump()),
            "");
  EXPECT_FALSE(ListensHere(controller_));
  EXPECT_NE(Controller(moved, "/version").find(" 401 "), std::string::npos);
  std::string ok = Controller(moved, "/version",
                              "Authorization: Bearer s3cret\r\nOrigin: http://app.example\r\n");
  EXPECT_NE(ok.find(" 200 "), std::string::npos) << ok;
  EXPECT_NE(ok.find("http://app.example"), std::string::npos) << ok;
  std::string other = Controller(moved, "/version",
                                 "Authorization: Bearer s3cret\r\nOrigin: http://evil.example\r\n");
  EXPECT_EQ(other.find("Access-Control-Allow-Origin: *"), std::string::npos) << other;
  EXPECT_EQ(other.find("evil.example"), std::string::npos) << other;
}

TEST_F(SetupTest, StoppedListenersStayClosedUntilStarted) {
  WriteProfile();
  ASSERT_EQ(host.QuickSetup(Init(), "{}"), "");
  EXPECT_TRUE(ListensHere(mixed_));
  EXPECT_EQ(host.Data("stopListener"), true);
  EXPECT_FALSE(ListensHere(mixed_));
  uint16_t next = FreeLoopbackPort();
  EXPECT_EQ(host.Data("updateConfig", nlohmann::json{{"mixed-port", next}}.dump()), "");
  EXPECT_FALSE(ListensHere(next));
  EXPECT_EQ(host.Data("startListener"), true);
  EXPECT_TRUE(Listening(next));
}

// One landing entry in the profile's form, built by the same parser as the
// profile's proxies: "" when it builds, else the parser's words.
TEST_F(SetupTest, ValidateProxy) {
  struct Case {
    const char* yaml;
    bool builds;
    const char* error;  // a part of the refusal
  } cases[] = {
      {"type: ss\nserver: 127.0.0.1\nport: 8388\ncipher: aes-256-gcm\npassword: pw\nudp: true", true, ""},
      {"{name: mine, type: socks5, server: 127.0.0.1, port: 1080}", true, ""},
      {"type: ss\nserver: 127.0.0.1\nport: 8388\ncipher: no-such-cipher\npassword: pw", false, "cipher"},
      {"type: mieru\nserver: 127.0.0.1\nport: 1", false, "key 'transport' missing"},
      {"type: hysteria\nserver: 127.0.0.1\nport: 1", false, "key 'up' missing"},
      {"type: nosuch\nserver: 127.0.0.1\nport: 1", false, "unsupport proxy type: nosuch"},
      {"- type: ss", false, "not a mapping"},
      {"", false, "not a mapping"},
      {"type: [ss", false, ""},
  };
  for (const auto& c : cases) {
    auto answer = host.Invoke("validateProxy", c.yaml);
    ASSERT_EQ(answer["code"], 0) << c.yaml;
    std::string text = answer["data"].get<std::string>();
    if (c.builds) {
      EXPECT_EQ(text, "") << c.yaml;
    } else {
      EXPECT_FALSE(text.empty()) << c.yaml;
      EXPECT_NE(text.find(c.error), std::string::npos) << c.yaml << " -> " << text;
    }
  }
}

TEST_F(SetupTest, FileActions) {
  fs::path missing = home_ / "missing.yaml";
  auto v = host.Data("validateConfig", missing.string()).get<std::string>();
  EXPECT_NE(v.find("no such file or directory"), std::string::npos) << v;
  auto g = host.Invoke("getConfig", missing.string());
  EXPECT_EQ(g["code"], -1);
  EXPECT_NE(g["data"].get<std::string>().find("no such file"), std::string::npos);

  std::ofstream(home_ / "bad.yaml") << "proxies: [\n";
  EXPECT_NE(host.Data("validateConfig", (home_ / "bad.yaml").string()), "");
  EXPECT_EQ(host.Invoke("getConfig", (home_ / "bad.yaml").string())["code"], -1);
  WriteProfile();
  EXPECT_EQ(host.Data("validateConfig", (home_ / "config.yaml").string()), "");
  auto doc = host.Invoke("getConfig", (home_ / "config.yaml").string());
  EXPECT_EQ(doc["code"], 0);
  EXPECT_EQ(doc["data"]["mixed-port"], mixed_);

  EXPECT_EQ(host.Data("deleteFile", missing.string()), "");
  fs::create_directories(home_ / "tree/a/b");
  std::ofstream(home_ / "tree/a/b/f") << "x";
  EXPECT_EQ(host.Data("deleteFile", (home_ / "tree").string()), "");
  EXPECT_FALSE(fs::exists(home_ / "tree"));
  EXPECT_EQ(host.Data("deleteFile", (home_ / "config.yaml").string()), "");
  EXPECT_FALSE(fs::exists(home_ / "config.yaml"));
}

TEST_F(SetupTest, UpdateConfigBeforeAnySetUpAnswersWithoutStopping) {
  EXPECT_EQ(host.Data("updateConfig", R"({"mode":"global"})"), "not set up");
}

// quickSetup, work, stopProxyProviders, shutdown: after each shutdown the
// process is back to its threads and descriptors from before the first set-up.
TEST_F(SetupTest, CyclesLeaveNoThreadOrDescriptor) {
  // Beyond the listeners and the controller: the controller over TLS and a
  // Unix socket, a DNS server, a named listener, file providers (watched for
  // changes) with a health check.
  const uint16_t dns = FreeLoopbackPort(), named = FreeLoopbackPort(), tls = FreeLoopbackPort();
  std::ofstream(home_ / "nodes.yaml")
      << "proxies:\n  - {name: c, type: socks5, server: 127.0.0.1, port: 3}\n";
  std::ofstream(home_ / "domains.yaml") << "payload:\n  - example.com\n";
  WriteProfile("external-controller-tls: 127.0.0.1:" + std::to_string(tls) +
               "\nexternal-controller-unix: api.sock\n"
               "dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(dns) +
               "\n  nameserver: [127.0.0.1:1]\n"
               "listeners:\n  - {name: in1, type: socks, listen: 127.0.0.1, port: " +
               std::to_string(named) +
               "}\n"
               "proxy-providers:\n  nodes:\n    type: file\n    path: ./nodes.yaml\n"
               "    health-check: {enable: true, url: 'http://127.0.0.1:1/', interval: 300}\n"
               "rule-providers:\n  domains: {type: file, behavior: domain, path: ./domains.yaml}\n");
  // A UDP flow from the same client socket in every cycle: the flow the
  // last engine left must not stand in for a new one.
  UdpEcho echo;
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  const size_t threads = CountDir("/proc/self/task");
  const size_t fds = CountDir("/proc/self/fd");
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(host.QuickSetup(Init(), "{}"), "");
    ASSERT_TRUE(Listening(mixed_));
    ASSERT_NE(Controller(controller_, "/version", "Authorization: Bearer s3cret\r\n").find(" 200 "),
              std::string::npos);
    EXPECT_TRUE(ListensHere(tls));
    EXPECT_TRUE(fs::exists(home_ / "api.sock"));
    EXPECT_TRUE(ListensHere(dns));
    EXPECT_TRUE(ListensHere(named));
    EXPECT_NE(Controller(controller_, "/providers/proxies/nodes", "Authorization: Bearer s3cret\r\n")
                  .find("\"name\":\"c\""),
              std::string::npos);
    int stream = OpenTrafficStream(controller_);
    EXPECT_GE(stream, 0);
    auto [assoc, echoed] = SocksUdpRoundTrip(mixed_, udp, echo.Port(), "ping " + std::to_string(i));
    EXPECT_EQ(echoed, "ping " + std::to_string(i)) << "cycle " << i;
    ::stopProxyProviders();
    ASSERT_EQ(host.Data("shutdown"), true);
    if (assoc >= 0) ::close(assoc);
    if (stream >= 0) {
      EXPECT_TRUE(EndedByPeer(stream)) << "a controller stream outlived the shutdown";
      ::close(stream);
    }
    ASSERT_TRUE(WaitNoTaskThreads(std::chrono::seconds(30)));
    // A thread that has returned leaves the task list a moment later.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (CountDir("/proc/self/task") > threads && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(CountDir("/proc/self/task"), threads) << "cycle " << i;
    // Connections, listeners and the loops' event descriptors all closed
    // before the answer.
    ASSERT_EQ(CountDir("/proc/self/fd"), fds) << "cycle " << i << "\n" << Descriptors();
    EXPECT_FALSE(ListensHere(mixed_));
    EXPECT_FALSE(ListensHere(controller_));
    EXPECT_FALSE(ListensHere(tls));
    EXPECT_FALSE(ListensHere(dns));
    EXPECT_FALSE(ListensHere(named));
  }
  ::close(udp);
}

}  // namespace
}  // namespace quarl::bridge
