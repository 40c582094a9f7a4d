#include "core/patcher/options.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/patcher/tree.h"

namespace quarl::patcher {

namespace {

using Json = nlohmann::json;

// Thrown inside this file only, to leave the nested readers at the first
// value of the wrong kind.
struct KindError {
  std::string message;
};

[[noreturn]] void WrongKind(std::string_view where, std::string_view want, const Json& got) {
  throw KindError{fmt::format("{}: expected {}, got {}", where, want, got.type_name())};
}

void Read(const Json& j, std::string_view where, LocalBypass& out);
void Read(const Json& j, std::string_view where, CustomRule& out);
void Read(const Json& j, std::string_view where, LandingNode& out);

// Each reader leaves the field alone for null, as the host's JSON encoder
// writes nil optionals.
void Read(const Json& j, std::string_view where, bool& out) {
  if (j.is_null()) return;
  if (!j.is_boolean()) WrongKind(where, "a boolean", j);
  out = j.get<bool>();
}

void Read(const Json& j, std::string_view where, int64_t& out) {
  if (j.is_null()) return;
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
  } else if (j.is_number_unsigned() &&
             j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(j.get<uint64_t>());
  } else {
    WrongKind(where, "an integer", j);
  }
}

void Read(const Json& j, std::string_view where, std::string& out) {
  if (j.is_null()) return;
  if (!j.is_string()) WrongKind(where, "a string", j);
  out = j.get<std::string>();
}

template <typename T>
void Read(const Json& j, std::string_view where, std::optional<T>& out) {
  if (j.is_null()) return;
  T v{};
  Read(j, where, v);
  out = std::move(v);
}

template <typename T>
void Read(const Json& j, std::string_view where, std::vector<T>& out) {
  if (j.is_null()) return;
  if (!j.is_array()) WrongKind(where, "an array", j);
  out.clear();
  for (size_t i = 0; i < j.size(); ++i) {
    T v{};
    Read(j[i], fmt::format("{}[{}]", where, i), v);
    out.push_back(std::move(v));
  }
}

// Reads the members `fields` names out of an object; keys it does not name
// are ignored.
template <typename F>
void ReadObject(const Json& j, std::string_view where, F&& fields) {
  if (!j.is_object()) WrongKind(where.empty() ? "options" : where, "an object", j);
  auto member = [&](std::string_view key, auto& field) {
    auto it = j.find(key);
    if (it == j.end()) return;
    Read(*it, where.empty() ? std::string(key) : fmt::format("{}.{}", where, key), field);
  };
  fields(member);
}

void Read(const Json& j, std::string_view where, LocalBypass& out) {
  ReadObject(j, where, [&](auto& member) {
    member("lan", out.Lan);
    member("servers", out.Servers);
    member("domains", out.Domains);
  });
}

void Read(const Json& j, std::string_view where, CustomRule& out) {
  if (j.is_null()) return;
  ReadObject(j, where, [&](auto& member) {
    member("type", out.Type);
    member("payload", out.Payload);
    member("target", out.Target);
    member("front", out.Front);
  });
}

void Read(const Json& j, std::string_view where, LandingNode& out) {
  if (j.is_null()) return;
  ReadObject(j, where, [&](auto& member) {
    member("name", out.Name);
    member("raw-yaml", out.RawYAML);
    member("relay", out.Relay);
    member("position", out.Position);
    member("anchor", out.Anchor);
  });
}

}  // namespace

Result<PatchOptions> ParseOptions(std::string_view json) {
  PatchOptions o;
  try {
    Json j = Json::parse(json);
    if (j.is_null()) return o;
    ReadObject(j, "", [&](auto& member) {
      member("mixed-port", o.MixedPort);
      member("external-controller", o.ExternalController);
      member("mode", o.Mode);
      member("secret", o.Secret);
      member("allow-lan", o.AllowLAN);
      member("low-memory", o.LowMemory);
      member("fake-ip-range", o.FakeIPRange);
      member("no-history", o.NoHistory);
      member("find-process", o.FindProcess);
      member("secure-dns", o.SecureDNS);
      member("local-bypass", o.LocalBypass);
      member("custom-rules", o.CustomRules);
      member("landing-nodes", o.LandingNodes);
    });
  } catch (const KindError& e) {
    return Unexpected(Error(e.message));
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Error(JsonMessage(e)));
  }
  return o;
}

}  // namespace quarl::patcher
