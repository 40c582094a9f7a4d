#include "proxycore/dns/server.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proxycore/component/resolver/hosts.h"
#include "proxycore/dns/util.h"
#include "proxycore/log/log.h"

namespace quarl::dns {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
constexpr auto kAw = asio::as_tuple(asio::use_awaitable);

std::string HostOf(const Question& q) {
  std::string h = q.name;
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// A random (version 4) UUID in its text form, written by hand: every query
// gets one, and a formatting library costs more than the rest of a fake-IP
// answer.
std::string NewUUID() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  a = (a & ~0xf000ULL) | 0x4000ULL;                         // version 4
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t at = 0;
  auto put = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out[at++] = kHex[(v >> (4 * i)) & 0xf];
  };
  put(a >> 32, 8);
  ++at;
  put(a >> 16, 4);
  ++at;
  put(a, 4);
  ++at;
  put(b >> 48, 4);
  ++at;
  put(b, 12);
  return out;
}

void MarkAnswer(Msg& reply, const Msg& query) {
  SetRcode(reply, query, kRcodeSuccess);
  reply.header.authoritative = true;
  reply.header.recursion_available = true;
}

Middleware withHosts(EnhancerPtr enh) {
  return [enh](Handler next) -> Handler {
    return [enh, next](DNSContext& dctx, const Msg& m) -> asio::awaitable<Result<Msg>> {
      const Question& q = m.question[0];
      if (!isIPRequest(q)) co_return co_await next(dctx, m);
      std::string host = HostOf(q);
      auto hosts = resolver::DefaultHosts();
      auto [value, matched] = hosts->Search(host, q.qtype == kTypeCNAME);
      if (matched && value) {
        Msg reply = m;
        if (q.qtype == kTypeCNAME) {
          if (auto rr = NewNameRR(q.name, kTypeCNAME, 10, value->Domain + ".")) {
            reply.answer.insert(reply.answer.begin(), *rr);
          }
        } else {
          for (auto& ip : value->IPs) {
            if (q.qtype == kTypeA && ip.Is4()) {
              reply.answer.push_back(NewA(q.name, 10, ip));
            } else if (q.qtype == kTypeAAAA && ip.Is6()) {
              reply.answer.push_back(NewAAAA(q.name, 10, ip));
            } else {
              continue;
            }
            enh->InsertHostByIP(ip, host);
          }
        }
        dctx.SetType("host");
        MarkAnswer(reply, m);
        co_return reply;
      }
      if (value && value->IsDomain && q.qtype != kTypeCNAME) {
        // An alias whose target the table does not hold: ask for the target.
        Msg sub = m;
        sub.question[0].name = value->Domain + ".";
        auto r = co_await next(dctx, sub);
        if (!r) co_return r;
        r->header.id = m.header.id;
        r->question = m.question;
        if (auto rr = NewNameRR(q.name, kTypeCNAME, 10, value->Domain + ".")) {
          r->answer.insert(r->answer.begin(), *rr);
        }
        co_return r;
      }
      co_return co_await next(dctx, m);
    };
  };
}

Middleware withFakeIP(EnhancerPtr enh) {
  return [enh](Handler next) -> Handler {
    return [enh, next](DNSContext& dctx, const Msg& m) -> asio::awaitable<Result<Msg>> {
      const Question& q = m.question[0];
      std::string host = HostOf(q);
      if (enh->skipper() && enh->skipper()->ShouldSkipped(host)) co_return co_await next(dctx, m);
      std::optional<RR> rr;
      switch (q.qtype) {
        case kTypeA:
          if (!enh->pool()) co_return handleMsgWithEmptyAnswer(m);
          rr = NewA(q.name, enh->fakeIPTTL(), enh->pool()->Lookup(host));
          break;
        case kTypeAAAA:
          if (!enh->pool6()) co_return handleMsgWithEmptyAnswer(m);
          rr = NewAAAA(q.name, enh->fakeIPTTL(), enh->pool6()->Lookup(host));
          break;
        case kTypeSVCB:
        case kTypeHTTPS:
          co_return handleMsgWithEmptyAnswer(m);
        default:
          co_return co_await next(dctx, m);
      }
      Msg reply = m;
      reply.answer = {*rr};
      setMsgTTL(reply, enh->fakeIPTTL());
      dctx.SetType("fakeip");
      MarkAnswer(reply, m);
      co_return reply;
    };
  };
}

