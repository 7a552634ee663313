#include "cansdk/bus/udp/udp_receivers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>

#include "common/error_text.h"

namespace cansdk::udp {

namespace {

constexpr const char* kTable = "/proc/net/udp";
constexpr const char* kTable6 = "/proc/net/udp6";

// The next of the blank-separated fields of `rest`; empty past the last.
std::string_view NextField(std::string_view& rest) {
  constexpr std::string_view kBlanks = " \t\n";
  const size_t start = rest.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return rest = {};
  rest.remove_prefix(start);
  const std::string_view field = rest.substr(0, rest.find_first_of(kBlanks));
  rest.remove_prefix(field.size());
  return field;
}

// A field that is one number and nothing else: no sign, no blank, none out of range.
template <typename Number>
bool Parse(std::string_view field, int base, Number& value) {
  const char* end = field.data() + field.size();
  const auto [last, error] = std::from_chars(field.data(), end, value, base);
  return error == std::errc() && last == end;
}

bool IsHex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789ABCDEFabcdef") == std::string_view::npos;
}

// The local port and the inode of one line of a table; false for a line not of its
// layout: "  sl  local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid
// timeout inode ...", each address "HEX:PORT" (the port in hex).
bool PortAndInode(std::string_view line, uint16_t& port, uintmax_t& inode) {
  std::string_view fields[10];
  for (std::string_view& field : fields) {
    field = NextField(line);
    if (field.empty()) return false;
  }
  const std::string_view slot = fields[0];
  const std::string_view local = fields[1];
  const size_t colon = local.find(':');
  unsigned number = 0;
  return slot.back() == ':' && Parse(slot.substr(0, slot.size() - 1), 10, number) && colon != std::string_view::npos &&
         IsHex(local.substr(0, colon)) && Parse(local.substr(colon + 1), 16, port) && Parse(fields[3], 16, number) &&
         Parse(fields[7], 10, number) && Parse(fields[8], 10, number) && Parse(fields[9], 10, inode);
}

}  // namespace

PortReceivers::PortReceivers(uint16_t port, int ownFd) : port_(port) {
  struct stat own {};
  if (fstat(ownFd, &own) == 0) ownInode_ = own.st_ino;
  lookedAtNs_ = platform::MonotonicNs() - kLookEveryNs;
  if (BoundSockets(kTable, port_, ownInode_) < 0) unreadable_ = std::string(kTable) + ": " + platform::ErrorText(errno);
}

PortReceivers::Found PortReceivers::Others() {
  if (!unreadable_.empty()) return Found::kUnknown;
  const int64_t now = platform::MonotonicNs();
  if (now - lookedAtNs_ < kLookEveryNs) return found_;
  lookedAtNs_ = now;
  // A host without IPv6 has no udp6 table: what the IPv4 one says is all.
  const int bound =
      std::max(BoundSockets(kTable, port_, ownInode_), 0) + std::max(BoundSockets(kTable6, port_, ownInode_), 0);
  found_ = bound > 0 ? Found::kOthers : Found::kNone;
  return found_;
}

int BoundSockets(const char* table, uint16_t port, ino_t except) {
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(table, "r"), std::fclose);
  if (!file) return -1;
  char line[512];
  errno = 0;
  if (!std::fgets(line, sizeof line, file.get())) {  // the heading
    if (errno == 0) errno = ENODATA;
    return -1;
  }
  int bound = 0;
  while (std::fgets(line, sizeof line, file.get())) {
    uint16_t localPort = 0;
    uintmax_t inode = 0;
    if (!PortAndInode(line, localPort, inode)) continue;
    if (localPort == port && inode != except) ++bound;
  }
  return bound;
}

}  // namespace cansdk::udp
