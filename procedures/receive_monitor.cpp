/* The receive monitor: up to 1000 waits of 5 s on the driver's events, printing
 * every frame, every status event and the counters after each empty wait. A frame
 * 0x555 ends it. */
#include <stdio.h>
#include <string.h>

#include "can_driver.h"
#include "procedures.h"
#include "settings.h"

// Prepares two receive buffers, opens the driver's events by name, then prints whatever each wait
// brings. The message event is required, the status event optional, and eventCount carries that
// choice into both the wait and the closing of handles.
#define MONITOR_WAITS 1000

static void PrepareMonitorBuffers(HANDLE channel)
{
	CANPrepareMB(channel, monitorBuffer, 1, FORMAT_STANDARD, 1, 0);
	CANPrepareMB(channel, CHAINED_BUFFER(monitorBuffer, monitorBuffer + 1), 1, FORMAT_EXTENDED, 1, 0);
	CANSetMode(channel, channelMode, 0);
}

// Prints all eight data bytes whatever the length; the caller clears msg before each receive, so
// bytes left unwritten show as 0x00.
static void PrintMessage(HANDLE messageEvent, const CanMessage *msg)
{
	printf("\n\rMessages: %d ID:0x%x L:0x%x D:0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x",
	       (int)GetEventData(messageEvent), msg->id, msg->length, msg->data[0], msg->data[1],
	       msg->data[2], msg->data[3], msg->data[4], msg->data[5], msg->data[6], msg->data[7]);
}

static void PrintStatusEvent(HANDLE channel, HANDLE statusEvent)
{
	ChannelStatus status;
	DWORD statusWord = GetEventData(statusEvent);

	// Cleared first because the call's result is not checked: fields it leaves alone print as 0.
	memset(&status, 0, sizeof(status));
	CANGetStatus(channel, &status);
	printf("\n\rERROR: Status: 0x%x ErrCnt 0x%x, LastControllesStatus 0x%x\n\r", statusWord,
	       status.errCnt, status.lastControllerStatus);
}

static void PrintCounters(HANDLE channel)
{
	ChannelStatus status;

	memset(&status, 0, sizeof(status));
	CANGetStatus(channel, &status);
	printf("\n\rNo Message after Wait.[Glob:0x%x][Rx:0x%x][Del:0x%x][Drop:0x%x]", status.glob, status.rx,
	       status.del, status.drop);
}

int ReceiveMonitor(HANDLE channel)
{
	HANDLE events[2];
	DWORD eventCount = 1;
	CanMessage msg;
	int cycle;
	int stopSeen = 0;

	PrepareMonitorBuffers(channel);
	memset(&msg, 0, sizeof(msg));
	// Takes at most one waiting frame, which is never printed: msg is cleared before the first
	// wait.
	ReceiveCanMessage(channel, &msg);

	events[0] = OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_MESSAGE_EVENT_NAME);
	if (events[0] == NULL)
		return -1;
	events[1] = OpenEventW(EVENT_ALL_ACCESS, FALSE, CANSDK_STATUS_EVENT_NAME);
	if (events[1] != NULL)
		eventCount = 2;

	printf("Ready to Receive....\n\r");

	for (cycle = 0; cycle < MONITOR_WAITS && !stopSeen; cycle++) {
		DWORD r;

		memset(&msg, 0, sizeof(msg));
		// With both events signalled the lower index wins, so frames go before status events.
		r = WaitForMultipleObjects(eventCount, events, FALSE, WAIT_MS);
		if (r == WAIT_OBJECT_0) {
			// A wake without a frame still uses up one of the 1000 cycles.
			if (ReceiveCanMessage(channel, &msg) == 0)
				continue;
			PrintMessage(events[0], &msg);
			stopSeen = msg.id == ID_STOP;
		} else if (r == WAIT_OBJECT_0 + 1) {
			PrintStatusEvent(channel, events[1]);
		} else {
			PrintCounters(channel);
		}
	}

	CloseHandle(events[0]);
	if (eventCount == 2)
		CloseHandle(events[1]);
	// Also returned when the cycles run out without a stop frame.
	return 1;
}
