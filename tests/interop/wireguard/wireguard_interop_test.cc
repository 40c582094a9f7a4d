// Our WireGuard device against Debian's wireguard-go, run as a black box in
// a network namespace of the test's own: wireguard-go's tunnel interface
// carries a UDP echo service inside the namespace, and our device talks to
// it from a socket in the same namespace over its loopback. Both roles:
// we initiate, and wireguard-go initiates to us; and a rekey when our keys
// reach their age.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/listener/tun/stack/lwip.h"
#include "proxycore/transport/wireguard/device.h"
#include "proxycore/transport/wireguard/tunnel.h"
#include "proxycore/transport/wireguard/testing.h"
#include "tests/interop/netconn/process.h"
#include "tests/testing/require.h"

namespace quarl::wireguard {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::Hex;
using testing::Udp4;

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A socket made by a thread inside namespace `ns` (it stays there).
int SocketIn(const std::string& ns, int type) {
  int out = -1;
  std::thread([&] {
    int nfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nfd >= 0 && ::setns(nfd, CLONE_NEWNET) == 0) out = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (nfd >= 0) ::close(nfd);
  }).join();
  return out;
}

sockaddr_in Sa(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Our device on a UDP socket with a thread that reads it and runs the
// timers. `skew` moves the device's clock ahead.
class Runner {
 public:
  Runner(int fd) : fd_(fd) {
    Env env;
    env.send = [this](const netip::AddrPort& to, std::span<const uint8_t> d) {
      sockaddr_storage ss;
      unsigned len = to.addr().ToSockaddr(to.port(), &ss);
      ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    };
    env.deliver = [this](std::span<const uint8_t> p) {
      std::lock_guard lock(mu_);
      delivered_.emplace_back(p.begin(), p.end());
      cv_.notify_all();
    };
    env.now = [this] { return Clock::now() + std::chrono::seconds(skew.load()); };
    dev = std::make_unique<Device>(std::move(env), 1420);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Runner() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // The next delivered packet, or empty after `limit`.
  std::vector<uint8_t> Next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !delivered_.empty(); });
    if (delivered_.empty()) return {};
    auto p = std::move(delivered_.front());
    delivered_.erase(delivered_.begin());
    return p;
  }

  std::unique_ptr<Device> dev;
  std::atomic<int> skew{0};

 private:
  void Loop() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n > 0) {
          uint16_t port = 0;
          auto a = netip::Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), &port);
          dev->Receive(std::span(buf).first(size_t(n)), netip::AddrPort(a, port));
        }
      }
      dev->Tick();
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> delivered_;
};

class WireGuardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) QUARL_SKIP_OR_FAIL() << "needs root for a network namespace";
    wggo_ = interop::FindBinary("wireguard-go");
    wg_ = interop::FindBinary("wg");
    if (wggo_.empty() || wg_.empty())
      QUARL_SKIP_OR_FAIL() << "wireguard-go or wg is not installed (scripts/deps installs them)";
    id_ = std::to_string(::getpid() % 100000);
    ns_ = "qwg-" + id_;
    ifname_ = "qwg" + id_;
    ASSERT_TRUE(Sh("ip netns add " + ns_));
    made_ = true;
    ASSERT_TRUE(Sh("ip -n " + ns_ + " link set lo up"));
    our_priv_ = GeneratePrivateKey();
    peer_priv_ = GeneratePrivateKey();
    dir_ = ::testing::TempDir() + "/" + ns_;
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/key") << Base64(peer_priv_) << "\n";
    StartPeer();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(Sh("ip -n " + ns_ + " addr add 172.30.0.1/24 dev " + ifname_));
    ASSERT_TRUE(Sh("ip -n " + ns_ + " link set " + ifname_ + " up"));

    echo_fd_ = SocketIn(ns_, SOCK_DGRAM);
    ASSERT_GE(echo_fd_, 0);
    auto sa = Sa("172.30.0.1", 7);
    ASSERT_EQ(::bind(echo_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    echo_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(echo_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        if (n == 4 && std::memcmp(buf.data(), "stop", 4) == 0) return;
        ::sendto(echo_fd_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
    int ufd = SocketIn(ns_, SOCK_DGRAM);
    ASSERT_GE(ufd, 0);
    auto any = Sa("127.0.0.1", 0);
    ASSERT_EQ(::bind(ufd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    our_port_ = PortOf(ufd);
    ours_ = std::make_unique<Runner>(ufd);
  }
  // Starts the peer in the namespace with its interface `ifname_` and sets
  // `peer_port_`.
  virtual void StartPeer() {
    ::setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
    peer_ = std::make_unique<interop::Process>(
        std::vector<std::string>{"/usr/bin/ip", "netns", "exec", ns_, wggo_, "-f", ifname_},
        dir_ + "/wireguard-go.log");
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      std::this_thread::sleep_for(50ms);
      up = Sh("ip netns exec " + ns_ + " " + wg_ + " show " + ifname_);
    }
    ASSERT_TRUE(up) << "wireguard-go did not come up";
    ASSERT_TRUE(Wg("set " + ifname_ + " private-key " + dir_ + "/key listen-port 0"));
    // The port it chose.
    FILE* f = ::popen(("ip netns exec " + ns_ + " " + wg_ + " show " + ifname_ + " listen-port").c_str(), "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%hu", &peer_port_), 1);
    ::pclose(f);
  }

  void TearDown() override {
    ours_.reset();
    if (echo_.joinable()) {
      ::shutdown(echo_fd_, SHUT_RDWR);
      echo_.join();
    }
    if (echo_fd_ >= 0) ::close(echo_fd_);
    peer_.reset();
    if (made_) Sh("ip netns del " + ns_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool Wg(const std::string& args) { return Sh("ip netns exec " + ns_ + " " + wg_ + " " + args); }
  static std::string Base64(const Key& k) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < 33; i += 3) {
      uint32_t v = uint32_t(k[i]) << 16 | (i + 1 < 32 ? uint32_t(k[i + 1]) << 8 : 0) |
                   (i + 2 < 32 ? k[i + 2] : 0);
      for (int j = 0; j < 4; ++j) s += a[(v >> (18 - 6 * j)) & 63];
    }
    s[43] = '=';
    return s.substr(0, 44);
  }
  // Our side: the peer at its port, all of 172.30.0.0/24 through it.
  void ConfigureOurs() {
    ASSERT_TRUE(ours_->dev->IpcSet("private_key=" + Hex(our_priv_) + "\npublic_key=" +
                                   Hex(PublicKey(peer_priv_)) + "\nendpoint=127.0.0.1:" +
                                   std::to_string(peer_port_) + "\nallowed_ip=172.30.0.0/24\n"));
  }
  // One datagram to the echo service and its echo back.
  void Echo(const std::string& text) {
    std::vector<uint8_t> payload(text.begin(), text.end());
    ASSERT_TRUE(ours_->dev->Send(Udp4({172, 30, 0, 2}, {172, 30, 0, 1}, payload, 40000, 7)));
    auto back = ours_->Next();
    ASSERT_EQ(back.size(), 28 + payload.size()) << "no echo of " << text;
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 28, back.end()), payload);
    EXPECT_EQ(back[12], 172);
    EXPECT_EQ(back[15], 1);
  }

  std::string wggo_, wg_, id_, ns_, ifname_, dir_;
  bool made_ = false;
  Key our_priv_{}, peer_priv_{};
  uint16_t peer_port_ = 0, our_port_ = 0;
  std::unique_ptr<interop::Process> peer_;
  int echo_fd_ = -1;
  std::thread echo_;
  std::unique_ptr<Runner> ours_;
};

TEST_F(WireGuardGo, WeInitiateAndEchoThroughTheTunnelThenRekeyWhenOurKeysAge) {
  ASSERT_TRUE(Wg("set " + ifname_ + " peer " + Base64(PublicKey(our_priv_)) +
                 " allowed-ips 172.30.0.2/32"));
  ConfigureOurs();
  Echo("first through a fresh handshake");
  Echo(std::string(1300, 'x'));
  auto first = ours_->dev->Stats()[0].last_handshake_unix;
  EXPECT_GT(first, 0);
  // Our keys now look 121 s old: the next send rekeys, and the traffic goes
  // on over the new keys.
  std::this_thread::sleep_for(1100ms);
  ours_->skew = 121;
  Echo("on the old keys while the new handshake runs");
  std::this_thread::sleep_for(300ms);
  Echo("after the rekey");
  EXPECT_GT(ours_->dev->Stats()[0].last_handshake_unix, first);
}

