// The SSH outbound: one SSH connection per adapter, made on the first dial
// and shared by every stream, with one "direct-tcpip" channel per stream;
// a connection that ends is forgotten and the next dial makes a new one.
// No UDP.
//
//   auto s = outbound::NewSsh(option);                  // contacts nothing
//   auto c = co_await (*s)->DialContext(ctx, metadata);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxycore/adapter/outbound/outbound.h"
#include "proxycore/common/net/async_lock.h"
#include "proxycore/transport/ssh/client.h"

namespace quarl::outbound {

struct SshOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UserName;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;
  static const structure::Record<SshOption>& Fields();
};

// The file in the core's home directory that remembers the first host key
// of every SSH server whose entry lists none.
inline constexpr const char* kSshKnownHostsFile = "ssh_known_hosts";

class Ssh final : public Base {
 public:
  Ssh(BaseOption base, std::shared_ptr<constant::Dialer> d, SshOption opt,
      std::shared_ptr<ssh::Config> config);
  asio::awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx,
                                                         constant::MetadataPtr m) override;
  Result<void> Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  const SshOption& option() const { return option_; }
  // The current SSH connection, or none.
  std::shared_ptr<ssh::Client> client() const;

 private:
  asio::awaitable<Result<std::shared_ptr<ssh::Client>>> Connect(ContextPtr ctx);

  struct Current {
    std::mutex mu;
    std::shared_ptr<ssh::Client> client;
  };
  SshOption option_;
  std::shared_ptr<const ssh::Config> config_;
  // Held for a whole connection attempt: dials that come meanwhile wait for
  // it and share its connection.
  net::AsyncLock connect_mu_;
  std::shared_ptr<Current> current_ = std::make_shared<Current>();
};

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option);

}  // namespace quarl::outbound
