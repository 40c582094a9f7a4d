#include "proxycore/dns/client.h"

#include <atomic>
#include <charconv>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxycore/common/net/event.h"
#include "proxycore/component/ca/ca.h"
#include "proxycore/component/tls/tls.h"
#include "proxycore/dns/doh.h"
#include "proxycore/dns/doq.h"
#include "proxycore/dns/system.h"
#include "proxycore/dns/util.h"
#include "proxycore/log/log.h"
#include "proxycore/tunnel/dnsdialer/dnsdialer.h"

namespace quarl::dns {

bool NameServer::Equal(const NameServer& o) const {
  return Net == o.Net && Addr == o.Addr && ProxyAdapter == o.ProxyAdapter &&
         ProxyName == o.ProxyName && Params == o.Params && PreferH3 == o.PreferH3;
}

// ---- profile texts ----

namespace {

const std::map<std::string_view, uint16_t>& RcodeNames() {
  static const std::map<std::string_view, uint16_t> m = {{"success", kRcodeSuccess},
                                                         {"format_error", kRcodeFormatError},
                                                         {"server_failure", kRcodeServerFailure},
                                                         {"name_error", kRcodeNameError},
                                                         {"not_implemented", kRcodeNotImplemented},
                                                         {"refused", kRcodeRefused}};
  return m;
}

// host[:port] with the default port filled in; nullopt on a bad host/port.
std::optional<std::string> HostPortWithDefault(std::string_view host, std::string_view port,
                                               std::string_view def) {
  if (host.empty()) return std::nullopt;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return netip::JoinHostPort(h, port.empty() ? def : port);
}

struct URLParts {
  std::string userinfo, host, port, path;
};

// The part of a URL after "scheme://"; query and fragment are dropped.
std::optional<URLParts> SplitURL(std::string_view rest) {
  URLParts u;
  size_t end = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, end);
  if (end != std::string_view::npos && rest[end] == '/') {
    std::string_view path = rest.substr(end);
    u.path = std::string(path.substr(0, path.find('?')));
  }
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(auth.substr(0, at));
    auth.remove_prefix(at + 1);
  }
  if (auth.starts_with('[')) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(auth.substr(1, close - 1));
    auto tail = auth.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return std::nullopt;
      u.port = std::string(tail.substr(1));
    }
    if (!netip::Addr::Parse(u.host)) return std::nullopt;
  } else {
    auto colon = auth.rfind(':');
    u.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(auth.substr(colon + 1));
    if (u.host.find(':') != std::string::npos) return std::nullopt;
  }
  if (u.host.empty()) return std::nullopt;
  if (!u.port.empty()) {
    unsigned p = 0;
    auto [ptr, e] = std::from_chars(u.port.data(), u.port.data() + u.port.size(), p);
    if (e != std::errc() || ptr != u.port.data() + u.port.size() || p > 65535) return std::nullopt;
  } else if (auth.ends_with(':')) {
    return std::nullopt;
  }
  return u;
}

}  // namespace

