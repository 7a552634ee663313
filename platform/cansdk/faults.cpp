// The fault setting's items, which frames the errors strike, and where in a frame each
// kind of error may strike a transmitter or a receiver, named as SocketCAN names a
// protocol violation's place, so that candump and python-can show it as theirs.
#include "cansdk/faults.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "cansdk/bus/error_frames.h"

namespace cansdk {

namespace {

constexpr const char* kItems =
    "tx:P, rx:P (P from 0 to 1), seed:N, bus-off:now, bus-off:N, ack, restart-ms:N, id:0xID or id:0xID/0xMASK, "
    "after:N, frames:N, errors:N, kind:bit|stuff|form|crc|ack";
constexpr uint64_t kRestartMsLimit = 3'600'000;
// A refusal shows this much of an item at most.
constexpr size_t kShownItem = 80;

std::string Shown(const std::string& item) {
  if (item.size() <= kShownItem) return "\"" + item + "\"";
  return "\"" + item.substr(0, kShownItem) + "...\" (" + std::to_string(item.size()) + " characters)";
}

// Decimal digits with at most one point, from 0 to 1: no sign, exponent, blank or
// hexadecimal.
bool ParseRate(const std::string& text, double& out) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  if (text.find('.') != text.rfind('.') || text == ".") return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  return *end == '\0' && errno == 0 && out >= 0 && out <= 1;
}

bool ParseCount(const std::string& text, uint64_t limit, uint64_t& out) {
  // strtoull alone would accept a sign or leading blanks and turn "-1" into a huge count.
  // UINT64_MAX has 20 digits; a larger number of 20 digits is caught by errno.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0 && out <= limit;
}

// "0x" and one to eight hexadecimal digits, below 2^29.
bool ParseIdentifier(const std::string& text, uint32_t& out) {
  if (text.size() < 3 || text.size() > 10 || text.compare(0, 2, "0x") != 0) return false;
  if (text.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos) return false;
  const unsigned long value = std::strtoul(text.c_str() + 2, nullptr, 16);
  if (value >= kExtendedIdLimit) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

bool ParseKind(const std::string& text, ErrorKind& out) {
  static const std::map<std::string, ErrorKind> kinds = {{"bit", ErrorKind::kBit},
                                                         {"stuff", ErrorKind::kStuff},
                                                         {"form", ErrorKind::kForm},
                                                         {"crc", ErrorKind::kCrc},
                                                         {"ack", ErrorKind::kAck}};
  const auto found = kinds.find(text);
  if (found == kinds.end()) return false;
  out = found->second;
  return true;
}

bool TakeItem(const std::string& name, const std::string& value, bool hasValue, FaultSettings& out) {
  uint64_t count = 0;
  if (name == "ack") return !hasValue && (out.ackOnBus = true);
  if (!hasValue) return false;
  if (name == "tx") return ParseRate(value, out.txErrorRate);
  if (name == "rx") return ParseRate(value, out.rxErrorRate);
  if (name == "seed") return ParseCount(value, UINT64_MAX, out.seed);
  if (name == "restart-ms") {
    if (!ParseCount(value, kRestartMsLimit, count)) return false;
    out.restartMs = static_cast<uint32_t>(count);
    return true;
  }
  if (name == "after") return ParseCount(value, UINT64_MAX, out.after);
  if (name == "frames" || name == "errors") {
    if (!ParseCount(value, UINT64_MAX, count)) return false;
    (name == "frames" ? out.frames : out.errors) = count;
    return true;
  }
  if (name == "kind") {
    ErrorKind kind;
    if (!ParseKind(value, kind)) return false;
    out.kind = kind;
    return true;
  }
  if (name == "id") {
    const size_t slash = value.find('/');
    out.idMask = kExtendedIdLimit - 1;
    return ParseIdentifier(value.substr(0, slash), out.idValue) &&
           (slash == std::string::npos || ParseIdentifier(value.substr(slash + 1), out.idMask));
  }
  if (name != "bus-off") return false;
  if (value == "now") return out.busOffNow = true;
  if (!ParseCount(value, UINT64_MAX, count)) return false;
  out.busOffAfter = count;
  return true;
}

// What the items say together, where it says nothing or two things: the empty string
// when they agree.
std::string Contradiction(const FaultSettings& s, const std::map<std::string, std::string>& items) {
  const bool errors = s.txErrorRate > 0 || s.rxErrorRate > 0 || items.count("tx") || items.count("rx");
  for (const char* name : {"id", "after", "frames", "errors", "kind"}) {
    const auto item = items.find(name);
    if (item != items.end() && !errors) return Shown(item->second) + " strikes no frame without tx:P or rx:P";
  }
  if (items.count("errors") && !items.count("tx")) {
    return Shown(items.at("errors")) + " counts the errors of a frame sent again: it needs tx:P";
  }
  if (!s.kind) return "";
  const ErrorKind kind = *s.kind;
  if (items.count("tx") && (kind == ErrorKind::kStuff || kind == ErrorKind::kCrc)) {
    return Shown(items.at("kind")) + " is no error a transmitter meets (on transmission: bit, form, ack)";
  }
  if (items.count("rx") && kind == ErrorKind::kAck) {
    return Shown(items.at("kind")) + " is no error a receiver meets (on reception: bit, stuff, form, crc)";
  }
  return "";
}

// Unstuffed bits from start of frame to the CRC delimiter, which is the last of them;
// the ACK slot, its delimiter and the end of frame (7) follow.
unsigned HeaderToCrcDelimiter(const Frame& frame) {
  return (frame.extended ? 39u : 19u) + (frame.remote ? 0 : 8u * frame.length) + 16u;
}

// Whether unstuffed bit `bit` lies in the arbitration field and is recessive: a
// transmitter that reads it dominant has lost arbitration, which is no error.
bool RecessiveInArbitration(const Frame& frame, unsigned bit) {
  const uint32_t rtr = frame.remote ? 1 : 0;
  if (!frame.extended) {
    if (bit >= 1 && bit <= 11) return (frame.id >> (11 - bit)) & 1;
    return bit == 12 && rtr;
  }
  if (bit >= 1 && bit <= 11) return (frame.id >> (29 - bit)) & 1;
  if (bit == 12 || bit == 13) return true;  // SRR and IDE, both recessive
  if (bit >= 14 && bit <= 31) return (frame.id >> (31 - bit)) & 1;
  return bit == 32 && rtr;
}

}  // namespace

std::optional<FaultSettings> ParseFaults(const std::string& text, std::string& why) {
  FaultSettings settings;
  std::map<std::string, std::string> items;  // by name, as given
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    const size_t colon = item.find(':');
    const std::string name = item.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : item.substr(colon + 1);
    if (item.find_first_of(" \t") != std::string::npos ||
        !TakeItem(name, value, colon != std::string::npos, settings)) {
      why = Shown(item) + " is none of " + kItems;
      return std::nullopt;
    }
    if (!items.emplace(name, item).second) {
      why = Shown(name) + " is given twice: " + Shown(items[name]) + " and " + Shown(item);
      return std::nullopt;
    }
    start = end + 1;
  }
  why = Contradiction(settings, items);
  if (!why.empty()) return std::nullopt;
  return settings;
}

