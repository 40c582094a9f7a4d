// The two errors of the application's services.
//
// `UrlError` is a transport failure of an HTTP exchange, sorted into the
// URL-loading codes the account-API routing decides on (log lines print the
// numbers, e.g. "URLError -1004"). `ApiError` is the one error the account-API
// client and the controller client make themselves; its display text is
// "[status] message" or the message alone.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace quarl::app {

enum class UrlCode : int {
  kCancelled = -999,
  kBadURL = -1000,
  kTimedOut = -1001,
  kCannotFindHost = -1003,
  kCannotConnectToHost = -1004,
  kNetworkConnectionLost = -1005,
  kDNSLookupFailed = -1006,
  kNotConnectedToInternet = -1009,
  kBadServerResponse = -1011,
  kCannotParseResponse = -1017,
  kDataLengthExceedsMaximum = -1103,
  kSecureConnectionFailed = -1200,
  kServerCertificateHasBadDate = -1201,
  kServerCertificateUntrusted = -1202,
  kServerCertificateHasUnknownRoot = -1203,
  kServerCertificateNotYetValid = -1204,
  kClientCertificateRejected = -1205,
  kClientCertificateRequired = -1206,
};

struct UrlError {
  UrlCode code = UrlCode::kBadServerResponse;
  // A short human-readable description ("connection refused").
  std::string description;
  // Set only for a zone probe's unexpected HTTP status.
  std::optional<int> status;
};

struct ApiError {
  std::string message;
  std::optional<int> statusCode;
  bool fromBackend = false;
  std::string path;

  // "[401] message" with a status, else the message alone.
  std::string Describe() const;
  bool operator==(const ApiError&) const = default;
};

// What a controller request or a profile download may fail with: its own
// ApiError, or the transport's failure unchanged.
using ServiceError = std::variant<ApiError, UrlError>;

template <typename T>
using ApiResult = std::expected<T, ApiError>;
template <typename T>
using ServiceResult = std::expected<T, ServiceError>;

// Failover classes of transport failures: every certificate and TLS failure,
// and failures to find or reach the host; the loose class adds time-outs and
// dropped connections (safe to resend only for idempotent requests).
bool IsFailoverError(UrlCode code);
bool IsFailoverErrorStrict(UrlCode code);

// "HTTP 204" for a probe's unexpected status, else "URLError -1004".
std::string DescribeUrlError(const UrlError& e);
// Display text of either error.
std::string DescribeServiceError(const ServiceError& e);

}  // namespace quarl::app
