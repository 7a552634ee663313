// rtnetlink requests for one link: RTM_GETLINK to read it, RTM_NEWLINK to change it.
#include "cansdk/bus/socketcan/can_netlink.h"

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/error_text.h"
#include "common/monotonic.h"
#include "common/unique_fd.h"

namespace cansdk::netlink {

namespace {

using Clock = platform::MonotonicClock;

// Add relies on this being enough. The largest request built here, the bit rate change, takes 84
// bytes with its headers.
constexpr size_t kRequestBytes = 512;
// A controller given a new bit rate must carry frames again within this.
constexpr std::chrono::milliseconds kBitRateWait{2000};
constexpr std::chrono::milliseconds kBitRatePoll{10};
// One link's reply with every attribute the kernel adds.
constexpr size_t kReplyBytes = 32768;

// A request under construction: header, link message, attributes.
class Request {
 public:
  // header_ and link_ point into this object's own bytes_, so a copied Request would still write
  // into the first one; pass it by reference.
  Request(uint16_t type, uint16_t flags, int ifindex) {
    header_ = reinterpret_cast<nlmsghdr*>(bytes_);
    header_->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    header_->nlmsg_type = type;
    header_->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    link_ = static_cast<ifinfomsg*>(NLMSG_DATA(header_));
    link_->ifi_family = AF_UNSPEC;
    link_->ifi_index = ifindex;
  }
  ifinfomsg& link() { return *link_; }
  const nlmsghdr& header() const { return *header_; }

