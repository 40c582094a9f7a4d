// Typed atomic holders for settings and shared state that many threads read
// while one may replace them.
//
//   atomic::Bool disabled;             disabled.Store(true);
//   atomic::Int64 bytes;               bytes.Add(n);
//   atomic::TypedValue<std::string> iface;
//   iface.Store("eth0");  std::string cur = iface.Load();   // "" before any store
//   atomic::Int32Enum<Mode> mode(Mode::kRule);
//
// Bool and Int64 read and write JSON and YAML; a failed decode keeps the value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "proxycore/common/error/error.h"

namespace quarl::atomic {

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : v_(v) {}
  bool Load() const { return v_.load(); }
  void Store(bool v) { v_.store(v); }
  bool Swap(bool v) { return v_.exchange(v); }
  bool CompareAndSwap(bool old_v, bool new_v) { return v_.compare_exchange_strong(old_v, new_v); }
  std::string String() const { return Load() ? "true" : "false"; }
  std::string MarshalJSON() const { return String(); }
  // A JSON boolean; anything else is an error and keeps the value.
  Result<void> UnmarshalJSON(std::string_view json) {
    auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!j.is_boolean()) return Unexpected(Error("json: cannot unmarshal into bool"));
    Store(j.get<bool>());
    return {};
  }
  YAML::Node MarshalYAML() const { return YAML::Node(Load()); }
  Result<void> UnmarshalYAML(const YAML::Node& node) {
    bool v = false;
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, v)) {
      return Unexpected(Error("yaml: cannot unmarshal into bool"));
    }
    Store(v);
    return {};
  }

 private:
  std::atomic<bool> v_{false};
};

class Int64 {
 public:
  Int64() = default;
  explicit Int64(int64_t v) : v_(v) {}
  int64_t Load() const { return v_.load(); }
  void Store(int64_t v) { v_.store(v); }
  int64_t Swap(int64_t v) { return v_.exchange(v); }
  bool CompareAndSwap(int64_t old_v, int64_t new_v) {
    return v_.compare_exchange_strong(old_v, new_v);
  }
  // Gives the new value.
  int64_t Add(int64_t delta) { return v_.fetch_add(delta) + delta; }
  // Give the previous value.
  int64_t And(int64_t mask) { return v_.fetch_and(mask); }
  int64_t Or(int64_t mask) { return v_.fetch_or(mask); }
  std::string String() const { return std::to_string(Load()); }
  std::string MarshalJSON() const { return String(); }
  // A JSON integer; anything else is an error and keeps the value.
  Result<void> UnmarshalJSON(std::string_view json) {
    auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!j.is_number_integer()) return Unexpected(Error("json: cannot unmarshal into int64"));
    Store(j.get<int64_t>());
    return {};
  }
  YAML::Node MarshalYAML() const { return YAML::Node(Load()); }
  Result<void> UnmarshalYAML(const YAML::Node& node) {
    int64_t v = 0;
    if (!node.IsScalar() || !YAML::convert<int64_t>::decode(node, v)) {
      return Unexpected(Error("yaml: cannot unmarshal into int64"));
    }
    Store(v);
    return {};
  }

 private:
  std::atomic<int64_t> v_{0};
};

inline void to_json(nlohmann::json& j, const Bool& b) { j = b.Load(); }
inline void to_json(nlohmann::json& j, const Int64& i) { j = i.Load(); }

// A value of T replaced as a whole: every store publishes a fresh copy, so a
// loaded value stays consistent. Holds nothing (loads give T{}) until the
// first store.
template <class T>
class TypedValue {
 public:
  T Load() const {
    auto p = p_.load();
    return p ? *p : T{};
  }
  std::pair<T, bool> LoadOk() const {
    auto p = p_.load();
    return p ? std::pair<T, bool>(*p, true) : std::pair<T, bool>(T{}, false);
  }
  // Whether the value is T{}, without the shared pointer's load: that load
  // takes a lock word every thread writes, which hot paths that mostly find
  // the value unset (an interface name per dial) should not contend on.
  bool IsZero() const { return zero_.load(std::memory_order_acquire); }
  void Store(T v) {
    std::lock_guard lock(write_mu_);
    const bool zero = v == T{};
    p_.store(std::make_shared<const T>(std::move(v)));
    zero_.store(zero, std::memory_order_release);
  }
  T Swap(T v) {
    std::lock_guard lock(write_mu_);
    const bool zero = v == T{};
    auto old = p_.exchange(std::make_shared<const T>(std::move(v)));
    zero_.store(zero, std::memory_order_release);
    return old ? *old : T{};
  }
  // Replaces the value by `new_v` only when it equals `old_v` (T{} counts as
  // the value of an empty holder).
  bool CompareAndSwap(const T& old_v, T new_v) {
    std::lock_guard lock(write_mu_);
    const bool zero = new_v == T{};
    auto fresh = std::make_shared<const T>(std::move(new_v));
    auto cur = p_.load();
    for (;;) {
      const bool equal = cur ? *cur == old_v : T{} == old_v;
      if (!equal) return false;
      if (p_.compare_exchange_weak(cur, fresh)) {
        zero_.store(zero, std::memory_order_release);
        return true;
      }
    }
  }

 private:
  std::atomic<std::shared_ptr<const T>> p_;
  // Follows every write; writers take write_mu_ so that it always matches
  // the value last written.
  std::atomic<bool> zero_{true};
  std::mutex write_mu_;
};

// An enumeration stored in 32 bits.
template <class T>
class Int32Enum {
 public:
  explicit Int32Enum(T v = T{}) : v_(static_cast<int32_t>(v)) {}
  T Load() const { return static_cast<T>(v_.load()); }
  void Store(T v) { v_.store(static_cast<int32_t>(v)); }

 private:
  std::atomic<int32_t> v_;
};

}  // namespace quarl::atomic
