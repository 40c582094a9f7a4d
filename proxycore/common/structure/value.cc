#include "proxycore/common/structure/value.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quarl::structure {

const Value* ValueMap::Find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

Value* ValueMap::Find(std::string_view key) {
  for (auto& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

void ValueMap::Set(std::string key, Value value) {
  if (Value* v = Find(key)) {
    *v = std::move(value);
    return;
  }
  entries_.push_back(MapEntry{std::move(key), std::move(value)});
}

void ValueMap::Append(std::string key, Value value) {
  entries_.push_back(MapEntry{std::move(key), std::move(value)});
}

bool operator==(const ValueMap& a, const ValueMap& b) { return a.entries_ == b.entries_; }

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

std::string_view Value::KindWord() const {
  switch (kind()) {
    case Kind::kNull:
      return "invalid";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint64";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "slice";
    case Kind::kMap:
      return "map";
  }
  return "invalid";
}

namespace {

template <typename Json>
Value FromJsonImpl(const Json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      // Small unsigned numbers read as plain integers, as the YAML reader does.
      uint64_t u = j.template get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(u);
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.template get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.template get<std::string>());
    case nlohmann::json::value_t::binary: {
      Value::List l;
      for (auto b : j.get_binary()) l.emplace_back(int64_t{b});
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::array: {
      Value::List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(FromJsonImpl(e));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Value::Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.Append(it.key(), FromJsonImpl(it.value()));
      return Value(std::move(m));
    }
  }
  return Value();
}

}  // namespace

Value FromJson(const nlohmann::ordered_json& j) { return FromJsonImpl(j); }
Value FromJson(const nlohmann::json& j) { return FromJsonImpl(j); }

nlohmann::ordered_json ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return v.AsBool();
    case Value::Kind::kInt:
      return v.AsInt();
    case Value::Kind::kUint:
      return v.AsUint();
    case Value::Kind::kFloat:
      return v.AsFloat();
    case Value::Kind::kString:
      return v.AsString();
    case Value::Kind::kList: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& e : v.AsList()) out.push_back(ToJson(e));
      return out;
    }
    case Value::Kind::kMap: {
      // Keys in ascending order, the way the core writes every JSON map.
      std::vector<const MapEntry*> sorted;
      for (const auto& e : v.AsMap()) sorted.push_back(&e);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const MapEntry* a, const MapEntry* b) { return a->key < b->key; });
      auto out = nlohmann::ordered_json::object();
      for (const MapEntry* e : sorted) out[e->key] = ToJson(e->value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace quarl::structure
