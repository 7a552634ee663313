// The driver library's six operations: check what the program passes, then hand it to
// the channel. Opening reads the settings (settings.h) and says on stderr why it failed.
#include "cansdk.h"

#include <optional>
#include <string>

#include "cansdk/bus/open_bus.h"
#include "cansdk/channel.h"
#include "cansdk/settings.h"
#include "common/error_line.h"

namespace {

using cansdk::Channel;

// Makes a program's text fit for one line on stderr: at most 32 characters, with anything outside
// printable ASCII shown as '?'. The text must not be null, so CANOpenHandle tests for that first.
std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; *text && out.size() < 32; ++text) out += (*text >= 0x20 && *text < 0x7F) ? static_cast<char>(*text) : '?';
  return out;
}

void BadFaults(const cansdk::ControllerSettings& settings, const std::string& why) {
  platform::PrintErrorLine("CANSDK: " + settings.label + ": bad setting " + cansdk::kFaultsSetting + "=" +
                           platform::ShownValue(settings.faultsText) + ": " + why);
}

// The shared pointer keeps the channel alive for the whole call, even if another thread closes the
// handle meanwhile. Callers must test it for null.
std::shared_ptr<Channel> ChannelOf(HANDLE handle) { return kernel::LookupHandleAs<Channel>(handle); }

}  // namespace

HANDLE CANOpenHandle(LPCWSTR name) {
  const std::optional<cansdk::ControllerSettings> settings = cansdk::ReadControllerSettings(name);
  if (!settings) {
    const std::string shown = name ? "\"" + Narrow(name) + "\"" : std::string("a null name");
    platform::PrintErrorLine("CANSDK: " + shown + " is no CAN controller (CAN1: or CAN2:)");
    return INVALID_HANDLE_VALUE;
  }
  if (!settings->pacing) {
    platform::PrintErrorLine("CANSDK: " + settings->label + ": bad setting " + cansdk::kPacingSetting + "=" +
                             platform::ShownValue(settings->pacingText) + ": expected on, off or always");
    return INVALID_HANDLE_VALUE;
  }
  if (!settings->faultsText.empty() && !settings->faults) {
    BadFaults(*settings, settings->faultsWhy);
    return INVALID_HANDLE_VALUE;
  }
  cansdk::OpenedBus opened = cansdk::OpenBus(settings->bus, settings->udp);
  if (opened.bus && settings->faults && !opened.bus->ModelsFaults()) {
    BadFaults(*settings,
              "the controller of " + settings->bus + " meets its bus's own faults (only the virtual bus makes them)");
    return INVALID_HANDLE_VALUE;
  }
  std::string error = opened.error;
  const bool badSetting = opened.badSetting;  // read before the bus is moved into its channel
  std::shared_ptr<Channel> channel;
  if (opened.bus)
    channel = Channel::Open(std::move(opened), *settings->pacing, settings->faults, settings->label, error);
  HANDLE handle = channel ? kernel::InsertHandle(channel) : nullptr;
  if (!handle) {
    platform::PrintErrorLine("CANSDK: " + settings->label + ": " + (badSetting ? "bad setting " : "") +
                             settings->busVariable + "=" + platform::ShownValue(settings->bus) + ": " +
                             (error.empty() ? "cannot open the channel" : error));
    return INVALID_HANDLE_VALUE;
  }
  // A board whose port is missing or named otherwise must not look like one on its bus.
  if (!settings->fellBack.empty()) {
    platform::PrintErrorLine("CANSDK: " + settings->label + ": " + settings->fellBack + ": on the virtual bus " +
                             settings->bus + " (set " + settings->busVariable + " to choose)");
  }
  return handle;
}

DWORD CANSetClockRate(HANDLE channel, DWORD bitRate) {
  auto c = ChannelOf(channel);
  // A handle that is no channel fails silently, since there is no label to report it under.
  if (!c) return FALSE;
  std::string error;
  if (c->SetBitRate(bitRate, error)) return TRUE;
  platform::PrintErrorLine("CANSDK: " + c->label() + ": " + error);
  return FALSE;
}

DWORD CANSetMode(HANDLE channel, DWORD mode, DWORD reserved) {
  (void)mode, (void)reserved;
  // The mode changes nothing; the result only says whether the handle is a channel.
  return ChannelOf(channel) ? TRUE : FALSE;
}

DWORD CANPrepareMB(HANDLE channel, DWORD bufferWord, DWORD fixedA, DWORD format, DWORD fixedB, DWORD fixedC) {
  (void)fixedA, (void)fixedB, (void)fixedC;
  auto c = ChannelOf(channel);
  // Only the buffer word and the format reach the receive queue; the other arguments are ignored.
  return c && c->Prepare(bufferWord, format) ? TRUE : FALSE;
}

DWORD CANTransfer(HANDLE channel, TransferRequest* request) {
  auto c = ChannelOf(channel);
  // The count must be 1 to CANSDK_DESCRIPTORS before descriptors[0] is read; Channel::Receive and
  // Channel::Send rely on this check and do not repeat it.
  if (!c || !request || request->descriptorCount < 1 ||
      request->descriptorCount > static_cast<uint32_t>(CANSDK_DESCRIPTORS)) {
    return 0;
  }
  // The first descriptor's direction decides for the whole request: 1 receives, 0 sends, and any
  // other value fails.
  switch (request->descriptors[0].direction) {
    case 1:
      return c->Receive(*request) ? 1 : 0;
    case 0:
      return c->Send(*request) ? 1 : 0;
    default:
      return 0;
  }
}

DWORD CANGetStatus(HANDLE channel, ChannelStatus* status) {
  auto c = ChannelOf(channel);
  if (!c || !status) return FALSE;
  // Status fills the structure under the controller's lock, so its counters and state belong to
  // one moment.
  c->Status(*status);
  return TRUE;
}