Result<std::vector<NameServer>> ParseNameServers(const std::vector<std::string>& texts,
                                                 bool respect_rules, bool prefer_h3) {
  std::vector<NameServer> out;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string s = texts[i];
    if (s == "system") {
      s = "system://";
    } else if (auto ip = netip::Addr::Parse(s)) {
      s = ip->Is4() ? "udp://" + s : "udp://[" + s + "]";
    } else if (s.find("://") == std::string::npos) {
      s = "udp://" + s;
    }
    NameServer ns;
    // The fragment is cut by hand: it carries free-form pieces.
    std::string fragment;
    if (auto pos = s.find('#'); pos != std::string::npos) {
      fragment = s.substr(pos + 1);
      s.resize(pos);
    }
    auto scheme_end = s.find("://");
    std::string scheme = s.substr(0, scheme_end);
    std::string rest = s.substr(scheme_end + 3);
    auto format_error = [&](std::string_view why) {
      return Unexpected(Errorf("DNS NameServer[{}] format error: {}", i, why));
    };
    for (size_t p = 0; p <= fragment.size() && !fragment.empty();) {
      size_t q = fragment.find('&', p);
      if (q == std::string::npos) q = fragment.size();
      std::string piece = fragment.substr(p, q - p);
      if (auto eq = piece.find('='); eq != std::string::npos) {
        ns.Params[piece.substr(0, eq)] = piece.substr(eq + 1);
      } else if (!piece.empty()) {
        ns.ProxyName = piece;
      }
      p = q + 1;
    }
    if (scheme == "dhcp") {
      if (rest == "system") {
        ns.Net = "system";
      } else {
        ns.Net = "dhcp";
        ns.Addr = rest;
      }
    } else if (scheme == "system") {
      ns.Net = "system";
    } else if (scheme == "udp" || scheme == "tcp" || scheme == "tls" || scheme == "quic" ||
               scheme == "https" || scheme == "http" || scheme == "rcode") {
      auto u = SplitURL(rest);
      if (!u) return format_error("invalid host or port");
      std::string host = u->host;
      std::string port = u->port;
      if (scheme == "rcode") {
        if (!RcodeNames().contains(host)) {
          return format_error(fmt::format("unsupported RCode type: {}", host));
        }
        ns.Net = "rcode";
        ns.Addr = host;
      } else {
        std::string_view def = scheme == "tls" || scheme == "quic" ? "853"
                               : scheme == "https"                 ? "443"
                               : scheme == "http"                  ? "80"
                                                                   : "53";
        auto hp = HostPortWithDefault(host, port, def);
        if (!hp) return format_error("missing host");
        if (scheme == "udp") {
          ns.Addr = *hp;
        } else if (scheme == "tcp") {
          ns.Net = "tcp";
          ns.Addr = *hp;
        } else if (scheme == "tls") {
          ns.Net = "tcp-tls";
          ns.Addr = *hp;
        } else if (scheme == "quic") {
          ns.Net = "quic";
          ns.Addr = *hp;
        } else {
          ns.Net = "https";
          std::string ui = u->userinfo.empty() ? "" : u->userinfo + "@";
          ns.Addr = scheme + "://" + ui + *hp + u->path;
        }
      }
    } else {
      return Unexpected(Errorf("DNS NameServer[{}] unsupport scheme: {}", i, scheme));
    }
    if (respect_rules && ns.ProxyName.empty()) ns.ProxyName = "RULES";
    ns.PreferH3 = prefer_h3;
    bool dup = false;
    for (auto& o : out) dup = dup || o.Equal(ns);
    if (!dup) out.push_back(std::move(ns));
  }
  return out;
}

// ---- exchange ----

