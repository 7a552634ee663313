// msgpack encoding and a bounds-checked decoder of the virtual bus's frame map.
#include "cansdk/bus/udp_wire.h"

#include <cmath>
#include <cstring>
#include <string_view>

namespace cansdk::wire {

namespace {

// The keys in python-can's packing order.
enum Key {
  kTimestamp,
  kArbitrationId,
  kIsExtendedId,
  kIsRemoteFrame,
  kIsErrorFrame,
  kChannel,
  kDlc,
  kData,
  kIsFd,
  kBitrateSwitch,
  kErrorStateIndicator,
  kKeyCount
};

// Indexed by Key, so the two lists must keep the same order. Each text is shorter than 32 bytes
// (the longest has 21), which Writer::Str needs for its one-byte header.
constexpr std::string_view kKeys[kKeyCount] = {
    "timestamp", "arbitration_id", "is_extended_id", "is_remote_frame", "is_error_frame",       "channel",
    "dlc",       "data",           "is_fd",          "bitrate_switch",  "error_state_indicator"};

// Deeper than any channel value a peer sends; keeps the skipper's recursion bounded.
constexpr int kMaxNesting = 16;

// --- encoding ---

class Writer {
 public:
  // Nothing in Writer checks for room, so the buffer must hold the longest map EncodeFrame writes:
  // 164 bytes, with a four-byte id and eight data bytes.
  explicit Writer(uint8_t* out) : out_(out) {}
  size_t size() const { return size_; }

  void Byte(uint8_t b) { out_[size_++] = b; }
  // Most significant byte first, as msgpack wants: Big(0x123, 2) writes 01 23.
  void Big(uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) Byte(static_cast<uint8_t>(value >> (8 * i)));
  }
  void Str(std::string_view s) {  // every key is a fixstr
    Byte(static_cast<uint8_t>(0xa0 | s.size()));
    std::memcpy(out_ + size_, s.data(), s.size());
    size_ += s.size();
  }
  void Bool(bool b) { Byte(b ? 0xc3 : 0xc2); }
  // Picks the shortest form that holds the value: 0x7f is written as 7f, 0x80 as cc 80, and 0x123
  // as cd 01 23.
  void Uint(uint32_t v) {
    if (v < 0x80) {
      Byte(static_cast<uint8_t>(v));
    } else if (v <= 0xff) {
      Byte(0xcc), Big(v, 1);
    } else if (v <= 0xffff) {
      Byte(0xcd), Big(v, 2);
    } else {
      Byte(0xce), Big(v, 4);
    }
  }
  void Double(double d) {
    // The bit pattern goes through an integer so that Big can write it in msgpack's byte order,
    // whatever the host's own order is.
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    Byte(0xcb), Big(bits, 8);
  }

 private:
  uint8_t* out_;
  size_t size_ = 0;
};

// --- decoding ---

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
    // A sequence takes more + 1 bytes, so one byte left is too few for more = 1. Since i < n here,
    // the subtraction cannot wrap.
    if (n - i <= more) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: e2 82 ac starts at 0x2, then gives 0x82, then
      // 0x20ac.
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // The smallest code point that needs this many continuation bytes. It refuses overlong forms:
    // c0 80 decodes to 0, below 0x80. Surrogates and values above 0x10ffff are refused with them.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += more + 1;
  }
  return true;
}

