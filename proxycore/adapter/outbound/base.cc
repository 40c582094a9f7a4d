#include "proxycore/adapter/outbound/base.h"

#include <charconv>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proxycore/common/net/deadline/deadline.h"
#include "proxycore/common/net/packet.h"
#include "proxycore/common/net/tcp_conn.h"
#include "proxycore/common/utils/uuid.h"
#include "proxycore/component/proxydialer/proxydialer.h"
#include "proxycore/component/resolver/front/front.h"
#include "proxycore/component/resolver/resolver.h"
#include "proxycore/log/log.h"

namespace quarl::outbound {

const structure::Record<BasicOption>& BasicOption::Fields() {
  static const auto r = structure::Record<BasicOption>("BasicOption")
                            .Field("TFO", &BasicOption::TFO, R"(proxy:"tfo,omitempty")")
                            .Field("MPTCP", &BasicOption::MPTCP, R"(proxy:"mptcp,omitempty")")
                            .Field("Interface", &BasicOption::Interface,
                                   R"(proxy:"interface-name,omitempty")")
                            .Field("RoutingMark", &BasicOption::RoutingMark,
                                   R"(proxy:"routing-mark,omitempty")")
                            .Field("IPVersion", &BasicOption::IPVersion,
                                   R"(proxy:"ip-version,omitempty")")
                            .Field("DialerProxy", &BasicOption::DialerProxy,
                                   R"(proxy:"dialer-proxy,omitempty")");
  return r;
}

std::string JoinAddr(std::string_view host, int64_t port) {
  return netip::JoinHostPort(host, std::to_string(port));
}

BaseOption BaseFromBasic(std::string name, std::string addr, constant::AdapterType type,
                         bool udp, const BasicOption& basic) {
  BaseOption o;
  o.Name = std::move(name);
  o.Addr = std::move(addr);
  o.Type = type;
  o.ProviderName = basic.ProviderName;
  o.UDP = udp;
  o.TFO = basic.TFO;
  o.MPTCP = basic.MPTCP;
  o.Interface = basic.Interface;
  o.RoutingMark = basic.RoutingMark;
  o.Prefer = constant::ParseDNSPrefer(basic.IPVersion);
  return o;
}

Base::Base(BaseOption opt, std::shared_ptr<constant::Dialer> d)
    : opt_(std::move(opt)), dialer_(std::move(d)) {}

std::string Base::Id() const {
  std::call_once(id_once_, [this] { id_ = utils::NewV6().String(); });
  return id_;
}

asio::awaitable<Result<constant::ConnPtr>> Base::DialContext(ContextPtr, constant::MetadataPtr) {
  co_return Unexpected(ErrNoSupport);
}

asio::awaitable<Result<constant::PacketConnPtr>> Base::ListenPacketContext(
    ContextPtr, constant::MetadataPtr) {
  co_return Unexpected(ErrNoSupport);
}

constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo i;
  i.XUDP = opt_.XUDP;
  i.TFO = opt_.TFO;
  i.MPTCP = opt_.MPTCP;
  i.Interface = opt_.Interface;
  i.RoutingMark = opt_.RoutingMark;
  i.ProviderName = opt_.ProviderName;
  return i;
}

Result<nlohmann::ordered_json> Base::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["type"] = constant::String(opt_.Type);
  j["id"] = Id();
  return j;
}

std::vector<dialer::Option> Base::DialOptions() const {
  std::vector<dialer::Option> out;
  if (!opt_.Interface.empty()) out.push_back(dialer::WithInterface(opt_.Interface));
  if (opt_.RoutingMark != 0) out.push_back(dialer::WithRoutingMark(opt_.RoutingMark));
  switch (opt_.Prefer) {
    case constant::DNSPrefer::kIPv4Only:
      out.push_back(dialer::WithOnlySingleStack(true));
      break;
    case constant::DNSPrefer::kIPv6Only:
      out.push_back(dialer::WithOnlySingleStack(false));
      break;
    case constant::DNSPrefer::kIPv4Prefer:
      out.push_back(dialer::WithPreferIPv4());
      break;
    case constant::DNSPrefer::kIPv6Prefer:
      out.push_back(dialer::WithPreferIPv6());
      break;
    default:
      break;
  }
  if (opt_.TFO) out.push_back(dialer::WithTFO(true));
  if (opt_.MPTCP) out.push_back(dialer::WithMPTCP(true));
  return out;
}

namespace {

// IPv4 when there is one, else IPv6.
asio::awaitable<Result<netip::Addr>> ResolveIP(ContextPtr ctx, std::string host,
                                               resolver::ResolverPtr r) {
  auto ips = co_await resolver::LookupIPWithResolver(ctx, host, r);
  if (!ips) co_return Unexpected(ips.error());
  for (const auto& ip : *ips) {
    if (ip.Unmap().Is4()) co_return ip.Unmap();
  }
  if (ips->empty()) co_return Unexpected(Error("couldn't find ip"));
  co_return ips->front();
}

}  // namespace

