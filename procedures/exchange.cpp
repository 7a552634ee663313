/* The buffered exchange test: two nodes announce themselves with start frames; the
 * one that hears a start frame sends numbered data frames, the other counts them,
 * checks their sequence bytes and reports rate and errors every 5000 frames. This
 * file is the flow and the listener; the sender is in exchange_sender.cpp. */
#include <stdio.h>
#include <string.h>

#include "can_driver.h"
#include "deferred_print.h"
#include "exchange.h"
#include "procedures.h"
#include "settings.h"

#define TEST_PRIORITY 150
#define NO_DATA_PAUSE_MS 100
#define END_PAUSE_MS 3000
/* Longer than a printer thread takes to start on a loaded machine. */
#define SUMMARY_WAIT_MS 1000
/* What Listen and TakeMessage tell their caller. */
#define KEEP_LISTENING 0
#define BECOME_SENDER 1

/* A rate over 0 ms has no quotient; count it as 1 ms. */
uint32_t ElapsedMs(uint32_t now, uint32_t then)
{
	uint32_t elapsed = now - then;

	return elapsed ? elapsed : 1;
}

static void PrepareExchangeBuffers(HANDLE channel)
{
	uint32_t n;

	CANPrepareMB(channel, 1, 1, FORMAT_STANDARD, 1, 0);
	for (n = 2; n <= 4; n++)
		CANPrepareMB(channel, CHAINED_BUFFER(1, n), 1, FORMAT_STANDARD, 1, 0);
	CANPrepareMB(channel, 5, 1, FORMAT_EXTENDED, 1, 0);
	for (n = 6; n <= 8; n++)
		CANPrepareMB(channel, CHAINED_BUFFER(5, n), 1, FORMAT_EXTENDED, 1, 0);
	CANSetMode(channel, channelMode, 0);
}

static void PrintStatusLine(struct ExchangeState *st)
{
	(void)snprintf(lineBuffer, LINE_BUFFER_SIZE,
		       "ERROR: Status: 0x%x ErrCnt 0x%x, LastControllesStatus 0x%x\n\r", st->statusWord,
		       st->status.errCnt, st->status.lastControllerStatus);
	PrintLineDeferred(lineBuffer);
}

/* The message event is manual-reset and stays signalled while it claims frames wait:
 * when none did, pause so as not to spin on it, then show the status. */
static void ReportNoDataPauseAndStatus(struct ExchangeState *st)
{
	const uint8_t *d = st->msg.data;

	(void)snprintf(
		lineBuffer, LINE_BUFFER_SIZE,
		"No Data: %d Err: %d ID:0x%x L:0x%x D:0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x",
		(int)GetEventData(st->events[0]), (int)st->errorCount, st->msg.id, st->msg.length, d[0], d[1],
		d[2], d[3], d[4], d[5], d[6], d[7]);
	PrintLineDeferred(lineBuffer);
	Sleep(NO_DATA_PAUSE_MS);
	CANGetStatus(st->channel, &st->status);
	PrintStatusLine(st);
}

static void ReportStatusEvent(struct ExchangeState *st)
{
	st->statusWord = GetEventData(st->events[1]);
	CANGetStatus(st->channel, &st->status);
	PrintStatusLine(st);
}

static void CheckSequence(struct ExchangeState *st, uint8_t sequence)
{
	if (sequence == 0) {
		st->wrapSeen = 1;
		st->lastSequence = 0;
		st->sequenceStarted = 1;
		return;
	}
	if (st->sequenceStarted && sequence != st->lastSequence + 1)
		st->errorCount++;
	st->lastSequence = sequence;
	st->sequenceStarted = 1;
}

static void TakeDataFrame(struct ExchangeState *st)
{
	uint32_t now;
	uint32_t rate;

	if (st->dataReceived == 0)
		st->lastTick = GetTickCount();
	st->dataReceived++;
	/* a numbered frame restarts the listener's wait; the wrap to 0 does not */
	if (st->msg.data[0] != 0)
		st->waitCount = 0;
	CheckSequence(st, st->msg.data[0]);

	if (st->dataReceived % REPORT_EVERY != 0)
		return;
	now = GetTickCount();
	rate = (st->framesReceived - st->framesAtLastReport) * 1000u / ElapsedMs(now, st->lastTick);
	st->framesAtLastReport = st->framesReceived;
	st->lastTick = now;
	(void)snprintf(lineBuffer, LINE_BUFFER_SIZE, "Received %6d,(%4d/sec) Errors %3d",
		       (int)st->dataReceived, (int)rate, (int)st->errorCount);
	PrintLineDeferred(lineBuffer);
}

