// The mieru outbound: TCP streams and UDP flows through a mieru server, over
// the mieru client of proxycore/transport/mieru. The client is configured
// when the adapter is made and started by the first dial, with the
// adapter's dialer and the proxy-server resolver.
//
//   auto m = outbound::NewMieru(option);                  // contacts nothing
//   auto c = co_await (*m)->DialContext(ctx, metadata);
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/transport/mieru/mieru.h"

namespace quarl::outbound {

struct MieruOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string PortRange;
  std::string Transport;
  bool UDP = false;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
  static const structure::Record<MieruOption>& Fields();
};

// The first failed rule's error, in the rules' order.
Result<void> validateMieruOption(const MieruOption& o);
// The begin and end port of "begin-end".
Result<std::pair<int64_t, int64_t>> beginAndEndPortFromPortRange(std::string_view range);
Result<mieru::ClientConfig> buildMieruClientConfig(const MieruOption& o);
// The destination as the session's SOCKS5 address, with the network name
// ("tcp", "udp", "all", else "invalid").
std::pair<std::string, Result<socks5::Addr>> metadataToMieruNetAddrSpec(const constant::Metadata& m);

class Mieru final : public Base {
 public:
  Mieru(BaseOption base, std::shared_ptr<constant::Dialer> d, MieruOption opt,
        std::unique_ptr<mieru::Client> client);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  asio::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(
      ContextPtr ctx, constant::MetadataPtr m) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const MieruOption& option() const { return option_; }
  mieru::Client& client() { return *client_; }

 private:
  Result<void> ensureClientIsRunning();

  MieruOption option_;
  std::unique_ptr<mieru::Client> client_;
  std::mutex mu_;
};

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option);

}  // namespace quarl::outbound
