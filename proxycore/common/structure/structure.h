// The option-map decoder: fills a typed option record from a loosely typed
// map (a proxy, group, provider or listener entry of the profile), with
// lenient conversions and exact messages for what does not fit.
//
// A record describes its fields once, in declaration order, with Go-style tag
// texts per tag family (the key is the part before the first comma):
//
//   struct SocksOption {
//     BasicOption basic;
//     std::string name;
//     int64_t port = 0;
//     std::optional<bool> udp;
//     static const structure::Record<SocksOption>& Fields() {
//       static const auto r = structure::Record<SocksOption>("SocksOption")
//           .Embed("BasicOption", &SocksOption::basic)
//           .Field("Name", &SocksOption::name, R"(proxy:"name")")
//           .Field("Port", &SocksOption::port, R"(proxy:"port")")
//           .Field("UDP", &SocksOption::udp, R"(proxy:"udp,omitempty")");
//       return r;
//     }
//   };
//
//   structure::Decoder d({.TagFamily = "proxy", .WeakTyping = true,
//                         .KeyNormalizer = structure::UnderscoreToHyphen()});
//   SocksOption opt;                      // defaults filled in first
//   if (auto r = d.Decode(entry, &opt); !r) return Unexpected(r.error());
//
// Field types: bool, the fixed-width integers, float, double, std::string,
// std::vector<T> (std::vector<uint8_t> also takes Base64 text), std::map<K, V>,
// ValueMap (an ordered map of any values), std::optional<T> (allocated on
// demand), Value (kept unchanged), other records with Fields(), and any type
// with a TextCodec specialisation (parses itself from text). The same tables
// write records as JSON through the "json" family (ToJsonValue).
//
// A Decoder holds only its settings; several threads may decode at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxycore/common/error/error.h"
#include "proxycore/common/structure/value.h"

namespace quarl::structure {

// Rewrites a key before keys are compared without regard to letter case.
using Normalizer = std::function<std::string(std::string_view)>;

// The process-wide normaliser of the proxy and inbound families: "_" becomes
// "-", so udp_over_tcp and udp-over-tcp name the same key.
const Normalizer& UnderscoreToHyphen();

struct DecoderSettings {
  std::string TagFamily;
  bool WeakTyping = false;
  // Empty: keys are compared without regard to case only.
  Normalizer KeyNormalizer;
};

// A type that parses itself from text (addresses, prefixes, enumerations):
// specialise with
//   static constexpr std::string_view kName = "Prefix";
//   static Result<T> Parse(std::string_view text);
//   static std::string Format(const T& v);
template <typename T>
struct TextCodec;

template <typename T>
concept HasTextCodec = requires(std::string_view s, const T& v) {
  { TextCodec<T>::Parse(s) } -> std::same_as<Result<T>>;
  { TextCodec<T>::Format(v) } -> std::convertible_to<std::string>;
};

class Decoder;
template <typename T>
class Record;

template <typename T>
concept HasFields = requires {
  { T::Fields() } -> std::same_as<const Record<T>&>;
};

namespace internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStdMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};

// Non-template halves of the scalar rules (structure.cc).
Result<bool> DecodeBool(bool weak, const std::string& path, std::string_view type,
                        const Value& src);
Result<int64_t> DecodeInt(bool weak, const std::string& path, std::string_view type, int bits,
                          const Value& src);
Result<uint64_t> DecodeUint(bool weak, const std::string& path, std::string_view type, int bits,
                            const Value& src);
Result<double> DecodeFloat(bool weak, const std::string& path, std::string_view type, int bits,
                           const Value& src);
Result<std::string> DecodeString(bool weak, const std::string& path, std::string_view type,
                                 const Value& src);
