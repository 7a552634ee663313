/* The program's settings and their built-in defaults. */
#include "settings.h"

int32_t canIndex = 1;
int32_t extendedFrames = 0;
uint32_t txFormat = 0;
uint32_t channelMode = 9;
uint32_t monitorBuffer = 1;
int32_t sendCount = 100000;
int32_t waitRounds = 100;

char lineBuffer[LINE_BUFFER_SIZE];

std::atomic<int32_t> stopRequested{0};
// A line is in flight while linesStarted exceeds linesDone; printer threads raise linesDone as
// callers read it, hence the atomics.
std::atomic<int32_t> linesStarted{0};
std::atomic<int32_t> linesDone{0};
