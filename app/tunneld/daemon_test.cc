// The helper's server over its real socket: callers of different uids
// (connected from forked children, so SO_PEERCRED carries their uid), a fake
// polkit and a fake core.
#include "app/tunneld/daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/tunneld/testing_fakes.h"
#include "tests/testing/require.h"

namespace quarl::tunneld {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One byte carrying one descriptor (SCM_RIGHTS), for either direction.
struct FdMessage {
  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
};

// One caller's connection, made by a child that took on `uid` before it
// connected and handed the socket back.
class Client {
 public:
  // `stay`: the child lives until the parent holds the socket, as a real
  // caller does; without it the caller may be gone before the helper looks.
  Client(const std::string& path, uid_t uid, bool stay = true) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    pid_t pid = fork();
    if (pid == 0) {
      int s = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if ((uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) ||
          connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        _exit(1);
      }
      FdMessage m;
      msghdr& msg = m.msg;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(cm), &s, sizeof s);
      if (sendmsg(pair[1], &msg, 0) != 1) _exit(1);
      if (stay) [[maybe_unused]] auto got = read(pair[1], &m.byte, 1);
      _exit(0);
    }
    close(pair[1]);
    FdMessage m;
    msghdr& msg = m.msg;
    if (recvmsg(pair[0], &msg, 0) == 1 && CMSG_FIRSTHDR(&msg)) memcpy(&fd_, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof fd_);
    [[maybe_unused]] auto sent = send(pair[0], &m.byte, 1, MSG_NOSIGNAL);
    close(pair[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_GE(fd_, 0) << "the child could not connect as uid " << uid;
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  void Send(const std::string& line) {
    std::string s = line + "\n";
    for (size_t off = 0; off < s.size();) {
      ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += n;
    }
  }
  // The next line, or "CLOSED" (end of stream or reset) / "TIMEOUT".
  std::string Read() {
    std::string line;
    char c;
    for (;;) {
      ssize_t n = recv(fd_, &c, 1, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return line.empty() ? "CLOSED" : line;
      if (n < 0) return "TIMEOUT";
      if (c == '\n') return line;
      line += c;
    }
  }
  json Call(const std::string& line) {
    Send(line);
    std::string answer = Read();
    json j = json::parse(answer, nullptr, false);
    EXPECT_TRUE(j.is_object()) << line << " was answered " << answer;
    return j.is_object() ? j : json::object();
  }

 private:
  int fd_ = -1;
};

class TunneldDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) QUARL_SKIP_OR_FAIL() << "the helper's tests need root (callers of other uids)";
    char tmpl[] = "/tmp/tunneld-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0755);
    socket_ = dir_ + "/tunnel.sock";
    daemon_ = std::make_unique<Daemon>(io_.get_executor(), DaemonOptions{socket_, dir_ + "/state"}, auth_, runner_);
    ASSERT_TRUE(daemon_->Listen()) << daemon_->error();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      daemon_.reset();
      io_.stop();
    });
    thread_.join();
    fs::remove_all(dir_);
  }
  static std::string SaveLine(int id) {
    return "{\"id\":" + std::to_string(id) +
           ",\"op\":\"save-config\",\"record\":{\"provider\":\"org.kelo.app.PacketTunnelMac\",\"server\":\"Kelo\","
           "\"name\":\"Kelo\",\"enabled\":true}}";
  }
  static constexpr const char* kStart =
      R"({"id":10,"op":"start","options":{"selection":"{}","config":"{}","records":"0"}})";
  // Saves a record for the client's uid and starts its tunnel.
  void StartAs(Client& c) {
    ASSERT_EQ(c.Call(SaveLine(1))["ok"], true);
    ASSERT_EQ(c.Call(R"({"id":2,"op":"status"})")["status"], kDisconnected);
    c.Send(kStart);
    EXPECT_EQ(json::parse(c.Read()), json::parse(StatusEvent(kConnecting)));
    EXPECT_EQ(json::parse(c.Read()), json::parse(StatusEvent(kConnected)));
    EXPECT_EQ(json::parse(c.Read()), json::parse(OkLine(10)));
  }

  asio::io_context io_;
  FakeAuthorizer auth_;
  FakeRunner runner_;
  std::string dir_, socket_;
  std::unique_ptr<Daemon> daemon_;
  std::thread thread_;
};