namespace {

// Fills `buf` from a stream; a stream that ends part-way is an unexpected end.
asio::awaitable<Result<void>> ReadFull(net::Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await c.Read(buf.subspan(got));
    if (!n) {
      if (got > 0 && n.error().Is(ErrEOF)) co_return Unexpected(ErrUnexpectedEOF);
      co_return Unexpected(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

// One query and its reply over a stream, both with the two-byte length prefix.
asio::awaitable<Result<Msg>> StreamExchange(net::Conn& c, const Msg& m) {
  auto wire = Pack(m);
  if (!wire) co_return Unexpected(wire.error());
  std::vector<uint8_t> out(2 + wire->size());
  out[0] = wire->size() >> 8;
  out[1] = wire->size() & 0xff;
  std::copy(wire->begin(), wire->end(), out.begin() + 2);
  if (auto w = co_await c.Write(out); !w) co_return Unexpected(w.error());
  for (;;) {
    std::array<uint8_t, 2> len;
    if (auto r = co_await ReadFull(c, len); !r) co_return Unexpected(r.error());
    std::vector<uint8_t> buf((len[0] << 8) | len[1]);
    if (auto r = co_await ReadFull(c, buf); !r) {
      co_return Unexpected(r.error().Is(ErrEOF) ? ErrUnexpectedEOF : r.error());
    }
    auto reply = Unpack(buf);
    if (!reply) co_return Unexpected(reply.error());
    if (reply->header.id == m.header.id) co_return std::move(*reply);
  }
}

// One query and its reply as datagrams to and from `server`.
asio::awaitable<Result<Msg>> PacketExchange(net::PacketConn& pc, net::Socksaddr server,
                                            const Msg& m) {
  auto wire = Pack(m);
  if (!wire) co_return Unexpected(wire.error());
  if (auto w = co_await pc.WriteTo(*wire, server); !w) co_return Unexpected(w.error());
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto p = co_await pc.ReadFrom(buf);
    if (!p) co_return Unexpected(p.error());
    // Only the server answers: the socket is not connected, so datagrams
    // from anyone else, and stray or garbled ones, are skipped.
    if (p->from.IsIP() && p->from.addr.Unmap() != server.addr.Unmap()) continue;
    auto reply = Unpack(std::span(buf.data(), p->n));
    if (!reply || reply->header.id != m.header.id) continue;
    co_return std::move(*reply);
  }
}

// Runs `op` until it finishes, the exchange time-out passes or `ctx` ends;
// either of the last two closes the connection (`close`), which ends any read
// or write still waiting, and is the result.
asio::awaitable<Result<Msg>> Bounded(ContextPtr ctx, std::function<void()> close,
                                     asio::awaitable<Result<Msg>> op) {
  auto [tctx, cancel] = WithTimeout(ctx, DefaultDNSTimeout);
  auto reg = tctx->OnDone(std::move(close));
  auto r = co_await std::move(op);
  reg.Stop();
  auto err = tctx->Err();
  cancel();
  if (err) co_return Unexpected(*err);
  co_return r;
}

class PlainClient final : public dnsClient {
 public:
  PlainClient(std::string host, std::string port, std::string schema, bool skip_verify,
              DialerPtr dialer, resolver::ResolverPtr r)
      : host_(std::move(host)),
        port_(std::move(port)),
        schema_(std::move(schema)),
        skip_verify_(skip_verify),
        dialer_(std::move(dialer)),
        r_(std::move(r)) {}

  std::string Address() const override {
    return schema_ + "://" + netip::JoinHostPort(host_, port_);
  }

  asio::awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override {
    const std::string network = schema_ == "udp" ? "udp" : "tcp";
    auto r = co_await ExchangeOver(ctx, network, m);
    if (schema_ != "udp" || !r || !r->header.truncated) co_return r;
    log::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", host_,
                 port_, m.question.empty() ? std::string() : m.question[0].String());
    const std::string tcp = "tcp";
    co_return co_await ExchangeOver(ctx, tcp, m);
  }

 private:
  asio::awaitable<Result<Msg>> ExchangeOver(ContextPtr ctx, const std::string& network,
                                            const Msg& m) {
    if (network == "udp") co_return co_await ExchangeUDP(ctx, m);
    const std::string address = netip::JoinHostPort(host_, port_);
    auto dialled = co_await dialer_->DialContext(ctx, network, address);
    if (!dialled) co_return Unexpected(dialled.error());
    net::ConnPtr conn = std::move(*dialled);
    if (schema_ == "tls") {
      auto tls = co_await Handshake(ctx, conn);
      if (!tls) {
        (void)conn->Close();
        co_return Unexpected(tls.error());
      }
      conn = std::move(*tls);
    }
    std::function<void()> close = [conn] { (void)conn->Close(); };
    auto r = co_await Bounded(ctx, close, StreamExchange(*conn, m));
    (void)conn->Close();
    co_return r;
  }

  asio::awaitable<Result<Msg>> ExchangeUDP(ContextPtr ctx, const Msg& m) {
    auto server = co_await ServerAddr(ctx);
    if (!server) co_return Unexpected(server.error());
    const std::string network = "udp";
    const std::string local;
    auto pc = co_await dialer_->ListenPacket(ctx, network, local, *server);
    if (!pc) co_return Unexpected(pc.error());
    net::PacketConnPtr conn = std::move(*pc);
    std::function<void()> close = [conn] { (void)conn->Close(); };
    auto to = net::Socksaddr::FromAddrPort(*server);
    auto r = co_await Bounded(ctx, close, PacketExchange(*conn, to, m));
    (void)conn->Close();
    co_return r;
  }

  // The server's address; a host name is looked up with the client's resolver.
  asio::awaitable<Result<netip::AddrPort>> ServerAddr(ContextPtr ctx) {
    uint16_t p = 0;
    auto [ptr, perr] = std::from_chars(port_.data(), port_.data() + port_.size(), p);
    if (host_.empty() || perr != std::errc() || ptr != port_.data() + port_.size()) {
      co_return Unexpected(
          Errorf("invalid upstream address {}", netip::JoinHostPort(host_, port_)));
    }
    if (auto ip = netip::Addr::Parse(host_)) co_return netip::AddrPort(ip->Unmap(), p);
    auto ips = co_await resolver::LookupIPWithResolver(ctx, host_, r_);
    if (!ips) co_return Unexpected(ips.error());
    if (ips->empty()) co_return Unexpected(Wrapf(resolver::ErrCouldNotFindIP, "couldn't find ip: {}", host_));
    co_return netip::AddrPort(ips->front().Unmap(), p);
  }

  asio::awaitable<Result<net::ConnPtr>> Handshake(ContextPtr ctx, net::ConnPtr inner) {
    auto base = ca::GetTLSConfig({});
    if (!base) co_return Unexpected(base.error());
    auto cfg = std::make_shared<ca::TLSConfig>(**base);
    cfg->ServerName = host_;
    cfg->InsecureSkipVerify = skip_verify_;
    co_return co_await tls::Client(ctx, inner, cfg);
  }

  const std::string host_, port_, schema_;
  const bool skip_verify_;
  const DialerPtr dialer_;
  const resolver::ResolverPtr r_;
};

class RCodeClient final : public dnsClient {
 public:
  RCodeClient(uint16_t rcode, std::string name) : rcode_(rcode), addr_("rcode://" + name) {}
  std::string Address() const override { return addr_; }
  asio::awaitable<Result<Msg>> ExchangeContext(ContextPtr, const Msg& m) override {
    // Answers on its own copy: the batch's other tasks still read `m`.
    Msg reply = m;
    reply.header.response = true;
    reply.header.rcode = rcode_;
    co_return reply;
  }
  std::optional<uint16_t> FixedRcode() const override { return rcode_; }

 private:
  uint16_t rcode_;
  std::string addr_;
};

// Kinds that parse but have no transport yet.
class UnsupportedClient final : public dnsClient {
 public:
  UnsupportedClient(std::string what, std::string addr)
      : what_(std::move(what)), addr_(std::move(addr)) {}
  std::string Address() const override { return addr_; }
  asio::awaitable<Result<Msg>> ExchangeContext(ContextPtr, const Msg&) override {
    co_return Unexpected(Wrapf(ErrNotSupportedYet, "{} is not supported yet", what_));
  }

 private:
  std::string what_, addr_;
};

class Edns0SubnetClient final : public dnsClient {
 public:
  Edns0SubnetClient(ClientPtr inner, netip::Prefix prefix, bool override_existing)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), override_(override_existing) {}
  std::string Address() const override { return inner_->Address(); }
  void ResetConnection() override { inner_->ResetConnection(); }
  asio::awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override {
    Msg copy = m;
    setEdns0Subnet(copy, prefix_, override_);
    co_return co_await inner_->ExchangeContext(std::move(ctx), copy);
  }

 private:
  ClientPtr inner_;
  netip::Prefix prefix_;
  bool override_;
};

class DisableTypesClient final : public dnsClient {
 public:
  DisableTypesClient(ClientPtr inner, std::set<uint16_t> types)
      : inner_(std::move(inner)), types_(std::move(types)) {}
  std::string Address() const override { return inner_->Address(); }
  void ResetConnection() override { inner_->ResetConnection(); }
  asio::awaitable<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override {
    for (auto& q : m.question) {
      if (types_.contains(q.qtype)) co_return handleMsgWithEmptyAnswer(m);
    }
    auto r = co_await inner_->ExchangeContext(std::move(ctx), m);
    if (!r) co_return r;
    auto drop = [&](std::vector<RR>& rrs) {
      std::erase_if(rrs, [&](const RR& rr) { return types_.contains(rr.type); });
    };
    drop(r->answer);
    drop(r->ns);
    drop(r->extra);
    co_return r;
  }

