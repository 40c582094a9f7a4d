// The tunnel helper's wire format: one JSON object per line on the Unix
// socket, in both directions.
//
//   -> {"id":1,"op":"start","options":{"selection":"{}","config":"...","records":"1"}}
//   <- {"event":"status","status":2}
//   <- {"id":1,"ok":true}
//   -> {"id":2,"op":"message","text":"stats-export:today"}
//   <- {"id":2,"ok":true,"reply":"{...}"}
//
// Requests are parsed with fixed bounds (line size, nesting, member types,
// known members only); a request that breaks them gets one error line and its
// connection is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quarl::tunneld {

// A start request carries the whole profile; 16 MiB leaves room for the
// largest subscriptions while bounding what one caller can make us hold.
inline constexpr size_t kMaxRequestBytes = 16u << 20;
inline constexpr int kMaxDepth = 3;
inline constexpr size_t kMaxMessageBytes = 64u << 10;

enum class Op {
  kStatus,          // the caller's status (and subscribes to status events)
  kLoadConfig,      // the caller's saved configuration record
  kSaveConfig,      // saves the record
  kRemoveConfig,    // removes the record (stopping the caller's tunnel)
  kStart,           // starts the tunnel with the start options (authorised)
  kStop,            // stops it (authorised)
  kCancelApproval,  // ends a pending authorisation wait of this connection
  kMessage,         // a provider message; the reply is text
  kLastError,       // the last disconnect error
};

// The VPN configuration a user saved: which extension, where, its name, on.
struct ConfigRecord {
  std::string provider;
  std::string server;
  std::string name;
  bool enabled = false;
  bool operator==(const ConfigRecord&) const = default;
};

struct Request {
  int64_t id = 0;
  Op op = Op::kStatus;
  // kSaveConfig.
  ConfigRecord record;
  // kStart: the start options, all text, by key.
  std::map<std::string, std::string> options;
  // kMessage.
  std::string text;
  // Root only: act on another user's configuration.
  std::optional<uint32_t> uid;
};

// Parses one request line (without its newline). The error is a short text
// for the caller ("request: ...").
std::expected<Request, std::string> ParseRequest(std::string_view line);

// The start options the helper knows; others are refused.
bool IsStartOption(std::string_view key);

// Reply and event lines, each ending with "\n".
std::string OkLine(int64_t id);
std::string OkLine(int64_t id, std::string_view key, std::string_view text);
std::string RecordLine(int64_t id, const std::optional<ConfigRecord>& record);
std::string StatusLine(int64_t id, int status);
// `kind` sorts failures the caller treats apart: "refused" (polkit said no)
// and "cancelled" (the caller ended the authorisation wait).
std::string ErrorLine(std::optional<int64_t> id, std::string_view error, std::string_view kind = {});
std::string StatusEvent(int status);
std::string ApprovalEvent(bool pending);

// The record's file text and back (the helper's store).
std::string RecordText(const ConfigRecord& r);
std::optional<ConfigRecord> RecordFromText(std::string_view text);

}  // namespace quarl::tunneld
