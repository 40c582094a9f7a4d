#include "core/patcher/tree.h"

namespace quarl::patcher {

namespace {

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) {
    if (c == '_') return '-';
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

ValueMap* MapAt(ValueMap& m, std::string_view key) {
  Value* v = m.Find(key);
  return v && v->IsMap() ? &v->AsMap() : nullptr;
}

Value::List* ListAt(ValueMap& m, std::string_view key) {
  Value* v = m.Find(key);
  return v && v->IsList() ? &v->AsList() : nullptr;
}

const std::string* TextAt(const ValueMap& m, std::string_view key) {
  const Value* v = m.Find(key);
  return v && v->IsString() ? &v->AsString() : nullptr;
}

const Value* FindFolded(const ValueMap& m, std::string_view key) {
  if (const Value* v = m.Find(key)) return v;
  for (const auto& e : m) {
    if (SameKey(e.key, key)) return &e.value;
  }
  return nullptr;
}

void Remove(ValueMap& m, std::string_view key) {
  if (!m.Find(key)) return;
  ValueMap out;
  for (auto& e : m) {
    if (e.key != key) out.Append(std::move(e.key), std::move(e.value));
  }
  m = std::move(out);
}

void RemoveFolded(ValueMap& m, std::string_view key) {
  if (!FindFolded(m, key)) return;
  ValueMap out;
  for (auto& e : m) {
    if (!SameKey(e.key, key)) out.Append(std::move(e.key), std::move(e.value));
  }
  m = std::move(out);
}

std::vector<std::string> ProxyNames(const ValueMap& root) {
  std::vector<std::string> names;
  const Value* proxies = root.Find("proxies");
  if (!proxies || !proxies->IsList()) return names;
  for (const Value& p : proxies->AsList()) {
    if (!p.IsMap()) continue;
    if (const std::string* n = TextAt(p.AsMap(), "name")) names.push_back(*n);
  }
  return names;
}

Value TextList(const std::vector<std::string>& texts) {
  Value::List l;
  l.reserve(texts.size());
  for (const auto& t : texts) l.emplace_back(t);
  return Value(std::move(l));
}

using utils::TrimSpace;

std::string JsonMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    if (size_t close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

}  // namespace quarl::patcher
