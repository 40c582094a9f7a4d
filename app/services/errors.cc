#include "app/services/errors.h"

namespace quarl::app {

std::string ApiError::Describe() const {
  if (!statusCode) return message;
  return "[" + std::to_string(*statusCode) + "] " + message;
}

bool IsFailoverErrorStrict(UrlCode code) {
  switch (code) {
    case UrlCode::kCannotFindHost:
    case UrlCode::kDNSLookupFailed:
    case UrlCode::kCannotConnectToHost:
    case UrlCode::kSecureConnectionFailed:
    case UrlCode::kServerCertificateUntrusted:
    case UrlCode::kServerCertificateHasBadDate:
    case UrlCode::kServerCertificateNotYetValid:
    case UrlCode::kServerCertificateHasUnknownRoot:
    case UrlCode::kClientCertificateRejected:
    case UrlCode::kClientCertificateRequired:
      return true;
    default:
      return false;
  }
}

bool IsFailoverError(UrlCode code) {
  return IsFailoverErrorStrict(code) || code == UrlCode::kTimedOut ||
         code == UrlCode::kNetworkConnectionLost;
}

std::string DescribeUrlError(const UrlError& e) {
  if (e.status) return "HTTP " + std::to_string(*e.status);
  return "URLError " + std::to_string(static_cast<int>(e.code));
}

std::string DescribeServiceError(const ServiceError& e) {
  if (auto* api = std::get_if<ApiError>(&e)) return api->Describe();
  const auto& url = std::get<UrlError>(e);
  return url.description.empty() ? DescribeUrlError(url) : url.description;
}

}  // namespace quarl::app
