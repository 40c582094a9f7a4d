// A small MessagePack codec for the few records the core persists (the cache
// file's ETag record). It writes the shortest form of every item, as the
// MessagePack format prescribes, and reads them back with bounds checks.
//
//   msgpack::Writer w;
//   w.MapHeader(1);
//   w.Str("ETag");
//   w.Str("\"abc\"");
//   msgpack::Reader r(w.bytes());
//   auto n = r.MapHeader();          // 1
//   auto k = r.Str();                // "ETag"
//
// Reader calls fail with an error on a type mismatch or truncated input and
// leave the position unchanged then.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proxycore/common/error/error.h"

namespace quarl::msgpack {

// The timestamp extension (type -1): seconds since the Unix epoch and
// nanoseconds within that second.
struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

class Writer {
 public:
  void Nil();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Str(std::string_view s);
  void Bin(std::span<const uint8_t> b);
  void ArrayHeader(uint32_t n);
  void MapHeader(uint32_t n);
  void Ext(int8_t type, std::string_view data);
  void Time(Timestamp t);

  const std::string& bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Be(uint64_t v, int bytes);
  std::string out_;
};

enum class Type { kNil, kBool, kInt, kUint, kFloat, kStr, kBin, kArray, kMap, kExt };

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool AtEnd() const { return pos_ >= data_.size(); }
  size_t pos() const { return pos_; }
  Result<Type> Peek() const;
  bool IsNil() const;

  Result<void> Nil();
  Result<bool> Bool();
  Result<int64_t> Int();  // any integer item that fits
  Result<std::string> Str();
  Result<std::string> Bin();
  Result<uint32_t> ArrayHeader();
  Result<uint32_t> MapHeader();
  // Any extension: its type and payload.
  Result<std::pair<int8_t, std::string>> Ext();
  // The timestamp extension in any of its three forms.
  Result<Timestamp> Time();
  // Steps over one whole item, nested ones included.
  Result<void> Skip();

 private:
  Result<uint64_t> Be(size_t at, int bytes) const;
  Result<void> SkipDepth(int depth);
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace quarl::msgpack