Middleware withMapping(EnhancerPtr enh) {
  return [enh](Handler next) -> Handler {
    return [enh, next](DNSContext& dctx, const Msg& m) -> asio::awaitable<Result<Msg>> {
      const Question& q = m.question[0];
      if (!isIPRequest(q)) co_return co_await next(dctx, m);
      auto r = co_await next(dctx, m);
      if (!r) co_return r;
      std::string host = HostOf(q);
      for (auto& rr : r->answer) {
        if (rr.type != kTypeA && rr.type != kTypeAAAA) continue;
        netip::Addr ip;
        if (rr.rdata.size() == 4) {
          ip = netip::Addr::From4({rr.rdata[0], rr.rdata[1], rr.rdata[2], rr.rdata[3]});
        } else if (rr.rdata.size() == 16) {
          std::array<uint8_t, 16> b;
          std::copy(rr.rdata.begin(), rr.rdata.end(), b.begin());
          ip = netip::Addr::From16(b);
        }
        if (!ip.IsValid() || !ip.IsGlobalUnicast()) continue;
        enh->InsertHostByIP(ip.Unmap(), host);
      }
      co_return r;
    };
  };
}

Handler withResolver(DNSResolverPtr r) {
  return [r](DNSContext& dctx, const Msg& m) -> asio::awaitable<Result<Msg>> {
    dctx.SetType("raw");
    const Question& q = m.question[0];
    if (!r->IPv6() && q.qtype == kTypeAAAA) co_return handleMsgWithEmptyAnswer(m);
    auto reply = co_await r->ExchangeContext(dctx.ctx, m);
    if (!reply) {
      log::Debugln("[DNS Server] Exchange {} failed: {}", q.String(), reply.error().Message());
      co_return reply;
    }
    SetRcode(*reply, m, reply->header.rcode);
    reply->header.authoritative = true;
    co_return reply;
  };
}

}  // namespace

ResolverEnhancer::ResolverEnhancer(bool ipv6, constant::DNSMode mode,
                                   std::shared_ptr<fakeip::Pool> pool,
                                   std::shared_ptr<fakeip::Pool> pool6,
                                   std::shared_ptr<const fakeip::Skipper> skipper, int fake_ttl,
                                   bool use_hosts)
    : mode_(mode), use_hosts_(use_hosts) {
  if (mode == constant::DNSMode::kNormal) return;
  pool_ = std::move(pool);
  if (ipv6) pool6_ = std::move(pool6);
  skipper_ = std::move(skipper);
  fake_ttl_ = fake_ttl > 0 ? fake_ttl : 1;
  mapping_ = std::make_unique<Mapping>(lru::WithSize(4096));
}

bool ResolverEnhancer::IsFakeIP(const netip::Addr& ip) const {
  if (!FakeIPEnabled()) return false;
  return (pool_ && pool_->IPNet().Contains(ip)) || (pool6_ && pool6_->IPNet().Contains(ip));
}

bool ResolverEnhancer::IsExistFakeIP(const netip::Addr& ip) const {
  if (!FakeIPEnabled()) return false;
  return (pool_ && pool_->Exist(ip)) || (pool6_ && pool6_->Exist(ip));
}

bool ResolverEnhancer::IsFakeBroadcastIP(const netip::Addr& ip) const {
  if (!FakeIPEnabled()) return false;
  return (pool_ && pool_->Broadcast() == ip) || (pool6_ && pool6_->Broadcast() == ip);
}

std::optional<std::string> ResolverEnhancer::FindHostByIP(const netip::Addr& ip) const {
  if (pool_) {
    if (auto h = pool_->LookBack(ip)) return h;
  }
  if (pool6_) {
    if (auto h = pool6_->LookBack(ip)) return h;
  }
  if (mapping_) {
    auto [h, ok] = mapping_->Get(ip);
    if (ok) return h;
  }
  return std::nullopt;
}

void ResolverEnhancer::InsertHostByIP(const netip::Addr& ip, const std::string& host) {
  if (mapping_) mapping_->Set(ip, host);
}

Result<void> ResolverEnhancer::FlushFakeIP() {
  std::vector<Error> errs;
  if (pool_) {
    if (auto r = pool_->FlushFakeIP(); !r) errs.push_back(r.error());
  }
  if (pool6_) {
    if (auto r = pool6_->FlushFakeIP(); !r) errs.push_back(r.error());
  }
  if (errs.empty()) return {};
  return Unexpected(Error::Join(std::move(errs)));
}

void ResolverEnhancer::StoreFakePoolState() {
  if (pool_) pool_->StoreState();
  if (pool6_) pool6_->StoreState();
}

