#include "proxycore/common/yaml/yaml.h"

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace quarl::yaml {

using structure::Value;
using structure::ValueMap;

namespace {

// Nodes an alias expansion may add regardless of the document's size; beyond
// it the copies may not outgrow the document's own nodes tenfold. Real
// profiles that share option blocks through anchors stay far below both.
constexpr size_t kAliasFloor = 100'000;
constexpr size_t kAliasFactor = 10;
// The same bound for the text the copies carry: one long anchored scalar
// aliased many times costs few nodes but much memory.
constexpr size_t kAliasBytesFloor = 16 << 20;
// Deeper nesting than any profile needs; keeps recursive walks of the tree
// (copies, the decoder) well inside the stack.
constexpr size_t kMaxDepth = 512;

const char* const kTagPrefix = "tag:yaml.org,2002:";

struct LoadError {
  std::string message;
};

[[noreturn]] void Fail(int line, std::string_view what) {
  throw LoadError{fmt::format("yaml: line {}: {}", line + 1, what)};
}

std::optional<Value> ParseIntText(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
    v = v * base + d;
  }
  if (neg) {
    if (v > uint64_t{1} << 63) return std::nullopt;
    return Value(static_cast<int64_t>(-v));
  }
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Value(static_cast<int64_t>(v));
  }
  return Value(v);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksLikeFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::string KeyText(const Value& v, int line) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "";
    case Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case Value::Kind::kUint:
      return std::to_string(v.AsUint());
    case Value::Kind::kFloat:
      return fmt::format("{}", v.AsFloat());
    case Value::Kind::kString:
      return v.AsString();
    default:
      Fail(line, "invalid map key: a map key must be a scalar");
  }
}

size_t CountNodes(const Value& v) {
  size_t n = 1;
  if (v.IsList()) {
    for (const auto& e : v.AsList()) n += CountNodes(e);
  } else if (v.IsMap()) {
    for (const auto& e : v.AsMap()) n += CountNodes(e.value);
  }
  return n;
}

