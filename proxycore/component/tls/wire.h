// Big-endian byte building and bounds-checked parsing for TLS messages.
//
//   wire::Builder b;
//   b.U16(0x0303);
//   { auto l = b.Len16(); b.Bytes(data); }   // u16 length filled in on scope end
//
//   wire::Reader r(msg);
//   uint16_t v; wire::Reader body;
//   if (!r.U16(v) || !r.Sub16(body)) ... // malformed
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quarl::tls::wire {

class Builder {
 public:
  // Fills in a length prefix of `width` bytes when it goes out of scope.
  class Len {
   public:
    Len(std::vector<uint8_t>& out, int width) : out_(out), width_(width), at_(out.size()) {
      out_.insert(out_.end(), static_cast<size_t>(width), 0);
    }
    ~Len() {
      size_t n = out_.size() - at_ - static_cast<size_t>(width_);
      for (int i = width_ - 1; i >= 0; --i, n >>= 8) {
        out_[at_ + static_cast<size_t>(i)] = static_cast<uint8_t>(n);
      }
    }
    Len(const Len&) = delete;
    Len& operator=(const Len&) = delete;

   private:
    std::vector<uint8_t>& out_;
    int width_;
    size_t at_;
  };

  void U8(uint32_t v) { out_.push_back(static_cast<uint8_t>(v)); }
  void U16(uint32_t v) {
    U8(v >> 8);
    U8(v);
  }
  void U24(uint32_t v) {
    U8(v >> 16);
    U16(v);
  }
  void U32(uint32_t v) {
    U16(v >> 16);
    U16(v);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
  }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  Len Len8() { return Len(out_, 1); }
  Len Len16() { return Len(out_, 2); }
  Len Len24() { return Len(out_, 3); }

  std::vector<uint8_t>& out() { return out_; }
  size_t size() const { return out_.size(); }

 private:
  std::vector<uint8_t> out_;
};

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  bool Empty() const { return in_.empty(); }
  size_t Left() const { return in_.size(); }
  std::span<const uint8_t> Rest() const { return in_; }

  bool U8(uint8_t& v) {
    if (in_.size() < 1) return false;
    v = in_[0];
    in_ = in_.subspan(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (in_.size() < 2) return false;
    v = static_cast<uint16_t>(in_[0] << 8 | in_[1]);
    in_ = in_.subspan(2);
    return true;
  }
  bool U24(uint32_t& v) {
    if (in_.size() < 3) return false;
    v = static_cast<uint32_t>(in_[0]) << 16 | static_cast<uint32_t>(in_[1]) << 8 | in_[2];
    in_ = in_.subspan(3);
    return true;
  }
  bool U32(uint32_t& v) {
    if (in_.size() < 4) return false;
    v = static_cast<uint32_t>(in_[0]) << 24 | static_cast<uint32_t>(in_[1]) << 16 |
        static_cast<uint32_t>(in_[2]) << 8 | in_[3];
    in_ = in_.subspan(4);
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t hi, lo;
    if (in_.size() < 8 || !U32(hi) || !U32(lo)) return false;
    v = uint64_t{hi} << 32 | lo;
    return true;
  }
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (in_.size() < n) return false;
    out = in_.first(n);
    in_ = in_.subspan(n);
    return true;
  }
  bool Sub8(Reader& out) { return Sub(1, out); }
  bool Sub16(Reader& out) { return Sub(2, out); }
  bool Sub24(Reader& out) { return Sub(3, out); }

 private:
  bool Sub(int width, Reader& out) {
    if (in_.size() < static_cast<size_t>(width)) return false;
    size_t n = 0;
    for (int i = 0; i < width; ++i) n = n << 8 | in_[static_cast<size_t>(i)];
    if (in_.size() - static_cast<size_t>(width) < n) return false;
    out = Reader(in_.subspan(static_cast<size_t>(width), n));
    in_ = in_.subspan(static_cast<size_t>(width) + n);
    return true;
  }

  std::span<const uint8_t> in_;
};

}  // namespace quarl::tls::wire
