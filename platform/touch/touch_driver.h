// The touch-screen driver: it owns the named event "EventTouch" and sets it when the
// operator touches the screen, or presses Ctrl+C while a thread waits for a touch.
#pragma once

// Creates "EventTouch" (auto reset, not signalled) and keeps it for the life of the
// process, then starts reading the touch screen: the device the platform setting
// TOUCH_DEVICE names, or else the first /dev/input/eventN that reports BTN_TOUCH. A
// TOUCH_DEVICE that names no usable device means no touch screen; nothing is printed.
// Only the first call does anything; false when the event could not be made.
bool TouchDriverStart();