FaultDice::FaultDice(const FaultSettings& settings, Of of)
    : settings_(settings),
      of_(of),
      rate_(of == Of::kTransmissions ? settings.txErrorRate : settings.rxErrorRate),
      kind_(settings.kind.value_or(of == Of::kTransmissions ? ErrorKind::kBit : ErrorKind::kStuff)),
      random_(settings.seed ^ (of == Of::kTransmissions ? 0 : 0x9E3779B97F4A7C15ull)) {}

bool FaultDice::Strikes(const Frame& frame) {
  if (rate_ <= 0 || (frame.id & settings_.idMask) != (settings_.idValue & settings_.idMask)) return false;
  const uint64_t place = selected_++;
  return place >= settings_.after && (!settings_.frames || place - settings_.after < *settings_.frames);
}

bool FaultDice::AttemptFails(uint64_t errorsSoFar) {
  return (!settings_.errors || errorsSoFar < *settings_.errors) && Roll(rate_);
}

DestroyedFrame FaultDice::Destroy(const Frame& frame, unsigned bits) {
  const bool transmitting = of_ == Of::kTransmissions;
  const unsigned crcDelimiter = HeaderToCrcDelimiter(frame) - 1;
  const unsigned ackSlot = crcDelimiter + 1, ackDelimiter = crcDelimiter + 2, endOfFrame = crcDelimiter + 3;
  std::vector<unsigned> places;  // where this kind may strike, as unstuffed bits
  switch (kind_) {
    case ErrorKind::kBit:
      if (!transmitting) {
        places = {ackSlot};  // the receiver's dominant ACK read back recessive
        break;
      }
      for (unsigned bit = 0; bit < crcDelimiter; ++bit) {
        if (!RecessiveInArbitration(frame, bit)) places.push_back(bit);
      }
      break;
    case ErrorKind::kStuff:
      for (unsigned bit = 0; bit < crcDelimiter; ++bit) places.push_back(bit);
      break;
    case ErrorKind::kForm:
      // A receiver takes a dominant last bit of the end of frame as an overload, no error.
      places = {crcDelimiter, ackDelimiter};
      for (unsigned bit = endOfFrame; bit < endOfFrame + (transmitting ? 7 : 6); ++bit) places.push_back(bit);
      break;
    case ErrorKind::kCrc:
      places = {ackDelimiter};  // signalled after the ACK delimiter
      break;
    case ErrorKind::kAck:
      places = {ackSlot};
      break;
  }
  const unsigned bit = places[std::uniform_int_distribution<size_t>(0, places.size() - 1)(random_)];
  // The share of the frame's stuffed length that went out up to the error: the
  // unstuffed frame runs on 12 bits after the CRC delimiter, intermission included.
  const unsigned sent = static_cast<unsigned>((static_cast<uint64_t>(bit) + 1) * bits / (crcDelimiter + 13));
  static constexpr uint8_t kKindByte[] = {error_frame::kBit, error_frame::kStuff, error_frame::kForm, 0, 0};
  DestroyedFrame destroyed;
  destroyed.bitsSent = sent > 0 ? sent : 1;
  destroyed.kind =
      static_cast<uint8_t>(kKindByte[static_cast<int>(kind_)] | (transmitting ? error_frame::kTransmitting : 0));
  destroyed.location = kind_ == ErrorKind::kCrc ? error_frame::kAtCrcSequence : LocationOf(frame, bit);
  destroyed.ack = kind_ == ErrorKind::kAck;
  return destroyed;
}

}  // namespace cansdk