 private:
  ClientPtr inner_;
  std::set<uint16_t> types_;
};

}  // namespace

DialerPtr NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxy_adapter,
                       std::string proxy_name) {
  return tunnel::NewDNSDialer(std::move(r), std::move(proxy_adapter), std::move(proxy_name));
}

ClientPtr newClient(std::string_view addr, std::string_view kind,
                    const std::map<std::string, std::string>& params, DialerPtr dialer,
                    resolver::ResolverPtr r) {
  std::string host, port;
  if (auto hp = netip::SplitHostPort(addr)) {
    host = hp->host;
    port = hp->port;
  }
  std::string schema = "udp";
  if (kind.starts_with("tcp")) schema = kind.ends_with("tls") ? "tls" : "tcp";
  auto it = params.find("skip-cert-verify");
  bool skip = it != params.end() && it->second == "true";
  return std::make_shared<PlainClient>(std::move(host), std::move(port), std::move(schema), skip,
                                       std::move(dialer), std::move(r));
}

Result<ClientPtr> newRCodeClient(std::string_view name) {
  auto it = RcodeNames().find(name);
  if (it == RcodeNames().end()) return Unexpected(Errorf("unsupported RCode type: {}", name));
  return std::make_shared<RCodeClient>(it->second, std::string(name));
}

