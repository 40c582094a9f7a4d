#include "proxycore/constant/sniffer/sniffer.h"

namespace quarl::constant::sniffer {

std::string_view String(Type t) {
  switch (t) {
    case Type::kTLS:
      return "TLS";
    case Type::kHTTP:
      return "HTTP";
    case Type::kQUIC:
      return "QUIC";
  }
  return "Unknown";
}

}  // namespace quarl::constant::sniffer
