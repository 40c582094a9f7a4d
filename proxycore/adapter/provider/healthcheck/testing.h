// Test doubles for provider and group tests: a proxy whose health and dial
// outcome the test sets, and which counts and times its URL tests.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "proxycore/constant/adapters.h"

namespace quarl::provider::testing {

namespace asio = boost::asio;

class FakeConn final : public constant::Conn {
 public:
  explicit FakeConn(asio::any_io_executor ex, std::optional<Error> write_error = std::nullopt)
      : ex_(std::move(ex)), write_error_(std::move(write_error)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return 0; }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (write_error_) co_return Unexpected(*write_error_);
    co_return buf.size();
  }
  Result<void> Close() override { return {}; }
  net::Socksaddr LocalAddr() const override { return {}; }
  net::Socksaddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor GetExecutor() const override { return ex_; }
  void AppendToChains(const constant::ProxyAdapter& a) override { chains_.Append(a); }
  constant::Chain Chains() const override { return chains_.Chains(); }
  constant::Chain ProviderChains() const override { return chains_.ProviderChains(); }
  std::string RemoteDestination() const override { return ""; }

 private:
  asio::any_io_executor ex_;
  std::optional<Error> write_error_;
  constant::ChainRecorder chains_;
};

class FakeProxy final : public constant::Proxy,
                        public std::enable_shared_from_this<FakeProxy> {
 public:
  FakeProxy(std::string name, constant::AdapterType type = constant::AdapterType::kHttp)
      : name_(std::move(name)), type_(type) {}

  // Health per URL; an unknown URL is alive with the largest delay.
  void Set(const std::string& url, bool alive, uint16_t delay) {
    std::lock_guard lock(mu_);
    state_[url] = {alive, delay};
  }
  // What the next URL tests answer, and how long each one takes.
  void SetTestOutcome(bool alive, uint16_t delay, std::chrono::milliseconds hold = {}) {
    std::lock_guard lock(mu_);
    test_alive_ = alive;
    test_delay_ = delay;
    hold_ = hold;
  }
  void SetDialError(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    dial_error_ = std::move(e);
  }
  int Tests() const { return tests_.load(); }
  int Dials() const { return dials_.load(); }
  std::vector<std::string> TestedURLs() const {
    std::lock_guard lock(mu_);
    return tested_;
  }
  // Shared by every fake: tests running right now, and the most seen.
  static std::atomic<int>& InFlight() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& MaxInFlight() {
    static std::atomic<int> n{0};
    return n;
  }

  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr,
                                                         constant::MetadataPtr) override {
    ++dials_;
    std::optional<Error> e;
    {
      std::lock_guard lock(mu_);
      e = dial_error_;
    }
    if (e) co_return Unexpected(*e);
    auto ex = co_await asio::this_coro::executor;
    constant::ConnPtr c = std::make_shared<FakeConn>(ex);
    c->AppendToChains(*this);
    co_return c;
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr, constant::MetadataPtr) override {
    ++dials_;
    co_return Unexpected(ErrNoSupport);
  }
  Result<nlohmann::ordered_json> MarshalJSON() const override {
    return nlohmann::ordered_json{{"type", std::string(constant::String(type_))}};
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) const override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view url) const override {
    std::lock_guard lock(mu_);
    auto it = state_.find(std::string(url));
    return it == state_.end() ? true : it->second.first;
  }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view url) const override {
    std::lock_guard lock(mu_);
    auto it = state_.find(std::string(url));
    if (it == state_.end() || !it->second.first) return constant::kMaxDelay;
    return it->second.second;
  }
  asio::awaitable<Result<uint16_t>> URLTest(ContextPtr ctx, std::string url,
                                            utils::IntRanges<uint16_t>) override {
    ++tests_;
    int now = ++InFlight();
    for (int seen = MaxInFlight().load(); now > seen && !MaxInFlight().compare_exchange_weak(seen, now);) {
    }
    bool alive;
    uint16_t delay;
    std::chrono::milliseconds hold;
    {
      std::lock_guard lock(mu_);
      tested_.push_back(url);
      alive = test_alive_;
      delay = test_delay_;
      hold = hold_;
    }
    if (hold.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, hold);
      (void)co_await Race(ctx, t.async_wait(asio::use_awaitable));
    }
    --InFlight();
    if (ctx->Done()) alive = false;
    Set(url, alive, delay);
    if (!alive) co_return Unexpected(Error("test failed"));
    co_return delay;
  }

  bool udp_ = true;

 private:
  const std::string name_;
  const constant::AdapterType type_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<bool, uint16_t>> state_;
  std::vector<std::string> tested_;
  bool test_alive_ = true;
  uint16_t test_delay_ = 100;
  std::chrono::milliseconds hold_{};
  std::optional<Error> dial_error_;
  std::atomic<int> tests_{0};
  std::atomic<int> dials_{0};
};

}  // namespace quarl::provider::testing
