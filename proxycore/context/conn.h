// Identities of units of work: one per accepted TCP connection, one per DNS
// request served.
//
//   auto cc = context::NewConnContext(conn, metadata);
//   log::Debugln("[{}] {}", cc->ID().String(), cc->Metadata()->RemoteAddress());
//   auto head = co_await cc->Conn()->Peek(3);      // the bytes stay unread
//
//   context::DNSContext dc(ctx);                    // per request
//   dc.SetType(context::kDNSTypeFakeIP);
#pragma once

#include <memory>
#include <string>

#include "proxycore/common/context/context.h"
#include "proxycore/common/net/buffered.h"
#include "proxycore/common/utils/uuid.h"
#include "proxycore/constant/conn_context.h"
#include "proxycore/constant/metadata.h"

namespace quarl::context {

class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(utils::UUID id, constant::MetadataPtr metadata, net::BufferedConnPtr conn)
      : id_(id), metadata_(std::move(metadata)), conn_(std::move(conn)) {}

  utils::UUID ID() const override { return id_; }
  constant::MetadataPtr Metadata() const override { return metadata_; }
  net::BufferedConnPtr Conn() const override { return conn_; }

 private:
  utils::UUID id_;
  constant::MetadataPtr metadata_;
  net::BufferedConnPtr conn_;
};

// A fresh random id, the caller's metadata (shared, not copied) and the
// connection behind a read buffer (an existing BufferedConn is kept as is).
std::shared_ptr<ConnContext> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata);

// How a DNS request was answered.
inline constexpr std::string_view kDNSTypeHost = "host";
inline constexpr std::string_view kDNSTypeFakeIP = "fakeip";
inline constexpr std::string_view kDNSTypeRaw = "raw";

// A DNS request's identity over the context it arrived with: cancellation,
// deadline and values are the parent's, unchanged. Owned by the task serving
// the request; no lock.
class DNSContext {
 public:
  explicit DNSContext(ContextPtr parent);

  utils::UUID ID() const { return id_; }
  void SetType(std::string tp) { tp_ = std::move(tp); }
  // Empty until a handler sets it.
  const std::string& Type() const { return tp_; }

  const ContextPtr& Parent() const { return parent_; }
  std::optional<Context::TimePoint> Deadline() const { return parent_->Deadline(); }
  bool Done() const { return parent_->Done(); }
  std::optional<Error> Err() const { return parent_->Err(); }
  const std::any* Value(std::string_view key) const { return parent_->Value(key); }

 private:
  ContextPtr parent_;
  utils::UUID id_;
  std::string tp_;
};

}  // namespace quarl::context
