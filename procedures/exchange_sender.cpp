/* The exchange's sender: what this node puts on the bus. The node that heard a start
 * frame sends the numbered data frames, reports its rate every 5000 and ends with a
 * stop frame. */
#include <stdio.h>

#include "deferred_print.h"
#include "exchange.h"
#include "procedures.h"
#include "settings.h"

/* frames per report over milliseconds, as frames per second */
#define SENDER_RATE_NUMERATOR (REPORT_EVERY * 1000u)
#define BEFORE_STOP_MS 1
#define AFTER_STOP_MS 10

void SendTestFrame(struct ExchangeState *st, uint32_t id, uint8_t firstByte)
{
	st->msg.extended = txFormat;
	st->msg.slot = TX_BUFFER;
	st->msg.reserved = 0;
	st->msg.id = id;
	st->msg.length = 1;
	st->msg.data[0] = firstByte;
	SendCanMessage(st->channel, &st->msg);
}

static void ReportSent(struct ExchangeState *st)
{
	uint32_t now = GetTickCount();
	uint32_t rate = SENDER_RATE_NUMERATOR / ElapsedMs(now, st->lastTick);

	st->lastTick = now;
	(void)snprintf(lineBuffer, LINE_BUFFER_SIZE, "Sent %6d (%d/sec) Last Received ID 0x%4x",
		       (int)st->sendIndex, (int)rate, st->msg.id);
	PrintLineDeferred(lineBuffer);
}

void SendAll(struct ExchangeState *st)
{
	printf("Sending %d Messages\n\r", (int)sendCount);
	st->lastTick = GetTickCount();

	for (st->sendIndex = 1; st->sendIndex <= sendCount && stopRequested == 0; st->sendIndex++) {
		SendTestFrame(st, ID_DATA, (uint8_t)(st->sendIndex % 256));
		if (st->sendIndex % REPORT_EVERY != 0)
			continue;
		/* the peer's stop frame is looked for only at a report */
		if (ReceiveCanMessage(st->channel, &st->msg) && st->msg.id == ID_STOP)
			break;
		ReportSent(st);
	}

	Sleep(BEFORE_STOP_MS);
	SendTestFrame(st, ID_STOP, 0xFF);
	Sleep(AFTER_STOP_MS);
}
