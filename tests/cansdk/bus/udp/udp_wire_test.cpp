// The virtual bus's msgpack codec: byte-exact with python-can's packing, as strict
// as python-can's unpacking, and safe on any datagram.
#include "cansdk/bus/udp/udp_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cansdk/bus/udp/udp_time.h"
#include "common/monotonic.h"
#include "test_frames.h"

namespace cansdk::wire {
namespace {

using test_support::MakeFrame;

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  std::string digits;
  for (char c : hex) {
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes Encode(const Frame& frame, double timestamp = 0.0) {
  uint8_t out[kMaxEncoded];
  const size_t n = EncodeFrame(frame, timestamp, out);
  return Bytes(out, out + n);
}

bool Decode(const Bytes& bytes, Frame& out, const char** why = nullptr) {
  double timestamp;
  return DecodeFrame(bytes.data(), bytes.size(), out, timestamp, why);
}

// The two samples python-can packs (timestamp 0).
const char* const kStandardSample =
    "8b a9 74 69 6d 65 73 74 61 6d 70 cb 00 00 00 00 00 00 00 00 ae 61 72 62 69 74 72 61 74 69 6f 6e 5f 69 64 cd 02 22"
    "ae 69 73 5f 65 78 74 65 6e 64 65 64 5f 69 64 c2 af 69 73 5f 72 65 6d 6f 74 65 5f 66 72 61 6d 65 c2 ae 69 73 5f 65"
    "72 72 6f 72 5f 66 72 61 6d 65 c2 a7 63 68 61 6e 6e 65 6c c0 a3 64 6c 63 01 a4 64 61 74 61 c4 01 01 a5 69 73 5f 66"
    "64 c2 ae 62 69 74 72 61 74 65 5f 73 77 69 74 63 68 c2 b5 65 72 72 6f 72 5f 73 74 61 74 65 5f 69 6e 64 69 63 61 74"
    "6f 72 c2";

Bytes ExtendedSample() {
  std::string hex(kStandardSample);
  auto swap = [&hex](const std::string& from, const std::string& to) {
    const size_t at = hex.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    hex.replace(at, from.size(), to);
  };
  swap("cd 02 22", "ce 01 ab cd e0");
  swap("5f 69 64 c2", "5f 69 64 c3");  // is_extended_id
  swap("63 01 a4", "63 08 a4");        // dlc
  swap("c4 01 01", "c4 08 11 22 33 44 55 66 77 88");
  return FromHex(hex);
}

TEST(UdpWireEncode, MatchesPythonCanSamplesByteForByte) {
  const Bytes standard = Encode(MakeFrame(0x222, false, {0x01}));
  EXPECT_EQ(standard.size(), 155u);
  EXPECT_EQ(standard, FromHex(kStandardSample));

  const Bytes extended = Encode(MakeFrame(0x1ABCDE0, true, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  EXPECT_EQ(extended.size(), 164u);
  EXPECT_EQ(extended, ExtendedSample());
}

TEST(UdpWireEncode, TimestampIsBigEndianDouble) {
  const Bytes b = Encode(MakeFrame(0x222, false, {0x01}), 1715500000.123456);
  // As python-can packs can.Message(timestamp=1715500000.123456).
  EXPECT_EQ(Bytes(b.begin() + 11, b.begin() + 20), FromHex("cb 41 d9 90 1c f8 07 e6 b4"));
}

TEST(UdpWireEncode, IdentifierAndLengthInSmallestForm) {
  // clang-format off
  struct Case {
    uint32_t id;
    const char* packed;
  } cases[] = {{0x00, "00"}, {0x7F, "7f"}, {0x80, "cc 80"}, {0xFF, "cc ff"}, {0x100, "cd 01 00"},
               {0xFFFF, "cd ff ff"}, {0x10000, "ce 00 01 00 00"}, {0x1FFFFFFF, "ce 1f ff ff ff"}};
  // clang-format on
  for (const Case& c : cases) {
    const Bytes b = Encode(MakeFrame(c.id, true, {}));
    const Bytes want = FromHex(c.packed);
    // arbitration_id's value follows its 15-byte key at offset 20.
    EXPECT_EQ(Bytes(b.begin() + 35, b.begin() + 35 + static_cast<long>(want.size())), want) << std::hex << c.id;
  }
}

TEST(UdpWireEncode, RemoteFrameHasDlcAndNoData) {
  Frame remote = MakeFrame(0x123, false, {});
  remote.remote = true;
  remote.length = 4;
  // As python-can packs can.Message(arbitration_id=0x123, is_extended_id=False,
  // is_remote_frame=True, dlc=4, timestamp=2.5).
  EXPECT_EQ(
      Encode(remote, 2.5),
      FromHex("8ba974696d657374616d70cb4004000000000000ae6172626974726174696f6e5f6964cd0123ae69735f657874656e646564"
              "5f6964c2af69735f72656d6f74655f6672616d65c3ae69735f6572726f725f6672616d65c2a76368616e6e656cc0a3646c63"
              "04a464617461c400a569735f6664c2ae626974726174655f737769746368c2b56572726f725f73746174655f696e64696361"
              "746f72c2"));
}

TEST(UdpWireDecode, ReadsWhatPythonCanPacks) {
  struct Case {
    const char* packed;
    Frame want;
  };
  Frame remote = MakeFrame(0x123, false, {});
  remote.remote = true;
  remote.length = 4;
  Frame error = MakeFrame(0x4, false, {0, 0x10, 0, 0, 0, 0, 0, 0});
  error.error = true;
  const Case cases[] = {
      // id 0x7FF, no data, real timestamp
      {"8ba974696d657374616d70cb41d9901cf807e6b4ae6172626974726174696f6e5f6964cd07ffae69735f657874656e6465645f6964c2af"
       "69735f72656d6f74655f6672616d65c2ae69735f6572726f725f6672616d65c2a76368616e6e656cc0a3646c6300a464617461c400a569"
       "735f6664c2ae626974726174655f737769746368c2b56572726f725f73746174655f696e64696361746f72c2",
       MakeFrame(0x7FF, false, {})},
      // remote frame, dlc 4
      {"8ba974696d657374616d70cb4004000000000000ae6172626974726174696f6e5f6964cd0123ae69735f657874656e6465645f6964c2af"
       "69735f72656d6f74655f6672616d65c3ae69735f6572726f725f6672616d65c2a76368616e6e656cc0a3646c6304a464617461c400a569"
       "735f6664c2ae626974726174655f737769746368c2b56572726f725f73746174655f696e64696361746f72c2",
       remote},
      // extended 0x1FFFFFFF, 8 bytes, channel "vcan0"
      {"8ba974696d657374616d70cb4008000000000000ae6172626974726174696f6e5f6964ce1fffffffae69735f657874656e6465645f6964"
       "c3af69735f72656d6f74655f6672616d65c2ae69735f6572726f725f6672616d65c2a76368616e6e656ca57663616e30a3646c6308a464"
       "617461c408a0a1a2a3a4a5a6a7a569735f6664c2ae626974726174655f737769746368c2b56572726f725f73746174655f696e64696361"
       "746f72c2",
       MakeFrame(0x1FFFFFFF, true, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7})},
      // error frame of class 0x4 (controller problem)
      {"8ba974696d657374616d70cb0000000000000000ae6172626974726174696f6e5f696404ae69735f657874656e6465645f6964c2af6973"
       "5f72656d6f74655f6672616d65c2ae69735f6572726f725f6672616d65c3a76368616e6e656cc0a3646c6308a464617461c40800100000"
       "00000000a569735f6664c2ae626974726174655f737769746368c2b56572726f725f73746174655f696e64696361746f72c2",
       error},
      // id 0x80 packed as uint8
      {"8ba974696d657374616d70cb0000000000000000ae6172626974726174696f6e5f6964cc80ae69735f657874656e6465645f6964c2af69"
       "735f72656d6f74655f6672616d65c2ae69735f6572726f725f6672616d65c2a76368616e6e656cc0a3646c6303a464617461c403010203"
       "a569735f6664c2ae626974726174655f737769746368c2b56572726f725f73746174655f696e64696361746f72c2",
       MakeFrame(0x80, false, {1, 2, 3})},
  };
  for (const Case& c : cases) {
    Frame got;
    const char* why = nullptr;
    ASSERT_TRUE(Decode(FromHex(c.packed), got, &why)) << why;
    EXPECT_EQ(got.id, c.want.id);
    EXPECT_EQ(got.extended, c.want.extended);
    EXPECT_EQ(got.remote, c.want.remote);
    EXPECT_EQ(got.error, c.want.error);
    ASSERT_EQ(got.length, c.want.length);
    if (!got.remote) {
      EXPECT_EQ(0, std::memcmp(got.data, c.want.data, got.length));
    }
  }
}

TEST(UdpWireDecode, RoundTripsEveryLength) {
  for (uint8_t length = 0; length <= 8; ++length) {
    Frame f = MakeFrame(0x1234567, true, {});
    f.length = length;
    for (uint8_t i = 0; i < length; ++i) f.data[i] = static_cast<uint8_t>(0xF0 + i);
    Frame got;
    ASSERT_TRUE(Decode(Encode(f), got));
    EXPECT_EQ(got.length, length);
    EXPECT_EQ(0, std::memcmp(got.data, f.data, length));
  }
}

// A datagram built entry by entry, starting from a valid standard frame 0x222 [01].
class MapBuilder {
 public:
  MapBuilder() {
    Set("timestamp", "cb 00 00 00 00 00 00 00 00");
    Set("arbitration_id", "cd 02 22");
    Set("is_extended_id", "c2");
    Set("is_remote_frame", "c2");
    Set("is_error_frame", "c2");
    Set("channel", "c0");
    Set("dlc", "01");
    Set("data", "c4 01 01");
    Set("is_fd", "c2");
    Set("bitrate_switch", "c2");
    Set("error_state_indicator", "c2");
  }
  MapBuilder& Set(const std::string& key, const std::string& value) {
    for (auto& e : entries_) {
      if (e.first == key) return e.second = FromHex(value), *this;
    }
    entries_.emplace_back(key, FromHex(value));
    return *this;
  }
  MapBuilder& Drop(const std::string& key) {
    std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
    return *this;
  }
  MapBuilder& Add(const std::string& key, const std::string& value) {  // even a repeat
    entries_.emplace_back(key, FromHex(value));
    return *this;
  }
  Bytes Build() const {
    Bytes out;
    if (entries_.size() < 16) {
      out.push_back(static_cast<uint8_t>(0x80 | entries_.size()));
    } else {
      out = {0xde, 0, static_cast<uint8_t>(entries_.size())};
    }
    for (const auto& [key, value] : entries_) {
      out.push_back(static_cast<uint8_t>(0xa0 | key.size()));
      out.insert(out.end(), key.begin(), key.end());
      out.insert(out.end(), value.begin(), value.end());
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, Bytes>> entries_;
};

TEST(UdpWireDecode, BuilderMakesTheSample) { EXPECT_EQ(MapBuilder().Build(), FromHex(kStandardSample)); }

TEST(UdpWireDecode, AcceptsWhatPythonCanAccepts) {
  // clang-format off
  struct Case {
    const char* name;
    Bytes datagram;
    uint32_t id;
    bool extended;
    uint8_t length;
  } cases[] = {
      {"channel string", MapBuilder().Set("channel", "a4 63 61 6e 30").Build(), 0x222, false, 1},
      {"channel nested", MapBuilder().Set("channel", "92 01 81 a1 6b c4 01 00").Build(), 0x222, false, 1},
      {"channel integer", MapBuilder().Set("channel", "cd 01 00").Build(), 0x222, false, 1},
      {"float32 timestamp", MapBuilder().Set("timestamp", "ca 3f 80 00 00").Build(), 0x222, false, 1},
      {"integer timestamp", MapBuilder().Set("timestamp", "05").Build(), 0x222, false, 1},
      {"id as int16", MapBuilder().Set("arbitration_id", "d1 02 22").Build(), 0x222, false, 1},
      {"id as uint64", MapBuilder().Set("arbitration_id", "cf 00 00 00 00 00 00 02 22").Build(), 0x222, false, 1},
      {"keys in another order", MapBuilder().Drop("timestamp").Set("timestamp", "cb 00 00 00 00 00 00 00 00").Build(),
       0x222, false, 1},
      {"dlc nil takes data's length", MapBuilder().Set("dlc", "c0").Set("data", "c4 02 0a 0b").Build(), 0x222, false, 2},
      {"dlc missing takes data's length", MapBuilder().Drop("dlc").Set("data", "c4 02 0a 0b").Build(), 0x222, false, 2},
      // python-can's defaults: a missing is_extended_id means extended.
      {"is_extended_id missing", MapBuilder().Drop("is_extended_id").Build(), 0x222, true, 1},
      {"data as bin16", MapBuilder().Set("data", "c5 00 01 01").Build(), 0x222, false, 1},
      {"map16 header", Bytes(), 0x222, false, 1},
  };
  // clang-format on
  // The same map under a map16 header.
  Bytes map16 = MapBuilder().Build();
  map16[0] = 0x0b;
  map16.insert(map16.begin(), {0xde, 0x00});
  cases[std::size(cases) - 1].datagram = map16;

  for (const Case& c : cases) {
    Frame got;
    const char* why = nullptr;
    EXPECT_TRUE(Decode(c.datagram, got, &why)) << c.name << ": " << (why ? why : "");
    EXPECT_EQ(got.id, c.id) << c.name;
    EXPECT_EQ(got.extended, c.extended) << c.name;
    EXPECT_EQ(got.length, c.length) << c.name;
  }
}

TEST(UdpWireDecode, RejectsWhatPythonCanRejectsAndWhatIsNoClassicFrame) {
  Bytes trailing = MapBuilder().Build();
  trailing.push_back(0xc0);
  Bytes truncatedLast = MapBuilder().Build();
  truncatedLast.pop_back();
  const struct Case {
    const char* name;
    Bytes datagram;
  } cases[] = {
      {"empty datagram", {}},
      {"array, not map", FromHex("91 01")},
      {"integer, not map", FromHex("05")},
      {"nil", FromHex("c0")},
      {"12 entries", MapBuilder().Add("foo", "c0").Build()},
      {"trailing bytes", trailing},
      {"truncated", truncatedLast},
      {"unknown key", MapBuilder().Drop("channel").Add("foo", "c0").Build()},
      // A key's own length, one byte off: first, middle and last of short and long keys.
      {"key off in its first byte",
       MapBuilder().Drop("error_state_indicator").Add("Error_state_indicator", "c2").Build()},
      {"key off in its eleventh byte",
       MapBuilder().Drop("error_state_indicator").Add("error_statE_indicator", "c2").Build()},
      {"key off in its last byte",
       MapBuilder().Drop("error_state_indicator").Add("error_state_indicatoR", "c2").Build()},
      {"key of nine off in its last byte",
       MapBuilder().Drop("timestamp").Add("timestamP", "cb 00 00 00 00 00 00 00 00").Build()},
      {"short key off in its middle", MapBuilder().Drop("channel").Add("chaNnel", "c0").Build()},
      {"is_rx is not packed by python-can", MapBuilder().Drop("channel").Add("is_rx", "c3").Build()},
      {"repeated key", MapBuilder().Drop("channel").Add("dlc", "01").Build()},
      {"integer key", FromHex("81 01 c0")},
      {"bin key", FromHex("81 c4 03 64 6c 63 01")},
      {"CAN FD frame", MapBuilder().Set("is_fd", "c3").Build()},
      {"bitrate switch on classic", MapBuilder().Set("bitrate_switch", "c3").Build()},
      {"error state indicator on classic", MapBuilder().Set("error_state_indicator", "c3").Build()},
      {"remote and error at once", MapBuilder().Set("is_remote_frame", "c3").Set("is_error_frame", "c3").Build()},
      {"standard id 0x800", MapBuilder().Set("arbitration_id", "cd 08 00").Build()},
      {"extended id 2^29", MapBuilder().Set("is_extended_id", "c3").Set("arbitration_id", "ce 20 00 00 00").Build()},
      {"id above 2^63", MapBuilder().Set("arbitration_id", "cf ff ff ff ff ff ff ff ff").Build()},
      {"negative id", MapBuilder().Set("arbitration_id", "ff").Build()},
      {"id as float", MapBuilder().Set("arbitration_id", "cb 40 81 10 00 00 00 00 00").Build()},
      {"id as bool", MapBuilder().Set("arbitration_id", "c3").Build()},
      {"dlc 9", MapBuilder().Set("dlc", "09").Set("data", "c4 09 01 02 03 04 05 06 07 08 09").Build()},
      {"negative dlc", MapBuilder().Set("dlc", "ff").Build()},
      {"dlc above data", MapBuilder().Set("dlc", "02").Build()},
      {"dlc below data", MapBuilder().Set("dlc", "00").Build()},
      {"data as str", MapBuilder().Set("data", "a1 01").Build()},
      {"data as array", MapBuilder().Set("data", "91 01").Build()},
      {"remote frame with data", MapBuilder().Set("is_remote_frame", "c3").Build()},
      {"flag as integer", MapBuilder().Set("is_extended_id", "00").Build()},
      {"flag as nil", MapBuilder().Set("is_error_frame", "c0").Build()},
      {"timestamp as str", MapBuilder().Set("timestamp", "a1 31").Build()},
      {"reserved tag in channel", MapBuilder().Set("channel", "c1").Build()},
      {"extension type in channel", MapBuilder().Set("channel", "d4 01 00").Build()},
      {"channel str not UTF-8", MapBuilder().Set("channel", "a2 c3 28").Build()},
      {"channel map with array key", MapBuilder().Set("channel", "81 90 c0").Build()},
      {"data length beyond datagram", MapBuilder().Set("data", "c6 ff ff ff ff 01").Build()},
  };
  for (const Case& c : cases) {
    Frame got;
    EXPECT_FALSE(Decode(c.datagram, got)) << c.name;
  }
}

TEST(UdpWireDecode, SurvivesTruncationsAndGarbage) {
  const Bytes valid[] = {FromHex(kStandardSample), ExtendedSample(),
                         MapBuilder().Set("channel", "92 a4 63 61 6e 30 81 a1 6b 93 01 02 03").Build()};
  for (const Bytes& datagram : valid) {
    for (size_t n = 0; n < datagram.size(); ++n) {
      Frame got;
      double timestamp;
      EXPECT_FALSE(DecodeFrame(datagram.data(), n, got, timestamp)) << "accepted " << n << " of " << datagram.size();
    }
  }

  std::mt19937 random(20240517);
  std::uniform_int_distribution<int> byte(0, 255);
  auto check = [](const Bytes& datagram) {
    Frame got;
    if (!Decode(datagram, got)) return;
    // Whatever passes must be a frame a classic controller can hold.
    EXPECT_LE(got.length, 8);
    EXPECT_LT(got.id, got.extended ? 0x20000000u : 0x800u);
  };
  for (int round = 0; round < 20000; ++round) {
    Bytes datagram = valid[round % 3];
    const int flips = 1 + round % 4;
    for (int i = 0; i < flips; ++i)
      datagram[static_cast<size_t>(byte(random)) % datagram.size()] = static_cast<uint8_t>(byte(random));
    check(datagram);
    Bytes noise(static_cast<size_t>(byte(random)));
    for (uint8_t& b : noise) b = static_cast<uint8_t>(byte(random));
    if (!noise.empty()) noise[0] = static_cast<uint8_t>(0x80 | (noise[0] & 0x0f));  // start like a map
    check(noise);
  }

  // 64 KiB: random, deeply nested arrays in the channel, and huge announced sizes.
  Bytes big(65536);
  for (uint8_t& b : big) b = static_cast<uint8_t>(byte(random));
  check(big);
  Bytes nested = FromHex("81 a7 63 68 61 6e 6e 65 6c");
  nested.resize(65536, 0x91);
  check(nested);
  Frame got;
  EXPECT_FALSE(Decode(nested, got));
  EXPECT_FALSE(Decode(FromHex("81 a7 63 68 61 6e 6e 65 6c dd ff ff ff ff"), got));
  EXPECT_FALSE(Decode(FromHex("df ff ff ff ff"), got));
}

}  // namespace
}  // namespace cansdk::wire

namespace cansdk::udp {
namespace {

// A frame's end, there and back through the wire's epoch seconds: never earlier, and
// late by the 2 us kept for the roundings and those roundings at most; what is no time
// gives none.
TEST(UdpWireTime, AnEndComesBackNeverEarlierAndWithinThreeMicroseconds) {
  EpochTime sending, receiving;
  const int64_t now = platform::MonotonicNs();
  receiving.Refresh(now);
  for (const int64_t end : {now, now + 1, now + 999'999, now + 123'456'789, now - 5'000'000'000}) {
    const int64_t back = receiving.MonotonicOf(sending.Of(end));
    EXPECT_GE(back, end);
    EXPECT_LE(back, end + 3'000);
  }
  const double huge = std::numeric_limits<double>::infinity();
  for (const double none : {0.0, -1.0, std::nan(""), huge, -huge, 1e10, 1e300}) {
    EXPECT_EQ(receiving.MonotonicOf(none), 0) << none;
  }
}

}  // namespace
}  // namespace cansdk::udp
