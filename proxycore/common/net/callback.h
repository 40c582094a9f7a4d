// Outbound connections that tell their creator about one event of their
// life: the result of the first write (proxy groups learn whether a proxy
// whose handshake is deferred to that write works) or the first close (the
// loopback detector forgets the connection).
//
//   conn = net::NewFirstWriteCallBackConn(conn, [group, p](std::optional<Error> e) {
//     e ? group->OnDialFailed(p) : group->OnDialSuccess();
//   });
//   pc = net::NewCloseCallbackPacketConn(pc, [det, addr] { det->Remove(addr); });
//
// Header-only: these wrap the outbound interfaces, which build on this
// package, so they carry no link dependency back to them.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "proxycore/constant/adapters.h"

namespace quarl::net {

namespace callback_internal {

// Runs a function once; concurrent callers wait until it has finished.
class Once {
 public:
  void Do(const std::function<void()>& fn) { std::call_once(flag_, [&] { if (fn) fn(); }); }

 private:
  std::once_flag flag_;
};

}  // namespace callback_internal

// Forwards every operation of an outbound stream connection.
class OutboundConnForward : public constant::Conn {
 public:
  explicit OutboundConnForward(constant::ConnPtr c) : conn_(std::move(c)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return conn_->Write(buf);
  }
  Result<void> Close() override { return conn_->Close(); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(Deadline d) override { return conn_->SetDeadline(d); }
  Result<void> SetReadDeadline(Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return conn_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  net::Conn* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  constant::ConnPtr conn_;
};

class FirstWriteCallBackConn final : public OutboundConnForward {
 public:
  using Callback = std::function<void(std::optional<Error>)>;
  FirstWriteCallBackConn(constant::ConnPtr c, Callback cb)
      : OutboundConnForward(std::move(c)), callback_(std::move(cb)) {}

  // The callback runs once, after the first write returned and before its
  // result reaches the writer; a failed first write passes its error.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto r = co_await conn_->Write(buf);
    if (!written_) {
      written_ = true;
      if (callback_) callback_(r ? std::nullopt : std::optional<Error>(r.error()));
    }
    co_return r;
  }
  // Writes go through this layer until the first one has happened.
  bool WriterReplaceable() const override { return written_; }

 private:
  Callback callback_;
  bool written_ = false;  // one writer at a time
};

class CloseCallbackConn final : public OutboundConnForward {
 public:
  CloseCallbackConn(constant::ConnPtr c, std::function<void()> fn)
      : OutboundConnForward(std::move(c)), fn_(std::move(fn)) {}
  // The function runs before the first close of the wrapped connection;
  // every call closes the wrapped connection.
  Result<void> Close() override {
    once_.Do(fn_);
    return conn_->Close();
  }

 private:
  std::function<void()> fn_;
  callback_internal::Once once_;
};

class CloseCallbackPacketConn final : public constant::PacketConn {
 public:
  CloseCallbackPacketConn(constant::PacketConnPtr pc, std::function<void()> fn)
      : pc_(std::move(pc)), fn_(std::move(fn)) {}
  asio::awaitable<Result<Packet>> ReadFrom(std::span<uint8_t> buf) override {
    return pc_->ReadFrom(buf);
  }
  asio::awaitable<Result<WaitReadResult>> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf,
                                          const Socksaddr& to) override {
    return pc_->WriteTo(buf, to);
  }
  Result<void> Close() override {
    once_.Do(fn_);
    return pc_->Close();
  }
  Socksaddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(Deadline d) override { return pc_->SetDeadline(d); }
  Result<void> SetReadDeadline(Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(Deadline d) override { return pc_->SetWriteDeadline(d); }
  asio::any_io_executor GetExecutor() const override { return pc_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return pc_.get(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { pc_->AppendToChains(a); }
  constant::Chain Chains() const override { return pc_->Chains(); }
  constant::Chain ProviderChains() const override { return pc_->ProviderChains(); }
  std::string RemoteDestination() const override { return pc_->RemoteDestination(); }
  asio::awaitable<Result<void>> ResolveUDP(ContextPtr ctx, constant::MetadataPtr m) override {
    return pc_->ResolveUDP(std::move(ctx), std::move(m));
  }

 private:
  constant::PacketConnPtr pc_;
  std::function<void()> fn_;
  callback_internal::Once once_;
};

inline constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr c,
                                                   FirstWriteCallBackConn::Callback cb) {
  return std::make_shared<FirstWriteCallBackConn>(std::move(c), std::move(cb));
}
inline constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr c, std::function<void()> fn) {
  return std::make_shared<CloseCallbackConn>(std::move(c), std::move(fn));
}
inline constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr pc,
                                                          std::function<void()> fn) {
  return std::make_shared<CloseCallbackPacketConn>(std::move(pc), std::move(fn));
}

}  // namespace quarl::net
