/* What the exchange's files share: the state of one run, and the sender's part. */
#pragma once

#include <stdint.h>

#include "can_driver.h"

#define REPORT_EVERY 5000

struct ExchangeState {
	HANDLE channel;
	HANDLE events[2];
	DWORD eventCount;
	CanMessage msg;
	ChannelStatus status;
	int savedPriority;
	int32_t waitCount;
	int32_t sendIndex;
	uint32_t framesReceived;
	uint32_t dataReceived;
	uint32_t errorCount;
	uint8_t lastSequence;
	int sequenceStarted; /* the first data frame has nothing to be compared with */
	int wrapSeen;
	uint32_t lastTick;
	uint32_t framesAtLastReport;
	uint32_t statusWord; /* 0 until the first status event */
};

uint32_t ElapsedMs(uint32_t now, uint32_t then);

void SendTestFrame(struct ExchangeState *st, uint32_t id, uint8_t firstByte);
void SendAll(struct ExchangeState *st);
