// Makes input devices through /dev/uinput, as a board's drivers would: a keyboard
// (no BTN_TOUCH) first, then a touch panel (BTN_TOUCH, ABS_X and ABS_Y). Prints
// "ready" once both exist, then takes commands on stdin: "touch" (a touch-down and
// its release, each with SYN_REPORT), "close" (the panel goes away; the program ends).
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int Device(const char* name, bool panel) {
  const int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  ioctl(fd, UI_SET_EVBIT, EV_KEY);
  if (panel) {
    ioctl(fd, UI_SET_KEYBIT, BTN_TOUCH);
    ioctl(fd, UI_SET_EVBIT, EV_ABS);
    ioctl(fd, UI_SET_ABSBIT, ABS_X);
    ioctl(fd, UI_SET_ABSBIT, ABS_Y);
    ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT);
  } else {
    for (int key = KEY_ESC; key <= KEY_SPACE; ++key) ioctl(fd, UI_SET_KEYBIT, key);
  }
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = 0x1234;
  setup.id.product = panel ? 2 : 1;
  std::strncpy(setup.name, name, UINPUT_MAX_NAME_SIZE - 1);
  if (panel) {
    for (int axis : {ABS_X, ABS_Y}) {
      uinput_abs_setup abs{};
      abs.code = static_cast<uint16_t>(axis);
      abs.absinfo.maximum = 4095;
      if (ioctl(fd, UI_ABS_SETUP, &abs) != 0) return -1;
    }
  }
  if (ioctl(fd, UI_DEV_SETUP, &setup) != 0 || ioctl(fd, UI_DEV_CREATE) != 0) return -1;
  return fd;
}

void Emit(int fd, uint16_t type, uint16_t code, int32_t value) {
  input_event event{};
  event.type = type;
  event.code = code;
  event.value = value;
  (void)!write(fd, &event, sizeof event);
}

}  // namespace

int main() {
  const int keyboard = Device("morvek test keyboard", false);
  const int panel = Device("morvek test panel", true);
  if (keyboard < 0 || panel < 0) {
    std::perror("uinput");
    return 1;
  }
  usleep(300'000);  // the device nodes appear
  std::cout << "ready" << std::endl;
  for (std::string command; std::getline(std::cin, command);) {
    if (command == "touch") {
      Emit(panel, EV_ABS, ABS_X, 1200);
      Emit(panel, EV_ABS, ABS_Y, 800);
      Emit(panel, EV_KEY, BTN_TOUCH, 1);
      Emit(panel, EV_SYN, SYN_REPORT, 0);
      usleep(50'000);
      Emit(panel, EV_KEY, BTN_TOUCH, 0);
      Emit(panel, EV_SYN, SYN_REPORT, 0);
      std::cout << "touched" << std::endl;
    } else if (command == "close") {
      ioctl(panel, UI_DEV_DESTROY);
      close(panel);
      std::cout << "closed" << std::endl;
    }
  }
  ioctl(keyboard, UI_DEV_DESTROY);
  return 0;
}
