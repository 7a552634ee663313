/* The send burst: 256 one-byte data frames back to back, carrying 0x00..0xFF. */
#include <string.h>

#include "can_driver.h"
#include "procedures.h"
#include "settings.h"

#define BURST_FRAMES 256

int SendBurst(HANDLE channel)
{
	CanMessage msg;
	int counter;

	for (counter = 0; counter < BURST_FRAMES; counter++) {
		memset(&msg, 0, sizeof(msg));
		msg.extended = txFormat;
		msg.id = ID_DATA;
		msg.reserved = 0;
		msg.length = 1;
		msg.slot = TX_BUFFER;
		memset(msg.data, counter, sizeof(msg.data));
		SendCanMessage(channel, &msg);
	}
	return 1;
}
