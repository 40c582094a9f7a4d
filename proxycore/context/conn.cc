#include "proxycore/context/conn.h"

namespace quarl::context {

std::shared_ptr<ConnContext> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata) {
  return std::make_shared<ConnContext>(utils::NewV4(), std::move(metadata),
                                       net::NewBufferedConn(std::move(conn)));
}

DNSContext::DNSContext(ContextPtr parent) : parent_(std::move(parent)), id_(utils::NewV4()) {}

}  // namespace quarl::context