asio::awaitable<Result<void>> ResolveMetadataIP(ContextPtr ctx, constant::Metadata& m,
                                                resolver::ResolverPtr r) {
  auto ip = co_await ResolveIP(ctx, m.Host, std::move(r));
  if (!ip) co_return Unexpected(Wrapf(ip.error(), "can't resolve ip: {}", ip.error()));
  m.DstIP = *ip;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Base::ResolveUDP(ContextPtr ctx, constant::MetadataPtr m) {
  if (m->DstIP.IsValid()) co_return Result<void>{};
  co_return co_await ResolveMetadataIP(ctx, *m, resolver::DefaultResolver());
}

std::shared_ptr<constant::Dialer> NewDialer(const BasicOption& basic,
                                            std::vector<dialer::Option> options) {
  if (!basic.DialerProxy.empty()) return proxydialer::NewByName(basic.DialerProxy);
  return std::make_shared<dialer::Dialer>(dialer::NewDialer(std::move(options)));
}

namespace {

class OutConn final : public constant::Conn, public AddRef {
 public:
  OutConn(net::ConnPtr inner, std::string adapter_addr)
      : inner_(std::move(inner)), adapter_addr_(std::move(adapter_addr)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return inner_->Write(b);
  }
  Result<void> Close() override { return inner_->Close(); }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline d) override { return inner_->SetDeadline(d); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  net::Conn* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.Append(a); }
  constant::Chain Chains() const override { return chain_.Chains(); }
  constant::Chain ProviderChains() const override { return chain_.ProviderChains(); }
  std::string RemoteDestination() const override {
    return constant::RemoteDestinationOf(inner_->RemoteAddr(), adapter_addr_);
  }
  void AddReference(std::shared_ptr<void> ref) override {
    std::lock_guard lock(mu_);
    refs_.push_back(std::move(ref));
  }

 private:
  net::ConnPtr inner_;
  std::string adapter_addr_;
  constant::ChainRecorder chain_;
  std::mutex mu_;
  std::vector<std::shared_ptr<void>> refs_;
};

class OutPacketConn final : public constant::PacketConn, public AddRef {
 public:
  OutPacketConn(net::EnhancePacketConnPtr inner, ProxyAdapter& adapter)
      : inner_(std::move(inner)),
        adapter_name_(adapter.Name()),
        conn_id_(utils::NewV4().String()),
        adapter_addr_(adapter.Addr()),
        adapter_(&adapter) {}

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> b) override {
    return inner_->ReadFrom(b);
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b,
                                          const net::Socksaddr& to) override {
    return inner_->WriteTo(b, to);
  }
  asio::awaitable<Result<WaitReadResult>> WaitReadFrom() override {
    auto r = co_await inner_->WaitReadFrom();
    if (!r) co_return Unexpected(r.error());
    co_return WaitReadResult{r->data, std::move(r->put), r->from};
  }
  Result<void> Close() override { return inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline d) override { return inner_->SetDeadline(d); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return inner_.get(); }

  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.Append(a); }
  constant::Chain Chains() const override { return chain_.Chains(); }
  constant::Chain ProviderChains() const override { return chain_.ProviderChains(); }
  std::string RemoteDestination() const override {
    return constant::RemoteDestinationOf({}, adapter_addr_);
  }
  asio::awaitable<Result<void>> ResolveUDP(ContextPtr ctx, constant::MetadataPtr m) override {
    return adapter_->ResolveUDP(std::move(ctx), std::move(m));
  }
  void AddReference(std::shared_ptr<void> ref) override {
    std::lock_guard lock(mu_);
    refs_.push_back(std::move(ref));
  }

 private:
  net::EnhancePacketConnPtr inner_;
  std::string adapter_name_, conn_id_, adapter_addr_;
  // The adapter outlives its connections: the auto-closing wrapper hands each
  // one a reference through AddReference.
  ProxyAdapter* adapter_;
  constant::ChainRecorder chain_;
  std::mutex mu_;
  std::vector<std::shared_ptr<void>> refs_;
};

}  // namespace

constant::ConnPtr NewConn(net::ConnPtr c, const ProxyAdapter& adapter) {
  // Read deadlines must work whatever the transport is.
  if (!net::Cast<net::TCPConn>(c.get())) c = net::deadline::NewDeadlineConn(std::move(c));
  auto out = std::make_shared<OutConn>(std::move(c), adapter.Addr());
  out->AppendToChains(adapter);
  return out;
}

constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, ProxyAdapter& adapter) {
  auto out = std::make_shared<OutPacketConn>(net::NewEnhancePacketConn(std::move(pc)), adapter);
  out->AppendToChains(adapter);
  return out;
}