// The text a self-parsing type is offered, or nullopt when the source has none.
std::optional<std::string> ToText(bool weak, const Value& src);
Result<std::vector<uint8_t>> DecodeBase64(const std::string& path, std::string_view text);
Error Unconvertible(const std::string& path, std::string_view type, const Value& src);
Error ExpectedMap(const std::string& path, const Value& src);
// One error as it is (its cause stays reachable); several as one error whose
// text joins theirs with ",".
Error JoinMessages(const std::vector<Error>& errors);
bool EqualFold(std::string_view a, std::string_view b);

// The tag of one family inside a Go-style tag text: `proxy:"a,omitempty" json:"b"`.
std::optional<std::string> LookupTag(std::string_view tags, std::string_view family);
// Splits a tag into key and the options text after the first comma.
std::pair<std::string, std::string> SplitTag(std::string_view tag);
bool HasOption(std::string_view options, std::string_view option);

template <typename T>
std::string TypeName() {
  if constexpr (IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<T, ValueMap>) {
    return "map[string]interface {}";
  } else if constexpr (HasTextCodec<T>) {
    return std::string(TextCodec<T>::kName);
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return sizeof(T) == 8 ? "int" : "int" + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_integral_v<T>) {
    return "uint" + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStdMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (HasFields<T>) {
    return T::Fields().name();
  } else {
    return "unknown";
  }
}

template <typename T>
std::string_view KindWord() {
  if constexpr (IsOptional<T>::value)
    return "ptr";
  else if constexpr (std::is_same_v<T, Value>)
    return "interface";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    return "int";
  else if constexpr (std::is_integral_v<T>)
    return "uint";
  else if constexpr (std::is_floating_point_v<T>)
    return "float64";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (IsVector<T>::value)
    return "slice";
  else if constexpr (IsStdMap<T>::value || std::is_same_v<T, ValueMap>)
    return "map";
  else
    return "struct";
}

}  // namespace internal

// One field of a record: how to find it, decode it and write it as JSON.
template <typename T>
struct FieldInfo {
  std::string name;
  std::string tags;
  bool embedded = false;
  bool is_record = false;
  std::string_view kind_word;
  std::function<Result<void>(const Decoder&, const std::string&, const Value&, T&)> decode;
  // Records only: fill the member from a whole map by the nested-record rules.
  std::function<void(const Decoder&, const std::string&, const ValueMap&, T&, std::vector<Error>&)>
      fill;
  std::function<nlohmann::ordered_json(const T&)> to_json;
  std::function<bool(const T&)> is_empty;
};

template <typename T>
class Record {
 public:
  explicit Record(std::string name) : name_(std::move(name)) {}

  template <typename M>
  Record&& Field(std::string name, M T::*member, std::string tags = "") && {
    fields_.push_back(MakeField(std::move(name), member, std::move(tags), false));
    return std::move(*this);
  }
  // A member standing for an embedded record: at the top level it is filled
  // from the same map, and its JSON keys join the parent's.
  template <typename M>
  Record&& Embed(std::string name, M T::*member, std::string tags = "") && {
    static_assert(HasFields<M>, "only records can be embedded");
    fields_.push_back(MakeField(std::move(name), member, std::move(tags), true));
    return std::move(*this);
  }

  const std::string& name() const { return name_; }
  const std::vector<FieldInfo<T>>& fields() const { return fields_; }

 private:
  template <typename M>
  static FieldInfo<T> MakeField(std::string name, M T::*member, std::string tags, bool embedded);

  std::string name_;
  std::vector<FieldInfo<T>> fields_;
};

class Decoder {
 public:
  explicit Decoder(DecoderSettings settings) : settings_(std::move(settings)) {}

  // Fills `*out` from the map `src` (defaults are filled in by the caller).
  // The first failing top-level field ends decoding.
  template <typename T>
  Result<void> Decode(const Value& src, T* out) const;

  // Fills a record by the nested-record rules: no key is required and every
  // failing field is reported, joined with ",". The profile reader uses it
  // for the whole document.
  template <typename T>
  Result<void> DecodeNested(const Value& src, T* out) const {
    if (!src.IsMap()) return Unexpected(internal::ExpectedMap("", src));
    std::vector<Error> errors;
    FillNested("", src.AsMap(), *out, errors);
    if (!errors.empty()) return Unexpected(internal::JoinMessages(errors));
    return {};
  }

