// What a TUIC outbound holds: two lists of clients, one for TCP and one for
// UDP, newest first. A request goes to the client with the fewest open
// streams; when that one is full ("tuic: too many open streams") a new
// client takes it; clients idle for 30 minutes are closed by a later pick.
//
//   auto pool = tuic::PoolClient::New(option, dial);
//   auto c = co_await pool->DialContext(ctx, metadata);
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "proxycore/transport/tuic/client.h"

namespace quarl::tuic {

class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  static std::shared_ptr<PoolClient> New(ClientOption opt, DialFunc dial);
  ~PoolClient();

  asio::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, const constant::Metadata& m);
  asio::awaitable<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx);

  // The clients of a kind, newest first (tests).
  std::vector<ClientPtr> Clients(bool udp);
  static constexpr std::chrono::seconds kIdle{1800};

 private:
  PoolClient() = default;
  ClientPtr GetClient(bool udp);
  ClientPtr NewClient(bool udp);

  ClientOptionPtr opt_;
  DialFunc dial_;
  std::mutex mu_[2];
  std::vector<ClientPtr> clients_[2];
};
using PoolClientPtr = std::shared_ptr<PoolClient>;

}  // namespace quarl::tuic
