// Bit lengths of classic frames, stuff bits included.
#include "cansdk/bus/frame_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "test_frames.h"

namespace cansdk {
namespace {

using test_support::MakeFrame;

double MeanOverDataByte(bool extended) {
  double sum = 0;
  for (int b = 0; b < 256; ++b) sum += FrameBits(MakeFrame(0x222, extended, {static_cast<uint8_t>(b)}));
  return sum / 256;
}

TEST(FrameBits, ExchangeDataFramesAverageTheirKnownLength) {
  EXPECT_NEAR(MeanOverDataByte(false), 56.69, 0.01);
  EXPECT_NEAR(MeanOverDataByte(true), 79.71, 0.01);
}

// Counted the way can-utils' canframelen.c counts (CFL_EXACT), for random frames.
TEST(FrameBits, AgreesWithCanUtilsExactCount) {
  struct Case {
    Frame frame;
    unsigned bits;
  } cases[] = {
      {MakeFrame(0x567, false, {0x69, 0x73, 0x51, 0xff, 0x4a, 0xec, 0x29}), 104},
      {MakeFrame(0x1d1b58ba, true, {0xf2, 0xfb, 0xe3, 0x46}), 102},
      {MakeFrame(0x31b, false, {0xe7, 0x8d, 0x76, 0x5a, 0x2e, 0x63, 0x33, 0x9f}), 112},
      {MakeFrame(0x1a7c4c9, true, {}), 70},
      {MakeFrame(0x125, false, {}), 48},
      {MakeFrame(0x353d0cd, true, {0x9b}), 78},
      {MakeFrame(0x521, false, {}), 49},
      {MakeFrame(0x40badfc, true, {}), 72},
      {MakeFrame(0x78f, false, {0x5c, 0x2a, 0xec, 0xb0, 0x3b, 0xfb}), 98},
      {MakeFrame(0x1a6d8d3c, true, {0xec, 0x18, 0xdb, 0x5c, 0x02, 0x1a}), 119},
      {MakeFrame(0xfb, false, {0xaa}), 57},
      {MakeFrame(0x49bb77c, true, {0x75, 0xd8}), 86},
  };
  for (const Case& c : cases) EXPECT_EQ(FrameBits(c.frame), c.bits) << std::hex << c.frame.id;
}

TEST(FrameBits, StaysWithinTheUnstuffedAndWorstCaseBounds) {
  for (int extended = 0; extended < 2; ++extended) {
    for (unsigned n = 0; n <= 8; ++n) {
      for (uint32_t id : {0u, 0x7FFu, 0x555u, 0x1FFFFFFFu, 0x0AAAAAAAu}) {
        for (uint8_t fill : {0x00, 0xFF, 0x55, 0x0F}) {
          Frame f = MakeFrame(extended ? id : id & 0x7FF, extended, std::vector<uint8_t>(n, fill));
          const unsigned bits = FrameBits(f);
          EXPECT_GE(bits, (extended ? 67u : 47u) + 8 * n);
          EXPECT_LE(bits, (extended ? 80u : 55u) + 10 * n);
        }
      }
    }
  }
}

// The frame written out bit by bit, CRC and stuffing one bit at a time: what the
// tables and their padding must agree with for every kind and length of frame.
unsigned BitByBit(const Frame& frame) {
  std::vector<int> bits{0};
  auto put = [&bits](uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
  };
  const unsigned length = std::min<unsigned>(frame.length, 8);
  if (frame.extended) {
    put(frame.id >> 18, 11);
    put(3, 2);
    put(frame.id & 0x3FFFF, 18);
    put(frame.remote, 1);
    put(0, 2);
  } else {
    put(frame.id, 11);
    put(frame.remote, 1);
    put(0, 2);
  }
  put(length, 4);
  for (unsigned i = 0; i < length && !frame.remote; ++i) put(frame.data[i], 8);
  unsigned crc = 0;
  for (int bit : std::vector<int>(bits)) {
    const bool feedback = bit ^ ((crc >> 14) & 1);
    crc = (crc << 1) & 0x7FFF;
    if (feedback) crc ^= 0x4599;
  }
  put(crc, 15);
  unsigned stuffed = 0, run = 0;
  int last = -1;
  for (int bit : bits) {
    run = bit == last ? run + 1 : 1;
    last = bit;
    if (run == 5) {
      ++stuffed;
      last = !bit;
      run = 1;
    }
  }
  return bits.size() + stuffed + 13;
}

TEST(FrameBits, AgreesWithTheFrameWrittenOutBitByBit) {
  std::mt19937 random(20261226);
  for (int i = 0; i < 20000; ++i) {
    Frame f{};
    f.extended = random() & 1;
    f.remote = (random() & 7) == 0;
    f.id = random() & (f.extended ? 0x1FFFFFFF : 0x7FF);
    f.length = static_cast<uint8_t>(random() % 16);
    // Runs of equal bits are where stuffing goes wrong: half the frames are mostly 0 or 1.
    const uint8_t bias = (random() & 1) ? 0x00 : 0xFF;
    for (uint8_t& byte : f.data) byte = (random() & 1) ? static_cast<uint8_t>(random()) : bias;
    ASSERT_EQ(FrameBits(f), BitByBit(f)) << std::hex << f.id << " length " << std::dec << int(f.length)
                                         << (f.extended ? " extended" : "") << (f.remote ? " remote" : "");
  }
}

TEST(FrameBits, RemoteFrameCarriesNoDataAndLongLengthCountsAsEight) {
  Frame remote = MakeFrame(0x125, false, {});
  remote.remote = true;
  remote.length = 8;
  const unsigned remoteBits = FrameBits(remote);
  EXPECT_GE(remoteBits, 47u);
  EXPECT_LE(remoteBits, 55u);

  Frame eight = MakeFrame(0x31b, false, {0xe7, 0x8d, 0x76, 0x5a, 0x2e, 0x63, 0x33, 0x9f});
  Frame twelve = eight;
  twelve.length = 12;
  EXPECT_EQ(FrameBits(twelve), FrameBits(eight));
}

}  // namespace
}  // namespace cansdk
