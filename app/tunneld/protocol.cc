#include "app/tunneld/protocol.h"

#include <array>

#include <nlohmann/json.hpp>

namespace quarl::tunneld {
namespace {

using nlohmann::json;

// The nesting of arrays and objects, counted before the parser sees the text
// so that a deeply nested line is refused without recursion.
bool WithinDepth(std::string_view s) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

constexpr std::array<std::pair<std::string_view, Op>, 9> kOps{{
    {"status", Op::kStatus},
    {"load-config", Op::kLoadConfig},
    {"save-config", Op::kSaveConfig},
    {"remove-config", Op::kRemoveConfig},
    {"start", Op::kStart},
    {"stop", Op::kStop},
    {"cancel-approval", Op::kCancelApproval},
    {"message", Op::kMessage},
    {"last-error", Op::kLastError},
}};

constexpr std::array<std::string_view, 6> kStartOptions{"selection", "config",   "records",
                                                        "statsReset", "logReset", "excludedRoutes"};

std::unexpected<std::string> Bad(std::string_view what) {
  return std::unexpected("request: " + std::string(what));
}

std::expected<ConfigRecord, std::string> ParseRecord(const json& j) {
  if (!j.is_object()) return Bad("record is not an object");
  ConfigRecord r;
  for (const auto& [key, value] : j.items()) {
    if (key == "enabled") {
      if (!value.is_boolean()) return Bad("record.enabled is not a boolean");
      r.enabled = value.get<bool>();
      continue;
    }
    std::string* slot = key == "provider" ? &r.provider
                        : key == "server" ? &r.server
                        : key == "name"   ? &r.name
                                          : nullptr;
    if (!slot) return Bad("unknown record member \"" + key.substr(0, 64) + "\"");
    if (!value.is_string()) return Bad("record." + key + " is not a text");
    *slot = value.get<std::string>();
    if (slot->size() > 1024) return Bad("record." + key + " is too long");
  }
  return r;
}

std::string Line(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

bool IsStartOption(std::string_view key) {
  for (auto k : kStartOptions) {
    if (k == key) return true;
  }
  return false;
}

std::expected<Request, std::string> ParseRequest(std::string_view line) {
  if (line.size() > kMaxRequestBytes) return Bad("too large");
  if (!WithinDepth(line)) return Bad("nested too deeply");
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded()) return Bad("not valid JSON");
  if (!j.is_object()) return Bad("not an object");
  Request r;
  bool have_op = false, have_id = false;
  for (const auto& [key, value] : j.items()) {
    if (key == "id") {
      if (!value.is_number_integer()) return Bad("id is not an integer");
      r.id = value.get<int64_t>();
      have_id = true;
    } else if (key == "op") {
      if (!value.is_string()) return Bad("op is not a text");
      auto name = value.get<std::string>();
      have_op = false;
      for (const auto& [n, op] : kOps) {
        if (n == name) {
          r.op = op;
          have_op = true;
        }
      }
      if (!have_op) return Bad("unknown op \"" + name.substr(0, 64) + "\"");
    } else if (key == "record") {
      auto rec = ParseRecord(value);
      if (!rec) return std::unexpected(rec.error());
      r.record = std::move(*rec);
    } else if (key == "options") {
      if (!value.is_object()) return Bad("options is not an object");
      for (const auto& [k, v] : value.items()) {
        if (!IsStartOption(k)) return Bad("unknown start option \"" + k.substr(0, 64) + "\"");
        if (!v.is_string()) return Bad("option " + k + " is not a text");
        r.options[k] = v.get<std::string>();
      }
    } else if (key == "text") {
      if (!value.is_string()) return Bad("text is not a text");
      r.text = value.get<std::string>();
      if (r.text.size() > kMaxMessageBytes) return Bad("text is too long");
    } else if (key == "uid") {
      if (!value.is_number_unsigned() || value.get<uint64_t>() > UINT32_MAX) {
        return Bad("uid is not a user id");
      }
      r.uid = static_cast<uint32_t>(value.get<uint64_t>());
    } else {
      return Bad("unknown member \"" + key.substr(0, 64) + "\"");
    }
  }
  if (!have_id) return Bad("id is missing");
  if (!have_op) return Bad("op is missing");
  if (r.op == Op::kSaveConfig && !j.contains("record")) return Bad("record is missing");
  if (r.op == Op::kMessage && !j.contains("text")) return Bad("text is missing");
  return r;
}

std::string OkLine(int64_t id) { return Line(json{{"id", id}, {"ok", true}}); }

std::string OkLine(int64_t id, std::string_view key, std::string_view text) {
  json j{{"id", id}, {"ok", true}};
  j[std::string(key)] = std::string(text);
  return Line(j);
}

std::string RecordLine(int64_t id, const std::optional<ConfigRecord>& record) {
  json j{{"id", id}, {"ok", true}};
  if (record) {
    j["record"] = json{{"provider", record->provider},
                       {"server", record->server},
                       {"name", record->name},
                       {"enabled", record->enabled}};
  } else {
    j["record"] = nullptr;
  }
  return Line(j);
}

std::string StatusLine(int64_t id, int status) {
  return Line(json{{"id", id}, {"ok", true}, {"status", status}});
}

std::string ErrorLine(std::optional<int64_t> id, std::string_view error, std::string_view kind) {
  json j{{"ok", false}, {"error", std::string(error)}};
  if (!kind.empty()) j["kind"] = std::string(kind);
  j["id"] = id ? json(*id) : json(nullptr);
  return Line(j);
}

std::string StatusEvent(int status) { return Line(json{{"event", "status"}, {"status", status}}); }

std::string ApprovalEvent(bool pending) {
  return Line(json{{"event", "approval"}, {"pending", pending}});
}

std::string RecordText(const ConfigRecord& r) {
  return json{{"provider", r.provider}, {"server", r.server}, {"name", r.name}, {"enabled", r.enabled}}
      .dump();
}

std::optional<ConfigRecord> RecordFromText(std::string_view text) {
  if (text.size() > 64 * 1024 || !WithinDepth(text)) return std::nullopt;
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  auto r = ParseRecord(j);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace quarl::tunneld
