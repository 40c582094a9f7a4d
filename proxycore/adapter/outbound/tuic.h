// The TUIC outbound: TCP streams and UDP flows through a TUIC server over
// QUIC, version 4 when the entry has a token, version 5 (UUID and
// password) otherwise. The pool of TUIC clients dials on first use.
//
//   auto a = outbound::NewTuic(option);              // contacts nothing yet
//   auto c = co_await (*a)->DialContext(ctx, metadata);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxycore/adapter/outbound/base.h"
#include "proxycore/adapter/outbound/options.h"
#include "proxycore/transport/tuic/pool.h"

namespace quarl::outbound {

struct TuicOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Token;
  std::string UUID;
  std::string Password;
  std::string Ip;
  int64_t HeartbeatInterval = 0;
  std::vector<std::string> ALPN;
  bool ReduceRtt = false;
  int64_t RequestTimeout = 0;
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  int64_t MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  int64_t MaxOpenStreams = 0;
  int64_t CWND = 0;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  int64_t ReceiveWindowConn = 0;
  int64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int64_t MaxDatagramFrameSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool UDPOverStream = false;
  int64_t UDPOverStreamVersion = 0;
  static const structure::Record<TuicOption>& Fields();
};

class Tuic final : public Base {
 public:
  Tuic(BaseOption base, std::shared_ptr<constant::Dialer> d, TuicOption opt);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;
  const TuicOption& option() const { return option_; }
  // The options the pool's clients get (tests).
  const tuic::ClientOption& client_option() const { return client_option_; }

 private:
  friend Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);
  TuicOption option_;
  tuic::ClientOption client_option_;
  tuic::PoolClientPtr pool_;
};

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);

}  // namespace quarl::outbound