TEST_F(TunneldDaemon, AnotherUserCannotReadOrStopTheFirstOnesTunnel) {
  Client owner(socket_, 1000);
  EXPECT_EQ(owner.Call(R"({"id":1,"op":"status"})")["status"], kInvalid);
  StartAs(owner);
  struct stat st{};
  ASSERT_EQ(stat((dir_ + "/state/vpn-1000.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  Client other(socket_, 1001);
  EXPECT_EQ(other.Call(R"({"id":1,"op":"status"})")["status"], kInvalid);
  EXPECT_EQ(other.Call(R"({"id":2,"op":"load-config"})")["record"], nullptr);
  for (const char* line : {R"({"id":3,"op":"status","uid":1000})", R"({"id":3,"op":"load-config","uid":1000})",
                           R"({"id":3,"op":"last-error","uid":1000})", R"({"id":3,"op":"remove-config","uid":1000})",
                           R"({"id":3,"op":"stop","uid":1000})"}) {
    auto r = other.Call(line);
    EXPECT_EQ(r["error"], "not permitted: another user's configuration") << line;
  }
  EXPECT_EQ(other.Call(R"({"id":4,"op":"stop"})")["error"], "not permitted: the tunnel belongs to another user");
  EXPECT_EQ(other.Call(R"({"id":5,"op":"message","text":"stats-export"})")["reply"], "");
  ASSERT_EQ(other.Call(SaveLine(6))["ok"], true);
  EXPECT_EQ(other.Call(kStart)["error"], "the tunnel is in use by another user");
  {
    std::lock_guard lock(runner_.mu);
    EXPECT_EQ(runner_.stops, 0);
    EXPECT_TRUE(runner_.messages.empty());
    EXPECT_EQ(runner_.starts.size(), 1u);
  }
  EXPECT_EQ(owner.Call(R"({"id":7,"op":"message","text":"stats-export"})")["reply"], "reply to stats-export");
  EXPECT_EQ(owner.Call(R"({"id":8,"op":"remove-config"})")["error"], "the tunnel is running: stop it first");

  // Root sees and stops whoever's tunnel runs; the owner hears it go down.
  Client root(socket_, 0);
  EXPECT_EQ(root.Call(R"({"id":1,"op":"status"})")["status"], kConnected);
  EXPECT_EQ(root.Call(R"({"id":2,"op":"load-config","uid":1000})")["record"]["name"], "Kelo");
  root.Send(R"({"id":3,"op":"stop"})");
  EXPECT_EQ(json::parse(root.Read()), json::parse(StatusEvent(kDisconnecting)));
  EXPECT_EQ(json::parse(root.Read()), json::parse(StatusEvent(kDisconnected)));
  EXPECT_EQ(json::parse(root.Read()), json::parse(OkLine(3)));
  EXPECT_EQ(json::parse(owner.Read()), json::parse(StatusEvent(kDisconnecting)));
  EXPECT_EQ(json::parse(owner.Read()), json::parse(StatusEvent(kDisconnected)));
  {
    std::lock_guard lock(auth_.mu);
    // Root was never put to polkit; the refused callers were not either.
    EXPECT_EQ(auth_.asked, (std::vector<std::pair<uid_t, bool>>{{1000, false}}));
  }
}

TEST_F(TunneldDaemon, CallersThatExitAtOnceDoNotStopTheHelper) {
  for (int i = 0; i < 100; ++i) Client gone(socket_, 1000 + i, /*stay=*/false);
  Client c(socket_, 1000);
  EXPECT_EQ(c.Call(R"({"id":1,"op":"status"})")["status"], kInvalid);
}

TEST_F(TunneldDaemon, BadRequestClosesOnlyItsConnectionAndTheTunnelRuns) {
  Client owner(socket_, 1000);
  StartAs(owner);
  struct Case {
    std::string line, error;
  };
  for (const auto& c : std::vector<Case>{
           {"{\"id\":1,\"op\":", "request: not valid JSON"},
           {"{\"id\":1,\"op\":\"stop\",\"now\":true}", "request: unknown member \"now\""},
           {std::string(kMaxRequestBytes + 16, 'x'), "request: too large"},
       }) {
    Client bad(socket_, 1000);
    bad.Send(c.line);
    auto r = json::parse(bad.Read(), nullptr, false);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(bad.Read(), "CLOSED");
  }
  EXPECT_EQ(owner.Call(R"({"id":2,"op":"status"})")["status"], kConnected);
  std::lock_guard lock(runner_.mu);
  EXPECT_EQ(runner_.stops, 0);
}

TEST_F(TunneldDaemon, PolkitDecidesStartAndItsTextReachesTheCaller) {
  Client c(socket_, 1000);
  ASSERT_EQ(c.Call(SaveLine(1))["ok"], true);
  {
    std::lock_guard lock(auth_.mu);
    auth_.answers[1000] = AuthOutcome::kDenied;
  }
  auto refused = c.Call(kStart);
  EXPECT_EQ(refused["error"], "Authentication is required (polkit said no)");
  EXPECT_EQ(refused["kind"], "refused");
  EXPECT_EQ(c.Call(R"({"id":2,"op":"status"})")["status"], kDisconnected);

  // A password prompt: the caller hears of it, and cancelling ends the start.
  {
    std::lock_guard lock(auth_.mu);
    auth_.answers[1000] = AuthOutcome::kChallenge;
    auth_.wait_for_user = true;
  }
  c.Send(kStart);
  EXPECT_EQ(json::parse(c.Read()), json::parse(ApprovalEvent(true)));
  c.Send(R"({"id":11,"op":"cancel-approval"})");
  std::set<json> got;
  for (int i = 0; i < 3; ++i) got.insert(json::parse(c.Read()));
  EXPECT_EQ(got, (std::set<json>{json::parse(OkLine(11)), json::parse(ApprovalEvent(false)),
                                 json::parse(ErrorLine(10, "cancelled", "cancelled"))}));
  {
    std::lock_guard lock(runner_.mu);
    EXPECT_TRUE(runner_.starts.empty());
  }

  // Granted after the prompt: the start goes on.
  {
    std::lock_guard lock(auth_.mu);
    auth_.wait_for_user = false;
  }
  c.Send(kStart);
  EXPECT_EQ(json::parse(c.Read()), json::parse(ApprovalEvent(true)));
  EXPECT_EQ(json::parse(c.Read()), json::parse(ApprovalEvent(false)));
  EXPECT_EQ(json::parse(c.Read()), json::parse(StatusEvent(kConnecting)));
  EXPECT_EQ(json::parse(c.Read()), json::parse(StatusEvent(kConnected)));
  EXPECT_EQ(json::parse(c.Read()), json::parse(OkLine(10)));
}

TEST_F(TunneldDaemon, RecordsTheLastErrorOfATunnelThatWentDownByItself) {
  Client c(socket_, 1000);
  ASSERT_EQ(c.Call(SaveLine(1))["ok"], true);
  EXPECT_EQ(c.Call(R"({"id":2,"op":"last-error"})")["error"], "no disconnect error");
  {
    std::lock_guard lock(runner_.mu);
    runner_.fail = "start TUN: operation not permitted";
  }
  c.Call(R"({"id":3,"op":"status"})");
  c.Send(kStart);
  EXPECT_EQ(json::parse(c.Read()), json::parse(StatusEvent(kConnecting)));
  EXPECT_EQ(json::parse(c.Read()), json::parse(StatusEvent(kDisconnected)));
  EXPECT_EQ(json::parse(c.Read()), json::parse(ErrorLine(10, "start TUN: operation not permitted")));
  {
    std::lock_guard lock(runner_.mu);
    runner_.fail.clear();
  }
  c.Send(kStart);
  c.Read(), c.Read(), c.Read();
  EXPECT_EQ(c.Call(R"({"id":4,"op":"last-error"})")["error"], "no disconnect error");
  runner_.on_failure("core stopped: device removed");
  EXPECT_EQ(json::parse(c.Read()), json::parse(StatusEvent(kDisconnected)));
  EXPECT_EQ(c.Call(R"({"id":5,"op":"last-error"})")["lastError"], "core stopped: device removed");
}

}  // namespace
}  // namespace quarl::tunneld
