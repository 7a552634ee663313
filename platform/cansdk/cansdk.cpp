// The driver library's six operations: check what the program passes, then hand it to
// the channel. Opening reads the platform settings and says on stderr why it failed.
#include "platform/cansdk/cansdk.h"

#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/cansdk/bus/bus.h"
#include "platform/cansdk/channel.h"
#include "platform/common/error_line.h"

namespace {

using cansdk::Channel;

struct Controller {
  const wchar_t* device;
  const char* label;
  const char* variable;
  const char* interface;        // the board's port, when the machine has one
  const char* virtualSetting;   // else the built-in virtual bus
};

constexpr Controller kControllers[] = {
    {L"CAN1:", "CAN1", "CANSDK_CAN1", "can0", "udp:239.74.163.2:43113"},
    {L"CAN2:", "CAN2", "CANSDK_CAN2", "can1", "udp:239.74.163.2:43114"},
};

// Unset, a controller is the machine's CAN port of its number if there is one, as
// on the device, and a node of the virtual bus otherwise.
std::string DefaultSetting(const Controller& controller) {
  if (if_nametoindex(controller.interface) != 0) return std::string("socketcan:") + controller.interface;
  return controller.virtualSetting;
}

constexpr const char* kPacingVariable = "CANSDK_PACING";

// CANSDK_PACING: unset or "on", "off", "always"; false for anything else.
bool ReadPacing(cansdk::Pacing& pacing) {
  const char* value = std::getenv(kPacingVariable);
  const std::string text = value ? value : "on";
  if (text == "on") {
    pacing = cansdk::Pacing::kOn;
  } else if (text == "off") {
    pacing = cansdk::Pacing::kOff;
  } else if (text == "always") {
    pacing = cansdk::Pacing::kAlways;
  } else {
    return false;
  }
  return true;
}

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; *text && out.size() < 32; ++text) out += (*text >= 0x20 && *text < 0x7F) ? static_cast<char>(*text) : '?';
  return out;
}

std::shared_ptr<Channel> ChannelOf(HANDLE handle) { return kernel::LookupHandleAs<Channel>(handle); }

}  // namespace

HANDLE CANOpenHandle(LPCWSTR name) {
  const Controller* controller = nullptr;
  for (const Controller& c : kControllers) {
    if (name && std::wcscmp(name, c.device) == 0) controller = &c;
  }
  if (!controller) {
    const std::string shown = name ? "\"" + Narrow(name) + "\"" : std::string("a null name");
    platform::PrintErrorLine("CANSDK: " + shown + " is no CAN controller (CAN1: or CAN2:)");
    return INVALID_HANDLE_VALUE;
  }
  cansdk::Pacing pacing;
  if (!ReadPacing(pacing)) {
    platform::PrintErrorLine(std::string("CANSDK: ") + controller->label + ": bad setting " + kPacingVariable + "=" +
                             std::getenv(kPacingVariable) + ": expected on, off or always");
    return INVALID_HANDLE_VALUE;
  }
  const char* value = std::getenv(controller->variable);
  const std::string setting = value ? value : DefaultSetting(*controller);
  cansdk::OpenedBus opened = cansdk::OpenBus(setting);
  std::string error = opened.error;
  std::shared_ptr<Channel> channel;
  if (opened.bus) channel = Channel::Open(std::move(opened.bus), pacing, controller->label, error);
  HANDLE handle = channel ? kernel::InsertHandle(channel) : nullptr;
  if (!handle) {
    platform::PrintErrorLine(std::string("CANSDK: ") + controller->label + ": " +
                             (opened.badSetting ? "bad setting " : "") + controller->variable + "=" + setting + ": " +
                             (error.empty() ? "cannot open the channel" : error));
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

DWORD CANSetClockRate(HANDLE channel, DWORD bitRate) {
  auto c = ChannelOf(channel);
  if (!c) return FALSE;
  std::string error;
  if (c->SetBitRate(bitRate, error)) return TRUE;
  platform::PrintErrorLine("CANSDK: " + c->label() + ": " + error);
  return FALSE;
}

DWORD CANSetMode(HANDLE channel, DWORD mode, DWORD reserved) {
  (void)mode, (void)reserved;
  return ChannelOf(channel) ? TRUE : FALSE;
}

DWORD CANPrepareMB(HANDLE channel, DWORD bufferWord, DWORD fixedA, DWORD format, DWORD fixedB, DWORD fixedC) {
  (void)fixedA, (void)fixedB, (void)fixedC;
  auto c = ChannelOf(channel);
  return c && c->Prepare(bufferWord, format) ? TRUE : FALSE;
}

DWORD CANTransfer(HANDLE channel, TransferRequest* request) {
  auto c = ChannelOf(channel);
  if (!c || !request || request->descriptorCount < 1 ||
      request->descriptorCount > static_cast<uint32_t>(CANSDK_DESCRIPTORS)) {
    return 0;
  }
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
  c->Status(*status);
  return TRUE;
}