void ResolverEnhancer::PatchFrom(ResolverEnhancer& previous) {
  if (mapping_ && previous.mapping_) previous.mapping_->CloneTo(*mapping_);
  if (pool_ && previous.pool_) pool_->CloneFrom(*previous.pool_);
  if (pool6_ && previous.pool6_) pool6_->CloneFrom(*previous.pool6_);
}

Handler compose(const std::vector<Middleware>& middlewares, Handler last) {
  Handler h = std::move(last);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Handler newHandler(DNSResolverPtr resolver, EnhancerPtr enhancer) {
  std::vector<Middleware> mws;
  if (enhancer->useHosts()) mws.push_back(withHosts(enhancer));
  if (enhancer->mode() == constant::DNSMode::kFakeIP) mws.push_back(withFakeIP(enhancer));
  if (enhancer->mode() != constant::DNSMode::kNormal) mws.push_back(withMapping(enhancer));
  return compose(mws, withResolver(std::move(resolver)));
}

asio::awaitable<Result<Msg>> Service::ServeMsg(ContextPtr ctx, const Msg& m, std::string* tp) {
  if (m.question.empty()) co_return Unexpected(ErrNoQuestionRequired);
  DNSContext dctx{std::move(ctx), NewUUID(), ""};
  auto r = co_await handler_(dctx, m);
  if (tp) *tp = dctx.tp;
  co_return r;
}

// ---- the server ----

namespace {

// Packs the service's answer to one wire query; nullopt drops the query.
asio::awaitable<std::optional<std::vector<uint8_t>>> Answer(ServicePtr svc,
                                                            std::span<const uint8_t> wire,
                                                            size_t max_size) {
  auto req = Unpack(wire);
  if (!req) co_return std::nullopt;
  auto r = co_await svc->ServeMsg(Background(), *req);
  Msg reply;
  if (r) {
    reply = std::move(*r);
  } else {
    SetRcode(reply, *req, kRcodeServerFailure);
    if (req->question.size() > 1) req->question.resize(1);
    reply.question = req->question;
  }
  reply.compress = true;
  auto out = Pack(reply);
  if (!out) co_return std::nullopt;
  if (max_size) {
    // Over UDP the reply must fit what the client can take.
    size_t limit = 512;
    for (auto& rr : req->extra) {
      if (rr.type == kTypeOPT) limit = std::max<size_t>(512, rr.cls);
    }
    limit = std::min(limit, max_size);
    if (out->size() > limit) {
      Truncate(reply, limit);
      out = Pack(reply);
      if (!out) co_return std::nullopt;
    }
  }
  co_return std::move(*out);
}

// Room for a burst of queries: at the default 208 KiB a socket holds about
// 200 queued datagrams, and a client with a couple of thousand queries in
// flight overflows it whenever a worker falls a moment behind. The kernel
// caps SO_RCVBUF at net.core.rmem_max; SO_RCVBUFFORCE, allowed with
// CAP_NET_ADMIN, is not capped.
constexpr int kUDPReceiveBuffer = 8 << 20;

void PrepareUDPSocket(int fd) {
  int size = kUDPReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // Programs the core starts must not hold the port open after it stops.
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// The CPUs this process may run on: more serving threads than that only
// take turns on the same cores and contend for the same locks.
unsigned UsableCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// Answers waiting to leave one UDP socket. They go out together, one
// sendmmsg for many, once the queries read with them have been answered.
struct Outbox {
  std::deque<std::pair<udp::endpoint, std::vector<uint8_t>>> queue;
  bool flushing = false;
};

// Bumped whenever a server starts or swaps its service.
std::atomic<uint64_t> g_service_generation{1};

class Server {
 public:
  Server(std::string addr, ServicePtr svc) : addr_(std::move(addr)), svc_(std::move(svc)) {
    g_service_generation.fetch_add(1, std::memory_order_release);
  }
  ~Server() { Stop(); }

  void SetService(ServicePtr s) {
    std::lock_guard lk(mu_);
    svc_ = std::move(s);
    g_service_generation.fetch_add(1, std::memory_order_release);
  }
  ServicePtr service() {
    std::lock_guard lk(mu_);
    return svc_;
  }
  // The service for a query served on this thread: each serving thread
  // keeps its own reference, renewed when the service changes, so that
  // queries on different threads share neither the lock nor the service's
  // reference count.
  ServicePtr LocalService() {
    thread_local uint64_t seen = 0;
    thread_local ServicePtr mine;
    if (g_service_generation.load(std::memory_order_acquire) != seen) {
      std::lock_guard lk(mu_);
      auto holder = std::make_shared<ServicePtr>(svc_);
      mine = ServicePtr(holder, holder->get());
      seen = g_service_generation.load(std::memory_order_relaxed);
    }
    return mine;
  }

  void Start(const std::string& host, uint16_t port) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
    if (ec) {
      log::Errorln("Start DNS server error: {}", ec.message());
      return;
    }
    const unsigned n = std::max(1u, std::min(8u, UsableCPUs()));
    for (unsigned i = 0; i < n; ++i) ios_.push_back(std::make_unique<asio::io_context>(1));
    // One UDP socket per thread on the same port spreads the load.
    for (unsigned i = 0; i < n; ++i) {
      udp::socket s(*ios_[i]);
      s.open(ip.is_v4() ? udp::v4() : udp::v6(), ec);
      int one = 1;
      if (!ec) {
        if (setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
          log::Warnln("Failed to Reuse UDP Address: {}", std::strerror(errno));
        }
        s.bind(udp::endpoint(ip, port), ec);
      }
      if (!ec) PrepareUDPSocket(s.native_handle());
      if (ec) {
        log::Errorln("Start DNS server(UDP) error: {}", ec.message());
        break;
      }
      if (i == 0) {
        udp_addr_ = netip::JoinHostPort(ip.to_string(), std::to_string(s.local_endpoint().port()));
        log::Infoln("DNS server(UDP) listening at: {}", udp_addr_);
      }
      auto sock = std::make_shared<udp::socket>(std::move(s));
      udp_.push_back(sock);
      asio::co_spawn(*ios_[i], ServeUDP(sock), asio::detached);
    }
    tcp::acceptor acc(*ios_[0]);
    acc.open(ip.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(tcp::endpoint(ip, port), ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      log::Errorln("Start DNS server(TCP) error: {}", ec.message());
    } else {
      log::Infoln("DNS server(TCP) listening at: {}",
                  netip::JoinHostPort(ip.to_string(), std::to_string(port)));
      acceptor_ = std::make_shared<tcp::acceptor>(std::move(acc));
      asio::co_spawn(*ios_[0], ServeTCP(acceptor_), asio::detached);
    }
    for (auto& io : ios_) {
      threads_.emplace_back([io = io.get()] { io->run(); });
    }
  }

  void Stop() {
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    udp_.clear();
    acceptor_.reset();
    ios_.clear();
  }

  std::string udp_addr_;

 private:
  // Reads queries in batches (one recvmmsg for up to kBatch of them), so a
  // busy socket costs one system call per batch rather than one per query.
  // Each query gets a copy of its bytes and a task of its own.
  asio::awaitable<void> ServeUDP(std::shared_ptr<udp::socket> s) {
    constexpr size_t kBatch = 16;
    constexpr size_t kSlot = 65535;
    std::vector<uint8_t> rbuf(kBatch * kSlot);
    std::array<mmsghdr, kBatch> hdrs{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_storage, kBatch> names{};
    const int fd = s->native_handle();
    auto box = std::make_shared<Outbox>();
    for (;;) {
      for (size_t i = 0; i < kBatch; ++i) {
        iov[i] = {rbuf.data() + i * kSlot, kSlot};
        hdrs[i].msg_hdr = {};
        hdrs[i].msg_hdr.msg_name = &names[i];
        hdrs[i].msg_hdr.msg_namelen = sizeof names[i];
        hdrs[i].msg_hdr.msg_iov = &iov[i];
        hdrs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(fd, hdrs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) {
        if (n < 0 && errno == EBADF) co_return;
        // Wait only once the queue is drained: readiness is edge-triggered,
        // and datagrams left queued would otherwise wait for the next one.
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          auto [e] = co_await s->async_wait(udp::socket::wait_read, kAw);
          if (e == asio::error::operation_aborted || e == asio::error::bad_descriptor) co_return;
        }
        continue;
      }
      for (int i = 0; i < n; ++i) {
        const auto& h = hdrs[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;
        udp::endpoint from;
        std::memcpy(from.data(), h.msg_name, std::min<size_t>(h.msg_namelen, sizeof names[i]));
        from.resize(h.msg_namelen);
        const uint8_t* p = rbuf.data() + i * kSlot;
        asio::co_spawn(
            s->get_executor(),
            [](Server* self, std::shared_ptr<udp::socket> s, std::shared_ptr<Outbox> box,
               std::vector<uint8_t> buf, udp::endpoint from) -> asio::awaitable<void> {
              auto out = co_await Answer(self->LocalService(), buf, 65535);
              if (!out) co_return;
              box->queue.emplace_back(from, std::move(*out));
              if (!box->flushing) {
                box->flushing = true;
                asio::co_spawn(s->get_executor(), Flush(s, box), asio::detached);
              }
            }(this, s, box, std::vector<uint8_t>(p, p + hdrs[i].msg_len), from),
            asio::detached);
      }
      // Let this batch's answers go out before the next batch is read.
      co_await asio::post(s->get_executor(), asio::use_awaitable);
    }
  }

  // Sends what the outbox holds, many answers per system call. A full send
  // buffer waits for room; an answer the kernel refuses outright (an
  // unreachable address) is dropped, as a single send would have.
  static asio::awaitable<void> Flush(std::shared_ptr<udp::socket> s, std::shared_ptr<Outbox> box) {
    constexpr size_t kBatch = 64;
    std::array<mmsghdr, kBatch> hdrs{};
    std::array<iovec, kBatch> iov{};
    // Answers finished in the same turn of the loop join this flush.
    co_await asio::post(s->get_executor(), asio::use_awaitable);
    while (!box->queue.empty()) {
      size_t n = std::min(kBatch, box->queue.size());
      for (size_t i = 0; i < n; ++i) {
        auto& [to, bytes] = box->queue[i];
        iov[i] = {bytes.data(), bytes.size()};
        hdrs[i].msg_hdr = {};
        hdrs[i].msg_hdr.msg_name = to.data();
        hdrs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
        hdrs[i].msg_hdr.msg_iov = &iov[i];
        hdrs[i].msg_hdr.msg_iovlen = 1;
      }
      int sent = ::sendmmsg(s->native_handle(), hdrs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
      if (sent > 0) {
        box->queue.erase(box->queue.begin(), box->queue.begin() + sent);
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
        auto [e] = co_await s->async_wait(udp::socket::wait_write, kAw);
        if (e) break;  // the socket is closing
        continue;
      }
      if (err == EBADF) break;
      box->queue.pop_front();
    }
    box->queue.clear();
    box->flushing = false;
  }

  asio::awaitable<void> ServeTCP(std::shared_ptr<tcp::acceptor> acc) {
    for (;;) {
      auto [e, sock] = co_await acc->async_accept(kAw);
      if (e == asio::error::operation_aborted || e == asio::error::bad_descriptor) co_return;
      if (e) continue;
      // Answers go out one per query; none should wait for the client's ACK.
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(
          acc->get_executor(),
          [](Server* self, tcp::socket sock) -> asio::awaitable<void> {
            std::vector<uint8_t> buf;
            for (;;) {
              uint8_t len[2];
              auto [re, rn] = co_await asio::async_read(sock, asio::buffer(len), kAw);
              if (re) co_return;
              buf.resize((len[0] << 8) | len[1]);
              auto [be, bn] = co_await asio::async_read(sock, asio::buffer(buf), kAw);
              if (be) co_return;
              auto out = co_await Answer(self->service(), buf, 0);
              if (!out) co_return;
              std::vector<uint8_t> framed(2 + out->size());
              framed[0] = uint8_t(out->size() >> 8);
              framed[1] = uint8_t(out->size());
              std::memcpy(framed.data() + 2, out->data(), out->size());
              auto [we, wn] = co_await asio::async_write(sock, asio::buffer(framed), kAw);
              if (we) co_return;
            }
          }(this, std::move(sock)),
          asio::detached);
    }
  }

  std::string addr_;
  std::mutex mu_;
  ServicePtr svc_;
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<std::shared_ptr<udp::socket>> udp_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
};

std::mutex g_server_mu;
std::unique_ptr<Server> g_server;
std::string g_address;

}  // namespace

void ReCreateServer(const std::string& addr, ServicePtr service) {
  std::lock_guard lk(g_server_mu);
  if (addr == g_address && service && g_server) {
    g_server->SetService(std::move(service));
    return;
  }
  g_server.reset();
  g_address.clear();
  if (addr.empty() || !service) return;
  auto hp = netip::SplitHostPort(addr);
  if (!hp) {
    log::Errorln("Start DNS server error: {}",
                 fmt::format("address {}: missing port in address", addr));
    return;
  }
  if (hp->port.empty() || hp->port == "0") return;
  uint16_t port = 0;
  auto [p, e] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (e != std::errc() || p != hp->port.data() + hp->port.size()) {
    log::Errorln("Start DNS server error: {}", fmt::format("invalid port {}", hp->port));
    return;
  }
  g_address = addr;
  g_server = std::make_unique<Server>(addr, std::move(service));
  g_server->Start(hp->host, port);
}

std::string ServerUDPAddress() {
  std::lock_guard lk(g_server_mu);
  return g_server ? g_server->udp_addr_ : std::string();
}

}  // namespace quarl::dns