TEST_F(WireGuardGo, TheyInitiateAndWeAnswer) {
  ASSERT_TRUE(Wg("set " + ifname_ + " peer " + Base64(PublicKey(our_priv_)) +
                 " allowed-ips 172.30.0.2/32 endpoint 127.0.0.1:" + std::to_string(our_port_)));
  ConfigureOurs();
  // A datagram from the namespace to our tunnel address starts their
  // handshake; it arrives at our device as a packet.
  int fd = SocketIn(ns_, SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  auto to = Sa("172.30.0.2", 9999);
  ::sendto(fd, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  auto got = ours_->Next();
  ::close(fd);
  ASSERT_EQ(got.size(), 28u + 5);
  EXPECT_EQ(std::string(got.begin() + 28, got.end()), "hello");
  EXPECT_GT(ours_->dev->Stats()[0].last_handshake_unix, 0);
  Echo("and back the other way on their keys");
}

// The device at work on an asio packet connection in connect mode, with UDP
// sockets on the tunnel's address.
TEST_F(WireGuardGo, TunnelUdpSocketsThroughThePeer) {
  ASSERT_TRUE(Wg("set " + ifname_ + " peer " + Base64(PublicKey(our_priv_)) +
                 " allowed-ips 172.30.0.2/32"));
  asio::io_context io;
  int fd = SocketIn(ns_, SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  asio::ip::udp::socket sock(io, asio::ip::udp::v4(), fd);
  auto t = Tunnel::Make(io.get_executor(), {.mtu = 1420, .local = {*netip::Prefix::Parse("172.30.0.2/32")}, .log = {}, .on_error = {}});
  ASSERT_TRUE(t->device().IpcSet("private_key=" + Hex(our_priv_) + "\npublic_key=" +
                                 Hex(PublicKey(peer_priv_)) + "\nendpoint=192.0.2.1:1\nallowed_ip=0.0.0.0/0\n"));
  // The endpoint above is never used: connect mode sends to the server.
  auto server = *netip::AddrPort::Parse("127.0.0.1:" + std::to_string(peer_port_));
  t->SetConnectAddr(server);
  t->Start(net::NewEnhanceUDPConn(std::move(sock)));
  EXPECT_FALSE(t->ListenUdp(true).has_value()) << "no IPv6 address on this tunnel";
  auto a = t->ListenUdp(false), b = t->ListenUdp(false);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->LocalAddr().port, (*b)->LocalAddr().port);
  auto echo = net::Socksaddr::FromAddrPort(*netip::AddrPort::Parse("172.30.0.1:7"));
  net::testing::RunCo(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto& pc = i % 2 ? *b : *a;
      std::string text = "datagram " + std::to_string(i);
      auto w = co_await pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), echo);
      EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Message());
      std::array<uint8_t, 2048> buf;
      auto r = co_await pc->ReadFrom(buf);
      EXPECT_TRUE(r.has_value());
      if (!r) co_return;
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(r->n)), text);
      EXPECT_EQ(r->from.AddrPort().String(), "172.30.0.1:7");
    }
    std::vector<uint8_t> big(1500);
    EXPECT_FALSE((co_await (*a)->WriteTo(big, echo)).has_value()) << "larger than the MTU";
  }(), 20s);
  EXPECT_GT(t->device().Stats()[0].rx_bytes, 0u);
  t->Close();
}