  const DecoderSettings& settings() const { return settings_; }

  // Decodes one value into a target of any supported type.
  template <typename T>
  Result<void> DecodeValue(const std::string& path, const Value& src, T& out) const;

  template <typename T>
  void FillNested(const std::string& path, const ValueMap& src, T& out,
                  std::vector<Error>& errors) const;

  // Finds `key` exactly, else by normalised, case-insensitive comparison.
  // `used_key` receives the key as last looked up.
  const Value* Lookup(const ValueMap& src, const std::string& key, std::string* used_key) const;

 private:
  template <typename T>
  Result<void> DecodeSlice(const std::string& path, const Value& src, T& out) const;
  template <typename T>
  Result<void> DecodeMap(const std::string& path, const Value& src, T& out) const;

  DecoderSettings settings_;
};

// ---- JSON form --------------------------------------------------------------

template <typename T>
nlohmann::ordered_json ToJsonValue(const T& v);

template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (internal::IsOptional<T>::value) {
    return !v.has_value() || [&] {
      using U = typename T::value_type;
      if constexpr (internal::IsVector<U>::value || internal::IsStdMap<U>::value) {
        return v->empty();
      } else {
        return false;
      }
    }();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || internal::IsVector<T>::value ||
                       internal::IsStdMap<T>::value || std::is_same_v<T, ValueMap>) {
    return v.empty();
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else {
    return false;
  }
}

