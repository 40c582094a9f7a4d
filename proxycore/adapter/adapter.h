// The proxy wrapper: every outbound the routing engine can use (a leaf
// adapter or a group) with its health, delay histories and URL test; and
// ParseProxy, which builds one from a profile or provider entry.
//
//   auto p = adapter::ParseProxy(entry);                 // Result<constant::ProxyPtr>
//   auto delay = co_await (*p)->URLTest(ctx, "https://www.gstatic.com/generate_204", {});
//   (*p)->LastDelayForTestUrl(url);                      // 65535 until a good test
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "proxycore/adapter/outbound/base.h"
#include "proxycore/common/structure/value.h"
#include "proxycore/constant/adapters.h"

namespace quarl::adapter {

namespace asio = boost::asio;

// When true, a URL test times a second request on the already open
// connection (the profile's `unified-delay`).
std::atomic<bool>& UnifiedDelay();
// Called after every URL test with the URL, the proxy's name and the delay.
using URLTestHook = std::function<void(const std::string& url, const std::string& name,
                                       uint16_t delay)>;
void SetURLTestHook(URLTestHook hook);

// Time-outs of the URL test's HTTP client; tests only.
struct URLTestTimeouts {
  std::chrono::nanoseconds client = std::chrono::seconds(30);
  std::chrono::nanoseconds tls_handshake = std::chrono::seconds(10);
};
void SetURLTestTimeouts(URLTestTimeouts t);

inline constexpr size_t kDefaultHistoriesNum = 10;

class Proxy final : public constant::Proxy {
 public:
  explicit Proxy(constant::ProxyAdapterPtr adapter);

  // Forwarded to the adapter.
  std::string Addr() const override { return adapter_->Addr(); }
  Result<void> Close() override { return adapter_->Close(); }
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override {
    return adapter_->DialContext(std::move(ctx), std::move(m));
  }
  bool IsL3Protocol(const constant::Metadata& m) const override {
    return adapter_->IsL3Protocol(m);
  }
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(m));
  }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) const override {
    return adapter_->Unwrap(m, touch);
  }

  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
  bool AliveForTestUrl(std::string_view url) const override;
  std::vector<constant::DelayHistory> DelayHistory() const override;
  std::vector<constant::DelayHistory> DelayHistoryForTestUrl(std::string_view url) const;
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  uint16_t LastDelayForTestUrl(std::string_view url) const override;
  asio::awaitable<Result<uint16_t>> URLTest(ContextPtr ctx, std::string url,
                                            utils::IntRanges<uint16_t> expected) override;
  // The adapter's JSON with the health and feature members set over it.
  Result<nlohmann::ordered_json> MarshalJSON() const override;
  bool Alive() const { return state_.alive.load(); }

 private:
  struct State {
    std::atomic<bool> alive{true};
    mutable std::shared_mutex mu;
    std::deque<constant::DelayHistory> history;
    void Record(bool ok, constant::DelayHistory h);
    std::vector<constant::DelayHistory> Copy() const;
  };
  std::shared_ptr<State> Extra(std::string_view url) const;
  std::shared_ptr<State> ExtraOrCreate(const std::string& url);

  constant::ProxyAdapterPtr adapter_;
  State state_;
  mutable std::shared_mutex extra_mu_;
  std::map<std::string, std::shared_ptr<State>, std::less<>> extra_;
};

// Options of ParseProxy.
struct ProxyOption {
  std::string ProviderName;
};
using ProxyOptionFn = std::function<void(ProxyOption&)>;
ProxyOptionFn WithProviderName(std::string name);

// Builds the proxy of one entry: "missing type", "unsupport proxy type: <t>",
// the decoder's errors, or the constructor's.
Result<constant::ProxyPtr> ParseProxy(const structure::Value& entry,
                                      std::vector<ProxyOptionFn> options = {});

}  // namespace quarl::adapter
