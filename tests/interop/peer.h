// Black-box server processes and loopback echo targets for the interop
// tests: a peer runs in its own process group (some peers fork workers or
// plugins) and the whole group is stopped when the handle goes away.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"

namespace quarl::interop {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

// Whether a process of group `pgid` holds the socket listening on TCP
// `port` of 127.0.0.1: a port picked free can be taken by another test's
// server in the meantime, and a connect alone would not tell the two apart.
inline bool OwnsListener(pid_t pgid, uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, ino;
    if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          ino)) {
      continue;
    }
    if (local == want && state == "0A") inode = ino;
  }
  if (inode.empty()) return false;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = proc.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    if (getpgid(std::stoi(name)) != pgid) continue;
    std::error_code ec2;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec2)) {
      auto target = std::filesystem::read_symlink(fd.path(), ec2);
      if (!ec2 && target.string() == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

struct PeerOptions {
  bool mute_stdout = false;
  bool mute_stderr = false;
  // Listening means the peer's group holds the listener; otherwise any
  // accepted connect on the port counts.
  bool own_listener = true;
};

// A server in its own process group, killed with the group at the end.
struct Peer {
  pid_t pid = -1;
  bool listening = false;
  Peer(const std::vector<std::string>& argv, uint16_t port, PeerOptions o = {}) {
    // Workers orphaned by their parent's exit come to this process, which
    // reaps them, instead of lingering as zombies under init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      if (o.mute_stdout || o.mute_stderr) {
        int devnull = open("/dev/null", O_WRONLY);
        if (o.mute_stdout) dup2(devnull, STDOUT_FILENO);
        if (o.mute_stderr) dup2(devnull, STDERR_FILENO);
      }
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    setpgid(pid, pid);
    // Wait until it listens, or give up early when it died.
    for (int i = 0; i < 200; ++i) {
      if (o.own_listener ? OwnsListener(pid, port) : Accepts(port)) {
        listening = true;
        return;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Peer() {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    // The whole group gets 2 s to exit cleanly, then is killed.
    for (int i = 0; i < 40; ++i) {
      pid_t r = waitpid(-pid, nullptr, WNOHANG);
      if (r < 0) return;  // nothing left in the group
      if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid, SIGKILL);
    while (waitpid(-pid, nullptr, 0) > 0) {
    }
  }

  static bool Accepts(uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  }
};

// Starts a server on a free port, taking another when the one picked was
// lost to someone else before the server could bind it. `*port` is set
// before `argv` is called.
inline std::unique_ptr<Peer> StartPeer(
    const std::function<std::vector<std::string>(uint16_t)>& argv, uint16_t* port,
    PeerOptions o = {}) {
  for (int i = 0; i < 5; ++i) {
    *port = net::testing::FreeLoopbackPort();
    auto p = std::make_unique<Peer>(argv(*port), *port, o);
    if (p->listening) return p;
  }
  return nullptr;
}

// Loopback TCP (with an optional greeting) and UDP echoes.
using Echo = net::testing::TCPEcho;
using net::testing::UDPEcho;

inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 31 + (i >> 8));
  return b;
}

inline constant::MetadataPtr Meta(std::string hostport,
                                  constant::NetWork net = constant::NetWork::kTCP) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(m->SetRemoteAddress(hostport));
  m->NetWork = net;
  return m;
}

// Writes `data` and reads it back whole through `c`, writing and reading
// at the same time so that neither side's buffers fill up.
inline asio::awaitable<Result<void>> EchoThrough(net::ConnPtr c, Bytes data) {
  auto writer = [](net::ConnPtr c, const Bytes& d) -> asio::awaitable<void> {
    for (size_t off = 0; off < d.size(); off += 50000) {
      auto piece = std::span(d).subspan(off, std::min<size_t>(50000, d.size() - off));
      if (!co_await c->Write(piece)) co_return;
    }
  };
  asio::co_spawn(c->GetExecutor(), writer(c, data), asio::detached);
  Bytes got(data.size());
  for (size_t off = 0; off < got.size();) {
    auto n = co_await c->Read(std::span(got).subspan(off));
    if (!n) co_return Unexpected(n.error());
    off += *n;
  }
  if (got != data) co_return Unexpected(Error("echo mismatch"));
  co_return Result<void>{};
}

}  // namespace quarl::interop
