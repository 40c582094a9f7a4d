// KCP sessions as stream connections over UDP: the client side over its
// own packet connection, and a listener that demultiplexes one packet
// connection by remote address.
//
// Each UDP payload is the packet cipher's frame of an FEC packet (when data
// and parity shards are both set) or of a bare KCP datagram.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "proxycore/common/net/conn.h"
#include "proxycore/common/net/event.h"
#include "proxycore/common/net/pipe_deadline.h"
#include "proxycore/transport/kcptun/crypt.h"
#include "proxycore/transport/kcptun/fec.h"
#include "proxycore/transport/kcptun/kcp.h"

namespace quarl::kcptun {

namespace asio = boost::asio;

struct SessionOptions {
  std::string crypt = "aes";
  std::vector<uint8_t> key;  // the 32 derived bytes
  int data_shards = 10, parity_shards = 3;
  int mtu = 1350;  // UDP payload budget
  int nodelay = 0, interval = 30, resend = 2, nc = 1;
  uint32_t snd_wnd = 128, rcv_wnd = 512;
  bool ack_nodelay = false;
  // Bytes a second the session sends at most (datagrams as they leave, FEC
  // parity and retransmissions included); 0: no limit.
  uint64_t rate_limit = 0;
};

// The one task that writes datagrams to a packet connection.
class Sender;

class Session : public net::Conn, public std::enable_shared_from_this<Session> {
 public:
  // Use Dial or a Listener.
  Session(uint32_t conv, const SessionOptions& o, std::shared_ptr<Sender> sender,
          net::Socksaddr local, net::Socksaddr remote, asio::any_io_executor ex);
  ~Session() override;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Result<void> Close() override;
  net::Socksaddr LocalAddr() const override { return local_; }
  net::Socksaddr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  asio::any_io_executor GetExecutor() const override { return ex_; }

  // Feeds one received UDP payload.
  void Input(std::span<const uint8_t> packet);
  bool IsClosed() const;
  uint32_t conv() const { return conv_; }

  // Runs `fn` when the session closes (the listener forgets it).
  void OnClose(std::function<void()> fn);
  // Starts the timer task.
  void Start();
  // Ends the session with `e`.
  void Fail(const Error& e);

 private:
  uint32_t Now() const;
  void Output(std::span<const uint8_t> dgram);
  // Under mu_: how long new data has to wait for the rate limit (0: it may
  // go now), after crediting the time since the last call.
  uint32_t PaceWait(uint32_t now);
  static asio::awaitable<void> Ticker(std::shared_ptr<Session> self);

  const uint32_t conv_;
  const SessionOptions opt_;
  const std::shared_ptr<Sender> sender_;
  const net::Socksaddr local_, remote_;
  const asio::any_io_executor ex_;
  const net::Clock::time_point epoch_ = net::Clock::now();

  mutable std::mutex mu_;
  Kcp kcp_;
  std::unique_ptr<PacketCrypt> crypt_;
  std::optional<FecEncoder> fec_enc_;
  std::optional<FecDecoder> fec_dec_;
  bool closed_ = false;
  std::optional<Error> err_;
  // The rate limit's bucket: may go below zero by what the last flush sent,
  // which the next writes then wait off.
  double tokens_ = 0;
  uint32_t tokens_at_ = 0;
  net::EventPtr readable_ = std::make_shared<net::Event>();
  net::EventPtr writable_ = std::make_shared<net::Event>();
  net::EventPtr closed_ev_ = std::make_shared<net::Event>();
  std::function<void()> on_close_;
  std::shared_ptr<net::PipeDeadline> rd_, wd_;
};

using SessionPtr = std::shared_ptr<Session>;

// A client session to `remote` over `pc`, which it owns (closing the session
// closes it). Sends nothing until the first write.
SessionPtr Dial(net::PacketConnPtr pc, const net::Socksaddr& remote, const SessionOptions& o);

// Sessions peers open towards one packet connection, keyed by their address.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::PacketConnPtr pc, SessionOptions o);
  ~Listener();
  // Starts reading the packet connection.
  void Start();
  // The next new session; the packet connection's error once it failed or
  // the listener closed.
  asio::awaitable<Result<SessionPtr>> Accept();
  void Close();

 private:
  static asio::awaitable<void> ReadLoop(std::shared_ptr<Listener> self);

  const net::PacketConnPtr pc_;
  const SessionOptions opt_;
  std::shared_ptr<Sender> sender_;
  std::unique_ptr<PacketCrypt> crypt_;  // to vet the first packet of a peer
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<Session>> sessions_;
  std::deque<SessionPtr> backlog_;
  net::EventPtr accept_ev_ = std::make_shared<net::Event>();
  std::optional<Error> err_;
};

}  // namespace quarl::kcptun
