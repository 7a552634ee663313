// The fault setting's items, and where an error strikes a frame, named as SocketCAN
// names a protocol violation's place, so that candump and python-can show it as theirs.
#include "cansdk/faults.h"

#include <linux/can/error.h>

#include <cerrno>
#include <cstdlib>

namespace cansdk {

namespace {

// The whole text must be a number from 0 to 1: "0.5x" leaves characters over, and NaN fails both
// comparisons. `out` is written even on failure, which does no harm as ParseFaults then drops the
// settings.
bool ParseRate(const std::string& text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && errno == 0 && out >= 0 && out <= 1;
}

bool ParseCount(const std::string& text, uint64_t limit, uint64_t& out) {
  // strtoull alone would accept a sign or leading blanks and turn "-1" into a huge count.
  // UINT64_MAX has 20 digits; a larger number of 20 digits is caught by errno.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0 && out <= limit;
}

bool TakeItem(const std::string& name, const std::string& value, bool hasValue, FaultSettings& out) {
  uint64_t count = 0;
  // The assignment is meant: it sets the flag and yields true. "ack:" is refused, as its colon
  // counts as a value.
  if (name == "ack") return !hasValue && (out.ackOnBus = true);
  if (!hasValue) return false;
  if (name == "tx") return ParseRate(value, out.txErrorRate);
  if (name == "rx") return ParseRate(value, out.rxErrorRate);
  if (name == "seed") return ParseCount(value, UINT64_MAX, out.seed);
  if (name == "restart-ms") {
    // The limit, one hour, also keeps the cast to 32 bits from losing anything.
    if (!ParseCount(value, 3'600'000, count)) return false;
    out.restartMs = static_cast<uint32_t>(count);
    return true;
  }
  if (name != "bus-off") return false;
  // Distinct from bus-off:0, which sets busOffAfter to 0 and leaves busOffNow alone.
  if (value == "now") return out.busOffNow = true;
  if (!ParseCount(value, UINT64_MAX, count)) return false;
  out.busOffAfter = count;
  return true;
}

// The place of unstuffed bit `bit` of a data or remote frame.
uint8_t LocationOf(const Frame& frame, unsigned bit) {
  struct Field {
    unsigned bits;
    uint8_t location;
  };
  // A remote frame may carry a length but has no data bits; its data field gets width 0 and so
  // never matches.
  const unsigned dataBits = frame.remote ? 0 : 8u * frame.length;
  const Field standard[] = {{1, CAN_ERR_PROT_LOC_SOF}, {8, CAN_ERR_PROT_LOC_ID28_21},    {3, CAN_ERR_PROT_LOC_ID20_18},
                            {1, CAN_ERR_PROT_LOC_RTR}, {1, CAN_ERR_PROT_LOC_IDE},        {1, CAN_ERR_PROT_LOC_RES0},
                            {4, CAN_ERR_PROT_LOC_DLC}, {dataBits, CAN_ERR_PROT_LOC_DATA}};
  const Field extended[] = {
      {1, CAN_ERR_PROT_LOC_SOF},        {8, CAN_ERR_PROT_LOC_ID28_21}, {3, CAN_ERR_PROT_LOC_ID20_18},
      {1, CAN_ERR_PROT_LOC_SRTR},       {1, CAN_ERR_PROT_LOC_IDE},     {5, CAN_ERR_PROT_LOC_ID17_13},
      {8, CAN_ERR_PROT_LOC_ID12_05},    {5, CAN_ERR_PROT_LOC_ID04_00}, {1, CAN_ERR_PROT_LOC_RTR},
      {1, CAN_ERR_PROT_LOC_RES1},       {1, CAN_ERR_PROT_LOC_RES0},    {4, CAN_ERR_PROT_LOC_DLC},
      {dataBits, CAN_ERR_PROT_LOC_DATA}};
  unsigned start = 0;
  if (frame.extended) {
    // `start` grows to the end of each field in turn. In a standard frame, bit 9 is past the first
    // identifier field (ends at 9) but before the end of the next (12), so it is in ID20_18.
    for (const Field& field : extended)
      if (bit < (start += field.bits)) return field.location;
  } else {
    for (const Field& field : standard)
      if (bit < (start += field.bits)) return field.location;
  }
  // Here `start` is the end of the data. With 8 bytes in a standard frame that is 83: bits 83 to
  // 97 are the CRC, 98 its delimiter.
  return bit < start + 15 ? CAN_ERR_PROT_LOC_CRC_SEQ : CAN_ERR_PROT_LOC_CRC_DEL;
}

// Unstuffed bits from start of frame to the CRC delimiter: where a transmitter that
// monitors the bus meets a bit error.
unsigned CheckedBits(const Frame& frame) {
  // The 39 and 19 are the sums of the fields before the data in LocationOf and must change with
  // them; 16 is the CRC and its delimiter.
  return (frame.extended ? 39u : 19u) + (frame.remote ? 0 : 8u * frame.length) + 16u;
}

}  // namespace

std::optional<FaultSettings> ParseFaults(const std::string& text, std::string& why) {
  FaultSettings settings;
  size_t start = 0;
  // With `<=`, an empty text or the empty item behind a trailing comma is still examined, and
  // refused. A repeated item overwrites the earlier one.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    const size_t colon = item.find(':');
    const std::string name = item.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : item.substr(colon + 1);
    if (!TakeItem(name, value, colon != std::string::npos, settings)) {
      why = "\"" + item + "\" is none of tx:P, rx:P (P from 0 to 1), seed:N, bus-off:now, bus-off:N, ack, restart-ms:N";
      return std::nullopt;
    }
    start = end + 1;
  }
  return settings;
}

Frame BusErrorFrame(const Frame& frame, unsigned bit) {
  Frame error;
  error.error = true;
  error.id = CAN_ERR_PROT | CAN_ERR_BUSERROR;
  error.length = CAN_ERR_DLC;
  // Linux error frames carry the kind of protocol violation in byte 2 and its place in byte 3.
  error.data[2] = CAN_ERR_PROT_BIT;
  error.data[3] = LocationOf(frame, bit);
  return error;
}

// Picks an unstuffed bit, then scales it to the stuffed length; 12 is the tail after the CRC
// delimiter. A standard frame with 8 bytes has 99 checked bits: for 120 stuffed bits, an error at
// bit 49 gives 50 * 120 / 111, so 54 bits sent.
DestroyedFrame FaultDice::Destroy(const Frame& frame, unsigned bits) {
  const unsigned checked = CheckedBits(frame);
  // Draws from the same generator as the rolls, so another order of draws changes what a seed
  // reproduces.
  const unsigned bit = std::uniform_int_distribution<unsigned>(0, checked - 1)(random_);
  // The share of the frame's stuffed length that went out before the error.
  const unsigned sent = static_cast<unsigned>((static_cast<uint64_t>(bit) + 1) * bits / (checked + 12));
  return {sent > 0 ? sent : 1, BusErrorFrame(frame, bit)};
}

}  // namespace cansdk