template <typename T>
nlohmann::ordered_json ToJsonValue(const T& v) {
  using nlohmann::ordered_json;
  if constexpr (internal::IsOptional<T>::value) {
    if (!v) return nullptr;
    return ToJsonValue(*v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return ToJson(v);
  } else if constexpr (std::is_same_v<T, ValueMap>) {
    auto out = ordered_json::object();
    for (const auto& e : v) out[e.key] = ToJson(e.value);
    return out;
  } else if constexpr (HasTextCodec<T>) {
    return std::string(TextCodec<T>::Format(v));
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (internal::IsVector<T>::value) {
    auto out = ordered_json::array();
    for (const auto& e : v) out.push_back(ToJsonValue(e));
    return out;
  } else if constexpr (internal::IsStdMap<T>::value) {
    auto out = ordered_json::object();
    for (const auto& [k, e] : v) {
      auto key = ToJsonValue(k);
      out[key.is_string() ? key.template get<std::string>() : key.dump()] = ToJsonValue(e);
    }
    return out;
  } else if constexpr (HasFields<T>) {
    auto out = ordered_json::object();
    for (const auto& f : T::Fields().fields()) {
      if (f.embedded) {
        auto inner = f.to_json(v);
        for (auto& [k, e] : inner.items()) out[k] = e;
        continue;
      }
      auto [key, opts] =
          internal::SplitTag(internal::LookupTag(f.tags, "json").value_or(std::string()));
      if (key == "-") continue;
      if (key.empty()) key = f.name;
      if (internal::HasOption(opts, "omitempty") && f.is_empty(v)) continue;
      out[key] = f.to_json(v);
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// ---- implementation ---------------------------------------------------------

template <typename T>
template <typename M>
FieldInfo<T> Record<T>::MakeField(std::string name, M T::*member, std::string tags, bool embedded) {
  FieldInfo<T> f;
  f.name = std::move(name);
  f.tags = std::move(tags);
  f.embedded = embedded;
  f.is_record = HasFields<M>;
  f.kind_word = internal::KindWord<M>();
  f.decode = [member](const Decoder& d, const std::string& path, const Value& src, T& obj) {
    return d.DecodeValue(path, src, obj.*member);
  };
  if constexpr (HasFields<M>) {
    f.fill = [member](const Decoder& d, const std::string& path, const ValueMap& src, T& obj,
                      std::vector<Error>& errors) { d.FillNested(path, src, obj.*member, errors); };
  }
  f.to_json = [member](const T& obj) { return ToJsonValue(obj.*member); };
  f.is_empty = [member](const T& obj) { return IsEmptyValue(obj.*member); };
  return f;
}

template <typename T>
Result<void> Decoder::Decode(const Value& src, T* out) const {
  if constexpr (!HasFields<T>) {
    return Unexpected(Error("decode must recive a ptr struct"));
  } else {
    if (out == nullptr) return Unexpected(Error("decode must recive a ptr struct"));
    if (!src.IsMap()) return Unexpected(internal::ExpectedMap("", src));
    const ValueMap& m = src.AsMap();
    for (const auto& f : T::Fields().fields()) {
      if (f.embedded) {
        std::vector<Error> errors;
        f.fill(*this, f.name, m, *out, errors);
        if (!errors.empty()) return Unexpected(internal::JoinMessages(errors));
        continue;
      }
      auto [key, opts] = internal::SplitTag(
          internal::LookupTag(f.tags, settings_.TagFamily).value_or(std::string()));
      bool optional = opts == "omitempty";
      if (key == "-") continue;
      std::string used = key;
      const Value* v = Lookup(m, key, &used);
      if (v == nullptr || v->IsNull()) {
        if (optional) continue;
        return Unexpected(Errorf("key '{}' missing", used));
      }
      if (auto r = f.decode(*this, used, *v, *out); !r) return r;
    }
    return {};
  }
}

template <typename T>
void Decoder::FillNested(const std::string& path, const ValueMap& src, T& out,
                         std::vector<Error>& errors) const {
  std::vector<const FieldInfo<T>*> squashed;
  for (const auto& f : T::Fields().fields()) {
    auto [key, opts] = internal::SplitTag(
        internal::LookupTag(f.tags, settings_.TagFamily).value_or(std::string()));
    if (internal::HasOption(opts, "squash")) {
      squashed.push_back(&f);
      continue;
    }
    if (key.empty()) key = f.name;
    if (key == "-") continue;
    std::string used = key;
    const Value* v = Lookup(src, key, &used);
    if (v == nullptr) continue;
    std::string field_path = path.empty() ? key : path + "." + key;
    if (auto r = f.decode(*this, field_path, *v, out); !r) errors.push_back(r.error());
  }
  // Squashed records are walked after the record's own fields.
  for (const FieldInfo<T>* f : squashed) {
    if (!f->is_record) {
      errors.push_back(Errorf("{}: unsupported type for squash: {}", f->name, f->kind_word));
      continue;
    }
    f->fill(*this, path, src, out, errors);
  }
}

template <typename T>
Result<void> Decoder::DecodeValue(const std::string& path, const Value& src, T& out) const {
  if (src.IsNull()) return {};
  const bool weak = settings_.WeakTyping;
  if constexpr (internal::IsOptional<T>::value) {
    if (!out) out.emplace();
    return DecodeValue(path, src, *out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = src;
    return {};
  } else if constexpr (HasTextCodec<T>) {
    auto text = internal::ToText(weak, src);
    if (!text) {
      // Not a text: a record that also has a text form is filled from its map.
      if constexpr (HasFields<T>) {
        if (!src.IsMap()) return Unexpected(internal::ExpectedMap(path, src));
        std::vector<Error> errors;
        FillNested(path, src.AsMap(), out, errors);
        if (!errors.empty()) return Unexpected(internal::JoinMessages(errors));
        return {};
      }
      return Unexpected(internal::Unconvertible(path, internal::TypeName<T>(), src));
    }
    auto parsed = TextCodec<T>::Parse(*text);
    if (!parsed) {
      // The parser's error stays attached, so a caller can report it alone.
      return Unexpected(Wrapf(parsed.error(), "cannot parse '{}' as {}: {}", path,
                              internal::TypeName<T>(), parsed.error().Message()));
    }
    out = std::move(*parsed);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    auto r = internal::DecodeBool(weak, path, "bool", src);
    if (!r) return Unexpected(r.error());
    out = *r;
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto r = internal::DecodeInt(weak, path, internal::TypeName<T>(), sizeof(T) * 8, src);
    if (!r) return Unexpected(r.error());
    out = static_cast<T>(*r);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    auto r = internal::DecodeUint(weak, path, internal::TypeName<T>(), sizeof(T) * 8, src);
    if (!r) return Unexpected(r.error());
    out = static_cast<T>(*r);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    auto r = internal::DecodeFloat(weak, path, internal::TypeName<T>(), sizeof(T) * 8, src);
    if (!r) return Unexpected(r.error());
    out = static_cast<T>(*r);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto r = internal::DecodeString(weak, path, "string", src);
    if (!r) return Unexpected(r.error());
    out = std::move(*r);
    return {};
  } else if constexpr (internal::IsVector<T>::value) {
    return DecodeSlice(path, src, out);
  } else if constexpr (internal::IsStdMap<T>::value || std::is_same_v<T, ValueMap>) {
    return DecodeMap(path, src, out);
  } else if constexpr (HasFields<T>) {
    if (!src.IsMap()) return Unexpected(internal::ExpectedMap(path, src));
    std::vector<Error> errors;
    FillNested(path, src.AsMap(), out, errors);
    if (!errors.empty()) return Unexpected(internal::JoinMessages(errors));
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the option-map decoder");
  }
}

template <typename T>
Result<void> Decoder::DecodeSlice(const std::string& path, const Value& src, T& out) const {
  using E = typename T::value_type;
  if constexpr (std::is_same_v<E, uint8_t>) {
    if (src.IsString()) {
      auto bytes = internal::DecodeBase64(path, src.AsString());
      if (!bytes) return Unexpected(bytes.error());
      out.assign(bytes->begin(), bytes->end());
      return {};
    }
  }
  if (!src.IsList()) return Unexpected(Errorf("'{}' is not a slice", path));
  const auto& list = src.AsList();
  T fresh(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    std::string elem_path = fmt::format("{}[{}]", path, i);
    if (list[i].IsNull()) {
      constexpr bool container = internal::IsVector<E>::value || internal::IsStdMap<E>::value ||
                                 std::is_same_v<E, ValueMap>;
      if (!settings_.WeakTyping && !container) {
        return Unexpected(Errorf("'{}' can not be null", elem_path));
      }
      continue;
    }
    if (auto r = DecodeValue(elem_path, list[i], fresh[i]); !r) return r;
  }
  out = std::move(fresh);
  return {};
}

template <typename T>
Result<void> Decoder::DecodeMap(const std::string& path, const Value& src, T& out) const {
  if (!src.IsMap()) return Unexpected(internal::ExpectedMap(path, src));
  std::vector<Error> errors;
  for (const auto& e : src.AsMap()) {
    std::string entry_path = fmt::format("{}[{}]", path, e.key);
    if constexpr (std::is_same_v<T, ValueMap>) {
      // Values of any kind, null included, are kept for the reader to judge.
      out.Set(e.key, e.value);
    } else {
      typename T::key_type key{};
      if (auto r = DecodeValue(entry_path, Value(e.key), key); !r) {
        errors.push_back(r.error());
        continue;
      }
      if (e.value.IsNull()) {
        errors.push_back(Errorf("filed {} invalid", entry_path));
        continue;
      }
      typename T::mapped_type elem{};
      if (auto r = DecodeValue(entry_path, e.value, elem); !r) {
        errors.push_back(r.error());
        continue;
      }
      out.insert_or_assign(std::move(key), std::move(elem));
    }
  }
  if (!errors.empty()) return Unexpected(internal::JoinMessages(errors));
  return {};
}

}  // namespace quarl::structure
