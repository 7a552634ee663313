// Builds the frame's bits from start of frame to the CRC, stuffs them as a
// transmitter does, and adds the fixed tail. Both the CRC and the stuffing take a
// byte at a time from tables made at compile time: the bus time counts every frame.
#include "cansdk/bus/frame_bits.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace cansdk {

namespace {

constexpr uint16_t kCrcPolynomial = 0x4599;
constexpr unsigned kStuffRun = 5;
// CRC delimiter 1, ACK slot 1, ACK delimiter 1, end of frame 7, intermission 3.
constexpr unsigned kTailBits = 13;

constexpr uint16_t CrcStep(uint16_t crc, unsigned bit) {
  const bool feedback = (bit ^ (crc >> 14)) & 1;
  crc = static_cast<uint16_t>((crc << 1) & 0x7fff);
  return feedback ? static_cast<uint16_t>(crc ^ kCrcPolynomial) : crc;
}

// The CRC of the eight bits of a byte from a register that held only its top bits.
constexpr std::array<uint16_t, 256> kCrcOfByte = [] {
  std::array<uint16_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    uint16_t crc = 0;
    for (int i = 7; i >= 0; --i) crc = CrcStep(crc, (byte >> i) & 1);
    table[byte] = crc;
  }
  return table;
}();

// The stuffing's state: the level of the current run and its length (1..4; a run of
// five gets its stuff bit and the next run starts with it).
struct Run {
  unsigned level, length;
};

constexpr Run StuffStep(Run run, unsigned bit, unsigned& stuffed) {
  run = bit == run.level ? Run{run.level, run.length + 1} : Run{bit, 1};
  if (run.length == kStuffRun) {
    ++stuffed;
    run = Run{bit ^ 1, 1};  // the stuff bit, of the other level
  }
  return run;
}

constexpr unsigned kRunStates = 2 * kStuffRun;  // level × length 0..4
constexpr unsigned StateOf(Run run) { return run.level * kStuffRun + run.length; }

struct StuffEntry {
  uint8_t next, stuffed;
};

// From each state, what the eight bits of a byte add and leave.
constexpr std::array<std::array<StuffEntry, 256>, kRunStates> kStuffOfByte = [] {
  std::array<std::array<StuffEntry, 256>, kRunStates> table{};
  for (unsigned state = 0; state < kRunStates; ++state) {
    for (unsigned byte = 0; byte < 256; ++byte) {
      Run run{state / kStuffRun, state % kStuffRun};
      unsigned stuffed = 0;
      for (int i = 7; i >= 0; --i) run = StuffStep(run, (byte >> i) & 1, stuffed);
      table[state][byte] = StuffEntry{static_cast<uint8_t>(StateOf(run)), static_cast<uint8_t>(stuffed)};
    }
  }
  return table;
}();

// The bits are laid out in whole bytes so that both tables take them a byte at a
// time. Before start of frame comes a pad of alternating bits ending in 1 (5 bits
// before a standard header, 1 before an extended one), which ends no run and starts
// none that reaches start of frame; the CRC takes the first byte with the pad cleared,
// as leading zeros leave a register of zeros as it is. Header and pad then fill 3 or 5
// bytes, the data follows as it is, and after the CRC comes one bit of the other level
// than its last, which never completes a run: the CRC's 15 bits and it fill 2 bytes.
constexpr unsigned kStandardPad = 5, kExtendedPad = 1;
constexpr uint64_t kAlternatingEndingInOne = 0b10101;
constexpr unsigned kMostBytes = 5 + 8 + 2;

// The header's `count` low bytes, most significant first (8 bytes of room).
void PutHeader(uint64_t header, unsigned count, uint8_t* bytes) {
  uint64_t top = header << (64 - 8 * count);
  if constexpr (std::endian::native == std::endian::little) top = __builtin_bswap64(top);
  std::memcpy(bytes, &top, sizeof top);
}

// The stuffing's state and count, taken on by a byte.
struct Stuffing {
  unsigned state = StateOf(Run{1, 0}), stuffed = 0;
  void Take(uint8_t byte) {
    const StuffEntry& entry = kStuffOfByte[state][byte];
    stuffed += entry.stuffed;
    state = entry.next;
  }
};

uint16_t CrcStepByte(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>(((crc << 8) & 0x7fff) ^ kCrcOfByte[((crc >> 7) ^ byte) & 0xff]);
}

}  // namespace

unsigned FrameBits(const Frame& frame) {
  const unsigned length = frame.length > 8 ? 8 : frame.length;
  const uint64_t rtr = frame.remote ? 1 : 0;
  uint8_t bytes[kMostBytes];
  uint64_t header;
  unsigned count, pad;
  if (frame.extended) {
    // Pad, SOF, base, SRR 1, IDE 1, extension, RTR, r1 r0, DLC.
    const uint64_t base = (frame.id >> 18) & 0x7FF, extension = frame.id & 0x3FFFF;
    header = uint64_t{1} << 39 | base << 27 | 3u << 25 | extension << 7 | rtr << 6 | length;
    pad = kExtendedPad;
    count = 5;
  } else {
    // Pad, SOF, identifier, RTR, IDE 0, r0, DLC.
    header = kAlternatingEndingInOne << 19 | static_cast<uint64_t>(frame.id & 0x7FF) << 7 | rtr << 6 | length;
    pad = kStandardPad;
    count = 3;
  }
  PutHeader(header, count, bytes);
  // All eight copied, only `length` counted: one copy of a size known when compiled.
  std::memcpy(bytes + count, frame.data, sizeof frame.data);
  count += frame.remote ? 0 : length;
  // The CRC and the stuffing in one pass, the pad cleared for the CRC.
  Stuffing stuffing;
  stuffing.Take(bytes[0]);
  uint16_t crc = kCrcOfByte[bytes[0] & (0xFF >> pad)];
  for (unsigned i = 1; i < count; ++i) {
    stuffing.Take(bytes[i]);
    crc = CrcStepByte(crc, bytes[i]);
  }
  const unsigned crcAndPad = crc << 1 | (~crc & 1);
  stuffing.Take(static_cast<uint8_t>(crcAndPad >> 8));
  stuffing.Take(static_cast<uint8_t>(crcAndPad));
  return 8 * (count + 2) - pad - 1 + stuffing.stuffed + kTailBits;
}

}  // namespace cansdk
