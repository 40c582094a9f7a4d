#include "proxycore/common/msgpack/msgpack.h"

#include <limits>

namespace quarl::msgpack {

namespace {
const Error kShort = Error("msgpack: unexpected end of data");
Error Mismatch(std::string_view want, uint8_t code) {
  return Errorf("msgpack: invalid code 0x{:02x} decoding {}", code, want);
}
}  // namespace

void Writer::Be(uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void Writer::Nil() { out_.push_back(static_cast<char>(0xc0)); }
void Writer::Bool(bool b) { out_.push_back(static_cast<char>(b ? 0xc3 : 0xc2)); }

void Writer::Uint(uint64_t v) {
  if (v < 0x80) {
    out_.push_back(static_cast<char>(v));
  } else if (v <= 0xff) {
    out_.push_back(static_cast<char>(0xcc));
    Be(v, 1);
  } else if (v <= 0xffff) {
    out_.push_back(static_cast<char>(0xcd));
    Be(v, 2);
  } else if (v <= 0xffffffff) {
    out_.push_back(static_cast<char>(0xce));
    Be(v, 4);
  } else {
    out_.push_back(static_cast<char>(0xcf));
    Be(v, 8);
  }
}

void Writer::Int(int64_t v) {
  if (v >= 0) return Uint(static_cast<uint64_t>(v));
  if (v >= -32) {
    out_.push_back(static_cast<char>(v));
  } else if (v >= std::numeric_limits<int8_t>::min()) {
    out_.push_back(static_cast<char>(0xd0));
    Be(static_cast<uint64_t>(v), 1);
  } else if (v >= std::numeric_limits<int16_t>::min()) {
    out_.push_back(static_cast<char>(0xd1));
    Be(static_cast<uint64_t>(v), 2);
  } else if (v >= std::numeric_limits<int32_t>::min()) {
    out_.push_back(static_cast<char>(0xd2));
    Be(static_cast<uint64_t>(v), 4);
  } else {
    out_.push_back(static_cast<char>(0xd3));
    Be(static_cast<uint64_t>(v), 8);
  }
}

void Writer::Str(std::string_view s) {
  size_t n = s.size();
  if (n < 32) {
    out_.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xff) {
    out_.push_back(static_cast<char>(0xd9));
    Be(n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xda));
    Be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xdb));
    Be(n, 4);
  }
  out_.append(s);
}

void Writer::Bin(std::span<const uint8_t> b) {
  size_t n = b.size();
  if (n <= 0xff) {
    out_.push_back(static_cast<char>(0xc4));
    Be(n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xc5));
    Be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xc6));
    Be(n, 4);
  }
  out_.append(reinterpret_cast<const char*>(b.data()), n);
}

void Writer::ArrayHeader(uint32_t n) {
  if (n < 16) {
    out_.push_back(static_cast<char>(0x90 | n));
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xdc));
    Be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xdd));
    Be(n, 4);
  }
}

void Writer::MapHeader(uint32_t n) {
  if (n < 16) {
    out_.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xde));
    Be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xdf));
    Be(n, 4);
  }
}

void Writer::Ext(int8_t type, std::string_view data) {
  size_t n = data.size();
  uint8_t fixed = 0;
  switch (n) {
    case 1: fixed = 0xd4; break;
    case 2: fixed = 0xd5; break;
    case 4: fixed = 0xd6; break;
    case 8: fixed = 0xd7; break;
    case 16: fixed = 0xd8; break;
  }
  if (fixed != 0) {
    out_.push_back(static_cast<char>(fixed));
  } else if (n <= 0xff) {
    out_.push_back(static_cast<char>(0xc7));
    Be(n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xc8));
    Be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xc9));
    Be(n, 4);
  }
  out_.push_back(static_cast<char>(type));
  out_.append(data);
}

void Writer::Time(Timestamp t) {
  Writer body;
  if (t.seconds >= 0 && (t.seconds >> 34) == 0) {
    if (t.nanoseconds == 0 && (t.seconds >> 32) == 0) {
      body.Be(static_cast<uint64_t>(t.seconds), 4);
    } else {
      body.Be((uint64_t{t.nanoseconds} << 34) | static_cast<uint64_t>(t.seconds), 8);
    }
  } else {
    body.Be(t.nanoseconds, 4);
    body.Be(static_cast<uint64_t>(t.seconds), 8);
  }
  Ext(-1, body.bytes());
}

Result<uint64_t> Reader::Be(size_t at, int bytes) const {
  if (at + bytes > data_.size()) return Unexpected(kShort);
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(data_[at + i]);
  return v;
}

