// One accepted stream connection with its description, as the routing
// engine's TCP path receives it:
//
//   void Handle(constant::ConnContextPtr cc) {
//     log::Debugln("[TCP] {} --> {}", cc->Metadata()->SourceDetail(),
//     cc->Metadata()->RemoteAddress()); auto conn = cc->Conn();   // reads may peek before the
//     relay starts
//   }
#pragma once

#include <memory>

#include "proxycore/common/net/buffered.h"
#include "proxycore/common/utils/uuid.h"
#include "proxycore/constant/metadata.h"

namespace quarl::constant {

class ConnContext {
 public:
  virtual ~ConnContext() = default;
  // The connection, with a read buffer so sniffers can peek at it.
  virtual net::BufferedConnPtr Conn() const = 0;
  // A random identifier of this connection.
  virtual utils::UUID ID() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};
using ConnContextPtr = std::shared_ptr<ConnContext>;

}  // namespace quarl::constant