// The peer's MTU (1420) is larger than ours (1280): a burst of datagrams
// it sends, each larger than our MTU, arrives whole, also those queued
// behind the first (read in batches).
TEST_F(WireGuardGo, BurstOfDatagramsLargerThanOurMtu) {
  ASSERT_TRUE(Wg("set " + ifname_ + " peer " + Base64(PublicKey(our_priv_)) +
                 " allowed-ips 172.30.0.2/32"));
  constexpr int kBurst = 16;
  constexpr size_t kSize = 1350;
  int sfd = SocketIn(ns_, SOCK_DGRAM);
  ASSERT_GE(sfd, 0);
  auto sa = Sa("172.30.0.1", 9);
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Answers one request with kBurst datagrams of kSize bytes, numbered.
  struct Server {
    int fd;
    std::thread t;
    ~Server() {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      if (t.joinable()) t.join();
    }
  } server{sfd, {}};
  server.t = std::thread([sfd] {
    pollfd p{sfd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return;
    uint8_t req[64];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    if (::recvfrom(sfd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &fl) < 0) return;
    std::vector<uint8_t> d(kSize);
    for (int i = 0; i < kBurst; ++i) {
      d[0] = uint8_t(i);
      (void)::sendto(sfd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  asio::io_context io;
  int fd = SocketIn(ns_, SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  asio::ip::udp::socket sock(io, asio::ip::udp::v4(), fd);
  // Through crypto workers; the tunnel (whose last reference a delivery on
  // a worker may hold) ends off the workers' threads.
  auto t = Tunnel::Make(io.get_executor(), {.mtu = 1280, .workers = 2, .local = {*netip::Prefix::Parse("172.30.0.2/32")}, .log = {}, .on_error = {}});
  ASSERT_TRUE(t->device().IpcSet("private_key=" + Hex(our_priv_) + "\npublic_key=" +
                                 Hex(PublicKey(peer_priv_)) + "\nendpoint=127.0.0.1:" +
                                 std::to_string(peer_port_) + "\nallowed_ip=0.0.0.0/0\n"));
  t->Start(net::NewEnhanceUDPConn(std::move(sock)));
  auto pc = t->ListenUdp(false);
  ASSERT_TRUE(pc);
  auto to = net::Socksaddr::FromAddrPort(*netip::AddrPort::Parse("172.30.0.1:9"));
  net::testing::RunCo(io, [&]() -> asio::awaitable<void> {
    const uint8_t ask[] = {'g', 'o'};
    EXPECT_TRUE((co_await (*pc)->WriteTo(ask, to)).has_value());
    std::vector<bool> seen(kBurst);
    std::array<uint8_t, 2048> buf;
    for (int got = 0; got < kBurst; ++got) {
      auto r = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(r.has_value());
      if (!r) co_return;
      EXPECT_EQ(r->n, kSize);
      if (buf[0] < kBurst) seen[buf[0]] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kBurst);
  }(), 20s);
  t->Close();
}

// TCP through the tunnel: lwIP's connection of the tunnel to an echo
// service on wireguard-go's side, 4 MiB each way, and a refused port. Our
// MTU (1408) is below the peer's (1420), whose MSS lwIP must not take.
// What lwIP sends in one pass leaves in batches (one system call each);
// where the system refuses a batch (here: a socket without UDP checksums,
// which segmentation offload needs), its datagrams go one by one.
TEST_F(WireGuardGo, TunnelTcpThroughThePeer) {
  auto echo = [&](bool batches_refused) {
    ASSERT_TRUE(Wg("set " + ifname_ + " peer " + Base64(PublicKey(our_priv_)) +
                   " allowed-ips 172.30.0.2/32"));
    int lfd = SocketIn(ns_, SOCK_STREAM);
    ASSERT_GE(lfd, 0);
    auto la = Sa("172.30.0.1", 7);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    // Stopped and joined on every way out of the test (also one that left
    // the echo's connection open).
    struct Server {
      int fd;
      std::thread t;
      std::atomic<int> conn{-1};
      ~Server() {
        ::shutdown(fd, SHUT_RDWR);
        if (int c = conn.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
        if (t.joinable()) t.join();
        ::close(fd);
      }
    } server{lfd, {}, {}};
    server.t = std::thread([lfd, &server] {
      int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      server.conn = c;
      std::vector<uint8_t> buf(65536);
      for (;;) {
        ssize_t n = ::read(c, buf.data(), buf.size());
        if (n <= 0) break;
        if (::write(c, buf.data(), size_t(n)) != n) break;
      }
      ::close(c);
    });
    asio::io_context io;
    int fd = SocketIn(ns_, SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    if (batches_refused) {
      int on = 1;
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    asio::ip::udp::socket sock(io, asio::ip::udp::v4(), fd);
    auto t = Tunnel::Make(io.get_executor(), {.mtu = 1408, .local = {*netip::Prefix::Parse("172.30.0.2/32")}, .log = {}, .on_error = {}});
    ASSERT_TRUE(t->device().IpcSet("private_key=" + Hex(our_priv_) + "\npublic_key=" +
                                   Hex(PublicKey(peer_priv_)) + "\nendpoint=127.0.0.1:" +
                                   std::to_string(peer_port_) + "\nallowed_ip=0.0.0.0/0\n"));
    t->Start(net::NewEnhanceUDPConn(std::move(sock)));
    net::testing::RunCo(io, [&]() -> asio::awaitable<void> {
      auto c = co_await t->DialTcp(*netip::AddrPort::Parse("172.30.0.1:7"), 10s);
      EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
      if (!c) co_return;
      EXPECT_EQ((*c)->RemoteAddr().AddrPort().String(), "172.30.0.1:7");
      std::vector<uint8_t> data(4 << 20);
      for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 1000);
      auto conn = *c;
      asio::co_spawn(io, [conn, &data]() -> asio::awaitable<void> {
        (void)co_await conn->Write(data);
      }, asio::detached);
      std::vector<uint8_t> got;
      std::vector<uint8_t> buf(65536);
      while (got.size() < data.size()) {
        auto n = co_await conn->Read(buf);
        if (!n) break;
        got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
      }
      EXPECT_TRUE(got == data) << "echoed " << got.size() << " bytes";
      (void)conn->Close();
      auto refused = co_await t->DialTcp(*netip::AddrPort::Parse("172.30.0.1:9"), 10s);
      EXPECT_FALSE(refused.has_value());
      if (!refused) {
        EXPECT_EQ(refused.error().Message(), "connection refused");
      }
    }(), 30s);
    t->Close();
  };
  for (bool batches_refused : {false, true}) {
    SCOPED_TRACE(batches_refused ? "batches refused" : "batches");
    echo(batches_refused);
    if (HasFailure()) return;
  }
}

// Two tunnels to the peer at once, each with its own lwIP instance and
// crypto workers: one (behind a relay of ours) stops hearing from the peer
// in the middle of a transfer; the other still moves 4 MiB each way at
// once, and both close leaving no lwIP instance in use or connection behind.
TEST_F(WireGuardGo, TwoTunnelsAtOnceOneStalledDoesNotHoldTheOther) {
  const Key other_priv = GeneratePrivateKey();
  ASSERT_TRUE(Wg("set " + ifname_ + " peer " + Base64(PublicKey(our_priv_)) +
                 " allowed-ips 172.30.0.2/32 peer " + Base64(PublicKey(other_priv)) +
                 " allowed-ips 172.30.0.3/32"));
  int lfd = SocketIn(ns_, SOCK_STREAM);
  ASSERT_GE(lfd, 0);
  auto la = Sa("172.30.0.1", 7);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  // An echo server per connection, and a relay for the second tunnel that
  // drops everything once `stalled`; all stopped and joined on the way out.
  struct Threads {
    std::vector<int> fds;
    std::mutex mu;
    std::vector<std::thread> ts;
    std::atomic<bool> stop{false};
    void Shutdown() {
      std::lock_guard lk(mu);
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    }
    ~Threads() {
      stop = true;
      Shutdown();
      ts[0].join();  // the accept loop: nothing is added after it
      Shutdown();
      for (size_t i = 1; i < ts.size(); ++i) ts[i].join();
      for (int fd : fds) ::close(fd);
    }
  } th;
  th.fds.push_back(lfd);
  th.ts.emplace_back([lfd, &th] {
    for (;;) {
      int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lk(th.mu);
      th.fds.push_back(c);
      th.ts.emplace_back([c] {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          ssize_t n = ::read(c, buf.data(), buf.size());
          if (n <= 0 || ::write(c, buf.data(), size_t(n)) != n) return;
        }
      });
    }
  });
  int relay = SocketIn(ns_, SOCK_DGRAM);
  ASSERT_GE(relay, 0);
  auto lo = Sa("127.0.0.1", 0);
  ASSERT_EQ(::bind(relay, reinterpret_cast<sockaddr*>(&lo), sizeof lo), 0);
  {
    std::lock_guard lk(th.mu);
    th.fds.push_back(relay);
  }
  std::atomic<bool> stalled{false};
  const auto peer = Sa("127.0.0.1", peer_port_);
  std::unique_lock relay_lk(th.mu);
  th.ts.emplace_back([relay, peer, &stalled, &th] {
    std::vector<uint8_t> buf(65536);
    sockaddr_in client{};
    while (!th.stop) {
      pollfd p{relay, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(relay, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || stalled) continue;
      const bool from_peer = from.sin_port == peer.sin_port;
      if (!from_peer) client = from;
      const sockaddr_in& to = from_peer ? client : peer;
      ::sendto(relay, buf.data(), size_t(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  });
  relay_lk.unlock();
  const size_t cores_before = tunstack::lwip::PrivateCores();
  const size_t conns_before = tunstack::lwip::LiveConnections();
  asio::io_context io;
  auto make = [&](const Key& priv, const char* local, uint16_t port) {
    int fd = SocketIn(ns_, SOCK_DGRAM);
    EXPECT_GE(fd, 0);
    asio::ip::udp::socket sock(io, asio::ip::udp::v4(), fd);
    auto t = Tunnel::Make(io.get_executor(), {.mtu = 1408, .workers = 2,
                                              .local = {*netip::Prefix::Parse(local)},
                                              .log = {}, .on_error = {}});
    EXPECT_TRUE(t->device().IpcSet("private_key=" + Hex(priv) + "\npublic_key=" +
                                   Hex(PublicKey(peer_priv_)) + "\nendpoint=127.0.0.1:" +
                                   std::to_string(port) + "\nallowed_ip=0.0.0.0/0\n"));
    EXPECT_EQ(t->device().Workers(), 2u);
    t->Start(net::NewEnhanceUDPConn(std::move(sock)));
    return t;
  };
  auto fast = make(our_priv_, "172.30.0.2/32", peer_port_);
  auto slow = make(other_priv, "172.30.0.3/32", PortOf(relay));
  std::vector<uint8_t> data(4 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 1000);
  // Writes `data` on `c` while reading its echo: the bytes echoed.
  auto echo = [&](net::ConnPtr c, size_t size) -> asio::awaitable<size_t> {
    asio::co_spawn(io, [c, &data, size]() -> asio::awaitable<void> {
      (void)co_await c->Write(std::span(data).first(size));
    }, asio::detached);
    std::vector<uint8_t> got, buf(65536);
    while (got.size() < size) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
    }
    co_return got == std::vector<uint8_t>(data.begin(), data.begin() + long(size)) ? got.size() : 0;
  };
  net::ConnPtr held;
  net::testing::RunCo(io, [&]() -> asio::awaitable<void> {
    auto s = co_await slow->DialTcp(*netip::AddrPort::Parse("172.30.0.1:7"), 10s);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    if (!s) co_return;
    EXPECT_EQ(co_await echo(*s, 256 << 10), size_t{256 << 10}) << "the relayed tunnel works";
    // The relay goes quiet with a transfer under way.
    stalled = true;
    held = *s;
    asio::co_spawn(io, [c = *s, &data]() -> asio::awaitable<void> {
      (void)co_await c->Write(data);
    }, asio::detached);
    auto f = co_await fast->DialTcp(*netip::AddrPort::Parse("172.30.0.1:7"), 10s);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Message());
    if (!f) co_return;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await echo(*f, data.size()), data.size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    (void)(*f)->Close();
  }(), 60s);
  if (held) (void)held->Close();
  held.reset();
  fast->Close();
  slow->Close();
  // The tunnels' tasks and the stalled writer end with their binds and
  // connections.
  io.restart();
  for (int i = 0; i < 50; ++i) io.run_for(20ms);
  fast.reset();
  slow.reset();
  EXPECT_EQ(tunstack::lwip::PrivateCores(), cores_before) << "a closed tunnel's lwIP stays in use";
  EXPECT_EQ(tunstack::lwip::LiveConnections(), conns_before);
}

// The userspace Go peer on Debian's WireGuard library, with its bind
// changing the wire as a test asks (reserved bytes, AmneziaWG).
class GoPeer : public WireGuardGo {
 protected:
  virtual std::vector<std::string> PeerArgs() const = 0;
  void StartPeer() override {
    if (std::string(QUARL_WG_PEER).empty())
      QUARL_SKIP_OR_FAIL() << "golang-go or golang-golang.zx2c4-wireguard-dev is not installed "
                              "(scripts/deps installs them; configure again)";
    peer_port_ = uint16_t(30000 + ::getpid() % 20000);
    std::ofstream(dir_ + "/peer.conf") << "private_key=" << Hex(peer_priv_) << "\nlisten_port="
                                       << peer_port_ << "\npublic_key=" << Hex(PublicKey(our_priv_))
                                       << "\nallowed_ip=172.30.0.2/32\n";
    std::vector<std::string> argv{"/usr/bin/ip", "netns", "exec", ns_, QUARL_WG_PEER, "-iface",
                                  ifname_, "-config", dir_ + "/peer.conf"};
    for (auto& a : PeerArgs()) argv.push_back(a);
    peer_ = std::make_unique<interop::Process>(argv, dir_ + "/peer.log");
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      std::this_thread::sleep_for(50ms);
      up = Sh("ip -n " + ns_ + " link show " + ifname_);
    }
    ASSERT_TRUE(up) << "the Go peer did not come up";
  }
  // An echo through the tunnel, or none within `limit`.
  bool Echoes(std::chrono::milliseconds limit) {
    std::vector<uint8_t> payload{'a', 'w', 'g'};
    ours_->dev->Send(Udp4({172, 30, 0, 2}, {172, 30, 0, 1}, payload, 40000, 7));
    auto back = ours_->Next(limit);
    return back.size() == 28 + payload.size();
  }
};

class GoPeerReserved : public GoPeer {
  std::vector<std::string> PeerArgs() const override { return {"-reserved", "1,2,3"}; }
};

TEST_F(GoPeerReserved, ReservedBytesBothWays) {
  // Bytes the peer does not expect: it drops every message.
  ours_->dev->SetReservedHandling(true, {9, 9, 9});
  ConfigureOurs();
  EXPECT_FALSE(Echoes(1500ms));
  ours_->dev->SetReservedHandling(true, {1, 2, 3});
  ours_->skew = 6;  // the next retry is due at once
  // The handshake completes now; both datagrams sent so far come back.
  EXPECT_TRUE(Echoes(5s));
  EXPECT_FALSE(ours_->Next(1s).empty());
  Echo(std::string(1200, 'r'));
}

class GoPeerAmnezia : public GoPeer {
  std::vector<std::string> PeerArgs() const override {
    return {"-awg", "15,40,20,10,1234,5678,91011,121314"};
  }
};

TEST_F(GoPeerAmnezia, AmneziaWireBothWays) {
  ASSERT_TRUE(ours_->dev->IpcSet("jc=3\njmin=10\njmax=60\ns1=15\ns2=40\ns3=20\ns4=10\nh1=1234\n"
                                 "h2=5678\nh3=91011\nh4=121314\ni1=<b 0xdeadbeef><r 8>\n"));
  ConfigureOurs();
  Echo("through AmneziaWG framing");
  Echo(std::string(1300, 'a'));
  EXPECT_GT(ours_->dev->Stats()[0].last_handshake_unix, 0);
}

class GoPeerAmneziaMismatch : public GoPeer {
  std::vector<std::string> PeerArgs() const override {
    return {"-awg", "16,40,20,10,1234,5678,91011,121314"};
  }
};

TEST_F(GoPeerAmneziaMismatch, AnotherPrefixSizeNeverCompletes) {
  ASSERT_TRUE(ours_->dev->IpcSet("s1=15\ns2=40\ns3=20\ns4=10\nh1=1234\nh2=5678\nh3=91011\nh4=121314\n"));
  ConfigureOurs();
  EXPECT_FALSE(Echoes(1500ms));
  EXPECT_EQ(ours_->dev->Stats()[0].last_handshake_unix, 0);
}

}  // namespace
}  // namespace quarl::wireguard
