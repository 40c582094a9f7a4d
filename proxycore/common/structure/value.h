// A loosely typed value tree: what the YAML and JSON readers hand to the
// option-map decoder and what any-value option fields keep.
//
//   structure::Value v = structure::Value::Map{};
//   v.AsMap().Set("port", int64_t{7890});
//   if (const Value* p = v.AsMap().Find("port")) p->IsInt();
//
// Maps keep their keys in document order and map text keys to values;
// copying a Value copies the whole tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quarl::structure {

class Value;
struct MapEntry;

// An ordered map from text keys to values. Lookups are linear: option maps are
// small, and keeping document order matters more than speed here.
class ValueMap {
 public:
  using iterator = std::vector<MapEntry>::iterator;
  using const_iterator = std::vector<MapEntry>::const_iterator;

  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Replaces the value of an existing key, else appends.
  void Set(std::string key, Value value);
  // Appends without looking for the key (the caller knows it is new).
  void Append(std::string key, Value value);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }

  friend bool operator==(const ValueMap&, const ValueMap&);

 private:
  std::vector<MapEntry> entries_;
};

class Value {
 public:
  using List = std::vector<Value>;
  using Map = ValueMap;
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(int64_t v) : v_(v) {}
  Value(uint64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsInt() const { return kind() == Kind::kInt; }
  bool IsUint() const { return kind() == Kind::kUint; }
  bool IsFloat() const { return kind() == Kind::kFloat; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsMap() const { return kind() == Kind::kMap; }

  // Accessors; calling the wrong one is a programming error (std::get throws).
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  Map& AsMap() { return std::get<Map>(v_); }

  // The kind word used in decoder messages: string, int, uint64, float64,
  // bool, slice, map (and "invalid" for null).
  std::string_view KindWord() const;

  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map> v_;
};

struct MapEntry {
  std::string key;
  Value value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// JSON conversions, so JSON documents and any-value fields share one tree.
Value FromJson(const nlohmann::ordered_json& j);
Value FromJson(const nlohmann::json& j);
// Map keys are written in ascending order.
nlohmann::ordered_json ToJson(const Value& v);

}  // namespace quarl::structure