// A cursor over bytes it does not own; what Str and Bin hand out points into the datagram and
// lives only as long as it. A caller reads the tag first, then passes it to the typed reader,
// which takes the rest of the value. After a failure the cursor may stand inside a value, so
// decoding has to stop there.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool AtEnd() const { return p_ == end_; }
  bool Empty() const { return p_ >= end_; }
  uint8_t Peek() const { return *p_; }

  bool Take(size_t n, const uint8_t*& at) {
    // Compares with the number of bytes left rather than forming p_ + n, which could pass the end
    // of the buffer. On failure neither the cursor nor at changes.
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

  bool MapHeader(uint8_t tag, uint64_t& count) {
    // A small map keeps its count in the tag's low four bits: 0x8b is a map of 11 entries. The
    // longer forms hold it in the next two or four bytes.
    if ((tag & 0xf0) == 0x80) return count = tag & 0x0f, true;
    if (tag == 0xde) return Big(2, count);
    if (tag == 0xdf) return Big(4, count);
    return false;
  }
  // A str value (the tag already read); false when tag is none.
  bool Str(uint8_t tag, const uint8_t*& s, size_t& n) {
    uint64_t len;
    if ((tag & 0xe0) == 0xa0) {
      len = tag & 0x1f;
    } else if (tag >= 0xd9 && tag <= 0xdb) {
      // The tags d9, da and db are followed by a length of 1, 2 or 4 bytes, which is what the
      // shift gives.
      if (!Big(1 << (tag - 0xd9), len)) return false;
    } else {
      return false;
    }
    n = static_cast<size_t>(len);
    return len <= static_cast<uint64_t>(end_ - p_) && Take(n, s);
  }
  bool Bin(uint8_t tag, const uint8_t*& s, size_t& n) {
    if (tag < 0xc4 || tag > 0xc6) return false;
    uint64_t len;
    if (!Big(1 << (tag - 0xc4), len) || len > static_cast<uint64_t>(end_ - p_)) return false;
    n = static_cast<size_t>(len);
    return Take(n, s);
  }
  // Any integer form; negative values come back as negative.
  bool Int(uint8_t tag, int64_t& value, bool& tooBig) {
    tooBig = false;
    uint64_t raw;
    if (tag < 0x80) return value = tag, true;
    // The tag is itself the value: 0xff is -1 and 0xe0 is -32.
    if (tag >= 0xe0) return value = static_cast<int8_t>(tag), true;
    if (tag >= 0xcc && tag <= 0xcf) {
      if (!Big(1 << (tag - 0xcc), raw)) return false;
      // Only an unsigned 64-bit value can exceed int64_t. It still counts as an integer, clamped
      // and flagged, so the caller can report a range error instead of a wrong type.
      tooBig = raw > static_cast<uint64_t>(INT64_MAX);
      value = tooBig ? INT64_MAX : static_cast<int64_t>(raw);
      return true;
    }
    if (tag >= 0xd0 && tag <= 0xd3) {
      const int bytes = 1 << (tag - 0xd0);
      if (!Big(bytes, raw)) return false;
      // Moves the value's sign bit to the top and back down: for d0 80 the shift is 56, and 0x80
      // comes out as -128.
      const int shift = 64 - 8 * bytes;  // sign-extend
      value = static_cast<int64_t>(raw << shift) >> shift;
      return true;
    }
    return false;
  }
  bool Number(uint8_t tag, double& value) {
    uint64_t raw;
    if (tag == 0xca) {
      if (!Big(4, raw)) return false;
      float f;
      // Narrowed first, so the copy takes the float's four bytes on a host of either byte order.
      const uint32_t r32 = static_cast<uint32_t>(raw);
      std::memcpy(&f, &r32, sizeof f);
      return value = f, true;
    }
    if (tag == 0xcb) {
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

  // Steps over any one value that python's msgpack accepts and python-can could have
  // packed: map keys str or bin only, strings valid UTF-8; no extension types.
  bool Skip(int depth) {
    // The outermost value has depth 0, so a value inside 16 containers passes and one inside 17 is
    // refused.
    if (depth > kMaxNesting) return false;
    uint8_t tag;
    if (!Tag(tag)) return false;
    const uint8_t* at;
    size_t n;
    uint64_t count;
    // Small integers, nil and the two bools are complete in their tag, with nothing left to step
    // over.
    if (tag < 0x80 || tag >= 0xe0 || tag == 0xc0 || tag == 0xc2 || tag == 0xc3) return true;
    if ((tag & 0xe0) == 0xa0 || (tag >= 0xd9 && tag <= 0xdb)) return Str(tag, at, n) && ValidUtf8(at, n);
    if (tag >= 0xc4 && tag <= 0xc6) return Bin(tag, at, n);
    // Unsigned and signed tags both run through sizes 1, 2, 4 and 8, so the low two bits of the
    // offset give the size: cd and d1 both give 2.
    if (tag >= 0xcc && tag <= 0xd3) return Take(static_cast<size_t>(1) << ((tag - 0xcc) & 3), at);
    if (tag == 0xca) return Take(4, at);
    if (tag == 0xcb) return Take(8, at);
    if ((tag & 0xf0) == 0x90 || tag == 0xdc || tag == 0xdd) {
      if ((tag & 0xf0) == 0x90) {
        count = tag & 0x0f;
      } else if (!Big(tag == 0xdc ? 2 : 4, count)) {
        return false;
      }
      if (count > static_cast<uint64_t>(end_ - p_)) return false;  // each element takes a byte
      for (uint64_t i = 0; i < count; ++i) {
        if (!Skip(depth + 1)) return false;
      }
      return true;
    }
    if (MapHeader(tag, count)) {
      // A pair takes at least two bytes, one for the key and one for the value.
      if (count > static_cast<uint64_t>(end_ - p_) / 2) return false;
      for (uint64_t i = 0; i < count; ++i) {
        uint8_t keyTag;
        if (!Tag(keyTag)) return false;
        // Trying Bin after Str is sound because Str refuses a bin tag without moving the cursor,
        // and Bin refuses every str tag, including that of a string with bad UTF-8.
        if (!(Str(keyTag, at, n) && ValidUtf8(at, n)) && !Bin(keyTag, at, n)) return false;
        if (!Skip(depth + 1)) return false;
      }
      return true;
    }
    return false;  // 0xc1, or a map header that failed
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

bool Fail(const char** why, const char* reason) {
  // The reason is a string literal, so the caller may keep the pointer; a caller that wants no
  // reason passes null.
  if (why) *why = reason;
  return false;
}

// What a datagram's map says, with python-can's defaults for keys a peer leaves out
// (can.Message's constructor).
struct Fields {
  int64_t id = 0;
  bool extended = true, remote = false, error = false, fd = false, brs = false, esi = false;
  // Tells a missing or nil dlc from a dlc of 0: ToFrame derives the first from the data but holds
  // the second against it.
  bool haveDlc = false;
  int64_t dlc = 0;
  const uint8_t* payload = nullptr;
  size_t payloadSize = 0;
};

// The value of key k (its tag already read).
bool ReadValue(Reader& r, int k, uint8_t tag, Fields& f, const char** why) {
  bool tooBig = false;
  switch (k) {
    case kTimestamp: {
      // Read only to check its type and move past it; the value is not kept.
      double t;
      if (!r.Number(tag, t)) return Fail(why, "timestamp is not a number");
      return true;
    }
    case kArbitrationId:
      if (!r.Int(tag, f.id, tooBig)) return Fail(why, "arbitration_id is not an integer");
      // The upper limit has to wait for ToFrame, because is_extended_id may come later in the map.
      if (tooBig || f.id < 0) return Fail(why, "arbitration_id out of range");
      return true;
    case kDlc:
      if (tag == 0xc0) return true;  // nil: python-can takes the length of data
      if (!r.Int(tag, f.dlc, tooBig)) return Fail(why, "dlc is not an integer");
      // A negative dlc passes here and is refused by ToFrame.
      if (tooBig) return Fail(why, "dlc out of range");
      f.haveDlc = true;
      return true;
    case kData:
      if (tag == 0xc0) return true;  // nil: no data
      if (!r.Bin(tag, f.payload, f.payloadSize)) return Fail(why, "data is not bin");
      return true;
    default: {
      // The remaining keys are all flags, since ReadFields handles the channel itself before
      // calling this.
      if (tag != 0xc2 && tag != 0xc3) return Fail(why, "flag is not a bool");
      const bool b = tag == 0xc3;
      if (k == kIsExtendedId) f.extended = b;
      if (k == kIsRemoteFrame) f.remote = b;
      if (k == kIsErrorFrame) f.error = b;
      if (k == kIsFd) f.fd = b;
      if (k == kBitrateSwitch) f.brs = b;
      if (k == kErrorStateIndicator) f.esi = b;
      return true;
    }
  }
}

// The whole datagram as one map of known keys, each at most once, nothing after it.
bool ReadFields(Reader& r, Fields& f, const char** why) {
  uint8_t tag;
  uint64_t entries;
  if (!r.Tag(tag) || !r.MapHeader(tag, entries)) return Fail(why, "not a msgpack map");
  // More entries than known keys would need an unknown or a repeated one, so this refuses them
  // early and bounds the loop.
  if (entries > kKeyCount) return Fail(why, "too many entries");
  unsigned seen = 0;
  for (uint64_t e = 0; e < entries; ++e) {
    const uint8_t* keyText;
    size_t keyLength;
    if (!r.Tag(tag) || !r.Str(tag, keyText, keyLength)) return Fail(why, "key is not a string");
    // A view into the datagram, without a copy. It needs no UTF-8 check because it must equal one
    // of the known ASCII keys.
    const std::string_view key(reinterpret_cast<const char*>(keyText), keyLength);
    // python-can's order first, then any other.
    int k = e < kKeyCount && kKeys[e] == key ? static_cast<int>(e) : 0;
    while (k < kKeyCount && kKeys[k] != key) ++k;
    if (k == kKeyCount) return Fail(why, "unknown key");
    if (seen & (1u << k)) return Fail(why, "repeated key");
    seen |= 1u << k;

    if (k == kChannel) {
      // The channel may be of many types and is not used, so it is stepped over whole, its tag
      // included.
      if (!r.Skip(0)) return Fail(why, "bad channel value");
      continue;
    }
    if (!r.Tag(tag)) return Fail(why, "truncated");
    if (!ReadValue(r, k, tag, f, why)) return false;
  }
  if (!r.AtEnd()) return Fail(why, "trailing bytes");
  return true;
}

// The checks of can.Message, then what a classic controller cannot carry.
bool ToFrame(Fields f, Frame& out, const char** why) {
  if (f.fd) return Fail(why, "CAN FD frame");
  if (f.brs || f.esi) return Fail(why, "FD flags on a classic frame");
  if (f.remote && f.error) return Fail(why, "remote and error frame at once");
  if (f.id >= (f.extended ? kExtendedIdLimit : kStandardIdLimit)) return Fail(why, "arbitration_id out of range");
  // Three data bytes without a dlc give 3; a remote frame without one gives 0.
  if (!f.haveDlc) f.dlc = f.remote ? 0 : static_cast<int64_t>(f.payloadSize);
  if (f.dlc < 0 || f.dlc > 8) return Fail(why, "dlc out of range");
  // A remote frame may state a dlc of 4 but must carry no data, while a data frame with dlc 4
  // needs exactly four bytes. The range check above keeps the cast from seeing a negative value.
  if (f.remote ? f.payloadSize != 0 : static_cast<size_t>(f.dlc) != f.payloadSize) {
    return Fail(why, "dlc does not match data");
  }
  // Written only once every check has passed, so a refused datagram leaves the caller's frame as
  // it was.
  out = Frame{};
  out.id = static_cast<uint32_t>(f.id);
  out.extended = f.extended;
  out.remote = f.remote;
  out.error = f.error;
  out.length = static_cast<uint8_t>(f.dlc);
  // Without data the payload pointer may be null, which memcpy must not be given even for zero
  // bytes.
  if (f.payloadSize) std::memcpy(out.data, f.payload, f.payloadSize);
  return true;
}

}  // namespace

size_t EncodeFrame(const Frame& frame, double timestamp, uint8_t (&out)[kMaxEncoded]) {
  const uint8_t length = frame.length > 8 ? 8 : frame.length;
  // A remote frame announces its length but carries no bytes, which is also what ToFrame demands.
  const uint8_t dataBytes = frame.remote ? 0 : length;
  Writer w(out);
  // This short header can count up to 15 entries. The pairs written below must match kKeyCount,
  // and their order lets ReadFields find each key at its first guess.
  w.Byte(0x80 | kKeyCount);
  w.Str(kKeys[kTimestamp]), w.Double(timestamp);
  w.Str(kKeys[kArbitrationId]), w.Uint(frame.id);
  w.Str(kKeys[kIsExtendedId]), w.Bool(frame.extended);
  w.Str(kKeys[kIsRemoteFrame]), w.Bool(frame.remote);
  w.Str(kKeys[kIsErrorFrame]), w.Bool(frame.error);
  w.Str(kKeys[kChannel]), w.Byte(0xc0);
  w.Str(kKeys[kDlc]), w.Uint(length);
  // A bin value with a one-byte length: three data bytes start with c4 03.
  w.Str(kKeys[kData]), w.Byte(0xc4), w.Byte(dataBytes);
  for (uint8_t i = 0; i < dataBytes; ++i) w.Byte(frame.data[i]);
  w.Str(kKeys[kIsFd]), w.Bool(false);
  w.Str(kKeys[kBitrateSwitch]), w.Bool(false);
  w.Str(kKeys[kErrorStateIndicator]), w.Bool(false);
  return w.size();
}

bool DecodeFrame(const uint8_t* data, size_t size, Frame& out, const char** why) {
  Reader r(data, size);
  Fields fields;
  // ReadFields checks the form of the map and ToFrame its meaning; the first to fail sets the
  // reason.
  if (!ReadFields(r, fields, why) || !ToFrame(fields, out, why)) return false;
  if (why) *why = nullptr;
  return true;
}

}  // namespace cansdk::wire