class Builder : public YAML::EventHandler {
 public:
  std::optional<Value> TakeRoot() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    ++native_;
    Add(Value(), mark.line, std::nullopt, false, anchor, Size{1, 0});
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size() || !anchors_[anchor]) {
      Fail(mark.line, "alias refers to an anchor whose value is not complete");
    }
    const auto& [value, size] = *anchors_[anchor];
    aliased_ += size.nodes;
    aliased_bytes_ += size.bytes;
    if ((aliased_ > kAliasFloor && aliased_ > kAliasFactor * native_) ||
        (aliased_bytes_ > kAliasBytesFloor && aliased_bytes_ > kAliasFactor * native_bytes_)) {
      Fail(mark.line, "document contains excessive aliasing");
    }
    Add(Value(value), mark.line, std::nullopt, false, YAML::NullAnchor, size);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    ++native_;
    native_bytes_ += text.size();
    bool plain = tag == "?";
    Add(ResolveTagged(mark.line, tag, text), mark.line, text, plain, anchor, Size{1, text.size()});
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark.line, false, anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark.line, true, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Merge {
    size_t position;
    Value value;
    int line;
  };
  struct Frame {
    bool is_map = false;
    int line = 0;
    YAML::anchor_t anchor = YAML::NullAnchor;
    size_t nodes_at_start = 0;
    size_t bytes_at_start = 0;
    Value value;
    bool expecting_key = true;
    std::string key;
    bool key_is_merge = false;
    std::unordered_set<std::string> keys;
    std::vector<Merge> merges;
  };

  // Nodes and scalar text of a finished value, counted once per copy.
  struct Size {
    size_t nodes;
    size_t bytes;
  };

  size_t Total() const { return native_ + aliased_; }
  size_t TotalBytes() const { return native_bytes_ + aliased_bytes_; }

  static Value ResolveTagged(int line, const std::string& tag, const std::string& text) {
    if (tag == "?") return ResolvePlain(text);
    if (tag.rfind(kTagPrefix, 0) != 0) return Value(text);  // quoted ("!") or a local tag
    std::string_view kind = std::string_view(tag).substr(std::string_view(kTagPrefix).size());
    if (kind == "str" || kind == "binary") return Value(text);
    Value v = ResolvePlain(text);
    bool ok = (kind == "null" && v.IsNull()) || (kind == "bool" && v.IsBool()) ||
              (kind == "int" && (v.IsInt() || v.IsUint())) ||
              (kind == "float" && (v.IsFloat() || v.IsInt() || v.IsUint()));
    if (!ok) {
      if (kind == "null" || kind == "bool" || kind == "int" || kind == "float") {
        Fail(line, fmt::format("cannot decode !!str `{}` as a !!{}", text, kind));
      }
      return Value(text);
    }
    if (kind == "float" && v.IsInt()) return Value(static_cast<double>(v.AsInt()));
    if (kind == "float" && v.IsUint()) return Value(static_cast<double>(v.AsUint()));
    return v;
  }

  void Open(int line, bool is_map, YAML::anchor_t anchor) {
    if (stack_.size() >= kMaxDepth) Fail(line, "document nests too deeply");
    ++native_;
    Frame f;
    f.is_map = is_map;
    f.line = line;
    f.anchor = anchor;
    f.nodes_at_start = Total();
    f.bytes_at_start = TotalBytes();
    f.value = is_map ? Value(ValueMap()) : Value(Value::List());
    stack_.push_back(std::move(f));
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.is_map && !f.merges.empty()) ApplyMerges(f);
    Add(std::move(f.value), f.line, std::nullopt, false, f.anchor,
        Size{Total() - f.nodes_at_start + 1, TotalBytes() - f.bytes_at_start});
  }

  // Merged keys land where their "<<" stood; keys written in the map itself,
  // and keys of earlier merges, win.
  static void ApplyMerges(Frame& f) {
    ValueMap& own = f.value.AsMap();
    ValueMap out;
    std::unordered_set<std::string> inserted;
    auto merge_one = [&](Merge& m) {
      auto take = [&](ValueMap& src) {
        for (auto& e : src) {
          if (f.keys.count(e.key) || inserted.count(e.key)) continue;
          inserted.insert(e.key);
          out.Append(e.key, std::move(e.value));
        }
      };
      if (m.value.IsMap()) {
        take(m.value.AsMap());
      } else if (m.value.IsList()) {
        for (auto& item : m.value.AsList()) {
          if (!item.IsMap())
            Fail(m.line, "map merge requires map or sequence of maps as the value");
          take(item.AsMap());
        }
      } else {
        Fail(m.line, "map merge requires map or sequence of maps as the value");
      }
    };
    size_t mi = 0;
    size_t i = 0;
    for (auto& e : own) {
      while (mi < f.merges.size() && f.merges[mi].position == i) merge_one(f.merges[mi++]);
      out.Append(std::move(e.key), std::move(e.value));
      ++i;
    }
    while (mi < f.merges.size()) merge_one(f.merges[mi++]);
    f.value = Value(std::move(out));
  }

  void Add(Value v, int line, std::optional<std::string> raw, bool plain, YAML::anchor_t anchor,
           Size size) {
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
      anchors_[anchor].emplace(v, size);
    }
    if (stack_.empty()) {
      if (!root_) root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (!top.is_map) {
      top.value.AsList().push_back(std::move(v));
      return;
    }
    if (top.expecting_key) {
      top.key = raw ? *raw : KeyText(v, line);
      top.key_is_merge = plain && top.key == "<<";
      top.expecting_key = false;
      if (!top.key_is_merge && !top.keys.insert(top.key).second) {
        Fail(line, fmt::format("mapping key \"{}\" already defined", top.key));
      }
      return;
    }
    top.expecting_key = true;
    if (top.key_is_merge) {
      top.merges.push_back(Merge{top.value.AsMap().size(), std::move(v), line});
      return;
    }
    top.value.AsMap().Append(std::move(top.key), std::move(v));
  }

  std::vector<Frame> stack_;
  std::vector<std::optional<std::pair<Value, Size>>> anchors_;
  std::optional<Value> root_;
  size_t native_ = 0;
  size_t aliased_ = 0;
  size_t native_bytes_ = 0;
  size_t aliased_bytes_ = 0;
};

}  // namespace

Value ResolvePlain(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return Value();
  }
  if (text == "true" || text == "True" || text == "TRUE") return Value(true);
  if (text == "false" || text == "False" || text == "FALSE") return Value(false);
  char c = text[0];
  if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return Value(text);
  std::string plain;
  plain.reserve(text.size());
  for (char ch : text) {
    if (ch != '_') plain.push_back(ch);
  }
  if (auto i = ParseIntText(plain)) return *i;
  std::string_view p = plain;
  if (p == ".inf" || p == ".Inf" || p == ".INF" || p == "+.inf" || p == "+.Inf" || p == "+.INF") {
    return Value(std::numeric_limits<double>::infinity());
  }
  if (p == "-.inf" || p == "-.Inf" || p == "-.INF") {
    return Value(-std::numeric_limits<double>::infinity());
  }
  if (p == ".nan" || p == ".NaN" || p == ".NAN") {
    return Value(std::numeric_limits<double>::quiet_NaN());
  }
  if (LooksLikeFloat(p)) {
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(plain.c_str(), &end);
    if (end == plain.c_str() + plain.size()) return Value(d);
  }
  return Value(text);
}

Result<Value> Load(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder builder;
    parser.HandleNextDocument(builder);
    auto root = builder.TakeRoot();
    return root ? std::move(*root) : Value();
  } catch (const LoadError& e) {
    return Unexpected(Error(e.message));
  } catch (const YAML::Exception& e) {
    return Unexpected(Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Unexpected(Errorf("yaml: {}", e.what()));
  }
}

}  // namespace quarl::yaml