Result<Type> Reader::Peek() const {
  if (AtEnd()) return Unexpected(kShort);
  uint8_t c = data_[pos_];
  if (c <= 0x7f || c >= 0xe0) return Type::kInt;
  if (c <= 0x8f) return Type::kMap;
  if (c <= 0x9f) return Type::kArray;
  if (c <= 0xbf) return Type::kStr;
  switch (c) {
    case 0xc0: return Type::kNil;
    case 0xc2: case 0xc3: return Type::kBool;
    case 0xc4: case 0xc5: case 0xc6: return Type::kBin;
    case 0xc7: case 0xc8: case 0xc9: case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
      return Type::kExt;
    case 0xca: case 0xcb: return Type::kFloat;
    case 0xcc: case 0xcd: case 0xce: case 0xcf: return Type::kUint;
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: return Type::kInt;
    case 0xd9: case 0xda: case 0xdb: return Type::kStr;
    case 0xdc: case 0xdd: return Type::kArray;
    case 0xde: case 0xdf: return Type::kMap;
  }
  return Unexpected(Errorf("msgpack: invalid code 0x{:02x}", c));
}

bool Reader::IsNil() const { return !AtEnd() && static_cast<uint8_t>(data_[pos_]) == 0xc0; }

Result<void> Reader::Nil() {
  if (!IsNil()) return Unexpected(AtEnd() ? kShort : Mismatch("nil", data_[pos_]));
  ++pos_;
  return {};
}

Result<bool> Reader::Bool() {
  if (AtEnd()) return Unexpected(kShort);
  uint8_t c = data_[pos_];
  if (c != 0xc2 && c != 0xc3) return Unexpected(Mismatch("bool", c));
  ++pos_;
  return c == 0xc3;
}

Result<int64_t> Reader::Int() {
  if (AtEnd()) return Unexpected(kShort);
  uint8_t c = data_[pos_];
  if (c <= 0x7f) return ++pos_, int64_t{c};
  if (c >= 0xe0) return ++pos_, int64_t{static_cast<int8_t>(c)};
  int n = 0;
  bool sign = false;
  switch (c) {
    case 0xcc: n = 1; break;
    case 0xcd: n = 2; break;
    case 0xce: n = 4; break;
    case 0xcf: n = 8; break;
    case 0xd0: n = 1, sign = true; break;
    case 0xd1: n = 2, sign = true; break;
    case 0xd2: n = 4, sign = true; break;
    case 0xd3: n = 8, sign = true; break;
    default: return Unexpected(Mismatch("int", c));
  }
  auto v = Be(pos_ + 1, n);
  if (!v) return Unexpected(v.error());
  int64_t out;
  if (sign) {
    int shift = 64 - 8 * n;
    out = static_cast<int64_t>(*v << shift) >> shift;
  } else {
    if (*v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Unexpected(Error("msgpack: integer overflows int64"));
    }
    out = static_cast<int64_t>(*v);
  }
  pos_ += 1 + n;
  return out;
}

Result<std::string> Reader::Str() {
  if (AtEnd()) return Unexpected(kShort);
  uint8_t c = data_[pos_];
  size_t head = 1, n = 0;
  if ((c & 0xe0) == 0xa0) {
    n = c & 0x1f;
  } else {
    int lb = c == 0xd9 ? 1 : c == 0xda ? 2 : c == 0xdb ? 4 : 0;
    if (lb == 0) return Unexpected(Mismatch("string", c));
    auto v = Be(pos_ + 1, lb);
    if (!v) return Unexpected(v.error());
    n = *v;
    head += lb;
  }
  if (n > data_.size() - pos_ - head || pos_ + head > data_.size()) return Unexpected(kShort);
  std::string s(data_.substr(pos_ + head, n));
  pos_ += head + n;
  return s;
}

Result<std::string> Reader::Bin() {
  if (AtEnd()) return Unexpected(kShort);
  uint8_t c = data_[pos_];
  int lb = c == 0xc4 ? 1 : c == 0xc5 ? 2 : c == 0xc6 ? 4 : 0;
  if (lb == 0) return Unexpected(Mismatch("bin", c));
  auto v = Be(pos_ + 1, lb);
  if (!v) return Unexpected(v.error());
  size_t head = 1 + lb;
  if (*v > data_.size() - pos_ - head) return Unexpected(kShort);
  std::string s(data_.substr(pos_ + head, *v));
  pos_ += head + *v;
  return s;
}

Result<uint32_t> Reader::ArrayHeader() {
  if (AtEnd()) return Unexpected(kShort);
  uint8_t c = data_[pos_];
  if ((c & 0xf0) == 0x90) return ++pos_, uint32_t{c & 0x0fu};
  int lb = c == 0xdc ? 2 : c == 0xdd ? 4 : 0;
  if (lb == 0) return Unexpected(Mismatch("array", c));
  auto v = Be(pos_ + 1, lb);
  if (!v) return Unexpected(v.error());
  pos_ += 1 + lb;
  return static_cast<uint32_t>(*v);
}

