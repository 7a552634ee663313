// python-can's frame map: which keys, in which order and of which types, and the checks
// of can.Message on what a datagram says.
#include "cansdk/bus/udp/udp_wire.h"

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "cansdk/bus/udp/msgpack.h"

namespace cansdk::wire {

namespace {

using msgpack::Reader;
using msgpack::Writer;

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

constexpr std::string_view kKeys[kKeyCount] = {
    "timestamp", "arbitration_id", "is_extended_id", "is_remote_frame", "is_error_frame",       "channel",
    "dlc",       "data",           "is_fd",          "bitrate_switch",  "error_state_indicator"};

// Whether a key is the k-th of python-can's: a comparison of a length known when
// compiled, which the compiler does in a few loads, not in a call for each of eleven.
template <size_t k>
bool IsKeyOf(std::string_view key) {
  constexpr std::string_view expected = kKeys[k];
  return key.size() == expected.size() && std::memcmp(key.data(), expected.data(), expected.size()) == 0;
}

template <size_t... k>
constexpr std::array<bool (*)(std::string_view), kKeyCount> MakeKeyTests(std::index_sequence<k...>) {
  return {IsKeyOf<k>...};
}
constexpr auto kIsKey = MakeKeyTests(std::make_index_sequence<kKeyCount>());

bool Fail(const char** why, const char* reason) {
  if (why) *why = reason;
  return false;
}

// What a datagram's map says, with python-can's defaults for keys a peer leaves out
// (can.Message's constructor).
struct Fields {
  double timestamp = 0;
  int64_t id = 0;
  bool extended = true, remote = false, error = false, fd = false, brs = false, esi = false;
  bool haveDlc = false;
  int64_t dlc = 0;
  const uint8_t* payload = nullptr;
  size_t payloadSize = 0;
};

// The value of key k (its tag already read).
bool ReadValue(Reader& r, int k, uint8_t tag, Fields& f, const char** why) {
  bool tooBig = false;
  switch (k) {
    case kTimestamp:
      if (!r.Number(tag, f.timestamp)) return Fail(why, "timestamp is not a number");
      return true;
    case kArbitrationId:
      if (!r.Int(tag, f.id, tooBig)) return Fail(why, "arbitration_id is not an integer");
      if (tooBig || f.id < 0) return Fail(why, "arbitration_id out of range");
      return true;
    case kDlc:
      if (tag == msgpack::kNil) return true;  // python-can takes the length of data
      if (!r.Int(tag, f.dlc, tooBig)) return Fail(why, "dlc is not an integer");
      if (tooBig) return Fail(why, "dlc out of range");
      f.haveDlc = true;
      return true;
    case kData:
      if (tag == msgpack::kNil) return true;  // no data
      if (!r.Bin(tag, f.payload, f.payloadSize)) return Fail(why, "data is not bin");
      return true;
    default: {
      if (tag != msgpack::kFalse && tag != msgpack::kTrue) return Fail(why, "flag is not a bool");
      const bool b = tag == msgpack::kTrue;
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
  if (entries > kKeyCount) return Fail(why, "too many entries");
  unsigned seen = 0;
  for (uint64_t e = 0; e < entries; ++e) {
    const uint8_t* keyText;
    size_t keyLength;
    if (!r.Tag(tag) || !r.Str(tag, keyText, keyLength)) return Fail(why, "key is not a string");
    const std::string_view key(reinterpret_cast<const char*>(keyText), keyLength);
    // python-can's order first, then any other: one comparison for each of its keys.
    int k = static_cast<int>(e);
    if (e >= kKeyCount || !kIsKey[e](key)) {
      for (k = 0; k < kKeyCount && !kIsKey[k](key);) ++k;
    }
    if (k == kKeyCount) return Fail(why, "unknown key");
    if (seen & (1u << k)) return Fail(why, "repeated key");
    seen |= 1u << k;

    if (k == kChannel) {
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
  if (!f.haveDlc) f.dlc = f.remote ? 0 : static_cast<int64_t>(f.payloadSize);
  if (f.dlc < 0 || f.dlc > 8) return Fail(why, "dlc out of range");
  if (f.remote ? f.payloadSize != 0 : static_cast<size_t>(f.dlc) != f.payloadSize) {
    return Fail(why, "dlc does not match data");
  }
  out = Frame{};
  out.id = static_cast<uint32_t>(f.id);
  out.extended = f.extended;
  out.remote = f.remote;
  out.error = f.error;
  out.length = static_cast<uint8_t>(f.dlc);
  if (f.payloadSize) std::memcpy(out.data, f.payload, f.payloadSize);
  return true;
}

// The keys and values of python-can's map that no frame changes, laid out once, so that
// encoding a frame copies a few runs of them: each run's keys, and between them the
// values a frame has (here as false and nil), which it then writes over.
template <size_t N>
struct Run {
  std::array<uint8_t, N> bytes{};
  size_t at = 0;
  constexpr void Key(Key k) {
    bytes[at++] = static_cast<uint8_t>(msgpack::kFixstr | kKeys[k].size());
    for (char c : kKeys[k]) bytes[at++] = static_cast<uint8_t>(c);
  }
  constexpr void Byte(uint8_t b) { bytes[at++] = b; }
};

constexpr size_t KeyBytes(Key k) { return 1 + kKeys[k].size(); }

// The map's header, the timestamp's key and its type byte; its 8 bytes follow.
constexpr auto kHead = [] {
  Run<1 + KeyBytes(kTimestamp) + 1> run;
  run.Byte(static_cast<uint8_t>(msgpack::kFixmap | kKeyCount));
  run.Key(kTimestamp);
  run.Byte(msgpack::kFloat64);
  return run.bytes;
}();
constexpr auto kIdKey = [] {
  Run<KeyBytes(kArbitrationId)> run;
  run.Key(kArbitrationId);
  return run.bytes;
}();
// The three flags (false here), the channel (nil) and the dlc's key; the dlc follows.
constexpr Key kFlagKeys[] = {kIsExtendedId, kIsRemoteFrame, kIsErrorFrame};
constexpr auto kFlags = [] {
  Run<KeyBytes(kIsExtendedId) + KeyBytes(kIsRemoteFrame) + KeyBytes(kIsErrorFrame) + 3 + KeyBytes(kChannel) + 1 +
      KeyBytes(kDlc)>
      run;
  for (Key flag : kFlagKeys) {
    run.Key(flag);
    run.Byte(msgpack::kFalse);
  }
  run.Key(kChannel);
  run.Byte(msgpack::kNil);
  run.Key(kDlc);
  return run.bytes;
}();
// Where each flag's value lies in kFlags.
constexpr size_t kExtendedAt = KeyBytes(kIsExtendedId);
constexpr size_t kRemoteAt = kExtendedAt + 1 + KeyBytes(kIsRemoteFrame);
constexpr size_t kErrorAt = kRemoteAt + 1 + KeyBytes(kIsErrorFrame);
// The data's key and its bin 8 type byte; its length and bytes follow.
constexpr auto kDataKey = [] {
  Run<KeyBytes(kData) + 1> run;
  run.Key(kData);
  run.Byte(msgpack::kBin8);
  return run.bytes;
}();
// What ends every classic frame's map: its three FD flags, false.
constexpr auto kClassicTail = [] {
  Run<KeyBytes(kIsFd) + KeyBytes(kBitrateSwitch) + KeyBytes(kErrorStateIndicator) + 3> run;
  for (Key flag : {kIsFd, kBitrateSwitch, kErrorStateIndicator}) {
    run.Key(flag);
    run.Byte(msgpack::kFalse);
  }
  return run.bytes;
}();

}  // namespace

size_t EncodeFrame(const Frame& frame, double timestamp, uint8_t (&out)[kMaxEncoded]) {
  const uint8_t length = frame.length > 8 ? 8 : frame.length;
  const uint8_t dataBytes = frame.remote ? 0 : length;
  uint64_t stamp;
  std::memcpy(&stamp, &timestamp, sizeof stamp);
  Writer w(out);
  w.Bytes(kHead);
  w.Big<8>(stamp);
  w.Bytes(kIdKey);
  w.Uint(frame.id);
  uint8_t* flags = out + w.size();
  w.Bytes(kFlags);
  if (frame.extended) flags[kExtendedAt] = msgpack::kTrue;
  if (frame.remote) flags[kRemoteAt] = msgpack::kTrue;
  if (frame.error) flags[kErrorAt] = msgpack::kTrue;
  w.Byte(length);  // a positive fixint
  w.Bytes(kDataKey);
  w.Byte(dataBytes);
  w.Bytes(frame.data);
  w.Back(8 - dataBytes);
  w.Bytes(kClassicTail);
  return w.size();
}

bool DecodeFrame(const uint8_t* data, size_t size, Frame& out, double& timestamp, const char** why) {
  Reader r(data, size);
  Fields fields;
  if (!ReadFields(r, fields, why) || !ToFrame(fields, out, why)) return false;
  timestamp = fields.timestamp;
  if (why) *why = nullptr;
  return true;
}

}  // namespace cansdk::wire
