// Test peers for the proxy and provider actions: free loopback ports, a
// small HTTP server with fixed answers per path, and an engine set-up in a
// home folder of its own.
//
//   HttpServer web({{"/gen", {"204 No Content", ""}}});   // answers until destroyed
//   web.port();  web.Requests();
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/bridge/testing.h"
#include "proxycore/common/net/testing.h"

namespace quarl::bridge::testing {

// A socket listening on a free loopback port, which goes to `port`.
inline int ListenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd, 128), 0);
  socklen_t sl = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  port = ntohs(sa.sin_port);
  return fd;
}

inline int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the end of an HTTP head; "" on close or time-out.
inline std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return "";
    head.push_back(c);
  }
  return head;
}

// Answers every request on a connection with the status and body of its
// path ("404 Not Found" for others), keeping the connection open.
class HttpServer {
 public:
  struct Answer {
    std::string status;
    std::string body;
  };
  explicit HttpServer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    fd_ = ListenLoopback(port_);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~HttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    std::vector<std::thread> conns;
    {
      std::lock_guard l(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      conns = std::move(conns_);
    }
    for (auto& t : conns) t.join();
  }
  uint16_t port() const { return port_; }
  int Requests() const { return requests_.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard l(mu_);
      open_.push_back(c);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    for (;;) {
      std::string head = ReadHead(c);
      if (head.empty()) break;
      requests_.fetch_add(1);
      size_t sp = head.find(' ');
      std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      bool is_head = head.rfind("HEAD ", 0) == 0;
      Answer a{"404 Not Found", ""};
      if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
      std::string out = "HTTP/1.1 " + a.status + "\r\n";
      if (a.status.rfind("204", 0) != 0) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
      out += "\r\n";
      if (!is_head) out += a.body;
      if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
    }
    std::lock_guard l(mu_);
    std::erase(open_, c);
    ::close(c);
  }

  const std::map<std::string, Answer> answers_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
  std::thread accept_;
};

// A home folder of its own, a profile in it and quick set-up; shutdown and
// removal at the end.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("bridge-actions-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    mixed_ = net::testing::FreeLoopbackPort();
  }
  void TearDown() override {
    host.Invoke("shutdown");
    // The pool's threads leave after a shutdown; none is still on its way
    // out while the process exits.
    EXPECT_TRUE(WaitNoTaskThreads(std::chrono::seconds(30)));
    std::filesystem::remove_all(home_);
  }
  // Writes config.yaml: the mixed port, silent logs, then `body`.
  void WriteProfile(const std::string& body) {
    std::ofstream(home_ / "config.yaml") << "mixed-port: " << mixed_ << "\nlog-level: silent\n"
                                         << body;
  }
  std::string Init() const {
    return nlohmann::json{{"home-dir", home_.string()}, {"version", 1}}.dump();
  }
  void Setup(const std::string& body) {
    WriteProfile(body);
    ASSERT_EQ(host.QuickSetup(Init(), "{}"), "");
  }

  FakeHost host;
  std::filesystem::path home_;
  uint16_t mixed_ = 0;
};

}  // namespace quarl::bridge::testing