  // Appends at the aligned end of the message. rta_len holds the unpadded size while nlmsg_len
  // grows by the padded one: 5 bytes of data give an rta_len of 9 and 12 more bytes of message.
  rtattr* Add(uint16_t type, const void* data, size_t size) {
    auto* attribute = reinterpret_cast<rtattr*>(bytes_ + NLMSG_ALIGN(header_->nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
    if (size) std::memcpy(RTA_DATA(attribute), data, size);
    header_->nlmsg_len = NLMSG_ALIGN(header_->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    return attribute;
  }
  rtattr* Begin(uint16_t type) { return Add(type, nullptr, 0); }
  // Closes a nest opened by Begin by measuring from its header to the present end of the message,
  // so everything inside must have been added before. In SetLinkBitRate the data nest starts at
  // byte 44 and the message ends at 84, which gives 40.
  void End(rtattr* nest) {
    nest->rta_len = static_cast<uint16_t>(bytes_ + header_->nlmsg_len - reinterpret_cast<char*>(nest));
  }

 private:
  alignas(nlmsghdr) char bytes_[kRequestBytes] = {};
  nlmsghdr* header_;
  ifinfomsg* link_;
};

// Sends the request and hands the one answer to `take`: the link message, or the
// kernel's error (0 for an acknowledgement). Returns 0 or an errno.
template <class Take>
int Exchange(const Request& request, Take take) {
  // A socket of its own for each exchange means that a late answer to an earlier request cannot be
  // taken for this one, so no sequence numbers are compared.
  platform::UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return errno;
  const timeval patience{1, 0};  // the kernel answers at once; never hang on it
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const nlmsghdr& header = request.header();
  if (send(fd.get(), &header, header.nlmsg_len, 0) != static_cast<ssize_t>(header.nlmsg_len)) return errno;
  alignas(nlmsghdr) char reply[kReplyBytes];
  const ssize_t got = recv(fd.get(), reply, sizeof reply, 0);
  if (got < 0) return errno;
  const auto* answer = reinterpret_cast<const nlmsghdr*>(reply);
  // Also refuses an answer whose stated length is more than was received, so the attribute loops
  // in the callbacks stay within the reply.
  if (!NLMSG_OK(answer, static_cast<unsigned>(got))) return EPROTO;
  if (answer->nlmsg_type == NLMSG_ERROR) {
    if (answer->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
    // The kernel sends the errno negated, and an acknowledgement is the same message with 0. Both
    // end here, so `take` sees neither.
    return -static_cast<const nlmsgerr*>(NLMSG_DATA(answer))->error;
  }
  return take(*answer);
}

template <class T>
void Copy(const rtattr* attribute, T& out) {
  // The kernel's structure may be shorter or longer than ours: a longer one is cut, a shorter one
  // leaves the rest of `out` as the caller set it, hence the zeroed structures passed in.
  std::memcpy(&out, RTA_DATA(attribute), std::min<size_t>(RTA_PAYLOAD(attribute), sizeof out));
}

void ReadCanData(const rtattr* data, CanLink& link) {
  int left = static_cast<int>(RTA_PAYLOAD(data));
  // RTA_NEXT takes each attribute's padded length off `left`, and RTA_OK ends the loop when no
  // whole attribute remains. Types without a case are passed over.
  for (const rtattr* a = static_cast<const rtattr*>(RTA_DATA(data)); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    switch (a->rta_type) {
      case IFLA_CAN_STATE:
        Copy(a, link.state);
        link.hasState = true;
        // The has flags tell a value of 0 that was reported from one the driver never gave.
        break;
      case IFLA_CAN_BERR_COUNTER: {
        can_berr_counter counters{};
        Copy(a, counters);
        link.txErrors = counters.txerr;
        link.rxErrors = counters.rxerr;
        link.hasCounters = true;
        break;
      }
      case IFLA_CAN_BITTIMING: {
        can_bittiming timing{};
        Copy(a, timing);
        link.bitRate = timing.bitrate;
        break;
      }
    }
  }
}

void ReadLinkInfo(const rtattr* info, CanLink& link) {
  int left = static_cast<int>(RTA_PAYLOAD(info));
  for (const rtattr* a = static_cast<const rtattr*>(RTA_DATA(info)); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type == IFLA_INFO_KIND) {
      const auto* kind = static_cast<const char*>(RTA_DATA(a));
      // The name may come with its terminating zero or without; strnlen stops at the zero or at
      // the end of the payload.
      link.kind.assign(kind, strnlen(kind, RTA_PAYLOAD(a)));
    } else if (a->rta_type == IFLA_INFO_DATA) {
      ReadCanData(a, link);
    }
  }
}

}  // namespace

int ReadLink(int ifindex, CanLink& link) {
  Request request(RTM_GETLINK, 0, ifindex);
  return Exchange(request, [&](const nlmsghdr& answer) {
    if (answer.nlmsg_type != RTM_NEWLINK) return EPROTO;
    // Cleared only once a link message has come, so a failed read leaves the caller's link
    // untouched.
    link = CanLink{};
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&answer));
    link.up = (info->ifi_flags & IFF_UP) != 0;
    int left = static_cast<int>(IFLA_PAYLOAD(&answer));
    for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
      if (a->rta_type == IFLA_LINKINFO) {
        ReadLinkInfo(a, link);
      } else if (a->rta_type == IFLA_STATS64) {
        rtnl_link_stats64 stats{};
        Copy(a, stats);
        link.rxOverruns = stats.rx_over_errors + stats.rx_fifo_errors + stats.rx_missed_errors;
        link.rxDropped = stats.rx_dropped;
      }
    }
    return 0;
  });
}

int SetLinkUp(int ifindex, bool up) {
  Request request(RTM_NEWLINK, NLM_F_ACK, ifindex);
  request.link().ifi_flags = up ? IFF_UP : 0;
  // ifi_change is the mask of flags to alter: with IFF_UP alone, taking the link down clears that
  // bit and leaves the interface's other flags as they are.
  request.link().ifi_change = IFF_UP;
  // Success arrives as an acknowledgement, which Exchange handles itself; any other message is an
  // answer to something not asked.
  return Exchange(request, [](const nlmsghdr&) { return EPROTO; });
}

int SetLinkBitRate(int ifindex, uint32_t bitRate) {
  Request request(RTM_NEWLINK, NLM_F_ACK, ifindex);
  rtattr* info = request.Begin(IFLA_LINKINFO);
  // Four bytes: the terminating zero goes with the name.
  request.Add(IFLA_INFO_KIND, "can", 4);
  rtattr* data = request.Begin(IFLA_INFO_DATA);
  can_bittiming timing{};
  timing.bitrate = bitRate;
  request.Add(IFLA_CAN_BITTIMING, &timing, sizeof timing);
  request.End(data);
  request.End(info);
  return Exchange(request, [](const nlmsghdr&) { return EPROTO; });
}

namespace {

// Up is not yet carrying frames: a controller may still be leaving its reset state.
bool WaitUntilCarrying(int ifindex, const std::string& ifname, std::string& error) {
  const Clock::time_point deadline = Clock::now() + kBitRateWait;
  for (;;) {
    CanLink link;
    // A link that reports no state counts as carrying once it is up. Error warning and error
    // passive lie below CAN_STATE_BUS_OFF and pass too; bus-off, stopped and sleeping do not. A
    // failed reading is simply tried again until the deadline.
    if (ReadLink(ifindex, link) == 0 && link.up && (!link.hasState || link.state < CAN_STATE_BUS_OFF)) return true;
    if (Clock::now() >= deadline) {
      error = ifname + " did not come up within " + std::to_string(kBitRateWait.count()) + " ms of a new bit rate";
      return false;
    }
    std::this_thread::sleep_for(kBitRatePoll);
  }
}

}  // namespace

bool ConfigureBitRate(int ifindex, const std::string& ifname, uint32_t bitRate, std::string& error) {
  CanLink link;
  int failure = ReadLink(ifindex, link);
  if (failure == 0 && link.up && link.bitRate == bitRate) return true;  // as asked: leave it be
  const bool wasUp = link.up;
  const char* step = "read";
  if (failure == 0 && wasUp) {
    step = "stop";
    failure = SetLinkUp(ifindex, false);
  }
  if (failure == 0 && link.bitRate != bitRate) {
    step = "set the bit rate of";
    failure = SetLinkBitRate(ifindex, bitRate);
  }
  if (failure == 0 || wasUp) {  // started again also when the rate was refused
    const int started = SetLinkUp(ifindex, true);
    if (failure == 0 && started != 0) step = "start";
    if (failure == 0) failure = started;
  }
  if (failure != 0) {
    error = std::string("cannot ") + step + " " + ifname + ": " + platform::ErrorText(failure);
    if (failure == EPERM || failure == EACCES) {
      error += " (needs CAP_NET_ADMIN: run as root, or set it beforehand: ip link set " + ifname +
               " type can bitrate " + std::to_string(bitRate) + ")";
    }
    return false;
  }
  return WaitUntilCarrying(ifindex, ifname, error);
}

}  // namespace cansdk::netlink