bool setEdns0Subnet(Msg& m, const netip::Prefix& prefix, bool override_existing) {
  RR* opt = nullptr;
  for (auto& rr : m.extra) {
    if (rr.type == kTypeOPT) {
      opt = &rr;
      break;
    }
  }
  // Locate an existing client-subnet option (code 8) in the OPT rdata.
  size_t ecs_off = std::string::npos, ecs_len = 0;
  if (opt) {
    for (size_t off = 0; off + 4 <= opt->rdata.size();) {
      uint16_t code = (opt->rdata[off] << 8) | opt->rdata[off + 1];
      uint16_t len = (opt->rdata[off + 2] << 8) | opt->rdata[off + 3];
      if (off + 4 + len > opt->rdata.size()) break;
      if (code == 8) {
        ecs_off = off;
        ecs_len = len;
        break;
      }
      off += 4 + len;
    }
  }
  if (ecs_off != std::string::npos && !override_existing) return false;
  if (!opt) {
    RR rr;
    rr.name = ".";
    rr.type = kTypeOPT;
    rr.cls = 0;
    rr.ttl = 0;
    m.extra.push_back(std::move(rr));
    opt = &m.extra.back();
  }
  uint8_t scope = 0;
  if (ecs_off != std::string::npos && ecs_len >= 4) scope = opt->rdata[ecs_off + 4 + 3];
  const bool v4 = prefix.addr().Is4();
  const int bits = prefix.bits();
  std::vector<uint8_t> data;
  data.push_back(0);
  data.push_back(v4 ? 1 : 2);
  data.push_back(static_cast<uint8_t>(bits));
  data.push_back(scope);
  auto masked = prefix.Masked().addr();
  // RFC 7871: only the bytes the source prefix covers are sent.
  data.insert(data.end(), masked.data(), masked.data() + (bits + 7) / 8);
  std::vector<uint8_t> option = {0, 8, static_cast<uint8_t>(data.size() >> 8),
                                 static_cast<uint8_t>(data.size())};
  option.insert(option.end(), data.begin(), data.end());
  if (ecs_off != std::string::npos) {
    opt->rdata.erase(opt->rdata.begin() + ecs_off, opt->rdata.begin() + ecs_off + 4 + ecs_len);
    opt->rdata.insert(opt->rdata.begin() + ecs_off, option.begin(), option.end());
  } else {
    opt->rdata.insert(opt->rdata.end(), option.begin(), option.end());
  }
  return true;
}

ClientPtr warpClientWithEdns0Subnet(ClientPtr c, const std::map<std::string, std::string>& params) {
  auto it = params.find("ecs");
  if (it == params.end() || it->second.empty()) return c;
  std::optional<netip::Prefix> prefix = netip::Prefix::Parse(it->second);
  if (!prefix) {
    if (auto a = netip::Addr::Parse(it->second)) {
      auto plain = a->WithZone("");
      prefix = netip::Prefix(plain, plain.BitLen());
    }
  }
  if (!prefix) {
    log::Warnln("DNS [{}] config with invalid ecs: {}", c->Address(), it->second);
    return c;
  }
  log::Debugln("DNS [{}] config with ecs: {}", c->Address(), prefix->String());
  auto ov = params.find("ecs-override");
  return std::make_shared<Edns0SubnetClient>(std::move(c), *prefix,
                                             ov != params.end() && ov->second == "true");
}

ClientPtr warpClientWithDisableTypes(ClientPtr c,
                                     const std::map<std::string, std::string>& params) {
  std::set<uint16_t> types;
  auto on = [&](const char* k) {
    auto it = params.find(k);
    return it != params.end() && it->second == "true";
  };
  if (on("disable-ipv4")) types.insert(kTypeA);
  if (on("disable-ipv6")) types.insert(kTypeAAAA);
  constexpr std::string_view kPrefix = "disable-qtype-";
  for (auto& [k, v] : params) {
    if (!k.starts_with(kPrefix) || v != "true") continue;
    std::string_view num = std::string_view(k).substr(kPrefix.size());
    uint16_t t = 0;
    auto [p, e] = std::from_chars(num.data(), num.data() + num.size(), t);
    if (e != std::errc() || p != num.data() + num.size() || num.empty()) continue;
    // Types the codec has no name for are ignored.
    if (TypeName(t).starts_with("TYPE")) continue;
    types.insert(t);
  }
  if (types.empty()) return c;
  return std::make_shared<DisableTypesClient>(std::move(c), std::move(types));
}

