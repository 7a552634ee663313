// Reads the virtual bus's setting and options (udp_settings.h).
#include "cansdk/bus/udp/udp_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/error_line.h"

namespace cansdk::udp {

namespace {

constexpr const char* kDefaultInterface = "127.0.0.1";

// Takes plain digits only, so a sign, a space or trailing text fails. On failure out may already
// have been overwritten.
bool ParseDecimal(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.size() > 10) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned long>(c - '0');
  }
  return out <= max;
}

}  // namespace

// Fills out field by field as each part passes, so after a failure it may be half written and only
// error is of use.
bool ParseSetting(const std::string& text, const UdpOptions& options, UdpSetting& out, std::string& error) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    error = "expected udp:GROUP:PORT";
    return false;
  }
  const std::string group = text.substr(0, colon), port = text.substr(colon + 1);
  in_addr address{};
  // inet_pton gives network byte order, while IN_MULTICAST tests the host's, hence ntohl.
  if (inet_pton(AF_INET, group.c_str(), &address) != 1 || !IN_MULTICAST(ntohl(address.s_addr))) {
    error = "\"" + platform::ShownValue(group) + "\" is not an IPv4 multicast group";
    return false;
  }
  unsigned long portNumber;
  if (!ParseDecimal(port, 65535, portNumber) || portNumber == 0) {
    error = "\"" + platform::ShownValue(port) + "\" is not a port (1..65535)";
    return false;
  }
  // The group stays in network byte order, the port is in the host's.
  out.group = address.s_addr;
  out.port = static_cast<uint16_t>(portNumber);

  const std::string interface = options.interface.empty() ? kDefaultInterface : options.interface;
  if (inet_pton(AF_INET, interface.c_str(), &address) != 1 || IN_MULTICAST(ntohl(address.s_addr)) ||
      address.s_addr == htonl(INADDR_ANY)) {
    error = std::string(kUdpInterfaceSetting) + "=" + platform::ShownValue(interface) +
            " is not the IPv4 address of an interface";
    return false;
  }
  out.interface = address.s_addr;

  // An empty option leaves 0, which keeps datagrams on this host; 255 passes, 256 is refused.
  unsigned long ttlValue = 0;
  if (!options.ttl.empty() && !ParseDecimal(options.ttl, 255, ttlValue)) {
    error = std::string(kUdpTtlSetting) + "=" + platform::ShownValue(options.ttl) + " is not a time to live (0..255)";
    return false;
  }
  out.ttl = static_cast<int>(ttlValue);
  return true;
}

}  // namespace cansdk::udp