/* Past the last round: the round now running is the listener's last. */
static void EndListening(struct ExchangeState *st)
{
	st->waitCount = waitRounds + 1;
}

/* BECOME_SENDER when a start frame asks this node to send. */
static int TakeMessage(struct ExchangeState *st)
{
	st->framesReceived++;
	switch (st->msg.id) {
	case ID_DATA:
		TakeDataFrame(st);
		break;
	case ID_START1:
	case ID_START2:
		return BECOME_SENDER;
	case ID_STOP:
		stopRequested = 1;
		EndListening(st);
		break;
	case ID_ABORT:
		EndListening(st);
		break;
	}
	return KEEP_LISTENING;
}

/* BECOME_SENDER when a start frame came before the wait ran out or a stop. */
static int Listen(struct ExchangeState *st)
{
	st->waitCount = 0;
	while (st->waitCount < waitRounds && stopRequested == 0) {
		DWORD r;

		memset(&st->msg, 0, sizeof(st->msg));
		r = WaitForMultipleObjects(st->eventCount, st->events, FALSE, WAIT_MS);
		if (r == WAIT_OBJECT_0) {
			if (ReceiveCanMessage(st->channel, &st->msg) == 0)
				ReportNoDataPauseAndStatus(st);
			else if (TakeMessage(st) == BECOME_SENDER)
				return BECOME_SENDER;
		} else if (r == WAIT_OBJECT_0 + 1 && st->eventCount == 2) {
			ReportStatusEvent(st);
		} else if (st->wrapSeen) {
			printf("Received: %d", (int)st->dataReceived);
		} else {
			printf("*%d*", (int)st->waitCount);
		}
		st->waitCount++;
	}
	return KEEP_LISTENING;
}

static void PrintSummary(struct ExchangeState *st)
{
	const uint8_t *d = st->msg.data;

	/* The last report may still be on its printer thread when the stop frame came
	 * in the same batch: the summary goes after it, not into it. */
	WaitForDeferredLines(SUMMARY_WAIT_MS);

	if (stopRequested)
		printf("\n\rReceived %d Err: %d ID:0x%x L:0x%x D:0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x",
		       (int)st->dataReceived, (int)st->errorCount, st->msg.id, st->msg.length, d[0], d[1],
		       d[2], d[3], d[4], d[5], d[6], d[7]);
	else
		printf("\n\rTerminated without Stop Received %d Err: %d\n\rLast ID:0x%x L:0x%x D:0x%02x 0x%02x 0x%02x "
		       "0x%02x 0x%02x 0x%02x 0x%02x 0x%02x",
		       (int)st->dataReceived, (int)st->errorCount, st->msg.id, st->msg.length, d[0], d[1],
		       d[2], d[3], d[4], d[5], d[6], d[7]);
}

static void Finish(struct ExchangeState *st)
{
	CANGetStatus(st->channel, &st->status);
	Sleep(END_PAUSE_MS);
	printf("\n\rNo Message after Wait.[Glob:0x%x][Rx:0x%x][Del:0x%x][Drop:0x%x]\n\r", st->status.glob,
	       st->status.rx, st->status.del, st->status.drop);
	CloseHandle(st->events[0]);
	if (st->eventCount == 2)
		CloseHandle(st->events[1]);
	CeSetThreadPriority(GetCurrentThread(), st->savedPriority);
	Sleep(END_PAUSE_MS);
}

int ExchangeTest(HANDLE channel)
{
	struct ExchangeState st;

	memset(&st, 0, sizeof(st));
	st.channel = channel;
	st.eventCount = 1;
	st.savedPriority = CeGetThreadPriority(GetCurrentThread());
	CeSetThreadPriority(GetCurrentThread(), TEST_PRIORITY);

	PrepareExchangeBuffers(channel);
	ReceiveCanMessage(channel, &st.msg);

	st.events[0] = OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_MESSAGE_EVENT_NAME);
	if (st.events[0] == NULL) {
		CeSetThreadPriority(GetCurrentThread(), st.savedPriority);
		return -1;
	}
	st.events[1] = OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_STATUS_EVENT_NAME);
	if (st.events[1] != NULL)
		st.eventCount = 2;

	printf("Ready to Receive....\n\r");
	/* Empty the queue: a start frame the peer sent before we were ready would
	 * otherwise make this node the sender at once, and both would send. */
	while (ReceiveCanMessage(channel, &st.msg))
		;
	SendTestFrame(&st, ID_START2, 0);
	SendTestFrame(&st, ID_START1, 0);
	StartTouchWatcher();

	if (Listen(&st) == BECOME_SENDER)
		SendAll(&st);
	else
		PrintSummary(&st);
	Finish(&st);
	return 0;
}
