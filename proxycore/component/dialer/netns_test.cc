// Needs root: makes two network namespaces joined by a veth pair.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/net/testing.h"
#include "proxycore/component/dialer/dialer.h"
#include "proxycore/component/dialer/tfo.h"
#include "proxycore/component/iface/iface.h"
#include "tests/testing/require.h"

namespace quarl::dialer {
namespace {

namespace asio = boost::asio;
using net::testing::RunCo;

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Runs `fn` on a thread that has entered namespace `ns`; sockets made there
// belong to it for good.
void InNs(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr ex;
  std::thread([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ex = std::make_exception_ptr(std::runtime_error("setns " + ns));
    } else {
      try {
        fn();
      } catch (...) {
        ex = std::current_exception();
      }
    }
    if (fd >= 0) ::close(fd);
  }).join();
  if (ex) std::rethrow_exception(ex);
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) QUARL_SKIP_OR_FAIL() << "needs root to create network namespaces";
    std::string id = std::to_string(::getpid());
    a_ = "qdial-a-" + id;
    b_ = "qdial-b-" + id;
    made_ = Sh("ip netns add " + a_) && Sh("ip netns add " + b_);
    ASSERT_TRUE(made_) << "ip netns add failed";
    ASSERT_TRUE(Sh("ip -n " + a_ + " link add qveth0 type veth peer name qveth1 netns " + b_));
    ASSERT_TRUE(Sh("ip -n " + a_ + " addr add 10.77.0.1/24 dev qveth0"));
    ASSERT_TRUE(Sh("ip -n " + b_ + " addr add 10.77.0.2/24 dev qveth1"));
    for (const auto& [ns, dev] : {std::pair{a_, "qveth0"}, {b_, "qveth1"}, {a_, "lo"}}) {
      ASSERT_TRUE(Sh("ip -n " + ns + " link set " + dev + " up"));
    }
    iface::FlushCache();
  }
  void TearDown() override {
    Sh("ip netns del " + a_);
    Sh("ip netns del " + b_);
    iface::FlushCache();
  }
  std::string a_, b_;
  bool made_ = false;
};

TEST_F(NetnsTest, BoundDialCarriesBindToDeviceAndPrefixLookup) {
  asio::io_context io;
  std::optional<asio::ip::tcp::acceptor> acc;
  InNs(b_, [&] { acc.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("10.77.0.2"), 0)); });
  std::string addr = "10.77.0.2:" + std::to_string(acc->local_endpoint().port());
  InNs(a_, [&] {
    auto ifc = iface::ResolveInterfaceByAddr(*netip::Addr::Parse("10.77.0.99"));
    ASSERT_TRUE(ifc) << ifc.error().Message();
    EXPECT_EQ((*ifc)->Name, "qveth0");
    EXPECT_EQ((*ifc)->PickIPv4Addr({})->String(), "10.77.0.1/24");

    auto c = RunCo(io, DialContext(Background(), "tcp", addr, {WithInterface("qveth0")}));
    ASSERT_TRUE(c) << c.error().Message();
    char dev[IFNAMSIZ] = {};
    socklen_t len = sizeof dev;
    int fd = net::Cast<net::TCPConn>(c->get())->NativeHandle();
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len), 0);
    EXPECT_STREQ(dev, "qveth0");

    // A routing mark rides on the socket for policy routing.
    auto marked = RunCo(io, DialContext(Background(), "tcp", addr,
                                        {WithInterface("qveth0"), WithRoutingMark(0x2a)}));
    ASSERT_TRUE(marked) << marked.error().Message();
    uint32_t mark = 0;
    socklen_t mlen = sizeof mark;
    int mfd = net::Cast<net::TCPConn>(marked->get())->NativeHandle();
    ASSERT_EQ(::getsockopt(mfd, SOL_SOCKET, SO_MARK, &mark, &mlen), 0);
    EXPECT_EQ(mark, 0x2au);

    auto missing = RunCo(io, DialContext(Background(), "tcp", addr, {WithInterface("nope0")}));
    // Unchanged by the dial, then wrapped by the dual-stack race.
    EXPECT_EQ(missing.error().Message(), "connect failed: interface not found");
    EXPECT_TRUE(missing.error().Is(iface::ErrIfaceNotFound));
  });
}

TEST_F(NetnsTest, FastOpenSendsFirstWriteInSyn) {
  ASSERT_TRUE(Sh("ip netns exec " + a_ + " sysctl -w net.ipv4.tcp_fastopen=3"));
  InNs(a_, [&] {
    asio::io_context io;
    asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int qlen = 16;
    ASSERT_EQ(::setsockopt(acc.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen), 0);
    std::string addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    bool syn_data = false;
    // The first connection fetches the server's cookie; the next carries data.
    for (int i = 0; i < 2; ++i) {
      auto c = RunCo(io, DialContext(Background(), "tcp", addr, {WithTFO(true)}));
      ASSERT_TRUE(c) << c.error().Message();
      ASSERT_NE(dynamic_cast<TFOConn*>(c->get()), nullptr);
      std::vector<uint8_t> hello{'h', 'i'};
      ASSERT_EQ(*RunCo(io, (*c)->Write(hello)), 2u);
      auto peer = acc.accept();
      std::array<uint8_t, 2> got;
      asio::read(peer, asio::buffer(got));
      EXPECT_EQ(got[0], 'h');
      tcp_info info{};
      socklen_t len = sizeof info;
      int fd = net::Cast<net::TCPConn>(c->get())->NativeHandle();
      ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
      syn_data = (info.tcpi_options & TCPI_OPT_SYN_DATA) != 0;
      (void)(*c)->Close();
    }
    EXPECT_TRUE(syn_data);
  });
}

}  // namespace
}  // namespace quarl::dialer
