// Outbounds for tests and benchmarks of the engine: a DIRECT-like adapter
// that dials with the connection layer, and one whose dials are scripted.
//
//   auto direct = tunnel::testing::NewProxy("DIRECT", constant::AdapterType::kDirect);
//   auto failing = tunnel::testing::NewProxy("P", constant::AdapterType::kSocks5,
//       [](auto, auto) -> asio::awaitable<Result<constant::ConnPtr>> { co_return ...; });
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "proxycore/common/net/packet.h"
#include "proxycore/component/dialer/dialer.h"
#include "proxycore/component/resolver/resolver.h"
#include "proxycore/constant/adapters.h"

namespace quarl::tunnel::testing {

namespace asio = boost::asio;

class OutConn final : public constant::Conn {
 public:
  explicit OutConn(net::ConnPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return inner_->Write(b);
  }
  Result<void> Close() override { return inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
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
    return constant::RemoteDestinationOf(inner_->RemoteAddr(), "");
  }

 private:
  net::ConnPtr inner_;
  constant::ChainRecorder chain_;
};

class OutPacketConn final : public constant::PacketConn {
 public:
  explicit OutPacketConn(net::PacketConnPtr inner) : inner_(net::NewEnhancePacketConn(inner)) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> b) override {
    return inner_->ReadFrom(b);
  }
  asio::awaitable<Result<WaitReadResult>> WaitReadFrom() override {
    auto r = co_await inner_->WaitReadFrom();
    if (!r) co_return Unexpected(r.error());
    co_return WaitReadResult{r->data, r->put, r->from};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b,
                                          const net::Socksaddr& to) override {
    return inner_->WriteTo(b, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  net::Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return inner_.get(); }
  asio::awaitable<Result<void>> ResolveUDP(ContextPtr ctx, constant::MetadataPtr m) override {
    if (m->DstIP.IsValid()) co_return Result<void>{};
    auto ips = co_await resolver::LookupIPWithResolver(ctx, m->Host, nullptr);
    if (!ips) co_return Unexpected(ips.error());
    if (ips->empty()) co_return Unexpected(resolver::ErrCouldNotFindIP);
    m->DstIP = ips->front().Unmap();
    co_return Result<void>{};
  }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.Append(a); }
  constant::Chain Chains() const override { return chain_.Chains(); }
  constant::Chain ProviderChains() const override { return chain_.ProviderChains(); }
  std::string RemoteDestination() const override { return ""; }

 private:
  net::EnhancePacketConnPtr inner_;
  constant::ChainRecorder chain_;
};

using DialFn = std::function<asio::awaitable<Result<constant::ConnPtr>>(ContextPtr,
                                                                        constant::MetadataPtr)>;

class TestProxy final : public constant::Proxy, public std::enable_shared_from_this<TestProxy> {
 public:
  TestProxy(std::string name, constant::AdapterType type, DialFn dial, bool udp)
      : name_(std::move(name)), type_(type), dial_(std::move(dial)), udp_(udp) {}

  std::atomic<int> dials{0};
  std::atomic<int> listens{0};

  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override {
    ++dials;
    auto self = shared_from_this();
    if (dial_) {
      auto c = co_await dial_(ctx, m);
      if (c) (*c)->AppendToChains(*self);
      co_return c;
    }
    auto c = co_await dialer::DialContext(ctx, "tcp", m->RemoteAddress());
    if (!c) co_return Unexpected(c.error());
    constant::ConnPtr out = std::make_shared<OutConn>(*c);
    out->AppendToChains(*self);
    co_return out;
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override {
    ++listens;
    auto self = shared_from_this();
    auto pc = co_await dialer::ListenPacket(ctx, "udp", "", m->AddrPort());
    if (!pc) co_return Unexpected(pc.error());
    constant::PacketConnPtr out = std::make_shared<OutPacketConn>(*pc);
    out->AppendToChains(*self);
    co_return out;
  }
  Result<nlohmann::ordered_json> MarshalJSON() const override {
    return nlohmann::ordered_json{{"type", std::string(constant::String(type_))}};
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) const override { return unwrap_; }
  void SetUnwrap(constant::ProxyPtr p) { unwrap_ = std::move(p); }

  constant::ProxyAdapterPtr Adapter() const override {
    return std::const_pointer_cast<TestProxy>(shared_from_this());
  }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return constant::kMaxDelay; }
  asio::awaitable<Result<uint16_t>> URLTest(ContextPtr, std::string,
                                            utils::IntRanges<uint16_t>) override {
    co_return Unexpected(ErrNoSupport);
  }

 private:
  std::string name_;
  constant::AdapterType type_;
  DialFn dial_;
  bool udp_;
  constant::ProxyPtr unwrap_;
};

inline std::shared_ptr<TestProxy> NewProxy(std::string name, constant::AdapterType type,
                                           DialFn dial = {}, bool udp = true) {
  return std::make_shared<TestProxy>(std::move(name), type, std::move(dial), udp);
}

}  // namespace quarl::tunnel::testing