ClientPtr transformOne(const NameServer& ns, resolver::ResolverPtr r) {
  ClientPtr c;
  if (ns.Net == "dhcp") {
    c = newDHCPClient(ns.Addr);
  } else if (ns.Net == "quic") {
    c = newDoQ(ns.Addr, r, ns.Params, ns.ProxyAdapter, ns.ProxyName);
  } else if (ns.Net == "https") {
    c = newDoHClient(ns.Addr, r, ns.PreferH3, ns.Params, ns.ProxyAdapter, ns.ProxyName);
  } else if (ns.Net == "rcode") {
    auto r = newRCodeClient(ns.Addr);
    if (!r) return nullptr;
    c = *r;
  } else if (ns.Net == "system") {
    c = newSystemClient({});
  } else {
    c = newClient(ns.Addr, ns.Net, ns.Params, NewDNSDialer(r, ns.ProxyAdapter, ns.ProxyName), r);
  }
  c = warpClientWithEdns0Subnet(std::move(c), ns.Params);
  return warpClientWithDisableTypes(std::move(c), ns.Params);
}

std::vector<ClientPtr> transform(const std::vector<NameServer>& list, resolver::ResolverPtr r) {
  std::vector<ClientPtr> out;
  for (auto& ns : list) {
    if (auto c = transformOne(ns, r)) out.push_back(std::move(c));
  }
  return out;
}

// ---- batch ----

asio::awaitable<Result<BatchResult>> batchExchange(ContextPtr ctx, std::vector<ClientPtr> clients,
                                                   const Msg& m) {
  auto [bctx, cancel] = WithTimeout(ctx, DefaultDNSTimeout);
  struct State {
    std::mutex mu;
    std::optional<Msg> reply;
    std::optional<Error> first_err;
    size_t running = 0;
    net::Event all_done;
  };
  auto st = std::make_shared<State>();
  auto query = std::make_shared<const Msg>(m);
  std::string domain, type;
  if (!m.question.empty()) {
    domain = m.question[0].name;
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    type = TypeName(m.question[0].qtype);
  }
  auto ex = co_await asio::this_coro::executor;
  // Tasks may run inline from co_spawn, so the count is set before any starts.
  std::vector<ClientPtr> parallel;
  ClientPtr rcode_client;
  for (auto& c : clients) {
    if (c->FixedRcode()) {
      rcode_client = c;
      break;
    }
    parallel.push_back(c);
  }
  st->running = parallel.size();
  for (auto& c : parallel) {
    asio::co_spawn(
        ex,
        [](ContextPtr bctx, CancelFunc cancel, ClientPtr c, std::shared_ptr<const Msg> q,
           std::shared_ptr<State> st, std::string domain,
           std::string type) -> asio::awaitable<void> {
          log::Debugln("[DNS] resolve {} {} from {}", domain, type, c->Address());
          auto r = co_await c->ExchangeContext(bctx, *q);
          std::optional<Error> err;
          if (!r) {
            err = r.error();
          } else if (r->header.rcode == kRcodeServerFailure || r->header.rcode == kRcodeRefused) {
            err = Errorf("server failure: {}", RcodeName(r->header.rcode));
          } else {
            log::Debugln("[DNS] {} --> {} from {}", domain, msgToLogString(*r), c->Address());
          }
          bool last = false, won = false;
          {
            std::lock_guard lk(st->mu);
            if (err) {
              if (!st->first_err) st->first_err = *err;
            } else if (!st->reply) {
              st->reply = std::move(*r);
              won = true;
            }
            last = --st->running == 0;
          }
          if (won) cancel();
          if (last) st->all_done.Fire();
        }(bctx, cancel, c, query, st, domain, type),
        asio::detached);
  }
  if (rcode_client) {
    auto r = co_await rcode_client->ExchangeContext(bctx, *query);
    cancel();
    if (!r) co_return Unexpected(r.error());
    co_return BatchResult{std::move(*r), false};
  }
  if (!parallel.empty()) co_await net::WaitAny(&st->all_done);
  cancel();
  std::lock_guard lk(st->mu);
  if (st->reply) co_return BatchResult{std::move(*st->reply), true};
  if (st->first_err) {
    co_return Unexpected(
        Error(fmt::format("{}, first error: {}", ErrAllFailed.Message(), st->first_err->Message()),
              ErrAllFailed));
  }
  co_return Unexpected(ErrAllFailed);
}

}  // namespace quarl::dns
