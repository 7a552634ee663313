// The msgpack reader: every length is checked against what is left before it is taken,
// so that any bytes at all are read safely.
#include "cansdk/bus/udp/msgpack.h"

#include <climits>

namespace cansdk::msgpack {

namespace {

// The low bits of a fix form's type byte.
constexpr int kFixCountBits = 0x0f;  // fixmap, fixarray
constexpr int kFixstrLengthBits = 0x1f;

// The bits above lowBits must equal the form: 0x93 without its four count bits is 0x90, an array
// of three elements.
bool IsFix(uint8_t tag, uint8_t form, int lowBits) { return (tag & ~lowBits) == form; }

// Of a run of forms that differ only in the width of their length or value (bin 8,
// 16, 32; uint 8 ... 64): that width in bytes.
int Width(uint8_t tag, uint8_t first) { return 1 << (tag - first); }

}  // namespace

// Decodes each sequence to its code point and tests that too, as the byte pattern alone would let
// overlong forms and surrogates through. An empty string is valid.
bool ValidUtf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    size_t more;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      more = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      more = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      more = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence takes more + 1 bytes; one cut off by the end is refused before s[i + k] could
    // read past it.
    if (n - i <= more) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Indexed by the number of continuation bytes; a code point below its entry was encoded longer
    // than needed. The bytes c0 80 decode to 0, below 0x80, and fail.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += more + 1;
  }
  return true;
}

// The count is only what the sender claims; Skip holds it against the bytes left before it loops.
bool Reader::MapHeader(uint8_t tag, uint64_t& count) {
  if (IsFix(tag, kFixmap, kFixCountBits)) return count = tag & kFixCountBits, true;
  if (tag == kMap16) return Big(2, count);
  if (tag == kMap32) return Big(4, count);
  return false;
}

// The str 8, 16 and 32 tags are consecutive, so Width makes 0xda a two-byte length. On success s
// points into the reader's own buffer, without a terminator, and the text is not yet checked as
// UTF-8.
bool Reader::Str(uint8_t tag, const uint8_t*& s, size_t& n) {
  uint64_t len;
  if (IsFix(tag, kFixstr, kFixstrLengthBits)) {
    len = tag & kFixstrLengthBits;
  } else if (tag >= kStr8 && tag <= kStr32) {
    if (!Big(Width(tag, kStr8), len)) return false;
  } else {
    return false;
  }
  n = static_cast<size_t>(len);
  return len <= static_cast<uint64_t>(Left()) && Take(n, s);
}

bool Reader::Bin(uint8_t tag, const uint8_t*& s, size_t& n) {
  if (tag < kBin8 || tag > kBin32) return false;
  uint64_t len;
  if (!Big(Width(tag, kBin8), len) || len > static_cast<uint64_t>(Left())) return false;
  n = static_cast<size_t>(len);
  return Take(n, s);
}

bool Reader::Int(uint8_t tag, int64_t& value, bool& tooBig) {
  tooBig = false;
  uint64_t raw;
  if (tag <= kPositiveFixintLast) return value = tag, true;
  // NOLINTNEXTLINE(bugprone-signed-char-misuse): the sign extension is the point, a negative fixint is its byte.
  if (tag >= kNegativeFixintFirst) return value = static_cast<int8_t>(tag), true;
  if (tag >= kUint8 && tag <= kUint64) {
    if (!Big(Width(tag, kUint8), raw)) return false;
    tooBig = raw > static_cast<uint64_t>(INT64_MAX);
    value = tooBig ? INT64_MAX : static_cast<int64_t>(raw);
    return true;
  }
  if (tag >= kInt8 && tag <= kInt64) {
    const int bytes = Width(tag, kInt8);
    if (!Big(bytes, raw)) return false;
    // For an int 16 of fffe the shift is 48: the sign bit moves to the top, and the signed shift
    // back copies it down, giving -2.
    const int shift = 64 - 8 * bytes;  // sign-extend
    value = static_cast<int64_t>(raw << shift) >> shift;
    return true;
  }
  return false;
}

bool Reader::Number(uint8_t tag, double& value) {
  uint64_t raw;
  if (tag == kFloat32) {
    if (!Big(4, raw)) return false;
    float f;
    const uint32_t r32 = static_cast<uint32_t>(raw);
    std::memcpy(&f, &r32, sizeof f);
    return value = f, true;
  }
  if (tag == kFloat64) {
    if (!Big(8, raw)) return false;
    std::memcpy(&value, &raw, sizeof value);
    return true;
  }
  int64_t i;
  bool tooBig;
  if (!Int(tag, i, tooBig)) return false;
  value = static_cast<double>(i);
  return true;
}

// Recurses once for each level of nesting; the depth test comes before anything is read, so no
// input can drive the stack deeper than kMaxNesting allows.
bool Reader::Skip(int depth) {
  if (depth > kMaxNesting) return false;
  uint8_t tag;
  if (!Tag(tag)) return false;
  const uint8_t* at;
  size_t n;
  uint64_t count;
  if (tag <= kPositiveFixintLast || tag >= kNegativeFixintFirst || tag == kNil || tag == kFalse || tag == kTrue) {
    return true;
  }
  if (IsFix(tag, kFixstr, kFixstrLengthBits) || (tag >= kStr8 && tag <= kStr32)) {
    return Str(tag, at, n) && ValidUtf8(at, n);
  }
  if (tag >= kBin8 && tag <= kBin32) return Bin(tag, at, n);
  // uint 8 ... 64, then int 8 ... 64: the same four widths twice.
  if (tag >= kUint8 && tag <= kInt64) return Take(static_cast<size_t>(1) << ((tag - kUint8) & 3), at);
  if (tag == kFloat32) return Take(4, at);
  if (tag == kFloat64) return Take(8, at);
  if (IsFix(tag, kFixarray, kFixCountBits) || tag == kArray16 || tag == kArray32) {
    if (IsFix(tag, kFixarray, kFixCountBits)) {
      count = tag & kFixCountBits;
    } else if (!Big(tag == kArray16 ? 2 : 4, count)) {
      return false;
    }
    if (count > static_cast<uint64_t>(Left())) return false;  // each element takes a byte
    for (uint64_t i = 0; i < count; ++i) {
      if (!Skip(depth + 1)) return false;
    }
    return true;
  }
  if (MapHeader(tag, count)) {
    // An entry takes at least two bytes, one for the key and one for the value: with 5 bytes left,
    // a count of 3 is refused before the loop.
    if (count > static_cast<uint64_t>(Left()) / 2) return false;
    for (uint64_t i = 0; i < count; ++i) {
      uint8_t keyTag;
      if (!Tag(keyTag)) return false;
      // Str refuses another type's tag without moving the position, so Bin can still try the same
      // key. A str key with bad UTF-8 fails both, as Bin does not take its tag.
      if (!(Str(keyTag, at, n) && ValidUtf8(at, n)) && !Bin(keyTag, at, n)) return false;
      if (!Skip(depth + 1)) return false;
    }
    return true;
  }
  return false;  // never used, an extension type, or a map header that failed
}

}  // namespace cansdk::msgpack
