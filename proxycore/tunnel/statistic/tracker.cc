#include <memory>

#include "proxycore/tunnel/statistic/statistic.h"

namespace quarl::statistic {

namespace asio = boost::asio;

namespace {

// What both tracker kinds share: the listing record and the counting.
class Counting : public Tracker {
 public:
  Counting(const ManagerPtr& manager, constant::MetadataPtr metadata,
           const constant::Connection& conn, const constant::RulePtr& rule, int64_t upload,
           int64_t download, bool push)
      : manager_(manager), push_(push) {
    metadata->RemoteDst = conn.RemoteDestination();
    info_.UUID = utils::NewV4();
    info_.Metadata = std::move(metadata);
    info_.Start = std::chrono::system_clock::now();
    info_.Chain = conn.Chains();
    info_.ProviderChain = conn.ProviderChains();
    info_.UploadTotal.store(upload);
    info_.DownloadTotal.store(download);
    // The chain's first element is the outbound that carried the connection;
    // groups only append after it, so it is settled once the dial returned.
    proxied_ = IsProxied(info_.Chain);
    if (push_) {
      if (upload > 0) manager_->AddUpload(proxied_, upload);
      if (download > 0) manager_->AddDownload(proxied_, download);
    }
    if (rule) {
      info_.Rule = std::string(constant::String(rule->RuleType()));
      info_.RulePayload = rule->Payload();
    }
    id_ = info_.UUID.String();
  }

  const std::string& ID() const override { return id_; }
  const TrackerInfo& Info() const override { return info_; }

  void CountUp(size_t n) {
    if (n == 0) return;
    if (push_) manager_->AddUpload(proxied_, static_cast<int64_t>(n));
    info_.UploadTotal.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  }
  void CountDown(size_t n) {
    if (n == 0) return;
    if (push_) manager_->AddDownload(proxied_, static_cast<int64_t>(n));
    info_.DownloadTotal.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  }

 protected:
  ManagerPtr manager_;
  TrackerInfo info_;
  std::string id_;
  bool push_;
  bool proxied_ = true;
};

class TCPTracker final : public constant::Conn, public Counting {
 public:
  TCPTracker(constant::ConnPtr conn, const ManagerPtr& manager, constant::MetadataPtr metadata,
             const constant::RulePtr& rule, int64_t upload, int64_t download, bool push)
      : Counting(manager, std::move(metadata), *conn, rule, upload, download, push),
        conn_(std::move(conn)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto r = co_await conn_->Read(buf);
    if (r) CountDown(*r);
    co_return r;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto r = co_await conn_->Write(buf);
    if (r) CountUp(*r);
    co_return r;
  }
  Result<void> Close() override {
    manager_->Leave(*this);
    return conn_->Close();
  }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  net::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline d) override { return conn_->SetDeadline(d); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::Conn* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  // The relay holds the tracker while it copies, so `this` outlives the calls.
  ByteCounter ReadCounter() const override {
    auto* self = const_cast<TCPTracker*>(this);
    return [self](size_t n) { self->CountDown(n); };
  }
  ByteCounter WriteCounter() const override {
    auto* self = const_cast<TCPTracker*>(this);
    return [self](size_t n) { self->CountUp(n); };
  }

  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

 private:
  constant::ConnPtr conn_;
};

class UDPTracker final : public constant::PacketConn, public Counting {
 public:
  UDPTracker(constant::PacketConnPtr conn, const ManagerPtr& manager,
             constant::MetadataPtr metadata, const constant::RulePtr& rule, int64_t upload,
             int64_t download, bool push)
      : Counting(manager, std::move(metadata), *conn, rule, upload, download, push),
        conn_(std::move(conn)) {}

  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    auto r = co_await conn_->ReadFrom(buf);
    if (r) CountDown(r->n);
    co_return r;
  }
  asio::awaitable<Result<WaitReadResult>> WaitReadFrom() override {
    auto r = co_await conn_->WaitReadFrom();
    if (r) CountDown(r->data.size());
    co_return r;
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const net::Socksaddr& to) override {
    auto r = co_await conn_->WriteTo(buf, to);
    if (r) CountUp(*r);
    co_return r;
  }
  Result<void> Close() override {
    manager_->Leave(*this);
    return conn_->Close();
  }
  net::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(net::Deadline d) override { return conn_->SetDeadline(d); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return conn_.get(); }
  asio::awaitable<Result<void>> ResolveUDP(ContextPtr ctx,
                                           constant::MetadataPtr metadata) override {
    return conn_->ResolveUDP(std::move(ctx), std::move(metadata));
  }

  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

 private:
  constant::PacketConnPtr conn_;
};

}  // namespace

constant::ConnPtr NewTCPTracker(constant::ConnPtr conn, const ManagerPtr& manager,
                                constant::MetadataPtr metadata, constant::RulePtr rule,
                                int64_t upload, int64_t download, bool push_to_manager) {
  auto t = std::make_shared<TCPTracker>(std::move(conn), manager, std::move(metadata), rule,
                                        upload, download, push_to_manager);
  manager->Join(t);
  return t;
}

constant::PacketConnPtr NewUDPTracker(constant::PacketConnPtr conn, const ManagerPtr& manager,
                                      constant::MetadataPtr metadata, constant::RulePtr rule,
                                      int64_t upload, int64_t download, bool push_to_manager) {
  auto t = std::make_shared<UDPTracker>(std::move(conn), manager, std::move(metadata), rule,
                                        upload, download, push_to_manager);
  manager->Join(t);
  return t;
}

}  // namespace quarl::statistic
