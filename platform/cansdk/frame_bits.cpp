// Builds the frame's bits from start of frame to the CRC, stuffs them as a
// transmitter does, and adds the fixed tail. Both the CRC and the stuffing take a
// byte at a time from tables made at compile time: the bus time counts every frame.
#include "cansdk/frame_bits.h"

#include <array>
#include <cstdint>

namespace cansdk {

namespace {

constexpr uint16_t kCrcPolynomial = 0x4599;
constexpr unsigned kStuffRun = 5;
// CRC delimiter 1, ACK slot 1, ACK delimiter 1, end of frame 7, intermission 3.
constexpr unsigned kTailBits = 13;
// SOF, 29-bit identifier with SRR/IDE/RTR/r1/r0, DLC, 64 data bits, CRC.
constexpr unsigned kMaxStuffedRegion = 1 + 11 + 3 + 18 + 2 + 4 + 64 + 15;

// Bits in the order they go on the bus, from the top of two words.
class Bits {
 public:
  void Put(uint32_t value, unsigned count) {  // count: 1..32
    const uint64_t bits = value & ((uint64_t{1} << count) - 1);
    if (size_ >= 64) {
      words_[1] |= bits << (128 - size_ - count);
    } else if (size_ + count <= 64) {
      words_[0] |= bits << (64 - size_ - count);
    } else {
      const unsigned low = size_ + count - 64;  // those that go to the second word
      words_[0] |= bits >> low;
      words_[1] |= bits << (64 - low);
    }
    size_ += count;
  }
  unsigned size() const { return size_; }
  uint8_t byte(unsigned i) const { return static_cast<uint8_t>(words_[i / 8] >> (56 - 8 * (i % 8))); }
  unsigned bit(unsigned i) const { return (words_[i / 64] >> (63 - i % 64)) & 1; }

 private:
  static_assert(kMaxStuffedRegion <= 128, "two words");
  uint64_t words_[2] = {};
  unsigned size_ = 0;
};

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

uint16_t Crc15(const Bits& bits) {
  uint16_t crc = 0;
  const unsigned whole = bits.size() / 8;
  for (unsigned i = 0; i < whole; ++i) {
    crc = static_cast<uint16_t>(((crc << 8) & 0x7fff) ^ kCrcOfByte[((crc >> 7) ^ bits.byte(i)) & 0xff]);
  }
  for (unsigned i = whole * 8; i < bits.size(); ++i) crc = CrcStep(crc, bits.bit(i));
  return crc;
}

// The stuffing's state: the level of the current run and its length (1..4; a run of
// five gets its stuff bit and the next run starts with it). Before the first bit:
// level 1, length 0, so that start of frame begins a run.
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

unsigned StuffBits(const Bits& bits) {
  unsigned stuffed = 0;
  unsigned state = StateOf(Run{1, 0});
  const unsigned whole = bits.size() / 8;
  for (unsigned i = 0; i < whole; ++i) {
    const StuffEntry& entry = kStuffOfByte[state][bits.byte(i)];
    stuffed += entry.stuffed;
    state = entry.next;
  }
  Run run{state / kStuffRun, state % kStuffRun};
  for (unsigned i = whole * 8; i < bits.size(); ++i) run = StuffStep(run, bits.bit(i), stuffed);
  return stuffed;
}

}  // namespace

unsigned FrameBits(const Frame& frame) {
  const unsigned length = frame.length > 8 ? 8 : frame.length;
  const unsigned rtr = frame.remote ? 1 : 0;
  Bits bits;
  bits.Put(0, 1);  // start of frame
  if (frame.extended) {
    bits.Put(frame.id >> 18, 11);
    bits.Put(1, 1);  // SRR
    bits.Put(1, 1);  // IDE
    bits.Put(frame.id & 0x3ffff, 18);
    bits.Put(rtr, 1);
    bits.Put(0, 2);  // r1, r0
  } else {
    bits.Put(frame.id, 11);
    bits.Put(rtr, 1);
    bits.Put(0, 2);  // IDE, r0
  }
  bits.Put(length, 4);
  if (!frame.remote) {
    for (unsigned i = 0; i < length; ++i) bits.Put(frame.data[i], 8);
  }
  bits.Put(Crc15(bits), 15);
  return bits.size() + StuffBits(bits) + kTailBits;
}

uint32_t ArbitrationKey(const Frame& frame) {
  // Standard: identifier(11) RTR IDE=0. Extended: base(11) SRR=1 IDE=1 extension(18)
  // RTR: 32 bits, the standard frame's left-aligned, so that a standard frame beats
  // an extended one of the same base identifier.
  const uint32_t rtr = frame.remote ? 1 : 0;
  if (!frame.extended) return (frame.id & 0x7FF) << 21 | rtr << 20;
  const uint32_t base = (frame.id >> 18) & 0x7FF, extension = frame.id & 0x3FFFF;
  return base << 21 | 1u << 20 | 1u << 19 | extension << 1 | rtr;
}

}  // namespace cansdk
