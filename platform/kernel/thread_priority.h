// How the device's thread priorities (0 most urgent .. 255) map onto Linux nice
// values. Kernel-internal; visible so the mapping can be checked on its own, and so
// that a driver's thread can take a device priority.
#pragma once

namespace kernel {

// The nice value for `priority` in a process whose threads start at `baseNice`.
// The default priority, 251, is the base itself. Each step above it (252..255, the
// least urgent) adds one nice step; the 251 steps below it spread evenly over the 20
// nice steps a thread at nice 0 could rise (150 gives base - 9, 0 gives base - 20).
// The result stays within Linux's -20..19.
int NiceForPriority(int priority, int baseNice);

// The priority of a driver's interrupt thread on the device, above every thread of a
// program's.
constexpr int kInterruptThreadPriority = 100;

// For a driver's own thread, which has no handle: `priority` applied to the calling
// thread as far as Linux allows, as CeSetThreadPriority does.
void ApplyToThisThread(int priority);

}  // namespace kernel