Result<uint32_t> Reader::MapHeader() {
  if (AtEnd()) return Unexpected(kShort);
  uint8_t c = data_[pos_];
  if ((c & 0xf0) == 0x80) return ++pos_, uint32_t{c & 0x0fu};
  int lb = c == 0xde ? 2 : c == 0xdf ? 4 : 0;
  if (lb == 0) return Unexpected(Mismatch("map", c));
  auto v = Be(pos_ + 1, lb);
  if (!v) return Unexpected(v.error());
  pos_ += 1 + lb;
  return static_cast<uint32_t>(*v);
}

Result<std::pair<int8_t, std::string>> Reader::Ext() {
  if (AtEnd()) return Unexpected(kShort);
  uint8_t c = data_[pos_];
  size_t head = 1, n = 0;
  switch (c) {
    case 0xd4: n = 1; break;
    case 0xd5: n = 2; break;
    case 0xd6: n = 4; break;
    case 0xd7: n = 8; break;
    case 0xd8: n = 16; break;
    case 0xc7: case 0xc8: case 0xc9: {
      int lb = c == 0xc7 ? 1 : c == 0xc8 ? 2 : 4;
      auto v = Be(pos_ + 1, lb);
      if (!v) return Unexpected(v.error());
      n = *v;
      head += lb;
      break;
    }
    default: return Unexpected(Mismatch("ext", c));
  }
  if (pos_ + head + 1 > data_.size() || n > data_.size() - pos_ - head - 1) {
    return Unexpected(kShort);
  }
  int8_t type = static_cast<int8_t>(data_[pos_ + head]);
  std::string payload(data_.substr(pos_ + head + 1, n));
  pos_ += head + 1 + n;
  return std::pair{type, std::move(payload)};
}

Result<Timestamp> Reader::Time() {
  size_t start = pos_;
  auto ext = Ext();
  if (!ext) return Unexpected(ext.error());
  auto fail = [&](Error e) -> Result<Timestamp> {
    pos_ = start;
    return Unexpected(std::move(e));
  };
  if (ext->first != -1) return fail(Errorf("msgpack: ext type {} is not a timestamp", ext->first));
  Reader body(ext->second);
  Timestamp t;
  switch (ext->second.size()) {
    case 4:
      t.seconds = static_cast<int64_t>(*body.Be(0, 4));
      break;
    case 8: {
      uint64_t v = *body.Be(0, 8);
      t.nanoseconds = static_cast<uint32_t>(v >> 34);
      t.seconds = static_cast<int64_t>(v & ((uint64_t{1} << 34) - 1));
      break;
    }
    case 12:
      t.nanoseconds = static_cast<uint32_t>(*body.Be(0, 4));
      t.seconds = static_cast<int64_t>(*body.Be(4, 8));
      break;
    default:
      return fail(Errorf("msgpack: invalid timestamp length {}", ext->second.size()));
  }
  if (t.nanoseconds >= 1'000'000'000) return fail(Error("msgpack: timestamp nanoseconds out of range"));
  return t;
}

Result<void> Reader::Skip() { return SkipDepth(0); }

Result<void> Reader::SkipDepth(int depth) {
  // Nesting deeper than any record of ours means hostile input.
  if (depth > 64) return Unexpected(Error("msgpack: nesting too deep"));
  auto t = Peek();
  if (!t) return Unexpected(t.error());
  size_t start = pos_;
  Result<void> r;
  switch (*t) {
    case Type::kNil: r = Nil(); break;
    case Type::kBool: if (auto v = Bool(); !v) r = Unexpected(v.error()); break;
    case Type::kInt: case Type::kUint: {
      // uint64 values above int64 still have to be skippable.
      uint8_t c = data_[pos_];
      size_t n = c == 0xcf ? 9 : 0;
      if (n) {
        if (pos_ + n > data_.size()) r = Unexpected(kShort); else pos_ += n;
      } else if (auto v = Int(); !v) {
        r = Unexpected(v.error());
      }
      break;
    }
    case Type::kFloat: {
      size_t n = static_cast<uint8_t>(data_[pos_]) == 0xca ? 5 : 9;
      if (pos_ + n > data_.size()) r = Unexpected(kShort); else pos_ += n;
      break;
    }
    case Type::kStr: if (auto v = Str(); !v) r = Unexpected(v.error()); break;
    case Type::kBin: if (auto v = Bin(); !v) r = Unexpected(v.error()); break;
    case Type::kExt: if (auto v = Ext(); !v) r = Unexpected(v.error()); break;
    case Type::kArray: case Type::kMap: {
      bool map = *t == Type::kMap;
      auto n = map ? MapHeader() : ArrayHeader();
      if (!n) { r = Unexpected(n.error()); break; }
      uint64_t items = uint64_t{*n} * (map ? 2 : 1);
      for (uint64_t i = 0; i < items && r; ++i) r = SkipDepth(depth + 1);
      break;
    }
  }
  if (!r) pos_ = start;
  return r;
}

}  // namespace quarl::msgpack
