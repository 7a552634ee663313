// msgpack's type bytes, a writer of the forms the virtual bus sends and a bounds-checked
// reader of any value, as strict as python's msgpack. Our own small codec, no library.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace cansdk::msgpack {

// A fix form carries its value or length in the type byte's low bits.
constexpr uint8_t kPositiveFixintLast = 0x7f;
constexpr uint8_t kFixmap = 0x80;    // | entries, up to 15
constexpr uint8_t kFixarray = 0x90;  // | elements, up to 15
constexpr uint8_t kFixstr = 0xa0;    // | bytes, up to 31
constexpr uint8_t kNil = 0xc0;
constexpr uint8_t kNeverUsed = 0xc1;
constexpr uint8_t kFalse = 0xc2;
constexpr uint8_t kTrue = 0xc3;
constexpr uint8_t kBin8 = 0xc4;
constexpr uint8_t kBin16 = 0xc5;
constexpr uint8_t kBin32 = 0xc6;
constexpr uint8_t kExt8 = 0xc7;
constexpr uint8_t kExt16 = 0xc8;
constexpr uint8_t kExt32 = 0xc9;
constexpr uint8_t kFloat32 = 0xca;
constexpr uint8_t kFloat64 = 0xcb;
constexpr uint8_t kUint8 = 0xcc;
constexpr uint8_t kUint16 = 0xcd;
constexpr uint8_t kUint32 = 0xce;
constexpr uint8_t kUint64 = 0xcf;
constexpr uint8_t kInt8 = 0xd0;
constexpr uint8_t kInt16 = 0xd1;
constexpr uint8_t kInt32 = 0xd2;
constexpr uint8_t kInt64 = 0xd3;
constexpr uint8_t kFixext1 = 0xd4;
constexpr uint8_t kFixext2 = 0xd5;
constexpr uint8_t kFixext4 = 0xd6;
constexpr uint8_t kFixext8 = 0xd7;
constexpr uint8_t kFixext16 = 0xd8;
constexpr uint8_t kStr8 = 0xd9;
constexpr uint8_t kStr16 = 0xda;
constexpr uint8_t kStr32 = 0xdb;
constexpr uint8_t kArray16 = 0xdc;
constexpr uint8_t kArray32 = 0xdd;
constexpr uint8_t kMap16 = 0xde;
constexpr uint8_t kMap32 = 0xdf;
constexpr uint8_t kNegativeFixintFirst = 0xe0;

// Each value in its smallest form. The caller gives room for all it writes: the
// writer checks no bounds, so that a frame's fixed fields cost no tests.
class Writer {
 public:
  explicit Writer(uint8_t* out) : out_(out) {}
  size_t size() const { return size_; }

  void Byte(uint8_t b) { out_[size_++] = b; }
  // The low kBytes of the value, most significant first.
  template <int kBytes>
  void Big(uint64_t value) {
    static_assert(kBytes >= 1 && kBytes <= 8);
    uint64_t top = value << (64 - 8 * kBytes);
    if constexpr (std::endian::native == std::endian::little) top = __builtin_bswap64(top);
    std::memcpy(out_ + size_, &top, kBytes);
    size_ += kBytes;
  }
  // Bytes encoded already, of a count known when compiled.
  template <size_t N>
  void Bytes(const std::array<uint8_t, N>& bytes) {
    std::memcpy(out_ + size_, bytes.data(), N);
    size_ += N;
  }
  template <size_t N>
  void Bytes(const uint8_t (&bytes)[N]) {
    std::memcpy(out_ + size_, bytes, N);
    size_ += N;
  }
  // Takes back the last `n` bytes written: a copy of a size known when compiled that
  // was longer than what it carried.
  void Back(size_t n) { size_ -= n; }
  void FixMap(uint8_t entries) { Byte(static_cast<uint8_t>(kFixmap | entries)); }
  void FixStr(std::string_view s) {
    Byte(static_cast<uint8_t>(kFixstr | s.size()));
    std::memcpy(out_ + size_, s.data(), s.size());
    size_ += s.size();
  }
  void Nil() { Byte(kNil); }
  void Bool(bool b) { Byte(b ? kTrue : kFalse); }
  void Uint(uint32_t v) {
    if (v <= kPositiveFixintLast) {
      Byte(static_cast<uint8_t>(v));
    } else if (v <= 0xff) {
      Byte(kUint8), Big<1>(v);
    } else if (v <= 0xffff) {
      Byte(kUint16), Big<2>(v);
    } else {
      Byte(kUint32), Big<4>(v);
    }
  }
  void Double(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    Byte(kFloat64), Big<8>(bits);
  }
  // The first `size` of eight bytes, as bin 8; it takes room for all eight, so that
  // the copy has a size known when compiled.
  void Bin8(const uint8_t (&data)[8], uint8_t size) {
    Byte(kBin8), Byte(size);
    std::memcpy(out_ + size_, data, sizeof data);
    size_ += size;
  }

 private:
  uint8_t* out_;
  size_t size_ = 0;
};

bool ValidUtf8(const uint8_t* s, size_t n);

// Reads values off a buffer. Each read takes the type byte already read by Tag, and is
// false, with the position anywhere, when the tag is another type's or the value would
// run past the end.
class Reader {
 public:
  // Deeper than any value a peer of the virtual bus sends; bounds Skip's recursion.
  static constexpr int kMaxNesting = 16;

  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool AtEnd() const { return p_ == end_; }

  bool Take(size_t n, const uint8_t*& at) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    at = p_;
    p_ += n;
    return true;
  }
  bool Big(int bytes, uint64_t& value) {
    const uint8_t* at;
    if (!Take(static_cast<size_t>(bytes), at)) return false;
    value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | at[i];
    return true;
  }
  bool Tag(uint8_t& tag) {
    const uint8_t* at;
    if (!Take(1, at)) return false;
    tag = *at;
    return true;
  }

  bool MapHeader(uint8_t tag, uint64_t& count);
  bool Str(uint8_t tag, const uint8_t*& s, size_t& n);
  bool Bin(uint8_t tag, const uint8_t*& s, size_t& n);
  // Any integer form; negative values come back as negative, those above INT64_MAX as
  // INT64_MAX with `tooBig`.
  bool Int(uint8_t tag, int64_t& value, bool& tooBig);
  // Any float or integer form.
  bool Number(uint8_t tag, double& value);
  // Steps over any one value that python's msgpack accepts and python-can could have
  // packed: map keys str or bin only, strings valid UTF-8; no extension types.
  bool Skip(int depth);

 private:
  size_t Left() const { return static_cast<size_t>(end_ - p_); }

  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace cansdk::msgpack