Result<socks5::Addr> SerializesSocksAddr(const constant::Metadata& m) {
  socks5::Addr a;
  if (!m.Host.empty()) {
    // The length travels in one byte; a cut name would reach another host.
    if (m.Host.size() > 255) return Unexpected(Error("domain name too long"));
    a.push_back(socks5::kAtypDomainName);
    a.push_back(static_cast<uint8_t>(m.Host.size()));
    a.insert(a.end(), m.Host.begin(), m.Host.end());
  } else if (m.DstIP.IsValid()) {
    return socks5::AddrFromStdAddrPort(m.DstIP, m.DstPort);
  } else {
    a.push_back(socks5::kAtypDomainName);
    a.push_back(0);
  }
  a.push_back(static_cast<uint8_t>(m.DstPort >> 8));
  a.push_back(static_cast<uint8_t>(m.DstPort));
  return a;
}

asio::awaitable<Result<netip::AddrPort>> ResolveUDPAddr(ContextPtr ctx, std::string,
                                                        std::string address,
                                                        constant::DNSPrefer prefer) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Unexpected(Errorf("address {}: missing port in address", address));
  auto r = resolver::ProxyServerResolver();
  Result<std::vector<netip::Addr>> ips;
  bool want6 = false;
  switch (prefer) {
    case constant::DNSPrefer::kIPv4Only:
      ips = co_await resolver::LookupIPv4WithResolver(ctx, hp->host, r);
      break;
    case constant::DNSPrefer::kIPv6Only:
      ips = co_await resolver::LookupIPv6WithResolver(ctx, hp->host, r);
      break;
    case constant::DNSPrefer::kIPv6Prefer:
      want6 = true;
      [[fallthrough]];
    default:
      ips = co_await resolver::LookupIPWithResolver(ctx, hp->host, r);
  }
  if (!ips) co_return Unexpected(ips.error());
  if (ips->empty()) co_return Unexpected(Error("couldn't find ip"));
  netip::Addr ip = ips->front().Unmap();
  for (const auto& a : *ips) {
    if (a.Unmap().Is6() == want6) {
      ip = a.Unmap();
      break;
    }
  }
  auto [ip2, port_text] = resolver::LookupIP4P(ip, hp->port);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    co_return Unexpected(Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", port_text));
  }
  co_return netip::AddrPort(ip2, static_cast<uint16_t>(port));
}

uint64_t StringToBps(std::string_view s) {
  if (s.empty()) return 0;
  static const std::regex kNumber(R"(^[+-]?\d+$)");
  static const std::regex kPattern(R"(^(\d+)\s*([KMGT]?)([Bb])ps$)");
  std::string text(s);
  if (std::regex_match(text, kNumber)) {
    long long v = 0;
    std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), text.data() + text.size(), v);
    text = fmt::format("{} Mbps", v);
  }
  std::smatch m;
  if (!std::regex_match(text, m, kPattern)) return 0;
  uint64_t mult = 1;
  switch (m[2].str().empty() ? ' ' : m[2].str()[0]) {
    case 'K':
      mult = 1000ULL;
      break;
    case 'M':
      mult = 1000000ULL;
      break;
    case 'G':
      mult = 1000000000ULL;
      break;
    case 'T':
      mult = 1000000000000ULL;
      break;
    default:
      break;
  }
  uint64_t v = 0;
  auto digits = m[1].str();
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc()) return 0;
  v *= mult;
  if (m[3].str() == "b") v /= 8;
  return v;
}

AutoCloseProxyAdapter::AutoCloseProxyAdapter(std::shared_ptr<ProxyAdapter> inner)
    : inner_(std::move(inner)) {}

AutoCloseProxyAdapter::~AutoCloseProxyAdapter() = default;

std::shared_ptr<AutoCloseProxyAdapter> AutoCloseProxyAdapter::Make(
    std::shared_ptr<ProxyAdapter> inner) {
  std::shared_ptr<AutoCloseProxyAdapter> p(new AutoCloseProxyAdapter(std::move(inner)),
                                           [](AutoCloseProxyAdapter* a) {
                                             (void)a->Close();
                                             delete a;
                                           });
  p->self_ = p;
  return p;
}

Result<void> AutoCloseProxyAdapter::Close() {
  std::call_once(once_, [this] {
    log::Debugln("Closing outdated proxy [{}]", inner_->Name());
    auto r = inner_->Close();
    if (!r) close_err_ = r.error();
  });
  if (close_err_) return Unexpected(*close_err_);
  return {};
}

asio::awaitable<Result<constant::ConnPtr>> AutoCloseProxyAdapter::DialContext(
    ContextPtr ctx, constant::MetadataPtr metadata) {
  auto c = co_await inner_->DialContext(std::move(ctx), std::move(metadata));
  if (c) {
    if (auto* ar = dynamic_cast<AddRef*>(c->get())) {
      if (auto self = self_.lock()) ar->AddReference(self);
    }
  }
  co_return c;
}

asio::awaitable<Result<constant::PacketConnPtr>> AutoCloseProxyAdapter::ListenPacketContext(
    ContextPtr ctx, constant::MetadataPtr metadata) {
  auto c = co_await inner_->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (c) {
    if (auto* ar = dynamic_cast<AddRef*>(c->get())) {
      if (auto self = self_.lock()) ar->AddReference(self);
    }
  }
  co_return c;
}

}  // namespace quarl::outbound
