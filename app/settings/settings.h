/* The program's settings: process-wide, with built-in defaults. */
#pragma once

#include <stdint.h>

#include <atomic>

extern int32_t canIndex;       /* controller number, 1 or 2 */
extern int32_t extendedFrames; /* option e: send extended frames */
extern uint32_t txFormat;      /* 1 = extended, 0 = standard; set after every open */
extern uint32_t channelMode;   /* CANSetMode's mode */
extern uint32_t monitorBuffer; /* receive monitor's first message buffer */
extern int32_t sendCount;      /* data frames the exchange test sends */
extern int32_t waitRounds;     /* listening iterations without data before giving up */

/* Far longer than any line put into it: a snprintf there cannot cut one short. */
constexpr int LINE_BUFFER_SIZE = 2048;
extern char lineBuffer[LINE_BUFFER_SIZE];

extern std::atomic<int32_t> stopRequested;
extern std::atomic<int32_t> linesStarted;
extern std::atomic<int32_t> linesDone;
